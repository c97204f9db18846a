#include "core/base/encoding.h"

#include <QStringDecoder>

namespace encoding {

QString base64(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toBase64()); }

QString base64Url(QByteArrayView bytes, bool padded) {
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
    if (!padded) options |= QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(bytes.toByteArray().toBase64(options));
}

std::optional<QByteArray> fromBase64(QByteArrayView text) {
    // Padded text comes in whole groups of four; Qt would quietly drop a dangling character.
    if (text.size() % 4 != 0) return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::Base64Encoding |
                                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::move(result.decoded);
}

std::optional<QByteArray> fromBase64(const QString& text) {
    // Base64 is ASCII; anything outside Latin-1 would be mangled by the conversion, so refuse it first.
    for (QChar c : text)
        if (c.unicode() > 0x7f) return std::nullopt;
    return fromBase64(QByteArrayView(text.toLatin1()));
}

std::optional<QString> fromUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace encoding
