// Cryptographic primitives over OpenSSL 3 (EVP) and libargon2. Error texts name the operation, never
// a key, a password or data.
#include "core/crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

namespace crypto {

namespace {

// Sizes in bytes. A sealed record is nonce, ciphertext and tag in that order, 28 bytes longer than
// its plaintext; aesGcmSeal and aesGcmOpen must keep to the same layout.
constexpr qsizetype kKeySize = 32;
constexpr qsizetype kNonceSize = 12;
constexpr qsizetype kTagSize = 16;

// These deleters let unique_ptr release OpenSSL objects when require throws halfway through a
// function.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

void require(bool ok, const char* what) {
    if (!ok) throw CryptoError(what);
}

// data() detaches a shared buffer, so writes reach this array alone. The pointer is good only
// until the array is resized or reassigned.
unsigned char* out(QByteArray& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }
const unsigned char* in(QByteArrayView bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }
// OpenSSL's parameter API takes non-const buffers that it only reads; an empty view may have no buffer,
// which some parameters read as "not set", so it points at a byte of its own.
void* param(QByteArrayView bytes) {
    static char empty = 0;
    return bytes.data() ? const_cast<char*>(bytes.data()) : &empty;
}

// The EVP update calls take int lengths, so a larger size throws here before the cast could cut
// it.
int intSize(qsizetype size, const char* what) {
    require(size >= 0 && size <= INT_MAX, what);
    return static_cast<int>(size);
}

// EVP_Digest is not told how long the buffer is, so size must be the full length that md produces:
// 32 for SHA-256, 64 for SHA-512.
QByteArray digest(const EVP_MD* md, QByteArrayView data, qsizetype size, const char* what) {
    QByteArray result(size, Qt::Uninitialized);
    unsigned int written = 0;
    require(EVP_Digest(data.data(), static_cast<size_t>(data.size()), out(result), &written, md, nullptr) == 1 &&
                written == static_cast<unsigned int>(size),
            what);
    return result;
}

// Runs an EVP_KDF by name with the given parameters into `length` bytes.
// Looking an algorithm up by name takes locks and table walks in OpenSSL 3; each one used here is looked up
// once for the process (the fetched objects are safe to share between threads).
EVP_KDF* fetchedKdf(const char* name) {
    static std::mutex lock;
    static std::map<std::string, Kdf> fetched;
    std::lock_guard guard(lock);
    // A failed fetch leaves the slot null, and the next call tries again. The map keeps ownership
    // and erases nothing, so the returned pointer stays good after the lock is released.
    Kdf& slot = fetched[name];
    if (!slot) slot.reset(EVP_KDF_fetch(nullptr, name, nullptr));
    return slot.get();
}

QByteArray deriveWith(const char* name, OSSL_PARAM* params, qsizetype length, const char* what) {
    require(length > 0, what);
    EVP_KDF* kdf = fetchedKdf(name);
    require(kdf != nullptr, what);
    KdfCtx ctx(EVP_KDF_CTX_new(kdf));
    require(ctx != nullptr, what);
    QByteArray result(length, Qt::Uninitialized);
    require(EVP_KDF_derive(ctx.get(), out(result), static_cast<size_t>(length), params) == 1, what);
    return result;
}

// Gives null on failure instead of throwing: x25519PublicKey turns that into an exception,
// cachedPrivateKey passes it on.
Pkey x25519PrivateKey(QByteArrayView privateKey) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, in(privateKey),
                                             static_cast<size_t>(privateKey.size())));
}

