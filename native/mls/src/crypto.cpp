/*
 * Wraps OpenSSL in functions over byte views: random bytes, SHA-256, HMAC, HKDF, AES-128-GCM,
 * X25519 and Ed25519. Failures are thrown as Error, mostly through check(), while ed25519Verify
 * answers false for malformed input. Ed25519 calls get a loaded key from one of two bounded
 * caches. Signing, HMAC and AEAD calls lease an OpenSSL context from a pool, and the lease hands
 * it back when it leaves scope. Caches and pools are function-local statics with a mutex of their
 * own, shared between threads and made on first use, so there is no set-up call.
 */
#include "mls/crypto.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mls::crypto {

namespace {

// EVP_PKEY_free drops one reference, so a key held by several Pkey owners is freed with the last
// of them.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Callers compare OpenSSL results with == 1 before passing them in, because a failure can be 0 or
// negative and a negative number would count as true.
void check(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

// OpenSSL's update calls take an int. The limit is the largest 32-bit int, 2147483647; one byte
// more would turn negative in the cast.
int intLength(std::size_t length)
{
    check(length <= 0x7fffffff, "input too long");
    return static_cast<int>(length);
}

// The result is non-null: a wrong size and bytes that OpenSSL rejects both throw, with different
// messages.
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

// Asks twice: with a null buffer OpenSSL reports the size, then it fills a buffer of that size. A
// loaded private key carries its public half, so this works on one too.
Bytes rawPublic(EVP_PKEY* key)
{
    std::size_t length = 0;
    check(EVP_PKEY_get_raw_public_key(key, nullptr, &length) == 1, "public key export failed");
    Bytes out(length);
    check(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1, "public key export failed");
    return out;
}

// For both key types used here a private key is plain random bytes of the right length, so the
// public half is the one thing to compute.
KeyPair generate(int type, std::size_t length)
{
    KeyPair pair{randomBytes(length), {}};
    // The temporary key lives to the end of the full expression, so the pointer from get() stays
    // valid while rawPublic runs.
    pair.publicKey = rawPublic(privateKey(type, pair.privateKey, length).get());
    return pair;
}

// The Ed25519 keys used last, loaded: loading a raw private key derives its public key, which costs
// about as much as a signature, and a group signs and checks with the same few keys message after
// message. The most recent comes first; a key that falls off the end is freed (and its bytes wiped).
// Shared by every thread; a key handed out holds a reference of its own, so it outlives its eviction.
class LoadedKeys {
public:
    // size must be at least 1: get() calls back() once the list is full, and a list of size 0
    // would be full while empty.
    LoadedKeys(bool isPrivate, std::size_t size) : private_(isPrivate), size_(size) {}
    LoadedKeys(const LoadedKeys&) = delete;
    LoadedKeys& operator=(const LoadedKeys&) = delete;
    // The raw bytes are copies made by this cache, private keys among them, so they are
    // overwritten before the vectors release them.
    ~LoadedKeys()
    {
        for (auto& entry : entries_)
            OPENSSL_cleanse(entry.raw.data(), entry.raw.size());
    }

    // The loaded key for these bytes, or null when they are no key.
    Pkey get(ByteView raw)
    {
        {
            // The lock ends with this block, so a thread that has to load a key does not hold up
            // threads whose keys are already here.
            std::lock_guard<std::mutex> lock(mutex_);
            // The bytes may be a private key, so the comparison takes a time that depends on their
            // length, not their content. Sizes are compared first because CRYPTO_memcmp reads
            // raw.size() bytes on both sides.
            auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
                return entry.raw.size() == raw.size() && CRYPTO_memcmp(entry.raw.data(), raw.data(), raw.size()) == 0;
            });
            if (found != entries_.end()) {
                // Moves the entry found to the front and shifts those before it back by one: A B C
                // with C found becomes C A B.
                std::rotate(entries_.begin(), found, found + 1);
                return shared(entries_.front().key.get());
            }
        }
        // Runs without the lock, so two threads that miss the same key can both insert it. The
        // spare entry takes a slot until it falls off, and lookups use the first match.
        Pkey key(private_ ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size())
                          : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
        if (!key)
            return nullptr;
        // The caller's reference is taken before the key moves into the list, because another
        // thread may evict the entry as soon as the lock is released.
        Pkey given = shared(key.get());
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries go in one at a time under the lock, so the count reaches size_ without passing
        // it and == is enough. With size 8, a ninth key pushes out the one used longest ago.
        if (entries_.size() == size_) {
            OPENSSL_cleanse(entries_.back().raw.data(), entries_.back().raw.size());
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), Entry{Bytes(raw.begin(), raw.end()), std::move(key)});
        return given;
    }

