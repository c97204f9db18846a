/*
 * Derives the secrets of an MLS epoch and the transcript hashes and tags that go with them. The
 * chain runs from the previous init secret and the commit secret to the joiner secret, then with
 * the PSK secret to the epoch secret, from which the individual secrets branch off; the new init
 * secret starts the next epoch. Transcript hashes alternate in the same way: a commit turns the
 * interim hash into a confirmed one, and its confirmation tag turns that into the next interim
 * hash.
 */
#include "mls/key_schedule.h"

#include <openssl/crypto.h>

#include "mls/hpke.h"

namespace mls {

namespace {

// Uses OPENSSL_cleanse because a plain memset on memory that is not read again may be removed by
// the optimizer. The size stays the same, and only the bytes are cleared.
void wipe(Bytes& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
}

Bytes encodeContext(const GroupContext& context)
{
    return encode(context);
}

} // namespace

// The same eleven fields are listed here, in encode and in decode. A new secret has to be added to
// all three lists, or it is left in memory or lost when the state is saved.
EpochSecrets::~EpochSecrets()
{
    for (Bytes* secret : {&joinerSecret, &welcomeSecret, &senderDataSecret, &encryptionSecret, &exporterSecret,
                          &externalSecret, &confirmationKey, &membershipKey, &resumptionPsk, &epochAuthenticator,
                          &initSecret})
        wipe(*secret);
}

// Recomputes the pair from the external secret on each call, so the private key needs no field of
// its own.
Bytes EpochSecrets::externalPublicKey() const
{
    return hpke::deriveKeyPair(externalSecret).publicKey;
}

void EpochSecrets::encode(Writer& w) const
{
    for (const Bytes* secret : {&joinerSecret, &welcomeSecret, &senderDataSecret, &encryptionSecret, &exporterSecret,
                                &externalSecret, &confirmationKey, &membershipKey, &resumptionPsk,
                                &epochAuthenticator, &initSecret})
        w.opaque(*secret);
}

// Fields are recognised by position alone, so the order must be that of encode; swapping two would
// load secrets into the wrong fields without an error.
EpochSecrets EpochSecrets::decode(Reader& r)
{
    EpochSecrets s;
    for (Bytes* secret : {&s.joinerSecret, &s.welcomeSecret, &s.senderDataSecret, &s.encryptionSecret,
                          &s.exporterSecret, &s.externalSecret, &s.confirmationKey, &s.membershipKey,
                          &s.resumptionPsk, &s.epochAuthenticator, &s.initSecret})
        *secret = r.opaque();
    return s;
}

Bytes zeroSecret()
{
    return Bytes(crypto::hashLength, 0);
}

Bytes joinerSecret(ByteView previousInitSecret, ByteView commitSecret, const GroupContext& context)
{
    // The previous init secret is the salt and the commit secret the key material; swapped, they
    // would give a joiner secret that other members do not share.
    Bytes extracted = crypto::hkdfExtract(previousInitSecret, commitSecret);
    Bytes joiner = expandWithLabel(extracted, "joiner", encodeContext(context), crypto::hashLength);
    wipe(extracted);
    return joiner;
}

EpochSecrets deriveEpochSecrets(ByteView joiner, ByteView pskSecret, const GroupContext& context)
{
    EpochSecrets s;
    s.joinerSecret.assign(joiner.begin(), joiner.end());
    Bytes member = crypto::hkdfExtract(joiner, pskSecret);
    // Taken before the group context is mixed in, so a new member who knows the joiner secret and
    // the PSKs can decrypt the group info that contains this context.
    s.welcomeSecret = deriveSecret(member, "welcome");
    Bytes epoch = expandWithLabel(member, "epoch", encodeContext(context), crypto::hashLength);
    wipe(member);
    s.senderDataSecret = deriveSecret(epoch, "sender data");
    s.encryptionSecret = deriveSecret(epoch, "encryption");
    s.exporterSecret = deriveSecret(epoch, "exporter");
    s.externalSecret = deriveSecret(epoch, "external");
    s.confirmationKey = deriveSecret(epoch, "confirm");
    s.membershipKey = deriveSecret(epoch, "membership");
    s.resumptionPsk = deriveSecret(epoch, "resumption");
    s.epochAuthenticator = deriveSecret(epoch, "authentication");
    s.initSecret = deriveSecret(epoch, "init");
    wipe(epoch);
    return s;
}

EpochSecrets deriveEpochSecrets(ByteView previousInitSecret, ByteView commitSecret, ByteView pskSecret,
                                const GroupContext& context)
{
    Bytes joiner = joinerSecret(previousInitSecret, commitSecret, context);
    EpochSecrets s = deriveEpochSecrets(joiner, pskSecret, context);
    wipe(joiner);
    return s;
}

// This key and the nonce from welcomeNonce are fixed for a given welcome secret, so they must not
// encrypt two different plaintexts.
Bytes welcomeKey(ByteView welcomeSecret)
{
    return expandWithLabel(welcomeSecret, "key", {}, crypto::aeadKeyLength);
}

Bytes welcomeNonce(ByteView welcomeSecret)
{
    return expandWithLabel(welcomeSecret, "nonce", {}, crypto::aeadNonceLength);
}

Bytes exportSecret(ByteView exporterSecret, std::string_view label, ByteView context, std::size_t length)
{
    // The length is passed on as 16 bits; without this check 65537 would become 1.
    if (length > 0xffff)
        throw Error("exported secret too long");
    Bytes derived = deriveSecret(exporterSecret, label);
    Bytes out = expandWithLabel(derived, "exported", crypto::hash(context), static_cast<std::uint16_t>(length));
    wipe(derived);
    return out;
}

// Folds the PSKs into one secret, using the result so far as key material of the next extract.
// With no PSKs the result is the zero secret. With two, the labels carry index 0 and 1 and count
// 2, so all members must use the same PSKs in the same order.
Bytes pskSecret(const std::vector<PskWithId>& psks)
{
    if (psks.size() > 0xffff)
        throw Error("too many PSKs");
    Bytes secret = zeroSecret();
    auto count = static_cast<std::uint16_t>(psks.size());
    for (std::uint16_t i = 0; i < count; ++i) {
        Writer label; // PSKLabel
        psks[i].id.encode(label);
        label.u16(i);
        label.u16(count);
        Bytes extracted = crypto::hkdfExtract(zeroSecret(), psks[i].psk);
        Bytes input = expandWithLabel(extracted, "derived psk", label.bytes(), crypto::hashLength);
        Bytes next = crypto::hkdfExtract(input, secret);
        wipe(extracted);
        wipe(input);
        wipe(secret);
        secret = std::move(next);
    }
    return secret;
}

Bytes confirmedTranscriptHash(ByteView interimBefore, const AuthenticatedContent& commit)
{
    if (commit.content.contentType != ContentType::commit)
        throw Error("transcript hash over a message that is not a commit");
    Writer w;
    w.raw(interimBefore);
    w.u16(static_cast<std::uint16_t>(commit.wireFormat));
    commit.content.encode(w);
    // The signature is included but the confirmation tag is not, because the tag is computed from
    // this hash and enters through interimTranscriptHash.
    w.opaque(commit.auth.signature);
    return crypto::hash(w.bytes());
}

Bytes interimTranscriptHash(ByteView confirmedHash, ByteView confirmationTag)
{
    Writer w;
    w.raw(confirmedHash);
    w.opaque(confirmationTag);
    return crypto::hash(w.bytes());
}

Bytes confirmationTag(ByteView confirmationKey, ByteView confirmedHash)
{
    return crypto::hmac(confirmationKey, confirmedHash);
}

bool equalMacs(ByteView a, ByteView b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    // Its running time does not depend on where the bytes differ, so it does not reveal how much
    // of a MAC was right.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace mls
