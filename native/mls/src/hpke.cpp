/*
 * Implements base-mode HPKE on top of the crypto module, combining X25519, HKDF and an AEAD into
 * both stateful and one-shot encryption. A sender runs encap to get a shared secret and an
 * encapsulated key, a receiver recovers the same secret with decap, and both pass it with the same
 * info to keyScheduleBase, which returns a Context. The Context holds the key, base nonce,
 * exporter secret and a sequence number that seal and open advance, so messages have to be opened
 * in the order they were sealed.
 */
#include "mls/hpke.h"

#include <limits>

namespace mls::hpke {

namespace {

constexpr std::uint16_t kemId = 0x0020;
constexpr std::uint16_t kdfId = 0x0001;
constexpr std::uint16_t aeadId = 0x0001;
constexpr std::uint8_t modeBase = 0x00;

// Used for the steps inside the KEM, while the key schedule and the exporter use hpkeSuiteId; the
// two prefixes keep their hash inputs apart.
Bytes kemSuiteId()
{
    Writer w;
    w.raw(toBytes("KEM"));
    w.u16(kemId);
    return w.take();
}

Bytes hpkeSuiteId()
{
    Writer w;
    w.raw(toBytes("HPKE"));
    w.u16(kemId);
    w.u16(kdfId);
    w.u16(aeadId);
    return w.take();
}

Bytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm)
{
    Writer w;
    w.raw(toBytes("HPKE-v1"));
    w.raw(suiteId);
    w.raw(toBytes(label));
    w.raw(ikm);
    return crypto::hkdfExtract(salt, w.bytes());
}

// The output length is hashed along with the label, so a shorter request gives unrelated bytes,
// not a prefix of a longer one.
Bytes labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, std::uint16_t length)
{
    Writer w;
    w.u16(length);
    w.raw(toBytes("HPKE-v1"));
    w.raw(suiteId);
    w.raw(toBytes(label));
    w.raw(info);
    return crypto::hkdfExpand(prk, w.bytes(), length);
}

Bytes extractAndExpand(ByteView dh, ByteView kemContext)
{
    Bytes suite = kemSuiteId();
    Bytes prk = labeledExtract(suite, {}, "eae_prk", dh);
    return labeledExpand(suite, prk, "shared_secret", kemContext, crypto::hashLength);
}