// Loading a raw X25519 private key computes its public key, a scalar multiplication as costly as the
// agreement itself; the few keys a thread agrees with again and again (the device's own, per-chat ones)
// are kept loaded, the most recent first.
EVP_PKEY* cachedPrivateKey(QByteArrayView privateKey) {
    // raw is a deep copy made by toByteArray, so data() in the destructor wipes the very buffer
    // that held the key and does not detach to a new one.
    struct Loaded {
        QByteArray raw;
        Pkey key;
        ~Loaded() { OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size())); }
    };
    constexpr size_t kKept = 4;
    // One list per thread needs no lock. The returned key belongs to the list: callers must not
    // free it, nor keep it past later calls on this thread, which may push it out.
    thread_local std::vector<std::unique_ptr<Loaded>> kept;
    for (size_t i = 0; i < kept.size(); ++i) {
        // The sizes are compared first because CRYPTO_memcmp reads the same count from both; its
        // time does not depend on where the keys differ.
        if (kept[i]->raw.size() == privateKey.size() &&
            CRYPTO_memcmp(kept[i]->raw.constData(), privateKey.data(), static_cast<size_t>(privateKey.size())) == 0) {
            // Moves the hit to the front and shifts those before it back by one: with i = 2, A B C
            // D becomes C A B D.
            std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                        kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept.front()->key.get();
        }
    }
    Pkey key = x25519PrivateKey(privateKey);
    if (!key) return nullptr;
    auto loaded = std::make_unique<Loaded>();
    loaded->raw = privateKey.toByteArray();
    loaded->key = std::move(key);
    kept.insert(kept.begin(), std::move(loaded));
    // A fifth key drops the one unused for longest, whose destructor wipes the raw copy.
    if (kept.size() > kKept) kept.pop_back();
    return kept.front()->key.get();
}

QByteArray rawPublicKey(EVP_PKEY* key) {
    QByteArray result(kKeySize, Qt::Uninitialized);
    // Goes in as the room available and comes back as the bytes written, hence the check
    // afterwards.
    size_t size = static_cast<size_t>(result.size());
    require(EVP_PKEY_get_raw_public_key(key, out(result), &size) == 1 && size == kKeySize,
            "X25519: could not read the public key");
    return result;
}

// One AES-256-GCM context per thread and direction, made once and set up again with the key and nonce of
// every call: making a context and looking the cipher up cost more than sealing a short record.
enum Direction { sealing, opening };

struct ThreadCiphers {
    CipherCtx seal;
    CipherCtx open;
    ~ThreadCiphers() = default;
};

// Each thread's context is shared by its calls, so one seal or open must be finished before the
// next of the same direction starts on that thread. Work that spans several calls needs a context
// of its own, as AesGcmEncryptor has.
EVP_CIPHER_CTX* threadCipher(Direction direction) {
    thread_local ThreadCiphers ciphers;
    CipherCtx& slot = direction == sealing ? ciphers.seal : ciphers.open;
    if (!slot) {
        static const EVP_CIPHER* const aesGcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        const char* what = direction == sealing ? "AES-256-GCM encryption failed" : "AES-256-GCM decryption failed";
        require(aesGcm != nullptr, what);
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        require(ctx != nullptr, what);
        // Only the cipher is set here. The callers later pass a null cipher with their key and
        // nonce, which keeps this choice.
        const int ok = direction == sealing ? EVP_EncryptInit_ex2(ctx.get(), aesGcm, nullptr, nullptr, nullptr)
                                            : EVP_DecryptInit_ex2(ctx.get(), aesGcm, nullptr, nullptr, nullptr);
        require(ok == 1, what);
        // Filled only after the set-up succeeded, so a failure leaves the slot empty and no
        // half-made context is reused.
        slot = std::move(ctx);
    }
    return slot.get();
}

}  // namespace

// Keeps OpenSSL from registering its own clean-up at exit, so that objects destroyed late, such as
// the static KDF map and the threads' cached keys, can still be freed through a working library.
// The first initialisation decides this, so the call has to precede other uses of OpenSSL.
void keepLibraryToExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

QByteArray randomBytes(qsizetype count) {
    require(count >= 0, "random bytes: negative count");
    QByteArray result(count, Qt::Uninitialized);
    // A count of zero gives an empty array without asking the generator.
    if (count > 0) require(RAND_bytes(out(result), intSize(count, "random bytes: count too large")) == 1,
                           "random bytes: the system generator failed");
    return result;
}

