#include "core/media/photo_tools.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <functional>
#include <stdexcept>

namespace photo_tools {

namespace {

constexpr qint64 kMaxPixels = 40'000'000;
constexpr int kAllocationLimitMb = 64;

// The picture as a JPEG, transparent parts on white; nothing when it does not encode.
std::optional<QByteArray> jpegOf(QImage image, int quality) {
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = flat;
    }
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    if (!image.save(&target, "JPEG", quality)) return std::nullopt;
    return out;
}

QImage withinSide(QImage image, int maxSide) {
    if (std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// The whole picture upright, or a null image when the bytes do not decode.
QImage uprightOf(const QByteArray& bytes) {
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAllocationLimit(256);
    reader.setAutoTransform(true);
    return reader.read();
}

QByteArray jpegOrThrow(const QImage& image) {
    std::optional<QByteArray> out = jpegOf(image, 92);
    if (!out) throw std::runtime_error("Couldn't write the photo.");
    return *out;
}

quint16 be16(const QByteArray& bytes, qsizetype at) {
    return quint16((quint8(bytes[at]) << 8) | quint8(bytes[at + 1]));
}

quint32 be32(const QByteArray& bytes, qsizetype at) {
    return (quint32(be16(bytes, at)) << 16) | be16(bytes, at + 2);
}

quint32 le32(const QByteArray& bytes, qsizetype at) {
    return quint32(quint8(bytes[at])) | (quint32(quint8(bytes[at + 1])) << 8) |
           (quint32(quint8(bytes[at + 2])) << 16) | (quint32(quint8(bytes[at + 3])) << 24);
}

void putLe32(QByteArray& bytes, qsizetype at, quint32 value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = char((value >> (8 * k)) & 0xff);
}

// The EXIF orientation number (1 to 8) of the transformation the reader found.
int exifOrientation(QImageIOHandler::Transformations turn) {
    switch (int(turn)) {
    case QImageIOHandler::TransformationMirror: return 2;
    case QImageIOHandler::TransformationRotate180: return 3;
    case QImageIOHandler::TransformationFlip: return 4;
    case QImageIOHandler::TransformationFlipAndRotate90: return 5;
    case QImageIOHandler::TransformationRotate90: return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90: return 7;
    case QImageIOHandler::TransformationRotate270: return 8;
    default: return 1;
    }
}

// An APP1 segment holding an EXIF block with the orientation as its only entry.
QByteArray orientationSegment(int orientation) {
    QByteArray body("Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 24);
    body.append(char(0));
    body.append(char(orientation));
    body.append(QByteArray(6, '\0'));  // value padding, no next directory
    QByteArray segment("\xff\xe1", 2);
    const int length = int(body.size()) + 2;
    segment.append(char(length >> 8));
    segment.append(char(length & 0xff));
    return segment + body;
}

// The JPEG without its EXIF, XMP and other APP1 blocks, IPTC (APP13) and comments; none when its
// segments before the image data do not parse.
std::optional<QByteArray> jpegWithoutPlace(const QByteArray& bytes, int orientation) {
    QByteArray out = bytes.left(2);
    if (orientation != 1) out += orientationSegment(orientation);
    qsizetype at = 2;
    while (true) {
        if (at + 4 > bytes.size() || quint8(bytes[at]) != 0xff) return std::nullopt;
        const quint8 marker = quint8(bytes[at + 1]);
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) {  // end, or the image data with everything after it
            out += bytes.mid(at);
            return out;
        }
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {  // markers without a length
            out += bytes.mid(at, 2);
            at += 2;
            continue;
        }
        const qsizetype length = be16(bytes, at + 2);
        if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
        const bool dropped = marker == 0xe1 || marker == 0xed || marker == 0xfe;
        if (!dropped) out += bytes.mid(at, 2 + length);
        at += 2 + length;
    }
}

// The PNG without its eXIf and text chunks; none when its chunks do not parse.
std::optional<QByteArray> pngWithoutPlace(const QByteArray& bytes) {
    QByteArray out = bytes.left(8);
    qsizetype at = 8;
    while (at < bytes.size()) {
        if (at + 12 > bytes.size()) return std::nullopt;
        const qsizetype length = be32(bytes, at);
        if (length > bytes.size() - at - 12) return std::nullopt;
        const QByteArray type = bytes.mid(at + 4, 4);
        const bool dropped = type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
        if (!dropped) out += bytes.mid(at, 12 + length);
        at += 12 + length;
        if (type == "IEND") return out;
    }
    return std::nullopt;
}

// The WebP file without its EXIF and XMP chunks (and their flags); none when its chunks do not parse.
std::optional<QByteArray> webpWithoutPlace(const QByteArray& bytes) {
    QByteArray out = bytes.left(12);
    qsizetype at = 12;
    qsizetype extended = -1;
    while (at < bytes.size()) {
        if (at + 8 > bytes.size()) return std::nullopt;
        const QByteArray type = bytes.mid(at, 4);
        const qsizetype length = le32(bytes, at + 4);
        const qsizetype padded = length + (length & 1);
        if (padded > bytes.size() - at - 8) return std::nullopt;
        if (type == "VP8X") extended = out.size();
        if (type != "EXIF" && type != "XMP ") out += bytes.mid(at, 8 + padded);
        at += 8 + padded;
    }
    if (extended >= 0 && extended + 8 < out.size()) out[extended + 8] = char(quint8(out[extended + 8]) & ~0x0c);
    putLe32(out, 4, quint32(out.size() - 8));
    return out;
}

}  // namespace

std::optional<QSize> photoSize(const QByteArray& bytes) {
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (!stored.isValid() || !reader.canRead()) {
        const QImage image = uprightOf(bytes);
        if (image.isNull()) return std::nullopt;
        return image.size();
    }
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) return stored.transposed();
    return stored;
}

QByteArray rotatePhoto(const QByteArray& bytes, int quarterTurns) {
    QImage image = uprightOf(bytes);
    if (image.isNull()) return bytes;
    const int turns = quarterTurns & 3;
    if (turns != 0) image = image.transformed(QTransform().rotate(90.0 * turns));
    return jpegOrThrow(image);
}

QByteArray cropPhoto(const QByteArray& bytes, int x, int y, int width, int height) {
    const QImage image = uprightOf(bytes);
    if (image.isNull()) return bytes;
    const int w = image.width();
    const int h = image.height();
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    width = std::clamp(width, 1, w - x);
    height = std::clamp(height, 1, h - y);
    return jpegOrThrow(image.copy(x, y, width, height));
}

QByteArray pngOf(const QImage& image) {
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    if (!image.save(&target, "PNG")) return {};
    return out;
}

QByteArray withoutPlace(const QByteArray& bytes) {
    std::optional<QByteArray> out;
    bool known = true;
    if (bytes.startsWith("\xff\xd8")) {
        QBuffer source;
        source.setData(bytes);
        source.open(QIODevice::ReadOnly);
        QImageReader reader(&source);
        reader.setAutoTransform(true);
        (void)reader.size();  // reads the header, with the orientation mark
        out = jpegWithoutPlace(bytes, exifOrientation(reader.transformation()));
    } else if (bytes.startsWith("\x89PNG\r\n\x1a\n")) {
        out = pngWithoutPlace(bytes);
    } else if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
        out = webpWithoutPlace(bytes);
    } else {
        known = false;
    }
    if (out) return *out;
    if (!known) return bytes;
    return cleanPhoto(bytes, 16384).value_or(bytes);
}

