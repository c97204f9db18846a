/*
 * Turns a stored message into a MediaLook of plain values, then measures, labels and paints the
 * bubble's media from that look. placeMedia runs first: it asks MediaPictures for the photo or
 * picture sticker and writes the size, label or sticker state into the row's piece, and paintMedia
 * later draws into that place. The fetch runs as a coroutine and ends in the changed signal. What
 * placeMedia wrote reflects the state at that moment, so a row has to be placed again after
 * changed before its new size or sticker shows. Measuring and painting share the fonts, constants
 * and wrapping helper here, and must keep doing so or text leaves its place.
 */
#include "ui/chat/bubbles/media_view.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

#include "core/base/console.h"
#include "core/base/day_labels.h"
#include "core/chat/file_drops.h"
#include "core/chat/labels.h"
#include "core/media/photo_tools.h"
#include "core/media/stickers.h"
#include "core/net/upload_progress.h"
#include "core/session/session.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/stickers/sticker_pictures.h"
#include "ui/media/voice_note.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr qreal kRadius = 10;
// The place of a photo that is still loading or has failed; the row changes height when a decoded
// picture replaces it.
constexpr QSizeF kPlaceholder(220, 160);
constexpr QSizeF kVideoTile(220, 146);
constexpr qreal kNoteSide = 200;
constexpr qreal kRowPad = 10;
constexpr qreal kFileIcon = 36;
constexpr qreal kOnceHeight = 40;
// A sticker's picture is decoded within this many points on its longer side.
constexpr int kStickerPictureSide = 320;
// 200 × 1024 × 1024, handed to both decoders together with the bytes of a photo or sticker.
constexpr qint64 kMaxPhotoBytes = 209'715'200;
// Stays visible as the tile's background when a video has no usable thumbnail, so the white play
// mark can still be seen.
const QColor kNearBlack = QColor::fromRgb(0x12, 0x12, 0x16);

// Rounded up to whole points, so stacked lines advance by the same step in fileRowHeight, in size
// and in the paint functions.
qreal lineHeight(const QFont& font) {
    return std::ceil(QFontMetricsF(font).height());
}

// Leaves its own font and pen set on the painter, so a caller that draws text afterwards has to
// set both again.
void drawGlyph(QPainter& p, Icon icon, qreal size, const QRectF& box, const QColor& colour) {
    p.setFont(AppIcons::font(size));
    p.setPen(colour);
    p.drawText(box, Qt::AlignCenter, AppIcons::glyph(icon));
}

QString msgId(const Msg& msg) {
    return json::string(msg.row(), "id");
}

