/*
 * Finds the text of a QR code in picture bytes and tells which of the program's link kinds a text
 * holds. readQr moves the bytes to a worker that runs decodeQr, which reads the picture, brings it
 * to the size and pixel layout the search takes with prepared, and calls the module through its
 * table of C functions. An unreadable picture, a missing module and a picture without a code all
 * end as no value. quilvaretLink knows nothing of pictures, so scanned and pasted text take the
 * same path.
 */
#include "core/media/qr_decode.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <exception>

#include "core/base/feature_module.h"
#include "core/base/worker.h"
#include "core/settings/settings_rules.h"
#include "modules/qr_module.h"

namespace qr {

namespace {

// ZXing is loaded with the first picture searched for a code.
FeatureModule& qrModule() {
    // Built on the first call and shared by later ones; the language makes this first construction
    // safe when several workers arrive at once.
    static FeatureModule module(QUILVARET_QR_MODULE_FILE, QUILVARET_QR_MODULE_ENTRY, QUILVARET_QR_MODULE_VERSION);
    return module;
}

}  // namespace

std::optional<std::pair<QString, QString>> quilvaretLink(const std::optional<QString>& text,
                                                        const QString& accountServer) {
    if (!text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QList<QUrl> links = settings::ownLinks(trimmed, accountServer);
    static const std::pair<const char*, QRegularExpression> kinds[] = {
        {"signin", QRegularExpression(QStringLiteral("/s/[A-Za-z0-9]{32}"))},
        {"contact", QRegularExpression(QStringLiteral("/u/[A-Za-z0-9_-]{8,64}"))},
        {"group", QRegularExpression(QStringLiteral("/g/[A-Za-z0-9_-]{4,64}"))},
        {"call", QRegularExpression(QStringLiteral("/call/[A-Za-z0-9]{10,32}"))},
    };
    // The kinds form the outer loop, so their order outranks the order of the links: a text with a
    // /u/ link followed by a matching /s/ link is "signin".
    for (const auto& [kind, pattern] : kinds)
        for (const QUrl& link : links)
            if (pattern.match(link.path()).hasMatch()) return std::make_pair(QString::fromLatin1(kind), trimmed);
    return std::nullopt;
}

QImage prepared(QImage picture) {
    const int longest = std::max(picture.width(), picture.height());
    // 2800 × 2100 becomes 1400 × 1050, and 2100 × 2800 becomes 1050 × 1400; smaller pictures are
    // never enlarged.
    if (longest > kLongestSide) {
        picture = picture.height() > picture.width()
                      ? picture.scaledToHeight(kLongestSide, Qt::SmoothTransformation)
                      : picture.scaledToWidth(kLongestSide, Qt::SmoothTransformation);
    }
    // Three bytes a pixel, with rows padded to a multiple of four: 1050 pixels take 3150 bytes in
    // a row of 3152. This is why decodeQr passes bytesPerLine along.
    return picture.convertToFormat(QImage::Format_RGB888);
}

std::optional<QString> decodeQr(const QByteArray& bytes) {
    try {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // a photo taken sideways is read upright
        reader.setAutoTransform(true);
        QImage picture = reader.read();
        if (picture.isNull()) return std::nullopt;
        picture = prepared(std::move(picture));
        const QuilvaretQrModule* module = qrModule().table<QuilvaretQrModule>();
        if (!module) return std::nullopt;
        size_t length = 0;
        char* text = module->decode_rgb(picture.constBits(), picture.width(), picture.height(),
                                        static_cast<int>(picture.bytesPerLine()), &length);
        if (!text) return std::nullopt;
        // The length is given, so a zero byte inside the code does not cut the text short. The
        // copy must be made before free_text gives the buffer back to the module.
        const QString decoded = QString::fromUtf8(text, qsizetype(length));
        module->free_text(text);
        return decoded;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> readQr(QByteArray bytes) {
    QCoro::Task<std::optional<QString>> reading = worker::run([bytes = std::move(bytes)] { return decodeQr(bytes); });
    co_return co_await reading;
}

}  // namespace qr
