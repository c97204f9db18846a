/*
 * Builds the labelled operations of MLS on plain HKDF, Ed25519, HPKE and hashing, so that a value
 * made for one purpose does not pass for another. Derivations run through expandWithLabel, while
 * signing and encryption share one encoding of label and content. No state is kept. Both sides
 * must supply the same label and context, or they derive different keys and verification or
 * opening fails.
 */
#include "mls/cipher_suite.h"

#include "mls/hpke.h"

namespace mls {

namespace {

Bytes mlsLabel(std::string_view label)
{
    Bytes out = toBytes("MLS 1.0 ");
    out.insert(out.end(), label.begin(), label.end());
    return out;
}

// struct { opaque label<V> = "MLS 1.0 " + Label; opaque content<V>; }, shared by signing and encryption.
Bytes labeledContent(std::string_view label, ByteView content)
{
    Writer w;
    w.opaque(mlsLabel(label));
    w.opaque(content);
    return w.take();
}

} // namespace

Bytes expandWithLabel(ByteView secret, std::string_view label, ByteView context, std::uint16_t length)
{
    Writer w;
    // The output length is part of the derivation input, so asking for 16 and for 32 bytes gives
    // unrelated results, not a prefix of one another.
    w.u16(length);
    w.opaque(mlsLabel(label));
    w.opaque(context);
    return crypto::hkdfExpand(secret, w.bytes(), length);
}

Bytes deriveSecret(ByteView secret, std::string_view label)
{
    return expandWithLabel(secret, label, {}, crypto::hashLength);
}

Bytes deriveTreeSecret(ByteView secret, std::string_view label, std::uint32_t generation, std::uint16_t length)
{
    Writer w;
    // The generation takes the place of the context as four big-endian bytes, which gives each
    // ratchet step its own output from the same secret and label.
    w.u32(generation);
    return expandWithLabel(secret, label, w.bytes(), length);
}

Bytes refHash(std::string_view label, ByteView value)
{
    Writer w;
    // The label goes in exactly as given, without the "MLS 1.0 " prefix the other functions add,
    // so callers pass it in full.
    w.opaque(toBytes(label));
    w.opaque(value);
    return crypto::hash(w.bytes());
}

Bytes signWithLabel(ByteView signaturePrivate, std::string_view label, ByteView content)
{
    return crypto::ed25519Sign(signaturePrivate, labeledContent(label, content));
}

bool verifyWithLabel(ByteView signaturePublic, std::string_view label, ByteView content, ByteView signature)
{
    return crypto::ed25519Verify(signaturePublic, labeledContent(label, content), signature);
}

LabeledCiphertext encryptWithLabel(ByteView publicKey, std::string_view label, ByteView context,
                                   ByteView plaintext)
{
    // Label and context are bound as the HPKE info and the associated data stays empty;
    // decryptWithLabel has to build the same info.
    hpke::Sealed sealed = hpke::sealBase(publicKey, labeledContent(label, context), {}, plaintext);
    return {std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Bytes decryptWithLabel(ByteView privateKey, std::string_view label, ByteView context, ByteView kemOutput,
                       ByteView ciphertext, ByteView publicKey)
{
    return hpke::openBase(kemOutput, privateKey, labeledContent(label, context), {}, ciphertext, publicKey);
}

} // namespace mls