std::optional<QByteArray> jpegWithin(const QImage& image, int maxSide, int quality) {
    return jpegOf(withinSide(image, maxSide), quality);
}

QByteArray standardPhoto(const QByteArray& bytes, int maxSide, int quality) {
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAllocationLimit(256);
    if (reader.format() == "gif") return bytes;
    const QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) <= maxSide && bytes.size() <= kSmallBytes)
        return bytes;
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) return bytes;
    const std::optional<QByteArray> out = jpegWithin(image, maxSide, quality);
    if (!out || out->size() >= bytes.size()) return bytes;
    return *out;
}

namespace {

// Decodes within the caps (bytes, pixels, what the decoder allocates), upright; `readAt` answers the size to
// read at for the size as stored and whether the mark turns the picture sideways, or an empty size for as
// stored. The reader scales the picture as stored and turns it afterwards.
// A GIF's logical screen in pixels (every frame is drawn on one of that size), or 0 for other bytes.
qint64 gifScreenPixels(const QByteArray& bytes) {
    if (bytes.size() < 10 || !bytes.startsWith("GIF8")) return 0;
    const auto le16 = [&bytes](int at) { return qint64(quint8(bytes[at])) | qint64(quint8(bytes[at + 1])) << 8; };
    return le16(6) * le16(8);
}

QImage readCapped(const QByteArray& bytes, qint64 maxBytes, const std::function<QSize(QSize stored, bool sideways)>& readAt,
                  qint64 wholePixels = kMaxPixels) {
    if (bytes.isEmpty() || bytes.size() > maxBytes) return {};
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAllocationLimit(kAllocationLimitMb);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const qint64 pixels = std::max(qint64(size.width()) * size.height(), gifScreenPixels(bytes));
    if (!size.isValid() || size.isEmpty() || pixels > kMaxPixels) return {};
    // Only JPEG is decoded at a smaller size; every other reader decodes the whole picture first (some
    // scale it afterwards, inside the reader).
    if (pixels > wholePixels && reader.format() != "jpeg") return {};
    const QSize at = readAt(size, reader.transformation() & QImageIOHandler::TransformationRotate90);
    if (!at.isEmpty()) reader.setScaledSize(at);
    return reader.read();
}

}  // namespace