// The name in at most two lines, the second cut with an ellipsis.
QStringList twoLines(const QString& text, const QFont& font, qreal width) {
    // Line breaks in the name become spaces, so the text wraps by width alone and the two-line
    // limit holds.
    QTextLayout layout(QString(text).replace(u'\n', u' '), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The second line takes all the remaining text, not just what the layout would fit on it,
        // so the ellipsis appears exactly when something is cut off.
        if (lines.size() == 1) {
            lines << QFontMetricsF(font).elidedText(layout.text().mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << layout.text().mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Guarantees at least one entry, so fileRowHeight reserves a line even if the layout yields
    // none.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

QFont nameFont() {
    return AppFonts::font(14, QFont::Bold);
}

qreal fileRowHeight(const MediaLook& look) {
    const qreal text = lineHeight(nameFont()) * twoLines(look.name, nameFont(), MediaPainter::kFileWidth - 3 * kRowPad -
                                                                                   kFileIcon - 32).size() +
                       2 + lineHeight(AppFonts::bubbleSmall());
    return 2 * kRowPad + std::max(kFileIcon, text);
}

// The round upload progress: a dark disc with the share sent as an arc and an upward arrow.
void paintRing(QPainter& p, const QPointF& centre, qreal size, const QColor& colour, const QString& id, bool onDark) {
    // The share is looked up by message id at paint time and is not part of MediaLook, so progress
    // moves only when the row is painted again.
    const std::optional<double> share = UploadProgress::instance().value(id);
    const QRectF disc(centre.x() - size / 2, centre.y() - size / 2, size, size);
    p.setPen(Qt::NoPen);
    p.setBrush(onDark ? AppColors::progressDisc() : QColor(Qt::transparent));
    p.drawEllipse(disc);
    // The stroke grows with the disc but stays at least 2: a 28-point ring gets 2, a 44-point ring
    // 2.75. The arc is inset by one and a half strokes so that its whole width lies inside the
    // disc.
    const qreal stroke = std::max<qreal>(2, size / 16);
    const QRectF arc = disc.adjusted(stroke * 1.5, stroke * 1.5, -stroke * 1.5, -stroke * 1.5);
    QColor track = colour;
    track.setAlphaF(0.3);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(track, stroke));
    p.drawEllipse(arc);
    p.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap));
    const double fraction = share.value_or(0.05);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at 90 * 16 puts the start at the top, and the negative span runs clockwise: a share of 0.5
    // spans -2880, half a turn. An unknown or tiny share is drawn as 0.05, so a bit of the arc is
    // visible from the start.
    p.drawArc(arc, 90 * 16, -int(std::max(0.05, fraction) * 360 * 16));
    drawGlyph(p, Icon::ArrowUp, size * 0.5, disc, colour);
}

void fillRounded(QPainter& p, const QRectF& box, qreal radius, const QColor& colour) {
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    p.fillPath(shape, colour);
}

// Draws the picture cropped to fill the box.
void drawFilled(QPainter& p, const QRectF& box, const QImage& image) {
    // A missing thumbnail arrives here as a null image; returning early leaves the caller's
    // background in place and avoids dividing by a zero size below.
    if (image.isNull()) return;
    // Scales the picture until it covers the box, then maps the centred overhang back to image
    // pixels. A 400 × 300 image in a 220 × 146 box scales to 220 × 165; the 19 extra points are
    // split between top and bottom, so the source is the full width and about 265 rows starting
    // near row 17.
    const QSizeF scaled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF source((scaled.width() - box.width()) / 2 * image.width() / scaled.width(),
                        (scaled.height() - box.height()) / 2 * image.height() / scaled.height(),
                        box.width() * image.width() / scaled.width(), box.height() * image.height() / scaled.height());
    p.drawImage(box, image, source);
}

void paintPhoto(QPainter& p, const QRectF& box, const MediaLook& look, MediaPictures* pictures) {
    // Without a MediaPictures the photo counts as loading, so the Ready branch below can use the
    // pointer without another check.
    const PhotoState state = pictures ? pictures->state(look.messageId) : PhotoState::Loading;
    p.save();
    if (state == PhotoState::Ready) {
        QPainterPath shape;
        shape.addRoundedRect(box, kRadius, kRadius);
        p.setClipPath(shape);
        drawFilled(p, box, pictures->picture(look.messageId));
    } else {
        fillRounded(p, box, kRadius, AppColors::line());
        if (state == PhotoState::Failed) {
            drawGlyph(p, Icon::BrokenImage, 36, box, AppColors::muted());
        } else {
            // A still three-quarter arc, clockwise from the top; nothing here animates it.
            const QRectF spin(box.center().x() - 12, box.center().y() - 12, 24, 24);
            p.setPen(QPen(AppColors::muted(), 2, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawArc(spin, 90 * 16, -270 * 16);
        }
    }
    p.restore();
}

void paintVideo(QPainter& p, const QRectF& box, const MediaLook& look, MediaPictures* pictures) {
    // The first paint of a video decodes its thumbnail here; later paints get the kept image.
    const QImage thumb = pictures && !look.thumb.isEmpty() ? pictures->thumbnail(look.messageId, look.thumb) : QImage();
    p.save();
    if (look.content == MediaContent::VideoNote) {
        // The circle shrinks with a narrow box and sits at its top, leaving the rest of the height
        // for the length below. MediaPainter::paint repeats this calculation to centre the upload
        // ring, so the two must change together.
        const qreal side = std::min(box.width(), kNoteSide);
        const QRectF circle(box.left() + (box.width() - side) / 2, box.top(), side, side);
        QPainterPath shape;
        shape.addEllipse(circle);
        p.fillPath(shape, kNearBlack);
        p.setClipPath(shape);
        drawFilled(p, circle, thumb);
        // The length is drawn below the circle and would be cut away if the circle's clip stayed
        // on.
        p.setClipping(false);
        drawGlyph(p, Icon::PlayArrow, 52, circle, Qt::white);
        if (!look.clock.isEmpty()) {
            p.setFont(AppFonts::bubbleSmall());
            p.setPen(AppColors::muted());
            p.drawText(QRectF(box.left(), circle.bottom() + 4, box.width(), lineHeight(AppFonts::bubbleSmall())),
                       Qt::AlignCenter, look.clock);
        }
    } else {
        QPainterPath shape;
        shape.addRoundedRect(box, kRadius, kRadius);
        p.fillPath(shape, kNearBlack);
        p.setClipPath(shape);
        drawFilled(p, box, thumb);
        drawGlyph(p, Icon::PlayArrow, 56, box, Qt::white);
        const QFont font = AppFonts::font(12, QFont::Bold);
        const QRectF text(box.left() + 10, box.bottom() - 8 - lineHeight(font), box.width() - 20, lineHeight(font));
        p.setFont(font);
        // A dark copy shifted by one point goes under the white caption, which keeps it readable
        // over a bright thumbnail.
        p.setPen(QColor(0, 0, 0, 170));
        p.drawText(text.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, look.caption);
        p.setPen(Qt::white);
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, look.caption);
    }
    p.restore();
}

void paintFile(QPainter& p, const QRectF& box, const MediaLook& look) {
    fillRounded(p, box, kRadius, AppColors::ground());
    const QRectF icon(box.left() + kRowPad, box.top() + kRowPad, kFileIcon, kFileIcon);
    p.setPen(Qt::NoPen);
    p.setBrush(AppColors::primarySoft());
    p.drawEllipse(icon);
    drawGlyph(p, Icon::Description, 22, icon, AppColors::primary());
    // 32 points are kept free at the right for the 28-point ring or download mark plus a gap of 4.
    // fileRowHeight subtracts the same 32.
    const bool trailing = look.ring || look.download;
    const qreal textLeft = icon.right() + kRowPad;
    const qreal textRight = box.right() - kRowPad - (trailing ? 32 : 0);
    // The floor of 20 keeps the width positive when the box is very narrow.
    const qreal width = std::max<qreal>(20, textRight - textLeft);
    const QFont font = nameFont();
    const QStringList lines = twoLines(look.name, font, width);
    p.setFont(font);
    p.setPen(AppColors::ink());
    qreal y = box.top() + kRowPad;
    for (const QString& line : lines) {
        p.drawText(QRectF(textLeft, y, width, lineHeight(font)), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(font).elidedText(line, Qt::ElideRight, width));
        y += lineHeight(font);
    }
    p.setFont(AppFonts::bubbleSmall());
    p.setPen(AppColors::muted());
    p.drawText(QRectF(textLeft, y + 2, width, lineHeight(AppFonts::bubbleSmall())), Qt::AlignLeft | Qt::AlignVCenter,
               look.sizeText);
    const QPointF end(box.right() - kRowPad - 14, box.center().y());
    if (look.ring) paintRing(p, end, 28, AppColors::primary(), look.messageId, false);
    else if (look.download)
        drawGlyph(p, Icon::FileDownload, 22, QRectF(end.x() - 14, end.y() - 14, 28, 28), AppColors::muted());
}

void paintOnce(QPainter& p, const QRectF& box, const MediaLook& look) {
    const QRectF icon(box.left() + 2, box.top() + (box.height() - 24) / 2, 24, 24);
    drawGlyph(p, look.opened ? Icon::CheckCircle : Icon::LooksOne, 22, icon, AppColors::primary());
    const QFont font = AppFonts::font(14, QFont::Bold);
    p.setFont(font);
    p.setPen(AppColors::ink());
    const QRectF text(icon.right() + 8, box.top(), box.right() - icon.right() - 8, box.height());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(font).elidedText(look.onceText, Qt::ElideRight, text.width()));
}

}  // namespace

