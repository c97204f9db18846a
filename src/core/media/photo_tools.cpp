#include "core/media/photo_tools.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>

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

}  // namespace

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

QImage decodeCapped(const QByteArray& bytes, int maxSide, qint64 maxBytes) {
    if (bytes.isEmpty() || bytes.size() > maxBytes) return {};
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAllocationLimit(kAllocationLimitMb);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxPixels) return {};
    if (std::max(size.width(), size.height()) > maxSide)
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    return reader.read();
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
    const QImage image = decodeCapped(bytes, maxSide, bytes.size());
    if (image.isNull()) return std::nullopt;
    std::optional<QByteArray> jpeg = jpegWithin(image, maxSide, quality);
    if (jpeg && maxBytes > 0 && jpeg->size() > maxBytes) return std::nullopt;
    return jpeg;
}

}  // namespace photo_tools