private:
    struct Entry {
        Bytes raw;
        Pkey key;
    };
    // Adds a reference and wraps it, so the cached Pkey and the returned one each free their own.
    static Pkey shared(EVP_PKEY* key)
    {
        check(EVP_PKEY_up_ref(key) == 1, "key reference failed");
        return Pkey(key);
    }
    bool private_;
    std::size_t size_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

LoadedKeys& signingKeys()
{
    static LoadedKeys keys(true, 8);
    return keys;
}

// A group with more than 64 senders taking turns reloads public keys as they drop out of the list.
LoadedKeys& checkingKeys()
{
    static LoadedKeys keys(false, 64);
    return keys;
}

// Contexts kept for reuse by whichever thread takes one next: making a fresh one for every signature,
// HMAC or AEAD call costs more than the small inputs of a message. Reset before they go back.
template <class T>
class Pool {
public:
    using Make = T* (*)();
    using Reset = void (*)(T*);
    using Drop = void (*)(T*);
    Pool(Make make, Reset reset, Drop drop) : make_(make), reset_(reset), drop_(drop) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool()
    {
        for (T* item : free_)
            drop_(item);
    }

    // A context of the pool's until the lease ends.
    class Lease {
    public:
        // Not copyable, or the same context would be given back twice. take() can still return a
        // lease by value because C++17 builds it directly in the caller's variable.
        Lease(Pool& pool, T* item) : pool_(pool), item_(item) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.giveBack(item_); }
        T* get() const { return item_; }

    private:
        Pool& pool_;
        T* item_;
    };

    // Reuses the context returned last and makes one when none is idle, so the pool grows to the
    // largest number in use at once. Making happens outside the lock.
    Lease take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                T* item = free_.back();
                free_.pop_back();
                return Lease(*this, item);
            }
        }
        T* item = make_();
        check(item != nullptr, "context allocation failed");
        return Lease(*this, item);
    }

private:
    // Runs from the lease's destructor, so also when the call using the context threw. The reset
    // comes before the push, after which another thread may take the context.
    void giveBack(T* item)
    {
        reset_(item);
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(item);
    }

    Make make_;
    Reset reset_;
    Drop drop_;
    std::mutex mutex_;
    std::vector<T*> free_;
};

Pool<EVP_MD_CTX>& digestContexts()
{
    static Pool<EVP_MD_CTX> pool(
        [] { return EVP_MD_CTX_new(); }, [](EVP_MD_CTX* ctx) { EVP_MD_CTX_reset(ctx); },
        [](EVP_MD_CTX* ctx) { EVP_MD_CTX_free(ctx); });
    return pool;
}

