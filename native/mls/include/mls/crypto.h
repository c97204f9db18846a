// The primitives of cipher suite 0x0001 (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) on OpenSSL:
// SHA-256, HMAC/HKDF-SHA256, AES-128-GCM, X25519 and Ed25519. Failures throw mls::Error.
#pragma once

#include <cstddef>

#include "mls/codec.h"

namespace mls::crypto {

inline constexpr std::size_t hashLength = 32;
inline constexpr std::size_t aeadKeyLength = 16;
inline constexpr std::size_t aeadNonceLength = 12;
inline constexpr std::size_t aeadTagLength = 16;
inline constexpr std::size_t x25519KeyLength = 32;
inline constexpr std::size_t ed25519KeyLength = 32;
inline constexpr std::size_t ed25519SignatureLength = 64;

struct KeyPair {
    Bytes privateKey;
    Bytes publicKey;
};

MLS_API Bytes randomBytes(std::size_t length);
MLS_API Bytes hash(ByteView data);
MLS_API Bytes hmac(ByteView key, ByteView data);
MLS_API Bytes hkdfExtract(ByteView salt, ByteView ikm);
MLS_API Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length);

MLS_API Bytes aeadSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Throws Error when the tag does not verify.
MLS_API Bytes aeadOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

MLS_API KeyPair x25519Generate();
MLS_API Bytes x25519PublicKey(ByteView privateKey);
// The shared secret; throws Error for an invalid peer key or an all-zero result.
MLS_API Bytes x25519(ByteView privateKey, ByteView peerPublicKey);
// The same with the private key's public half taken as it is given, where loading the private key alone
// derives it.
MLS_API Bytes x25519(ByteView privateKey, ByteView ownPublicKey, ByteView peerPublicKey);

MLS_API KeyPair ed25519Generate();
MLS_API Bytes ed25519PublicKey(ByteView privateKey);
MLS_API Bytes ed25519Sign(ByteView privateKey, ByteView message);
MLS_API bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

} // namespace mls::crypto