QByteArray sha256(QByteArrayView data) { return digest(EVP_sha256(), data, 32, "SHA-256 failed"); }

QByteArray sha512(QByteArrayView data) { return digest(EVP_sha512(), data, 64, "SHA-512 failed"); }

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
    const char* what = "HMAC-SHA256 failed";
    // Fetched once for the process and kept; each call makes its own context from it, so calls on
    // different threads do not share state.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    require(mac != nullptr, what);
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    require(ctx != nullptr, what);
    char digestName[] = "SHA256";
    // The length 0 tells OpenSSL to measure the name itself. The parameter only points at
    // digestName, which must live until EVP_MAC_init has read it.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // HMAC treats an empty key as a key of zero bytes; OpenSSL wants a non-null pointer for it.
    static const unsigned char emptyKey[1] = {0};
    const unsigned char* keyBytes = key.isEmpty() ? emptyKey : in(key);
    require(EVP_MAC_init(ctx.get(), keyBytes, static_cast<size_t>(key.size()), params) == 1, what);
    require(EVP_MAC_update(ctx.get(), in(data), static_cast<size_t>(data.size())) == 1, what);
    QByteArray result(32, Qt::Uninitialized);
    size_t written = 0;
    require(EVP_MAC_final(ctx.get(), out(result), &written, static_cast<size_t>(result.size())) == 1 &&
                written == 32,
            what);
    return result;
}

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length) {
    const char* what = "HKDF-SHA256 failed";
    // HKDF counts its output blocks in one byte, so 255 blocks of 32 bytes, 8160 in all, are the
    // most it can give. Lengths of zero or below are refused in deriveWith.
    require(length <= 255 * 32, "HKDF-SHA256: output too long");
    // An absent salt is HashLen zero bytes (RFC 5869 2.2), which is what HMAC makes of an empty key too.
    static const QByteArray zeroSalt(32, '\0');
    QByteArrayView saltBytes = salt.isEmpty() ? QByteArrayView(zeroSalt) : salt;
    char digestName[] = "SHA256";
    std::vector<OSSL_PARAM> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param(ikm), static_cast<size_t>(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param(saltBytes),
                                          static_cast<size_t>(saltBytes.size()))};
    // Leaving the parameter out gives the same output as an empty info.
    if (!info.isEmpty())
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param(info), static_cast<size_t>(info.size())));
    params.push_back(OSSL_PARAM_construct_end());
    return deriveWith("HKDF", params.data(), length, what);
}

QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, qsizetype length) {
    const char* what = "PBKDF2-HMAC-SHA256 failed";
    // Must precede the cast below, which would turn a negative count into an enormous unsigned
    // one.
    require(iterations > 0, "PBKDF2-HMAC-SHA256: iterations must be positive");
    char digestName[] = "SHA256";
    auto rounds = static_cast<uint64_t>(iterations);
    // The default provider refuses short salts and outputs (SP 800-132 checks); this function keeps the
    // plain PBKDF2 of RFC 8018, as its callers store values made that way.
    int noChecks = 1;
    // The entries hold pointers to digestName, rounds and noChecks, so these locals must outlive
    // the derivation.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, param(password),
                                          static_cast<size_t>(password.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param(salt), static_cast<size_t>(salt.size())),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noChecks),
        OSSL_PARAM_construct_end()};
    return deriveWith("PBKDF2", params, length, what);
}

