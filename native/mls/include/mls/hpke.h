// HPKE base mode (RFC 9180) for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM.
#pragma once

#include <cstdint>

#include "mls/crypto.h"

namespace mls::hpke {

using crypto::KeyPair;

// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
MLS_API KeyPair deriveKeyPair(ByteView ikm);

struct Encapsulation {
    Bytes sharedSecret;
    Bytes enc;
};

MLS_API Encapsulation encap(ByteView recipientPublic);
// Encap with a given ephemeral key pair, for known-answer tests.
MLS_API Encapsulation encapWith(ByteView recipientPublic, const KeyPair& ephemeral);
// recipientPublic, when given, is the public half of recipientPrivate (else it is derived from it).
MLS_API Bytes decap(ByteView enc, ByteView recipientPrivate, ByteView recipientPublic = {});

// An encryption context: AEAD key, base nonce, sequence number and exporter secret.
class MLS_API Context {
public:
    Context(Bytes key, Bytes baseNonce, Bytes exporterSecret);

    Bytes seal(ByteView aad, ByteView plaintext);
    // Throws Error when the ciphertext does not open; the sequence number advances only on success.
    Bytes open(ByteView aad, ByteView ciphertext);
    Bytes exportSecret(ByteView exporterContext, std::size_t length) const;

    const Bytes& key() const { return aeadKey; }
    const Bytes& baseNonce() const { return nonceBase; }
    const Bytes& exporterSecret() const { return exporter; }
    std::uint64_t sequence() const { return seq; }
    Bytes currentNonce() const;

private:
    void advance();

    Bytes aeadKey;
    Bytes nonceBase;
    Bytes exporter;
    std::uint64_t seq = 0;
};

// mode || psk_id_hash || info_hash for the base mode.
MLS_API Bytes keyScheduleContext(ByteView info);
// The key schedule's "secret" for the base mode.
MLS_API Bytes keyScheduleSecret(ByteView sharedSecret);
MLS_API Context keyScheduleBase(ByteView sharedSecret, ByteView info);

struct SenderSetup {
    Bytes enc;
    Context context;
};

MLS_API SenderSetup setupBaseS(ByteView recipientPublic, ByteView info);
MLS_API Context setupBaseR(ByteView enc, ByteView recipientPrivate, ByteView info, ByteView recipientPublic = {});

struct Sealed {
    Bytes enc;
    Bytes ciphertext;
};

MLS_API Sealed sealBase(ByteView recipientPublic, ByteView info, ByteView aad, ByteView plaintext);
MLS_API Bytes openBase(ByteView enc, ByteView recipientPrivate, ByteView info, ByteView aad, ByteView ciphertext,
                       ByteView recipientPublic = {});

} // namespace mls::hpke
