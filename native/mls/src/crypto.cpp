#include "mls/crypto.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mls::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

int intLength(std::size_t length)
{
    check(length <= 0x7fffffff, "input too long");
    return static_cast<int>(length);
}

Pkey privateKey(int type, ByteView raw, std::size_t expected)
{
    check(raw.size() == expected, "private key of wrong length");
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    check(key != nullptr, "invalid private key");
    return key;
}

Pkey publicKey(int type, ByteView raw, std::size_t expected)
{
    check(raw.size() == expected, "public key of wrong length");
    Pkey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
    check(key != nullptr, "invalid public key");
    return key;
}

Bytes rawPublic(EVP_PKEY* key)
{
    std::size_t length = 0;
    check(EVP_PKEY_get_raw_public_key(key, nullptr, &length) == 1, "public key export failed");
    Bytes out(length);
    check(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1, "public key export failed");
    return out;
}

KeyPair generate(int type, std::size_t length)
{
    KeyPair pair{randomBytes(length), {}};
    pair.publicKey = rawPublic(privateKey(type, pair.privateKey, length).get());
    return pair;
}

// The Ed25519 keys a thread used last, loaded: loading a raw private key derives its public key, which
// costs about as much as a signature, and a group signs and checks with the same few keys message after
// message. The most recent comes first; a key that falls off the end is freed (and its bytes wiped).
class LoadedKeys {
public:
    LoadedKeys(bool isPrivate, std::size_t size) : private_(isPrivate), size_(size) {}
    LoadedKeys(const LoadedKeys&) = delete;
    LoadedKeys& operator=(const LoadedKeys&) = delete;
    ~LoadedKeys()
    {
        for (auto& entry : entries_)
            OPENSSL_cleanse(entry.raw.data(), entry.raw.size());
    }

    // The loaded key for these bytes, or null when they are no key.
    EVP_PKEY* get(ByteView raw)
    {
        auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return entry.raw.size() == raw.size() && CRYPTO_memcmp(entry.raw.data(), raw.data(), raw.size()) == 0;
        });
        if (found == entries_.end()) {
            Pkey key(private_ ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size())
                              : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
            if (!key)
                return nullptr;
            if (entries_.size() == size_) {
                OPENSSL_cleanse(entries_.back().raw.data(), entries_.back().raw.size());
                entries_.pop_back();
            }
            entries_.insert(entries_.begin(), Entry{Bytes(raw.begin(), raw.end()), std::move(key)});
            return entries_.front().key.get();
        }
        std::rotate(entries_.begin(), found, found + 1);
        return entries_.front().key.get();
    }

private:
    struct Entry {
        Bytes raw;
        Pkey key;
    };
    bool private_;
    std::size_t size_;
    std::vector<Entry> entries_;
};

LoadedKeys& signingKeys()
{
    thread_local LoadedKeys keys(true, 4);
    return keys;
}

LoadedKeys& checkingKeys()
{
    thread_local LoadedKeys keys(false, 32);
    return keys;
}

// One signing context per thread, reset after each use.
EVP_MD_CTX* threadDigest()
{
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    check(ctx != nullptr, "signing failed");
    return ctx.get();
}

// One AES-GCM context per thread, reset after each use.
EVP_CIPHER_CTX* threadCipher()
{
    thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context failed");
    return ctx.get();
}

// Resets the thread's cipher context however the use of it ends.
struct CipherUse {
    EVP_CIPHER_CTX* ctx = threadCipher();
    ~CipherUse() { EVP_CIPHER_CTX_reset(ctx); }
};

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA256 fetched once per thread: the one-shot HMAC() looks the algorithm up on every call, which
// costs more than hashing a secret tree's few bytes.
EVP_MAC_CTX* threadHmac()
{
    thread_local std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1)
            made.reset();
        return made;
    }();
    check(ctx != nullptr, "hmac failed");
    return ctx.get();
}

} // namespace

Bytes randomBytes(std::size_t length)
{
    Bytes out(length);
    check(RAND_bytes(out.data(), intLength(length)) == 1, "random generator failed");
    return out;
}

Bytes hash(ByteView data)
{
    Bytes out(hashLength);
    check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) == 1,
          "hash failed");
    return out;
}

Bytes hmac(ByteView key, ByteView data)
{
    Bytes out(hashLength);
    static const std::uint8_t empty = 0;
    const std::uint8_t* keyData = key.empty() ? &empty : key.data();
    const std::uint8_t* input = data.empty() ? &empty : data.data();
    EVP_MAC_CTX* ctx = threadHmac();
    std::size_t length = 0;
    check(EVP_MAC_init(ctx, keyData, key.size(), nullptr) == 1 && EVP_MAC_update(ctx, input, data.size()) == 1
              && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == hashLength,
          "hmac failed");
    return out;
}

