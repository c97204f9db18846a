// The key schedule of one epoch, the transcript hashes, the PSK secret, the exporter and the
// confirmation and membership tags.
#pragma once

#include <vector>

#include "mls/messages.h"

namespace mls {

struct MLS_API EpochSecrets {
    Bytes joinerSecret;
    Bytes welcomeSecret;
    Bytes senderDataSecret;
    Bytes encryptionSecret;
    Bytes exporterSecret;
    Bytes externalSecret;
    Bytes confirmationKey;
    Bytes membershipKey;
    Bytes resumptionPsk;
    Bytes epochAuthenticator;
    Bytes initSecret; // the next epoch's init secret

    EpochSecrets() = default;
    EpochSecrets(const EpochSecrets&) = default;
    EpochSecrets(EpochSecrets&&) = default;
    EpochSecrets& operator=(const EpochSecrets&) = default;
    EpochSecrets& operator=(EpochSecrets&&) = default;
    ~EpochSecrets();

    // The public key of DeriveKeyPair(external_secret).
    Bytes externalPublicKey() const;
    void encode(Writer& w) const;
    static EpochSecrets decode(Reader& r);
    bool operator==(const EpochSecrets&) const = default;
};

// An all-zero secret of the hash length: the commit secret without a path, the PSK secret without PSKs.
MLS_API Bytes zeroSecret();

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", GroupContext, Nh).
MLS_API Bytes joinerSecret(ByteView previousInitSecret, ByteView commitSecret, const GroupContext& context);
// Every secret of the epoch from the joiner secret, the PSK secret and the new group context.
MLS_API EpochSecrets deriveEpochSecrets(ByteView joinerSecret, ByteView pskSecret, const GroupContext& context);
MLS_API EpochSecrets deriveEpochSecrets(ByteView previousInitSecret, ByteView commitSecret, ByteView pskSecret,
                                        const GroupContext& context);

// welcome_key and welcome_nonce, which protect the GroupInfo of a Welcome.
MLS_API Bytes welcomeKey(ByteView welcomeSecret);
MLS_API Bytes welcomeNonce(ByteView welcomeSecret);

// MLS-Exporter(label, context, length).
MLS_API Bytes exportSecret(ByteView exporterSecret, std::string_view label, ByteView context, std::size_t length);

struct PskWithId {
    PreSharedKeyId id;
    Bytes psk;
};

// psk_secret chained over the PSKs in order; the zero secret when there are none.
MLS_API Bytes pskSecret(const std::vector<PskWithId>& psks);

// confirmed_transcript_hash = Hash(interim_before || ConfirmedTranscriptHashInput) for a commit.
MLS_API Bytes confirmedTranscriptHash(ByteView interimBefore, const AuthenticatedContent& commit);
// interim_transcript_hash = Hash(confirmed || InterimTranscriptHashInput).
MLS_API Bytes interimTranscriptHash(ByteView confirmedHash, ByteView confirmationTag);

MLS_API Bytes confirmationTag(ByteView confirmationKey, ByteView confirmedHash);
// Constant-time comparison of MACs.
MLS_API bool equalMacs(ByteView a, ByteView b);

} // namespace mls
