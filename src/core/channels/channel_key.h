// The symmetric key of an encrypted channel and what is sealed with it: the channel's metadata, posts,
// comments, files and picture. Keys travel as key text (base64url without padding, 43 characters).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

#include "core/base/json.h"

class ChannelKey {
public:
    static constexpr qsizetype kSize = 32;

    // 32 bytes from the secure random generator.
    static QByteArray generate();
    // The key text: base64url without "=" padding.
    static QString encode(QByteArrayView key);
    // The 32 key bytes of a key text (padding optional), or nothing for any other text or length.
    static std::optional<QByteArray> decode(const QString& text);

    // The map as compact JSON, sealed under the key (nonce, ciphertext, tag) in standard base64.
    static QString sealJson(QByteArrayView key, const Json& map);
    // The map sealed in the text, or nothing: no text, a wrong key, damaged text, or JSON that is not a
    // map. Never throws.
    static std::optional<Json> openJson(QByteArrayView key, const std::optional<QString>& sealed);
    // The bytes sealed under the key: nonce, ciphertext and tag joined.
    static QByteArray sealBytes(QByteArrayView key, QByteArrayView bytes);
    // The plain bytes, or nothing when they do not open with the key. Never throws.
    static std::optional<QByteArray> openBytes(QByteArrayView key, QByteArrayView sealed);
};
