// Base64 values inside JSON text, read where they lie and written in place, for the long ones of sealed
// envelopes.
#pragma once

#include <QByteArray>
#include <optional>

namespace encoding {

// The bytes of the padded standard base64 at the start of JSON text, up to the first '"', whose place goes
// to `length`: a long value is decoded in the same pass that finds its end. Nothing when there is no quote
// or the characters before it are not padded base64, as encoding::fromBase64 reads it.
std::optional<QByteArray> fromBase64Quoted(QByteArrayView text, qsizetype& length);
// Appends the standard base64 of the bytes to the text, as encoding::base64Bytes gives it.
void appendBase64(QByteArray& text, QByteArrayView bytes);

}  // namespace encoding
