// Cryptographic primitives: the only place that calls OpenSSL's libcrypto and libargon2.
// Every failure of the library is a CryptoError; decryption that does not authenticate is "absent".
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <stdexcept>

namespace crypto {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keeps the crypto library's state to the very end of the process instead of letting it clean itself up
// at exit: threads of other libraries (media streaming, pools) may still seal or open then, and what they
// hold per thread would be left half freed. Called first thing in main, before any other use.
void keepLibraryToExit();

// Secure random bytes from the operating system's generator.
QByteArray randomBytes(qsizetype count);

QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
// HKDF-SHA256 (extract and expand); an empty salt means a salt of 32 zero bytes.
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length);
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, qsizetype length);
// Argon2id with the memory cost in KiB; CryptoError on bad parameters.
QByteArray argon2id(QByteArrayView password, QByteArrayView salt, quint32 iterations, quint32 memoryKiB,
                    quint32 parallelism, qsizetype length);

// AES-256-GCM with a fresh random 12-byte nonce and no associated data; the result is
// nonce (12) + ciphertext + tag (16). CryptoError when the key is not 32 bytes.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView plaintext);
// The plaintext, or nothing when the key is not 32 bytes, the input is shorter than 28 bytes or it does
// not authenticate.
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView sealed);

// AES-256-GCM encryption fed in pieces, for data too large to hold at once; with the same key and nonce
// the pieces and the tag equal what aesGcmSeal makes of the whole. No associated data.
class AesGcmEncryptor {
public:
    // CryptoError unless the key is 32 bytes and the nonce 12.
    AesGcmEncryptor(QByteArrayView key, QByteArrayView nonce);
    ~AesGcmEncryptor();
    AesGcmEncryptor(const AesGcmEncryptor&) = delete;
    AesGcmEncryptor& operator=(const AesGcmEncryptor&) = delete;
    // Writes the ciphertext of the piece, as long as the piece, to `out`.
    void update(QByteArrayView piece, char* out);
    // Ends the data and gives the 16-byte tag.
    QByteArray finish();

private:
    void* ctx_;
};

struct X25519KeyPair {
    QByteArray privateKey;  // 32 bytes
    QByteArray publicKey;   // 32 bytes
};
X25519KeyPair x25519Generate();
// The public key of a 32-byte private key; CryptoError when it is not 32 bytes.
QByteArray x25519PublicKey(QByteArrayView privateKey);
// The shared secret, or nothing for keys of the wrong size or an all-zero result.
std::optional<QByteArray> x25519Shared(QByteArrayView privateKey, QByteArrayView peerPublicKey);

// Compares without an early exit; different lengths compare unequal.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

}  // namespace crypto
