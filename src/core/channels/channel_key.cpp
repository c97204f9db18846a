/*
 * Turns channel keys into text and back, and seals bytes or JSON maps with them through AES-GCM.
 * The JSON pair is built on the byte pair: sealJson dumps the map, seals the bytes and encodes
 * them in base64, and openJson undoes those steps in reverse, giving nothing at the first one that
 * fails.
 */
#include "core/channels/channel_key.h"

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"

QByteArray ChannelKey::generate() {
    return crypto::randomBytes(kSize);
}

QString ChannelKey::encode(QByteArrayView key) {
    return encoding::base64Url(key, false);
}

std::optional<QByteArray> ChannelKey::decode(const QString& text) {
    QByteArray latin;
    latin.reserve(text.size() + 3);
    for (QChar c : text) {
        // The cast below keeps one byte, so U+0141 would turn into "A" and pass as a key letter.
        if (c.unicode() > 0x7f) return std::nullopt;
        latin.append(char(c.unicode()));
    }
    while (latin.size() % 4 != 0) latin.append('=');
    // A 43-character key text is 44 long by now and decodes to 32 bytes. The abort flag makes a
    // foreign character an error instead of being skipped.
    auto result = QByteArray::fromBase64Encoding(
        latin, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != kSize) return std::nullopt;
    return std::move(result.decoded);
}

QString ChannelKey::sealJson(QByteArrayView key, const Json& map) {
    return encoding::base64(sealBytes(key, json::dump(map)));
}

std::optional<Json> ChannelKey::openJson(QByteArrayView key, const std::optional<QString>& sealed) {
    if (!sealed || sealed->isEmpty()) return std::nullopt;
    const std::optional<QByteArray> bytes = encoding::fromBase64(*sealed);
    if (!bytes) return std::nullopt;
    const std::optional<QByteArray> plain = openBytes(key, *bytes);
    if (!plain || !encoding::fromUtf8(*plain)) return std::nullopt;
    std::optional<Json> map = json::parse(*plain);
    if (!map || !map->is_object()) return std::nullopt;
    return map;
}

QByteArray ChannelKey::sealBytes(QByteArrayView key, QByteArrayView bytes) {
    return crypto::aesGcmSeal(key, bytes);
}

std::optional<QByteArray> ChannelKey::openBytes(QByteArrayView key, QByteArrayView sealed) {
    if (sealed.isEmpty()) return std::nullopt;
    return crypto::aesGcmOpen(key, sealed);
}
