#include "core/media/photo_tools.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace photo_tools {

std::optional<QByteArray> thumbPhoto(const QByteArray& bytes, int maxSide, int quality, qsizetype maxBytes) {
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAllocationLimit(64);  // megabytes: a hostile header cannot make us allocate more
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > maxSide || size.height() > maxSide))
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.width() > maxSide || image.height() > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.hasAlphaChannel()) {
        QImage flat = image.convertToFormat(QImage::Format_RGB32);
        image = flat;
    }
    QByteArray jpeg;
    QBuffer output(&jpeg);
    output.open(QIODevice::WriteOnly);
    if (!image.save(&output, "JPEG", quality)) return std::nullopt;
    if (maxBytes > 0 && jpeg.size() > maxBytes) return std::nullopt;
    return jpeg;
}

}  // namespace photo_tools
