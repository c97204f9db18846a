/*
 * Stretches PIN text into 32-byte keys and seals bytes or strings under such keys. derive serves
 * two paths: its result can be used as a key, while hash and verify run it on a prefixed PIN to
 * make and test a stored check. The string methods wrap the byte methods in UTF-8 and base64.
 */
#include "core/crypto/pin_keys.h"

#include "core/crypto/crypto.h"
#include "core/crypto/crypto_labels.h"
#include "core/base/encoding.h"

namespace {

constexpr qsizetype kSaltSize = 16;

// The prefix keeps the check apart from the key: PIN 1234 is derived as "qvpin:1234", so the
// stored check is not what derive gives for 1234 with the same salt.
QByteArray checkOf(const QString& pin, QByteArrayView salt) {
    return PinKeys::derive(QString::fromLatin1(labels::kPinCheck.data(), labels::kPinCheck.size()) + pin, salt);
}

void requireKey(QByteArrayView key) {
    if (key.size() != 32) throw crypto::CryptoError("PIN keys: the key must be 32 bytes");
}

}  // namespace

QByteArray PinKeys::derive(const QString& pin, QByteArrayView salt) {
    // The iteration count is not written into check values, so changing kIterations makes existing
    // ones fail and gives different keys.
    return crypto::pbkdf2Sha256(pin.toUtf8(), salt, kIterations, 32);
}

QString PinKeys::hash(const QString& pin) {
    const QByteArray salt = crypto::randomBytes(kSaltSize);
    return encoding::base64(salt) + u':' + encoding::base64(checkOf(pin, salt));
}

bool PinKeys::verify(const QString& pin, const std::optional<QString>& stored) {
    if (!stored) return false;
    // Base64 has no colon, so the first one is the separator.
    const qsizetype colon = stored->indexOf(u':');
    if (colon < 0) return false;
    const auto salt = encoding::fromBase64(stored->left(colon));
    const auto check = encoding::fromBase64(stored->mid(colon + 1));
    if (!salt || !check) throw crypto::CryptoError("PIN check value: the stored value is not base64");
    // Compares every byte whatever the first difference, so the time says nothing about the check.
    return crypto::constantTimeEquals(checkOf(pin, *salt), *check);
}

QByteArray PinKeys::encryptBytes(QByteArrayView key, QByteArrayView bytes) {
    requireKey(key);
    return crypto::aesGcmSeal(key, bytes);
}

QByteArray PinKeys::decryptBytes(QByteArrayView key, QByteArrayView sealed) {
    requireKey(key);
    // 12 bytes of nonce plus 16 of tag: exactly 28 bytes is a sealed empty input and passes.
    if (sealed.size() < 28) throw crypto::CryptoError("PIN keys: sealed data is too short");
    auto plain = crypto::aesGcmOpen(key, sealed);
    if (!plain) throw crypto::CryptoError("PIN keys: wrong key or damaged data");
    return std::move(*plain);
}

QString PinKeys::encryptString(QByteArrayView key, const QString& text) {
    return encoding::base64(encryptBytes(key, text.toUtf8()));
}

QString PinKeys::decryptString(QByteArrayView key, const QString& sealed) {
    const auto bytes = encoding::fromBase64(sealed);
    if (!bytes) throw crypto::CryptoError("PIN keys: sealed text is not base64");
    const auto text = encoding::fromUtf8(decryptBytes(key, *bytes));
    if (!text) throw crypto::CryptoError("PIN keys: sealed text is not UTF-8");
    return *text;
}
