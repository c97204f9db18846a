/*
 * Derives frame keys from key material with OpenSSL and keeps them in a fixed ring of slots, each
 * with a count of failed frames. The material stays beside its key because a ratchet step starts
 * from it, not from the frame key. Setters wrap an index into the ring, while lookups and failure
 * counts take it as it is and ignore one out of range. Nothing here locks, so callers must
 * serialise access.
 */
#include "core/calls/callserver/key_ring.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace callserver {
namespace {

// These values shape the derived keys: participants that differ in one that their derivation uses
// get different keys.
constexpr int kPbkdf2Iterations = 100000;
constexpr int kFrameKeyBytes = 16;  // AES-128-GCM
constexpr int kChainKeyBytes = 32;
constexpr int kHkdfInfoBytes = 128; // zero bytes

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int length)
{
    QByteArray out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
            reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
            kPbkdf2Iterations, EVP_sha256(), length, reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        return {};
    return out;
}

QByteArray hkdf(const QByteArray& key, const QByteArray& salt, int length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return {};
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go before the null
    // check.
    EVP_KDF_free(kdf);
    if (!ctx)
        return {};
    // The parameters below keep non-const pointers to these buffers instead of copying them, so
    // the locals must live until EVP_KDF_derive returns.
    QByteArray info(kHkdfInfoBytes, '\0');
    QByteArray keyCopy = key;
    QByteArray saltCopy = salt;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, keyCopy.data(), static_cast<size_t>(keyCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(), static_cast<size_t>(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), static_cast<size_t>(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, '\0');
    const bool ok = !keyCopy.isEmpty()
        && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), static_cast<size_t>(length), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? out : QByteArray();
}

QByteArray derive(const KeyMaterial& material, const QByteArray& salt, int length)
{
    return material.derivation == KeyDerivation::Pbkdf2 ? pbkdf2(material.bytes, salt, length)
                                                        : hkdf(material.bytes, salt, length);
}

} // namespace

KeyMaterial KeyMaterial::fromText(const QString& keyText)
{
    return {KeyDerivation::Pbkdf2, keyText.toUtf8()};
}

KeyMaterial KeyMaterial::fromBytes(const QByteArray& raw)
{
    return {KeyDerivation::Hkdf, raw};
}

QByteArray deriveFrameKey(const KeyMaterial& material, const QByteArray& salt)
{
    return derive(material, salt, kFrameKeyBytes);
}

QByteArray ratchetChainKey(const KeyMaterial& material, const QByteArray& salt)
{
    return derive(material, salt, kChainKeyBytes);
}

KeyRing::KeyRing(KeyRingOptions options)
    : m_options(std::move(options))
{
    // The key index travels in one byte, 0 to 255, hence the upper limit. A size out of range is
    // replaced, not clamped: 300 gives 16 slots.
    if (m_options.keyRingSize < 1 || m_options.keyRingSize > 256)
        m_options.keyRingSize = 16;
    m_slots.resize(static_cast<size_t>(m_options.keyRingSize));
    m_failures.assign(static_cast<size_t>(m_options.keyRingSize), 0);
}

int KeyRing::slotOf(int index) const
{
    const int n = size();
    // The remainder keeps the sign of `index`, so a negative one is lifted first: with 16 slots,
    // -1 becomes 15, and 18 becomes 2.
    return ((index % n) + n) % n;
}

bool KeyRing::setKey(const KeyMaterial& material, int index, bool makeCurrent)
{
    QByteArray key = deriveFrameKey(material, m_options.ratchetSalt);
    if (key.isEmpty())
        return false;
    const int slot = slotOf(index);
    m_slots[static_cast<size_t>(slot)] = KeySet{material, key};
    if (makeCurrent) {
        m_current = slot;
        m_failures[static_cast<size_t>(slot)] = 0;
    }
    return true;
}

void KeyRing::setKeySet(const KeySet& set, int index)
{
    // The slot's failure count stays as it was; setCurrentIndex on the same slot clears it.
    m_slots[static_cast<size_t>(slotOf(index))] = set;
}

void KeyRing::setCurrentIndex(int index)
{
    m_current = slotOf(index);
    m_failures[static_cast<size_t>(m_current)] = 0;
}

const KeySet* KeyRing::keySet(int index) const
{
    // Not wrapped: in a ring of 16, index 16 finds nothing instead of slot 0. The pointer leads
    // into the slot itself, so what it shows changes when the slot is replaced.
    if (index < 0 || index >= size())
        return nullptr;
    const auto& slot = m_slots[static_cast<size_t>(index)];
    return slot ? &*slot : nullptr;
}

std::optional<KeySet> KeyRing::ratcheted(const KeySet& set) const
{
    // One step is two derivations: the old material gives a 32-byte chain key, and that chain key,
    // as the new material, gives the 16-byte frame key. The derivation kind carries over.
    QByteArray chain = ratchetChainKey(set.material, m_options.ratchetSalt);
    if (chain.isEmpty())
        return std::nullopt;
    KeyMaterial next{set.material.derivation, chain};
    QByteArray key = deriveFrameKey(next, m_options.ratchetSalt);
    if (key.isEmpty())
        return std::nullopt;
    return KeySet{next, key};
}

QByteArray KeyRing::ratchet(std::optional<int> index)
{
    const int slot = index ? slotOf(*index) : m_current;
    const KeySet* set = keySet(slot);
    if (!set)
        return {};
    std::optional<KeySet> next = ratcheted(*set);
    if (!next)
        return {};
    // Copied out before `next` is moved into the slot.
    QByteArray chain = next->material.bytes;
    m_slots[static_cast<size_t>(slot)] = std::move(*next);
    return chain;
}

void KeyRing::decryptionFailed(int index)
{
    // The index may come straight from a received frame, so the range check keeps the increment
    // inside the vector.
    if (m_options.failureTolerance < 0 || index < 0 || index >= size())
        return;
    ++m_failures[static_cast<size_t>(index)];
}

void KeyRing::decryptionSucceeded(int index)
{
    if (index >= 0 && index < size())
        m_failures[static_cast<size_t>(index)] = 0;
}

bool KeyRing::invalidAt(int index) const
{
    if (m_options.failureTolerance < 0 || index < 0 || index >= size())
        return false;
    // With a tolerance of 2 the slot still counts as valid after two failures and turns invalid at
    // the third.
    return m_failures[static_cast<size_t>(index)] > m_options.failureTolerance;
}

void KeyRing::resetFailures()
{
    std::fill(m_failures.begin(), m_failures.end(), 0);
}

} // namespace callserver
