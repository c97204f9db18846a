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
// Standard base64 as bytes, without the QString.
QByteArray base64Bytes(QByteArrayView bytes);
// Like fromBase64, but unpadded text is taken as it stands (a final group of two or three characters gives
// one or two bytes, a single dangling character nothing); padding is still only allowed at the end of a
// text whose length is a multiple of four.
std::optional<QByteArray> fromBase64Unpadded(QByteArrayView text);
std::optional<QByteArray> fromBase64(const QString& text);

// True when the bytes are strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isUtf8(QByteArrayView bytes);
// The text of UTF-8 bytes, or nothing when they are not valid UTF-8. A leading byte-order mark is kept.
std::optional<QString> fromUtf8(QByteArrayView bytes);
// text.toUtf8(), quicker for the long ASCII texts of base64 and JSON: those are narrowed a vector at a time.
QByteArray utf8(QStringView text);

}  // namespace encoding
