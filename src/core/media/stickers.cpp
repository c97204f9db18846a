/*
 * Keeps a user's stickers in the store's meta table and draws new ones from photos. One entry
 * lists the ids, and each picture sits under its own key as base64 text. The member ids_ mirrors
 * that list: load() fills it, and add() and remove() change it before writing it out, so load()
 * has to come first or the next write replaces the stored list with a shorter one.
 * stickerFromPhoto does not touch the store and only returns PNG bytes.
 */
#include "core/media/stickers.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include "core/base/json.h"
#include "core/crypto/crypto.h"
#include "core/store/store.h"

namespace {

struct BuiltIn {
    const char* name;
    const char* label;
};

constexpr BuiltIn kBuiltIns[] = {
    {"hi", "Hi!"},       {"love", "Love"},         {"laugh", "Haha"},   {"thanks", "Thanks!"},
    {"sad", "Sad"},      {"angry", "Angry"},       {"wow", "Wow!"},     {"nice", "Nice!"},
    {"sleepy", "Sleepy"}, {"party", "Party"},      {"quelm", "Shh…"},   {"coffee", "Coffee"},
    {"onmyway", "On my way!"}, {"hug", "Hugs"},    {"think", "Hmm?"},   {"night", "Good night"},
};

Json idList(const QStringList& ids) {
    // An explicit array, so that an empty book is stored as [] and not as null.
    Json list = Json::array();
    for (const QString& id : ids) list.push_back(id);
    return list;
}

}  // namespace

const QStringList& StickerBook::builtIns() {
    static const QStringList names = [] {
        QStringList out;
        for (const BuiltIn& one : kBuiltIns) out << QString::fromLatin1(one.name);
        return out;
    }();
    return names;
}

QString StickerBook::labelOf(const QString& name) {
    for (const BuiltIn& one : kBuiltIns)
        if (name == QLatin1String(one.name)) return QString::fromUtf8(one.label);
    return name;
}

bool StickerBook::isBuiltIn(const std::optional<QString>& name) {
    return name && builtIns().contains(*name);
}

QString StickerBook::asset(const QString& name) {
    return QStringLiteral("assets/stickers/") + name + QStringLiteral(".webp");
}

QString StickerBook::newId() {
    return QString::fromLatin1(crypto::randomBytes(8).toHex());
}

QCoro::Task<void> StickerBook::load() {
    const QString key = QString::fromLatin1(kListKey);
    const std::optional<Json> stored = co_await store_.meta(key);
    QStringList ids;
    // A missing entry or one that is no array leaves ids empty, and that replaces whatever ids_
    // held.
    if (stored && stored->is_array())
        for (const Json& element : *stored) ids << json::text(element);
    ids_ = ids;
}

QCoro::Task<QString> StickerBook::add(QByteArray picture) {
    const QString id = newId();
    const QString pictureKey = QString::fromLatin1(kStickerPrefix) + id;
    const QString listKey = QString::fromLatin1(kListKey);
    // The picture is written before the list, so a failure here leaves no listed id without a
    // picture.
    co_await store_.setMeta(pictureKey, Json(picture.toBase64().toStdString()));
    // Copied after the wait above, so changes made to ids_ in the meantime are kept.
    QStringList ids = ids_;
    ids.prepend(id);
    ids_ = ids;
    co_await store_.setMeta(listKey, idList(ids));
    co_return id;
}

QCoro::Task<std::optional<QByteArray>> StickerBook::bytes(QString id) {
    const QString key = QString::fromLatin1(kStickerPrefix) + id;
    const std::optional<Json> stored = co_await store_.meta(key);
    if (!stored || !stored->is_string()) co_return std::nullopt;
    const QByteArray text = QByteArray::fromStdString(stored->get<std::string>());
    // Strict decoding: a damaged entry gives none, where the default mode would skip bad
    // characters and return altered bytes.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) co_return std::nullopt;
    co_return *decoded;
}

QCoro::Task<void> StickerBook::remove(QString id) {
    QStringList ids = ids_;
    ids.removeAll(id);
    ids_ = ids;
    const QString listKey = QString::fromLatin1(kListKey);
    const QString pictureKey = QString::fromLatin1(kStickerPrefix) + id;
    // The reverse order of add(): the id leaves the list before its picture is dropped.
    co_await store_.setMeta(listKey, idList(ids));
    // Null is no string, so bytes() gives none for this id from now on.
    co_await store_.setMeta(pictureKey, Json(nullptr));
}

std::optional<QByteArray> stickerFromPhoto(const QByteArray& picture) {
    constexpr int kSide = 512;
    constexpr qreal kBorder = 18;
    constexpr qreal kRadius = kSide * 0.22;
    QBuffer source;
    source.setData(picture);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    // A person's photo of any size: a format read whole first may take at most this much.
    reader.setAllocationLimit(64);
    const QSize size = reader.size();
    // Decodes to a width of 1024 whatever the original size: 4000 × 3000 becomes 1024 × 768. The
    // height stays at least 1, since a very flat picture would round to 0.
    if (size.isValid() && size.width() > 0) reader.setScaledSize(QSize(1024, qMax(1, qRound(1024.0 * size.height() / size.width()))));
    const QImage decoded = reader.read();
    if (decoded.isNull()) return std::nullopt;
    const int square = qMin(decoded.width(), decoded.height());
    // Measured on the decoded image, after its rotation is applied. For 1024 × 768 the square is
    // 768 wide and starts at x = 128, y = 0.
    const QRect middle((decoded.width() - square) / 2, (decoded.height() - square) / 2, square, square);
    QImage canvas(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the canvas is saved.
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath frame;
        frame.addRoundedRect(QRectF(0, 0, kSide, kSide), kRadius, kRadius);
        painter.fillPath(frame, Qt::white);
        const QRectF inner(kBorder, kBorder, kSide - 2 * kBorder, kSide - 2 * kBorder);
        QPainterPath clip;
        // Taking the border off the radius (112.64 - 18 = 94.64) gives both outlines the same
        // corner centres, so the white rim is equally wide around the bends.
        clip.addRoundedRect(inner, kRadius - kBorder, kRadius - kBorder);
        painter.setClipPath(clip);
        painter.drawImage(inner, decoded, middle);
    }
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!canvas.save(&out, "PNG")) return std::nullopt;
    return png;
}