QByteArray argon2id(QByteArrayView password, QByteArrayView salt, quint32 iterations, quint32 memoryKiB,
                    quint32 parallelism, qsizetype length) {
    require(length > 0 && length <= INT_MAX, "Argon2id: bad output length");
    QByteArray result(length, Qt::Uninitialized);
    // The library checks the costs and the salt length itself and reports through the code.
    // Iterations, memory and parallelism all enter the result, so a stored value can be reproduced
    // only with the same three; memory is in KiB, so 65536 means 64 MiB.
    const int code = argon2id_hash_raw(iterations, memoryKiB, parallelism, password.data(),
                                       static_cast<size_t>(password.size()), salt.data(),
                                       static_cast<size_t>(salt.size()), result.data(),
                                       static_cast<size_t>(length));
    if (code != ARGON2_OK) throw CryptoError(std::string("Argon2id failed: ") + argon2_error_message(code));
    return result;
}

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView plaintext) {
    const char* what = "AES-256-GCM encryption failed";
    require(key.size() == kKeySize, "AES-256-GCM: the key must be 32 bytes");
    const int plainSize = intSize(plaintext.size(), "AES-256-GCM: input too large");
    // For 100 bytes of plaintext the result has 128: the nonce at 0 to 11, the ciphertext at 12 to
    // 111 and the tag at 112 to 127. Empty plaintext gives 28 bytes, nonce and tag alone.
    QByteArray result(kNonceSize + plainSize + kTagSize, Qt::Uninitialized);
    // The nonce is drawn straight into its place at the front. It must be fresh for each record,
    // since GCM loses both secrecy and authenticity when a nonce repeats under one key.
    require(RAND_bytes(out(result), kNonceSize) == 1, "random bytes: the system generator failed");
    EVP_CIPHER_CTX* ctx = threadCipher(sealing);
    // Setting key and nonce also discards whatever an earlier call on this thread left in the
    // context, even one that threw midway.
    require(EVP_EncryptInit_ex2(ctx, nullptr, in(key), out(result), nullptr) == 1, what);
    int written = 0;
    if (plainSize > 0)
        require(EVP_EncryptUpdate(ctx, out(result) + kNonceSize, &written, in(plaintext), plainSize) == 1, what);
    int finalWritten = 0;
    require(EVP_EncryptFinal_ex(ctx, out(result) + kNonceSize + written, &finalWritten) == 1, what);
    require(written + finalWritten == plainSize, what);
    // The tag exists only once the final step has run, so this cannot move up.
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out(result) + kNonceSize + plainSize) == 1,
            what);
    return result;
}

// Encrypts in pieces under a nonce the caller chooses, which must never be used twice with the
// same key. The nonce is not written to any output, so the caller has to keep or send it.
AesGcmEncryptor::AesGcmEncryptor(QByteArrayView key, QByteArrayView nonce) : ctx_(nullptr) {
    const char* what = "AES-256-GCM encryption failed";
    require(key.size() == kKeySize, "AES-256-GCM: the key must be 32 bytes");
    require(nonce.size() == kNonceSize, "AES-256-GCM: the nonce must be 12 bytes");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, what);
    require(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), in(key), in(nonce), nullptr) == 1, what);
    // Released only at the end: the destructor does not run for a constructor that throws, so
    // until here the unique_ptr must own the context.
    ctx_ = ctx.release();
}

AesGcmEncryptor::~AesGcmEncryptor() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Writes exactly as many bytes as piece holds, so out needs that much room. GCM works as a stream,
// so pieces may be cut anywhere. The parameter hides the helper function out, hence the cast
// spelled out below.
void AesGcmEncryptor::update(QByteArrayView piece, char* out) {
    const char* what = "AES-256-GCM encryption failed";
    if (piece.isEmpty()) return;
    const int size = intSize(piece.size(), "AES-256-GCM: input too large");
    int written = 0;
    require(EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out),
                              &written, in(piece), size) == 1 &&
                written == size,
            what);
}