// Tolerates missing fields: without a media map it works on an empty object, which gives the name
// "File", size 0 and no length. The content is chosen in order, with the view-once flag ahead of
// the message's kind and File as the fallback for a kind not named here.
MediaLook mediaLookOf(const Msg& msg, const QString& senderName) {
    MediaLook look;
    const Json media = msg.media().value_or(Json::object());
    const QString kind = msg.kind();
    look.messageId = msgId(msg);
    look.mine = msg.mine();
    const std::optional<qint64> size = json::optInt(media, "size");
    look.sizeText = sizeLabel(size.value_or(0));
    const QString name = json::optString(media, "name").value_or(QString());
    look.name = file_drops::shownName(name.isEmpty() ? QStringLiteral("File") : name);
    const std::optional<qint64> ms = json::optInt(media, "ms");
    // A zero or negative length counts as unknown. The clock then stays empty, the caption falls
    // back to the size alone, and a video note reserves no line below its circle.
    if (ms && *ms > 0) look.clock = file_drops::clockText(*ms);
    look.caption = look.clock.isEmpty() ? look.sizeText : look.clock + QStringLiteral(" · ") + look.sizeText;
    if (const Json* th = json::find(media, "th"); th && th->is_string()) look.thumb = json::string(media, "th");
    look.photoName = QStringLiteral("Photo, ") + dayWords(msg.at());
    if (!senderName.isEmpty()) look.photoName += QStringLiteral(", sent by ") + senderName;
    if (json::flag(media, "once")) {
        look.content = MediaContent::ViewOnce;
        look.opened = json::flag(msg.row(), "opened");
        if (look.mine) look.onceText = QStringLiteral("View once photo");
        else if (look.opened) look.onceText = QStringLiteral("Opened");
        else look.onceText = QStringLiteral("View once photo · click to open");
        // The line opens the photo only for a recipient who has not opened it on this device; my
        // own view-once photo never opens from here.
        look.onceTap = !look.mine && !look.opened;
    } else if (kind == QLatin1String("voice")) {
        look.content = MediaContent::Voice;
    } else if (kind == QLatin1String("video")) {
        look.content = json::flag(media, "rn") ? MediaContent::VideoNote : MediaContent::Video;
    } else if (kind == QLatin1String("image")) {
        look.content = MediaContent::Photo;
    } else {
        look.content = MediaContent::File;
    }
    // Has to follow the choice of content, which it reads. The download mark on the next line
    // depends on the ring in turn, so a file row never has both at its right end.
    look.ring = json::flag(media, "uploading") && !msg.failed() && look.content != MediaContent::ViewOnce;
    look.download = look.content == MediaContent::File && !look.ring && !look.mine;
    return look;
}

