// The labelled operations of MLS 1.0 over cipher suite 0x0001.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/crypto.h"

namespace mls {

inline constexpr std::uint16_t protocolVersionMls10 = 0x0001;
inline constexpr std::uint16_t cipherSuiteX25519Aes128Sha256Ed25519 = 0x0001;

MLS_API Bytes expandWithLabel(ByteView secret, std::string_view label, ByteView context, std::uint16_t length);
MLS_API Bytes deriveSecret(ByteView secret, std::string_view label);
MLS_API Bytes deriveTreeSecret(ByteView secret, std::string_view label, std::uint32_t generation,
                               std::uint16_t length);
// Hash of struct { opaque label<V>; opaque value<V>; }; the label is used as given.
MLS_API Bytes refHash(std::string_view label, ByteView value);

MLS_API Bytes signWithLabel(ByteView signaturePrivate, std::string_view label, ByteView content);
MLS_API bool verifyWithLabel(ByteView signaturePublic, std::string_view label, ByteView content,
                             ByteView signature);

struct LabeledCiphertext {
    Bytes kemOutput;
    Bytes ciphertext;
};

MLS_API LabeledCiphertext encryptWithLabel(ByteView publicKey, std::string_view label, ByteView context,
                                           ByteView plaintext);
// Throws Error when the ciphertext does not open.
// publicKey, when given, is privateKey's public half (else it is derived from it).
MLS_API Bytes decryptWithLabel(ByteView privateKey, std::string_view label, ByteView context,
                               ByteView kemOutput, ByteView ciphertext, ByteView publicKey = {});

} // namespace mls