QImage decodeCapped(const QByteArray& bytes, int maxSide, qint64 maxBytes, qint64 wholePixels) {
    return readCapped(
        bytes, maxBytes,
        [maxSide](QSize size, bool) {
            return std::max(size.width(), size.height()) > maxSide ? size.scaled(maxSide, maxSide, Qt::KeepAspectRatio)
                                                                   : QSize();
        },
        wholePixels);
}

QImage decodeForWidth(const QByteArray& bytes, int width, int maxHeight, qint64 maxBytes) {
    return readCapped(bytes, maxBytes, [width, maxHeight](QSize stored, bool sideways) {
        const QSize upright = sideways ? stored.transposed() : stored;
        const double scale = std::min(double(width) / upright.width(), double(maxHeight) / upright.height());
        if (scale >= 1) return QSize();
        const QSize wanted(std::max(1, qRound(upright.width() * scale)), std::max(1, qRound(upright.height() * scale)));
        return sideways ? wanted.transposed() : wanted;
    });
}

std::optional<QByteArray> cleanPhoto(const QByteArray& bytes, int maxSide, int quality) {
    const QImage image = decodeCapped(bytes, maxSide, bytes.size());
    if (image.isNull()) return std::nullopt;
    // The pixels alone, on a new image: a copy would carry the source's text keys (comments, descriptions),
    // which the JPEG writer puts back into the file. Colours are brought to sRGB first.
    QImage source = image;
    if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb))
        source.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage plain(source.size(), QImage::Format_RGB32);
    plain.fill(Qt::white);
    QPainter painter(&plain);
    painter.drawImage(0, 0, source);
    painter.end();
    return jpegWithin(plain, maxSide, quality);
}

std::optional<QByteArray> thumbPhoto(const QByteArray& bytes, int maxSide, int quality, qsizetype maxBytes) {
    // The limit goes on the stored width of a wide picture and the stored height of a tall one; the scaling
    // turns the picture upright first, so a picture stored sideways keeps the limit on its other side.
    const QImage image = readCapped(bytes, bytes.size(), [maxSide](QSize stored, bool sideways) {
        const QSize upright = sideways ? stored.transposed() : stored;
        QSize wanted;
        if (stored.width() >= stored.height()) {
            if (stored.width() > maxSide)
                wanted = QSize(maxSide, std::max(1, qRound(double(upright.height()) * maxSide / upright.width())));
        } else if (stored.height() > maxSide) {
            wanted = QSize(std::max(1, qRound(double(upright.width()) * maxSide / upright.height())), maxSide);
        }
        return sideways ? wanted.transposed() : wanted;
    });
    if (image.isNull()) return std::nullopt;
    std::optional<QByteArray> jpeg = jpegOf(image, quality);
    if (jpeg && maxBytes > 0 && jpeg->size() > maxBytes) return std::nullopt;
    return jpeg;
}

}  // namespace photo_tools