// To be called once, after the last update. Nonce, encrypted pieces and this tag, joined in that
// order, form a record that aesGcmOpen reads.
QByteArray AesGcmEncryptor::finish() {
    const char* what = "AES-256-GCM encryption failed";
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    unsigned char rest[16];
    int finalWritten = 0;
    // The call wants a buffer, but GCM holds no bytes back, so anything written here would mean a
    // broken stream.
    require(EVP_EncryptFinal_ex(ctx, rest, &finalWritten) == 1 && finalWritten == 0, what);
    QByteArray tag(kTagSize, Qt::Uninitialized);
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out(tag)) == 1, what);
    return tag;
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView sealed) {
    // Too short a record or a wrong key size counts as unreadable, just like a bad tag; failures
    // of the library itself throw. A record of exactly 28 bytes is valid and opens to an empty
    // array.
    if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize) return std::nullopt;
    const char* what = "AES-256-GCM decryption failed";
    const int cipherSize = intSize(sealed.size() - kNonceSize - kTagSize, "AES-256-GCM: input too large");
    const unsigned char* nonce = in(sealed);
    const unsigned char* cipher = nonce + kNonceSize;
    unsigned char tag[kTagSize];
    // Copied because the control call below takes a non-const pointer, while sealed is read-only.
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    // Room after the plaintext lets the JSON reader read a payload where it lies (json::parse).
    QByteArray plain;
    plain.reserve(qsizetype(cipherSize) + 64);
    plain.resize(cipherSize);
    EVP_CIPHER_CTX* ctx = threadCipher(opening);
    require(EVP_DecryptInit_ex2(ctx, nullptr, in(key), nonce, nullptr) == 1, what);
    int written = 0;
    if (cipherSize > 0) require(EVP_DecryptUpdate(ctx, out(plain), &written, cipher, cipherSize) == 1, what);
    // The expected tag has to be in place before the final step, which compares it.
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1, what);
    int finalWritten = 0;
    // Until this step succeeds the decrypted bytes are unverified, so on a mismatch they are wiped
    // and never handed out.
    if (EVP_DecryptFinal_ex(ctx, out(plain) + written, &finalWritten) != 1) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        return std::nullopt;
    }
    return plain;
}

X25519KeyPair x25519Generate() {
    // X25519 clamps the scalar as it uses it, so any 32 random bytes serve as a private key.
    const QByteArray privateKey = randomBytes(kKeySize);
    return {privateKey, x25519PublicKey(privateKey)};
}

QByteArray x25519PublicKey(QByteArrayView privateKey) {
    require(privateKey.size() == kKeySize, "X25519: the private key must be 32 bytes");
    // Loaded for this call alone, so working out a public key pushes nothing out of
    // cachedPrivateKey's list.
    Pkey key = x25519PrivateKey(privateKey);
    require(key != nullptr, "X25519: could not load the private key");
    return rawPublicKey(key.get());
}

// Gives the raw agreement result, not yet run through a KDF. Both sides get the same 32 bytes,
// each from its own private key and the other's public one. Unusable keys give nothing, while
// failing to make the context throws.
std::optional<QByteArray> x25519Shared(QByteArrayView privateKey, QByteArrayView peerPublicKey) {
    if (privateKey.size() != kKeySize || peerPublicKey.size() != kKeySize) return std::nullopt;
    // Owned by the thread's cache, so it stays a plain pointer, unlike peer, which is freed on
    // return.
    EVP_PKEY* own = cachedPrivateKey(privateKey);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, in(peerPublicKey),
                                          static_cast<size_t>(peerPublicKey.size())));
    if (!own || !peer) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    require(ctx != nullptr, "X25519: could not start the key agreement");
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    QByteArray shared(kKeySize, Qt::Uninitialized);
    size_t size = static_cast<size_t>(shared.size());
    // OpenSSL refuses an all-zero shared secret (a low-order peer point) here.
    if (EVP_PKEY_derive(ctx.get(), out(shared), &size) != 1 || size != kKeySize) return std::nullopt;
    return shared;
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b) {
    // The lengths are not hidden: unequal ones return at once. Two empty views are equal.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differences are gathered without leaving early, so the time does not show where the first
    // one lies: 0x41 against 0x43 sets bit 0x02, and no later byte can clear it.
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return difference == 0;
}

}  // namespace crypto