// ---- MediaPictures ----

MediaPictures::MediaPictures(Session* session, qint64 chatId, QObject* parent)
    : QObject(parent), m_session(session), m_chatId(chatId), m_pixelRatio(std::max(1.0, qGuiApp->devicePixelRatio())) {}

// Can be called on each measure or paint: an id already in m_photos returns at once, whether it is
// loading, ready or failed, so a failed photo is not fetched again by asking. View-once media and
// built-in stickers are turned away before an entry is made.
void MediaPictures::want(const Msg& msg) {
    const QString id = msgId(msg);
    if (id.isEmpty() || m_photos.contains(id)) return;
    const std::optional<Json> media = msg.media();
    const bool picture = msg.kind() == QLatin1String("image") ||
                         (msg.kind() == QLatin1String("sticker") && !StickerBook::isBuiltIn(msg.sticker()));
    if (!media || !picture || json::flag(*media, "once")) return;
    // The entry is made before the fetch is queued; otherwise a second call in the same turn would
    // start another fetch.
    m_photos.insert(id, Photo{PhotoState::Loading, msg.kind() == QLatin1String("sticker"), {}});
    if (!m_session) return;
    // Started on the next turn: the list asks while it measures and paints, and an answer that came at
    // once would change its rows under it.
    const Json map = *media;
    // The queued call has this object as its context, so Qt drops it if the object is destroyed
    // first. The id and the map are captured by copy because msg is only a reference.
    QMetaObject::invokeMethod(this, [this, id, map] { fetch(id, map); }, Qt::QueuedConnection);
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; references could dangle by the time it resumes.
QCoro::Task<void> MediaPictures::fetch(QString messageId, Json media) {
    QPointer<MediaPictures> self(this);
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await m_session->fetchFile(m_chatId, std::move(media));
    } catch (const std::exception& error) {
        // A failed fetch is logged and leaves bytes empty, which take turns into the Failed state
        // for a first fetch.
        consoleLine("media", errorText(error));
    }
    // The screen may have closed during the await. This check must come before any use of a
    // member.
    if (!self) co_return;
    take(messageId, std::move(bytes));
}