Bytes hkdfExtract(ByteView salt, ByteView ikm)
{
    return hmac(salt, ikm);
}

Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length)
{
    check(length <= 255 * hashLength, "expand length too large");
    Bytes out;
    Bytes block;
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        Bytes input = block;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        block = hmac(prk, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

Bytes aeadSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext)
{
    check(key.size() == aeadKeyLength && nonce.size() == aeadNonceLength, "bad AEAD key or nonce");
    CipherUse ctx;
    check(EVP_EncryptInit_ex(ctx.ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1,
          "encrypt init failed");
    int length = 0;
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx.ctx, nullptr, &length, aad.data(), intLength(aad.size())) == 1,
              "encrypt failed");
    Bytes out(plaintext.size() + aeadTagLength);
    int written = 0;
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx.ctx, out.data(), &written, plaintext.data(), intLength(plaintext.size()))
                  == 1,
              "encrypt failed");
    check(EVP_EncryptFinal_ex(ctx.ctx, out.data() + written, &length) == 1, "encrypt failed");
    check(EVP_CIPHER_CTX_ctrl(ctx.ctx, EVP_CTRL_GCM_GET_TAG, aeadTagLength, out.data() + plaintext.size())
              == 1,
          "encrypt failed");
    return out;
}

Bytes aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext)
{
    check(key.size() == aeadKeyLength && nonce.size() == aeadNonceLength, "bad AEAD key or nonce");
    check(ciphertext.size() >= aeadTagLength, "ciphertext too short");
    std::size_t bodyLength = ciphertext.size() - aeadTagLength;
    CipherUse ctx;
    check(EVP_DecryptInit_ex(ctx.ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1,
          "decrypt init failed");
    int length = 0;
    if (!aad.empty())
        check(EVP_DecryptUpdate(ctx.ctx, nullptr, &length, aad.data(), intLength(aad.size())) == 1,
              "decryption failed");
    Bytes out(bodyLength);
    int written = 0;
    if (bodyLength > 0)
        check(EVP_DecryptUpdate(ctx.ctx, out.data(), &written, ciphertext.data(), intLength(bodyLength)) == 1,
              "decryption failed");
    Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodyLength), ciphertext.end());
    check(EVP_CIPHER_CTX_ctrl(ctx.ctx, EVP_CTRL_GCM_SET_TAG, aeadTagLength, tag.data()) == 1,
          "decryption failed");
    if (EVP_DecryptFinal_ex(ctx.ctx, out.data() + written, &length) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        throw Error("decryption failed");
    }
    return out;
}

KeyPair x25519Generate()
{
    return generate(EVP_PKEY_X25519, x25519KeyLength);
}

Bytes x25519PublicKey(ByteView privateKeyBytes)
{
    return rawPublic(privateKey(EVP_PKEY_X25519, privateKeyBytes, x25519KeyLength).get());
}

Bytes x25519(ByteView privateKeyBytes, ByteView peerPublicKey)
{
    Pkey own = privateKey(EVP_PKEY_X25519, privateKeyBytes, x25519KeyLength);
    Pkey peer = publicKey(EVP_PKEY_X25519, peerPublicKey, x25519KeyLength);
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    check(ctx != nullptr, "key agreement failed");
    check(EVP_PKEY_derive_init(ctx.get()) == 1, "key agreement failed");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "key agreement failed");
    Bytes out(x25519KeyLength);
    std::size_t length = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == x25519KeyLength,
          "key agreement failed");
    std::uint8_t any = 0;
    for (auto b : out)
        any |= b;
    check(any != 0, "key agreement gave the zero point");
    return out;
}

KeyPair ed25519Generate()
{
    return generate(EVP_PKEY_ED25519, ed25519KeyLength);
}

Bytes ed25519PublicKey(ByteView privateKeyBytes)
{
    return rawPublic(privateKey(EVP_PKEY_ED25519, privateKeyBytes, ed25519KeyLength).get());
}

Bytes ed25519Sign(ByteView privateKeyBytes, ByteView message)
{
    check(privateKeyBytes.size() == ed25519KeyLength, "private key of wrong length");
    EVP_PKEY* key = signingKeys().get(privateKeyBytes);
    check(key != nullptr, "invalid private key");
    EVP_MD_CTX* ctx = threadDigest();
    Bytes signature(ed25519SignatureLength);
    std::size_t length = signature.size();
    const bool signed_ = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_reset(ctx);
    check(signed_, "signing failed");
    signature.resize(length);
    return signature;
}

bool ed25519Verify(ByteView publicKeyBytes, ByteView message, ByteView signature)
{
    if (publicKeyBytes.size() != ed25519KeyLength || signature.size() != ed25519SignatureLength)
        return false;
    EVP_PKEY* key = checkingKeys().get(publicKeyBytes);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = threadDigest();
    const bool valid = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_reset(ctx);
    return valid;
}

} // namespace mls::crypto
