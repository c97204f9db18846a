#include "core/media/qr_decode.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <ZXing/ReadBarcode.h>
#include <exception>
#include <vector>

#include "core/base/worker.h"

namespace qr {

std::optional<std::pair<QString, QString>> quilvaretLink(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    static const std::pair<const char*, QRegularExpression> kinds[] = {
        {"signin", QRegularExpression(QStringLiteral("/s/[A-Za-z0-9]{32}"))},
        {"contact", QRegularExpression(QStringLiteral("/u/[A-Za-z0-9_-]{8,64}"))},
        {"group", QRegularExpression(QStringLiteral("/g/[A-Za-z0-9_-]{4,64}"))},
        {"call", QRegularExpression(QStringLiteral("/call/[A-Za-z0-9]{10,32}"))},
    };
    for (const auto& [kind, pattern] : kinds)
        if (pattern.match(trimmed).hasMatch()) return std::make_pair(QString::fromLatin1(kind), trimmed);
    return std::nullopt;
}

QImage prepared(QImage picture) {
    const int longest = std::max(picture.width(), picture.height());
    if (longest > kLongestSide) {
        picture = picture.height() > picture.width()
                      ? picture.scaledToHeight(kLongestSide, Qt::SmoothTransformation)
                      : picture.scaledToWidth(kLongestSide, Qt::SmoothTransformation);
    }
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
        const ZXing::ImageView view(picture.constBits(), picture.width(), picture.height(), ZXing::ImageFormat::RGB,
                                    static_cast<int>(picture.bytesPerLine()));
        for (const ZXing::Binarizer binarizer : {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram}) {
            ZXing::DecodeHints hints;
            hints.setFormats(ZXing::BarcodeFormat::QRCode);
            hints.setTryHarder(true);
            hints.setBinarizer(binarizer);
            const ZXing::Result result = ZXing::ReadBarcode(view, hints);
            if (result.isValid()) return QString::fromStdWString(result.text());
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> readQr(QByteArray bytes) {
    QCoro::Task<std::optional<QString>> reading = worker::run([bytes = std::move(bytes)] { return decodeQr(bytes); });
    co_return co_await reading;
}

}  // namespace qr