Pool<EVP_CIPHER_CTX>& cipherContexts()
{
    static Pool<EVP_CIPHER_CTX> pool(
        [] { return EVP_CIPHER_CTX_new(); }, [](EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_reset(ctx); },
        [](EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); });
    return pool;
}

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// AES-128-GCM fetched once: naming it at each use looks it up in the provider again.
const EVP_CIPHER* aes128Gcm()
{
    // The result is kept even if the fetch fails: the null stays, and later calls throw without
    // trying again.
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
    check(cipher != nullptr, "cipher unavailable");
    return cipher.get();
}

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC-SHA256 contexts copied from one set up once: the one-shot HMAC() looks the algorithm and its
// digest up on every call, which costs more than hashing a secret tree's few bytes. Each use starts it
// again with its key, so nothing needs resetting in between.
EVP_MAC_CTX* newHmac()
{
    // Declared before model, which is made from it. If either ends up null this returns null, and
    // Pool::take() throws.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    static const MacCtx model = [] {
        MacCtx made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        // OSSL_PARAM takes a non-const char pointer, hence the local array; the length 0 makes
        // OpenSSL measure the string itself.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1)
            made.reset();
        return made;
    }();
    return model ? EVP_MAC_CTX_dup(model.get()) : nullptr;
}

Pool<EVP_MAC_CTX>& hmacContexts()
{
    static Pool<EVP_MAC_CTX> pool(newHmac, [](EVP_MAC_CTX*) {}, [](EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); });
    return pool;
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
    // An empty view may have a null data pointer, and EVP_MAC_init takes a null key to mean the
    // key set before. A pooled context may still hold another call's key, so an empty key goes in
    // as a valid pointer with length 0.
    static const std::uint8_t empty = 0;
    const std::uint8_t* keyData = key.empty() ? &empty : key.data();
    const std::uint8_t* input = data.empty() ? &empty : data.data();
    const auto ctx = hmacContexts().take();
    std::size_t length = 0;
    check(EVP_MAC_init(ctx.get(), keyData, key.size(), nullptr) == 1
              && EVP_MAC_update(ctx.get(), input, data.size()) == 1
              && EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == hashLength,
          "hmac failed");
    return out;
}

Bytes hkdfExtract(ByteView salt, ByteView ikm)
{
    return hmac(salt, ikm);
}

// Chains HMAC blocks, each over the previous block, info and a counter, and cuts the result to
// length: 42 bytes take two 32-byte blocks, of which 22 bytes are dropped. A length of 0 gives an
// empty result without hashing.
Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length)
{
    // The counter is a single byte starting at 1, so 255 blocks are the most it can number before
    // it wraps to 0.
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

// Returns the ciphertext with the tag appended, the layout aeadOpen expects. The caller must not
// use a nonce twice under one key, since GCM loses its protection then.
Bytes aeadSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext)
{
    check(key.size() == aeadKeyLength && nonce.size() == aeadNonceLength, "bad AEAD key or nonce");
    const auto ctx = cipherContexts().take();
    check(EVP_EncryptInit_ex(ctx.get(), aes128Gcm(), nullptr, key.data(), nonce.data()) == 1,
          "encrypt init failed");
    int length = 0;
    // The null output pointer marks this data as authenticated but not encrypted.
    if (!aad.empty())
        check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), intLength(aad.size())) == 1,
              "encrypt failed");
    Bytes out(plaintext.size() + aeadTagLength);
    int written = 0;
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), intLength(plaintext.size()))
                  == 1,
              "encrypt failed");
    // GCM has no final block to write, so length can be reused here, but this call completes the
    // tag and has to come before reading it.
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) == 1, "encrypt failed");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aeadTagLength, out.data() + plaintext.size())
              == 1,
          "encrypt failed");
    return out;
}

Bytes aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext)
{
    check(key.size() == aeadKeyLength && nonce.size() == aeadNonceLength, "bad AEAD key or nonce");
    // Guards the subtraction below, which would wrap around to a huge size. With a 16-byte tag, 21
    // bytes of input leave a body of 5.
    check(ciphertext.size() >= aeadTagLength, "ciphertext too short");
    std::size_t bodyLength = ciphertext.size() - aeadTagLength;
    const auto ctx = cipherContexts().take();
    check(EVP_DecryptInit_ex(ctx.get(), aes128Gcm(), nullptr, key.data(), nonce.data()) == 1,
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
    // The control call wants a non-const pointer, so the tag is copied out of the view. It must be
    // set before the final call, which compares it.
    Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodyLength), ciphertext.end());
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aeadTagLength, tag.data()) == 1,
          "decryption failed");
    // The plaintext is already in out although its tag did not match, so it is wiped before the
    // throw. A wrong key, nonce or aad and an altered ciphertext all end here alike.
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