// Common end of the real fetch and of setPhotoForTest. The latter may name an id that was never
// wanted, in which case operator[] creates the entry, as a photo and not a sticker.
void MediaPictures::take(const QString& messageId, std::optional<QByteArray> bytes) {
    Photo& photo = m_photos[messageId];
    if (bytes) {
        // Turns points into device pixels, rounded up: at a ratio of 1.5 a photo is decoded for a
        // width of 390 and a height limit of 1920, a sticker for 480. The ratio is never below 1.
        const auto scaled = [this](qreal points) { return int(std::ceil(points * m_pixelRatio)); };
        // A photo fills the bubble's width; a very tall one shows its middle, so a few bubbles' heights of it
        // are enough.
        photo.picture = photo.sticker ? photo_tools::decodeCapped(*bytes, scaled(kStickerPictureSide), kMaxPhotoBytes)
                                      : photo_tools::decodeForWidth(*bytes, scaled(MediaPainter::kPhotoWidth),
                                                                    scaled(4 * MediaPainter::kPhotoMaxHeight), kMaxPhotoBytes);
    }
    // Success is judged by the picture and not by the bytes, so data that arrives but does not
    // decode also ends as Failed.
    photo.state = photo.picture.isNull() ? PhotoState::Failed : PhotoState::Ready;
    // Sent last, so a slot that asks for state or picture already gets the new values.
    emit changed(messageId);
}

void MediaPictures::setPhotoForTest(const QString& messageId, const QByteArray& bytes) {
    m_testBytes.insert(messageId, bytes);
    take(messageId, bytes.isEmpty() ? std::nullopt : std::optional<QByteArray>(bytes));
}

// Fetches anew because m_photos keeps only the scaled picture and not the bytes. Bytes set by a
// test win over the session, with empty ones standing for a failure. Nothing after the await reads
// a member; code added there would need a check like the one in fetch.
QCoro::Task<std::optional<QByteArray>> MediaPictures::bytesOf(Msg msg) {
    const QString id = msgId(msg);
    if (const auto it = m_testBytes.constFind(id); it != m_testBytes.cend())
        co_return it->isEmpty() ? std::nullopt : std::optional<QByteArray>(*it);
    const std::optional<Json> media = msg.media();
    if (!m_session || !media) co_return std::nullopt;
    try {
        co_return co_await m_session->fetchFile(m_chatId, *media);
    } catch (const std::exception& error) {
        consoleLine("media", errorText(error));
    }
    co_return std::nullopt;
}

