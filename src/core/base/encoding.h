// Strict decoders for text that comes from storage or from peers: a failure is "nothing", never a
// best-effort result.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace encoding {

// Standard base64 with padding.
QString base64(QByteArrayView bytes);
// URL-safe base64; padded only when asked.
QString base64Url(QByteArrayView bytes, bool padded);

// The bytes of standard base64 text, or nothing when the text holds anything else.
std::optional<QByteArray> fromBase64(QByteArrayView text);
std::optional<QByteArray> fromBase64(const QString& text);

// The text of UTF-8 bytes, or nothing when they are not valid UTF-8. A leading byte-order mark is kept.
std::optional<QString> fromUtf8(QByteArrayView bytes);

}  // namespace encoding