namespace {

Bytes agree(Pkey own, ByteView peerPublicKey)
{
    Pkey peer = publicKey(EVP_PKEY_X25519, peerPublicKey, x25519KeyLength);
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    check(ctx != nullptr, "key agreement failed");
    check(EVP_PKEY_derive_init(ctx.get()) == 1, "key agreement failed");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "key agreement failed");
    Bytes out(x25519KeyLength);
    std::size_t length = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == x25519KeyLength,
          "key agreement failed");
    // A peer key of small order gives all zeros whatever the private key is. ORing the bytes looks
    // at each of them without an early exit.
    std::uint8_t any = 0;
    for (auto b : out)
        any |= b;
    check(any != 0, "key agreement gave the zero point");
    return out;
}

} // namespace

Bytes x25519(ByteView privateKeyBytes, ByteView peerPublicKey)
{
    return agree(privateKey(EVP_PKEY_X25519, privateKeyBytes, x25519KeyLength), peerPublicKey);
}

// Precondition: ownPublicKey belongs to privateKeyBytes; the checks here cover the lengths. For
// such a pair the result is the same as from the two-argument form.
Bytes x25519(ByteView privateKeyBytes, ByteView ownPublicKey, ByteView peerPublicKey)
{
    check(privateKeyBytes.size() == x25519KeyLength, "private key of wrong length");
    check(ownPublicKey.size() == x25519KeyLength, "public key of wrong length");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    check(ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1, "invalid private key");
    // Both halves given: the key is loaded without a scalar multiplication for its public half.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(privateKeyBytes.data()),
                                          privateKeyBytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(ownPublicKey.data()),
                                          ownPublicKey.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* loaded = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &loaded, EVP_PKEY_KEYPAIR, params) == 1 && loaded != nullptr,
          "invalid private key");
    return agree(Pkey(loaded), peerPublicKey);
}

KeyPair ed25519Generate()
{
    return generate(EVP_PKEY_ED25519, ed25519KeyLength);
}

Bytes ed25519PublicKey(ByteView privateKeyBytes)
{
    // A member asks for its own key at every commit: the loaded key already holds it.
    check(privateKeyBytes.size() == ed25519KeyLength, "private key of wrong length");
    Pkey key = signingKeys().get(privateKeyBytes);
    check(key != nullptr, "invalid private key");
    return rawPublic(key.get());
}

Bytes ed25519Sign(ByteView privateKeyBytes, ByteView message)
{
    check(privateKeyBytes.size() == ed25519KeyLength, "private key of wrong length");
    Pkey key = signingKeys().get(privateKeyBytes);
    check(key != nullptr, "invalid private key");
    const auto ctx = digestContexts().take();
    // No digest is named because Ed25519 hashes the message itself. It also needs the whole
    // message in one call, hence EVP_DigestSign without updates.
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1, "signing failed");
    Bytes signature(ed25519SignatureLength);
    std::size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1,
          "signing failed");
    signature.resize(length);
    return signature;
}

// A wrong length, a key that does not load and a wrong signature give the same answer, false,
// which callers turn into their own error.
bool ed25519Verify(ByteView publicKeyBytes, ByteView message, ByteView signature)
{
    if (publicKeyBytes.size() != ed25519KeyLength || signature.size() != ed25519SignatureLength)
        return false;
    Pkey key = checkingKeys().get(publicKeyBytes);
    if (!key)
        return false;
    const auto ctx = digestContexts().take();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

} // namespace mls::crypto