// An id nobody has asked for reads as Loading, so it is drawn with the loading arc and not as
// broken.
PhotoState MediaPictures::state(const QString& messageId) const {
    const auto it = m_photos.constFind(messageId);
    return it == m_photos.cend() ? PhotoState::Loading : it->state;
}

// Gives a null image for an unknown, loading or failed id, so callers check state or the image
// first.
QImage MediaPictures::picture(const QString& messageId) const {
    return m_photos.value(messageId).picture;
}

// The cache is keyed by message id alone: once an entry exists, a different base64 text for the
// same message is ignored.
QImage MediaPictures::thumbnail(const QString& messageId, const QString& base64) {
    const auto it = m_thumbs.constFind(messageId);
    if (it != m_thumbs.cend()) return *it;
    QImage image;
    if (base64.size() <= kMaxThumbText) {
        // One invalid character rejects the whole text instead of being skipped, so damaged data
        // never reaches the image decoder.
        const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) image = photo_tools::decodeCapped(*decoded, 440, kMaxThumbText);
    }
    // Failures and over-long texts are kept too, as null images, so repeated paints do not try the
    // decode again.
    m_thumbs.insert(messageId, image);
    return image;
}

// ---- MediaPainter ----

QSizeF MediaPainter::size(const MediaLook& look, MediaPictures* pictures) {
    switch (look.content) {
    case MediaContent::ViewOnce: return {kFileWidth, kOnceHeight};
    // A look carries no message, so this measures a voice note from an empty one. placeMedia
    // measures with the real message instead.
    case MediaContent::Voice: return VoiceNote::sizeFor(Msg(Json::object()));
    case MediaContent::VideoNote:
        return {kNoteSide, kNoteSide + (look.clock.isEmpty() ? 0 : 4 + lineHeight(AppFonts::bubbleSmall()))};
    case MediaContent::Video: return kVideoTile;
    case MediaContent::Photo: {
        const QImage picture = pictures && pictures->state(look.messageId) == PhotoState::Ready
                                   ? pictures->picture(look.messageId)
                                   : QImage();
        if (picture.isNull() || picture.width() <= 0) return kPlaceholder;
        // The height follows the picture's proportions at a fixed width of 260, up to 320. A 1000
        // × 500 picture gets 260 × 130; a 600 × 1200 one would need 520, gets 320, and drawFilled
        // then shows its middle.
        return {kPhotoWidth, std::min(kPhotoMaxHeight, std::round(kPhotoWidth * picture.height() / picture.width()))};
    }
    case MediaContent::File: return {kFileWidth, fileRowHeight(look)};
    }
    return kPlaceholder;
}

void MediaPainter::paint(QPainter& painter, const QRectF& box, const MediaLook& look, MediaPictures* pictures) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    switch (look.content) {
    case MediaContent::ViewOnce: paintOnce(painter, box, look); break;
    // The live VoiceNote is laid over the place.
    case MediaContent::Voice: break;
    case MediaContent::Video:
    case MediaContent::VideoNote: paintVideo(painter, box, look, pictures); break;
    case MediaContent::Photo: paintPhoto(painter, box, look, pictures); break;
    case MediaContent::File: paintFile(painter, box, look); break;
    }
    // Painted after the content so that it lies on top. File rows are left out because paintFile
    // draws its own small ring at the right end.
    if (look.ring && look.content != MediaContent::File) {
        // A video note's box also holds the line with its length, so the box's centre would be too
        // low; the ring is centred on the circle instead.
        const QPointF centre = look.content == MediaContent::VideoNote
                                   ? QPointF(box.center().x(), box.top() + std::min(box.width(), kNoteSide) / 2)
                                   : box.center();
        paintRing(painter, centre, 44, Qt::white, look.messageId, true);
    }
    painter.restore();
}

