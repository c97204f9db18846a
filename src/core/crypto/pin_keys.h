// Keys derived from a PIN, code or password; storable PIN check values; AES-256-GCM sealing of bytes and
// texts under a 32-byte key.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class PinKeys {
public:
    static constexpr int kIterations = 60000;

    // PBKDF2-HMAC-SHA256 of the text's UTF-8 bytes with the salt: 32 key bytes.
    static QByteArray derive(const QString& pin, QByteArrayView salt);

    // A check value "base64(salt):base64(check)" with a fresh random salt.
    static QString hash(const QString& pin);
    // True only for the PIN that made the value. False for nothing or a value without ":";
    // crypto::CryptoError when the parts around ":" are not base64.
    static bool verify(const QString& pin, const std::optional<QString>& stored);

    // Nonce (12) + ciphertext + tag (16). crypto::CryptoError when the key is not 32 bytes.
    static QByteArray encryptBytes(QByteArrayView key, QByteArrayView bytes);
    // crypto::CryptoError for a key that is not 32 bytes, input shorter than 28 bytes, a wrong key or
    // damaged bytes.
    static QByteArray decryptBytes(QByteArrayView key, QByteArrayView sealed);
    // Standard base64 of the sealed UTF-8 bytes of the text.
    static QString encryptString(QByteArrayView key, const QString& text);
    // As decryptBytes, and crypto::CryptoError for text that is not base64 or bytes that are not UTF-8.
    static QString decryptString(QByteArrayView key, const QString& sealed);
};