Bytes concat(ByteView a, ByteView b)
{
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

// Deterministic: the same ikm gives the same pair, so both halves can be recomputed from a stored
// secret.
KeyPair deriveKeyPair(ByteView ikm)
{
    Bytes suite = kemSuiteId();
    Bytes prk = labeledExtract(suite, {}, "dkp_prk", ikm);
    KeyPair pair;
    pair.privateKey = labeledExpand(suite, prk, "sk", {}, crypto::x25519KeyLength);
    pair.publicKey = crypto::x25519PublicKey(pair.privateKey);
    return pair;
}

Encapsulation encap(ByteView recipientPublic)
{
    return encapWith(recipientPublic, crypto::x25519Generate());
}

// The result depends on nothing but the two arguments, so reusing an ephemeral pair for the same
// recipient repeats the shared secret. encap passes a newly generated pair.
Encapsulation encapWith(ByteView recipientPublic, const KeyPair& ephemeral)
{
    Bytes dh = crypto::x25519(ephemeral.privateKey, ephemeral.publicKey, recipientPublic);
    // The encapsulated key comes first and the recipient key second; decap must join them in the
    // same order or the secrets differ.
    Bytes kemContext = concat(ephemeral.publicKey, recipientPublic);
    return {extractAndExpand(dh, kemContext), ephemeral.publicKey};
}

Bytes decap(ByteView enc, ByteView recipientPrivate, ByteView recipientPublic)
{
    // An empty public key means the caller has none at hand, so it is computed from the private
    // key; the resulting secret is the same.
    if (recipientPublic.empty()) {
        Bytes dh = crypto::x25519(recipientPrivate, enc);
        return extractAndExpand(dh, concat(enc, crypto::x25519PublicKey(recipientPrivate)));
    }
    Bytes dh = crypto::x25519(recipientPrivate, recipientPublic, enc);
    return extractAndExpand(dh, concat(enc, recipientPublic));
}

Bytes keyScheduleContext(ByteView info)
{
    Bytes suite = hpkeSuiteId();
    Writer w;
    w.u8(modeBase);
    w.raw(labeledExtract(suite, {}, "psk_id_hash", {}));
    w.raw(labeledExtract(suite, {}, "info_hash", info));
    return w.take();
}

// The shared secret goes in as the salt, and the empty key material stands for the PSK that base
// mode does not have.
Bytes keyScheduleSecret(ByteView sharedSecret)
{
    return labeledExtract(hpkeSuiteId(), sharedSecret, "secret", {});
}

Context keyScheduleBase(ByteView sharedSecret, ByteView info)
{
    Bytes suite = hpkeSuiteId();
    Bytes context = keyScheduleContext(info);
    Bytes secret = keyScheduleSecret(sharedSecret);
    return Context(labeledExpand(suite, secret, "key", context, crypto::aeadKeyLength),
                   labeledExpand(suite, secret, "base_nonce", context, crypto::aeadNonceLength),
                   labeledExpand(suite, secret, "exp", context, crypto::hashLength));
}

Context::Context(Bytes key, Bytes baseNonce, Bytes exporterSecret)
    : aeadKey(std::move(key)), nonceBase(std::move(baseNonce)), exporter(std::move(exporterSecret))
{
}

Bytes Context::currentNonce() const
{
    // XORs the sequence number, big-endian, into the last eight bytes. For seq 258 (0x0102) the
    // last byte is XORed with 0x02 and the one before it with 0x01, while the other bytes stay as
    // they are.
    Bytes nonce = nonceBase;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

void Context::advance()
{
    // Stopping at the maximum keeps the counter from wrapping to zero, which would repeat a nonce
    // under the same key.
    if (seq == std::numeric_limits<std::uint64_t>::max())
        throw Error("message limit reached");
    ++seq;
}

Bytes Context::seal(ByteView aad, ByteView plaintext)
{
    // Tested before encrypting, because advance would throw only after the nonce had been used.
    if (seq == std::numeric_limits<std::uint64_t>::max())
        throw Error("message limit reached");
    Bytes out = crypto::aeadSeal(aeadKey, currentNonce(), aad, plaintext);
    advance();
    return out;
}

Bytes Context::open(ByteView aad, ByteView ciphertext)
{
    Bytes out = crypto::aeadOpen(aeadKey, currentNonce(), aad, ciphertext);
    // Reached only if aeadOpen returns, so a message that makes it throw leaves the sequence
    // number unchanged.
    advance();
    return out;
}

Bytes Context::exportSecret(ByteView exporterContext, std::size_t length) const
{
    // HKDF-Expand can give at most 255 hash blocks. With a 32-byte hash that is 8160 bytes, so the
    // cast to 16 bits below loses nothing.
    if (length > 255 * crypto::hashLength)
        throw Error("export length too large");
    return labeledExpand(hpkeSuiteId(), exporter, "sec", exporterContext, static_cast<std::uint16_t>(length));
}

SenderSetup setupBaseS(ByteView recipientPublic, ByteView info)
{
    Encapsulation e = encap(recipientPublic);
    return {e.enc, keyScheduleBase(e.sharedSecret, info)};
}

Context setupBaseR(ByteView enc, ByteView recipientPrivate, ByteView info, ByteView recipientPublic)
{
    return keyScheduleBase(decap(enc, recipientPrivate, recipientPublic), info);
}

Sealed sealBase(ByteView recipientPublic, ByteView info, ByteView aad, ByteView plaintext)
{
    SenderSetup setup = setupBaseS(recipientPublic, info);
    return {setup.enc, setup.context.seal(aad, plaintext)};
}

Bytes openBase(ByteView enc, ByteView recipientPrivate, ByteView info, ByteView aad, ByteView ciphertext,
               ByteView recipientPublic)
{
    return setupBaseR(enc, recipientPrivate, info, recipientPublic).open(aad, ciphertext);
}

} // namespace mls::hpke