// A photo's label depends on its fetch state, so a label stored by placeMedia goes stale when the
// photo arrives and is renewed by placing the row again.
QString MediaPainter::accessibleLabel(const MediaLook& look, MediaPictures* pictures) {
    switch (look.content) {
    case MediaContent::ViewOnce: return look.onceText;
    case MediaContent::Voice: return QStringLiteral("Voice message");
    case MediaContent::VideoNote: return QStringLiteral("Video note, ") + look.caption;
    case MediaContent::Video: return QStringLiteral("Video, ") + look.caption;
    case MediaContent::Photo: {
        const PhotoState state = pictures ? pictures->state(look.messageId) : PhotoState::Loading;
        if (state == PhotoState::Loading) return look.photoName + QStringLiteral(", loading");
        if (state == PhotoState::Failed) return look.photoName + QStringLiteral(", can't be shown");
        return look.photoName;
    }
    case MediaContent::File: return look.name + QStringLiteral(", ") + look.sizeText;
    }
    return {};
}

QString MediaPainter::controlKey(const MediaLook& look) {
    switch (look.content) {
    case MediaContent::ViewOnce: return QStringLiteral("view-once-line");
    case MediaContent::VideoNote: return QStringLiteral("video-note");
    case MediaContent::Video: return QStringLiteral("video-play");
    default: return {};
    }
}

QString mediaSenderName(const BubbleRow& row) {
    return row.mine ? QStringLiteral("you") : row.sender;
}

// Handles the first sticker or media piece and stops there; pieces of other kinds are passed over.
void placeMedia(BubbleRow& row, const Msg& msg, MediaPictures* pictures) {
    for (BubblePiece& piece : row.pieces) {
        // A sticker sent as a picture is fetched once; its piece tells the painter how that went.
        if (piece.kind == BubblePieceKind::Sticker) {
            // A built-in sticker needs no fetch, so its piece is left as it was built. Its detail
            // is then not set to "ready" here.
            if (!msg.media() || StickerBook::isBuiltIn(msg.sticker()) || !pictures) return;
            pictures->want(msg);
            const PhotoState state = pictures->state(msgId(msg));
            // These words are the link to paintMedia, which draws the fetched sticker only when
            // the detail is exactly "ready"; change both places together.
            piece.detail = state == PhotoState::Ready    ? QStringLiteral("ready")
                           : state == PhotoState::Failed ? QStringLiteral("failed")
                                                         : QStringLiteral("loading");
            return;
        }
        if (piece.kind != BubblePieceKind::Media) continue;
        const MediaLook look = mediaLookOf(msg, mediaSenderName(row));
        if (pictures && look.content == MediaContent::Photo) pictures->want(msg);
        piece.size = look.content == MediaContent::Voice ? QSizeF(VoiceNote::sizeFor(msg)) : MediaPainter::size(look, pictures);
        piece.title = MediaPainter::accessibleLabel(look, pictures);
        return;
    }
}

// Expects a row that placeMedia has filled in. The look is worked out afresh from the message, so
// the photo's state is the current one even if the place was measured earlier.
void paintMedia(QPainter& painter, const QRect& rect, const BubbleRow& row, const Msg& msg, MediaPictures* pictures) {
    for (int i = 0; i < row.pieces.size(); ++i) {
        if (row.pieces[i].kind == BubblePieceKind::Sticker && row.pieces[i].detail == QLatin1String("ready") && pictures) {
            const QRectF box = BubblePainter::pieceRect(row, rect, i);
            sticker_pictures::paintContained(painter, box, pictures->picture(msgId(msg)));
            return;
        }
        // A sticker that is not ready also ends up here and is skipped, as is a media piece
        // without a size, which placeMedia has not yet placed.
        if (row.pieces[i].kind != BubblePieceKind::Media || row.pieces[i].size.isEmpty()) continue;
        const QRectF box = BubblePainter::pieceRect(row, rect, i);
        if (box.isEmpty()) return;
        MediaPainter::paint(painter, box, mediaLookOf(msg, mediaSenderName(row)), pictures);
        return;
    }
}
