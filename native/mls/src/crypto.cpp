#include "mls/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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
    unsigned int length = 0;
    static const std::uint8_t empty = 0;
    const std::uint8_t* keyData = key.empty() ? &empty : key.data();
    const std::uint8_t* input = data.empty() ? &empty : data.data();
    check(HMAC(EVP_sha256(), keyData, intLength(key.size()), input, data.size(), out.data(), &length)
              != nullptr,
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
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context failed");
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1,
          "encrypt init failed");
    int length = 0;
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), intLength(aad.size())) == 1,
              "encrypt failed");
    Bytes out(plaintext.size() + aeadTagLength);
    int written = 0;
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), intLength(plaintext.size()))
                  == 1,
              "encrypt failed");
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) == 1, "encrypt failed");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aeadTagLength, out.data() + plaintext.size())
              == 1,
          "encrypt failed");
    return out;
}

Bytes aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext)
{
    check(key.size() == aeadKeyLength && nonce.size() == aeadNonceLength, "bad AEAD key or nonce");
    check(ciphertext.size() >= aeadTagLength, "ciphertext too short");
    std::size_t bodyLength = ciphertext.size() - aeadTagLength;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context failed");
    check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1,
          "decrypt init failed");
    int length = 0;
    if (!aad.empty())
        check(EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), intLength(aad.size())) == 1,
              "decryption failed");
    Bytes out(bodyLength);
    int written = 0;
    if (bodyLength > 0)
        check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), intLength(bodyLength)) == 1,
              "decryption failed");
    Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodyLength), ciphertext.end());
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aeadTagLength, tag.data()) == 1,
          "decryption failed");
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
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
    Pkey key = privateKey(EVP_PKEY_ED25519, privateKeyBytes, ed25519KeyLength);
    MdCtx ctx(EVP_MD_CTX_new());
    check(ctx != nullptr, "signing failed");
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1, "signing failed");
    Bytes signature(ed25519SignatureLength);
    std::size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1,
          "signing failed");
    signature.resize(length);
    return signature;
}

bool ed25519Verify(ByteView publicKeyBytes, ByteView message, ByteView signature)
{
    if (publicKeyBytes.size() != ed25519KeyLength || signature.size() != ed25519SignatureLength)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKeyBytes.data(), publicKeyBytes.size()));
    if (!key)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace mls::crypto
