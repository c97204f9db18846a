// Sealed envelopes: a JSON payload encrypted once under a random content key, with that key wrapped for
// each recipient device through an ephemeral X25519 agreement. Also the sealing of blobs under a fresh key.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>
#include <utility>

#include "core/crypto/device_keys.h"
#include "core/base/json.h"

class Sealed {
public:
    // Recipient ids of at least this value are per-chat references of anonymous chats.
    static constexpr qint64 kFirstChatNumber = qint64(1) << 40;

    // The envelope text for these recipients: recipient id (a server device id, or a per-chat reference)
    // to its X25519 public key in standard base64. An empty map gives an envelope nobody can open.
    // crypto::CryptoError when a recipient's public key is not a base64 32-byte key.
    static QString seal(const Json& payload, const QMap<qint64, QString>& recipients);

    // The payload object for this recipient id and key pair, or nothing: an envelope that is not for us,
    // damaged, of another version or not an envelope at all never throws.
    static std::optional<Json> open(const QString& envelope, qint64 ownId, const DeviceKeys& keys);
    // The same for the envelope's UTF-8 text, as it comes in a server's JSON.
    static std::optional<Json> open(QByteArrayView envelope, qint64 ownId, const DeviceKeys& keys);

    // True when some recipient id of the envelope is a per-chat reference; false for anything unreadable.
    static bool hasChatNumbers(const QString& envelope);

    // The sealed bytes (nonce, ciphertext, tag) under a fresh random key, and that key in standard base64.
    static std::pair<QByteArray, QString> encryptBytes(QByteArrayView bytes);
    // The plain bytes; crypto::CryptoError for a wrong or malformed key and for damaged bytes.
    static QByteArray decryptBytes(QByteArrayView sealed, const QString& keyB64);
};
