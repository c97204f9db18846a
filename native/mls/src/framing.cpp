/*
 * Turns framed content into public or private messages and back. Sending signs first and protects
 * after: protectPublic adds a membership tag, while protectPrivate encrypts body and signature
 * with a key from the secret tree and then encrypts who sent it. Receiving undoes this and checks
 * the signature last, over bytes built by the same writeTbs the signer used. For private messages
 * the tree's key is peeked at first and consumed once the signature holds. openUnchecked and
 * checkSignatures split that work so that signatures can be verified in parallel, and
 * CheckedSignatures carries the results to unprotectPrivate.
 */
#include "mls/framing.h"

#include <algorithm>

#include "mls/key_schedule.h"
#include "parallel.h"

namespace mls {

namespace {

// The random guard is XORed into this many leading nonce bytes, so a nonce passed to guardedNonce
// must be at least this long.
constexpr std::size_t reuseGuardLength = 4;

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

// For these senders the signature covers the group context, so content signed in one state of the
// group does not verify against another.
bool carriesGroupContext(SenderType type)
{
    return type == SenderType::member || type == SenderType::newMemberCommit;
}

// Signatures and membership tags both start from these bytes, so a change in fields or order
// breaks both with other members. The wire format is included, so content signed for a private
// message does not verify as a public one.
void writeTbs(Writer& w, WireFormat wireFormat, const FramedContent& content, const GroupContext& context)
{
    w.u16(protocolVersionMls10);
    w.u16(static_cast<std::uint16_t>(wireFormat));
    content.encode(w);
    if (carriesGroupContext(content.sender.type))
        context.encode(w);
}

void requireCurrentGroup(ByteView groupId, std::uint64_t epoch, const GroupContext& context)
{
    // The four-iterator std::equal compares lengths as well, so an id that is a prefix of the
    // other does not match.
    require(std::equal(groupId.begin(), groupId.end(), context.groupId.begin(), context.groupId.end()),
            "message for another group");
    require(epoch == context.epoch, "message for another epoch");
}

// Commits and proposals share the handshake ratchet. Sender and receiver both choose through this
// function and so look in the same place for a key.
RatchetType ratchetFor(ContentType type)
{
    return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

Bytes privateContentAad(const PrivateMessage& m)
{
    Writer w;
    w.opaque(m.groupId);
    w.u64(m.epoch);
    w.u8(static_cast<std::uint8_t>(m.contentType));
    w.opaque(m.authenticatedData);
    return w.take();
}

// Unlike privateContentAad this leaves out authenticatedData, which is covered by the content's
// own encryption.
Bytes senderDataAad(const PrivateMessage& m)
{
    Writer w;
    w.opaque(m.groupId);
    w.u64(m.epoch);
    w.u8(static_cast<std::uint8_t>(m.contentType));
    return w.take();
}

// Sender and receiver start from the same ratchet nonce and apply the same guard: a nonce byte
// 0x0f with a guard byte 0xf1 gives 0xfe on both sides. Bytes past the guard stay as they are.
Bytes guardedNonce(ByteView nonce, ByteView reuseGuard)
{
    Bytes out(nonce.begin(), nonce.end());
    for (std::size_t i = 0; i < reuseGuardLength; ++i)
        out[i] ^= reuseGuard[i];
    return out;
}

struct SenderData {
    std::uint32_t leafIndex = 0;
    std::uint32_t generation = 0;
    Bytes reuseGuard;
};

// Key and nonce depend on m.ciphertext as well as the secret, so the content has to be sealed
// before the sender data when sending. The fields are read in the order protectPrivate writes
// them.
SenderData openSenderData(const PrivateMessage& m, ByteView senderDataSecret)
{
    Bytes plain = crypto::aeadOpen(senderDataKey(senderDataSecret, m.ciphertext),
                                   senderDataNonce(senderDataSecret, m.ciphertext), senderDataAad(m),
                                   m.encryptedSenderData);
    Reader r(plain);
    SenderData data;
    data.leafIndex = r.u32();
    data.generation = r.u32();
    data.reuseGuard = r.raw(reuseGuardLength);
    r.finish();
    return data;
}

// PrivateMessageContent: the body, the auth data and zero padding up to the end.
FramedContentAuthData readPrivateContent(ByteView plain, FramedContent& content)
{
    // content.contentType must be set by now: it comes from the message header and decides how the
    // auth data is read.
    Reader r(plain);
    content.decodeBody(r);
    FramedContentAuthData auth = FramedContentAuthData::decode(r, content.contentType);
    // The padding has no stated length, so everything after the auth data is taken as padding, and
    // a single non-zero byte throws.
    Bytes padding = r.raw(r.remaining());
    for (auto b : padding)
        require(b == 0, "non-zero padding");
    return auth;
}

} // namespace

Bytes framedContentTbs(WireFormat wireFormat, const FramedContent& content, const GroupContext& context)
{
    Writer w;
    writeTbs(w, wireFormat, content, context);
    return w.take();
}

Bytes signContent(WireFormat wireFormat, const FramedContent& content, const GroupContext& context,
                  ByteView signaturePrivate)
{
    return signWithLabel(signaturePrivate, "FramedContentTBS", framedContentTbs(wireFormat, content, context));
}

bool verifyContent(const AuthenticatedContent& content, const GroupContext& context, ByteView signaturePublic)
{
    return verifyWithLabel(signaturePublic, "FramedContentTBS",
                           framedContentTbs(content.wireFormat, content.content, context), content.auth.signature);
}

// Covers the signed bytes and then the auth data, so signature and confirmation tag must be final
// before the call. buildCommit therefore sets the confirmation tag before protectPublic.
Bytes membershipTag(ByteView membershipKey, const AuthenticatedContent& content, const GroupContext& context)
{
    Writer w;
    writeTbs(w, content.wireFormat, content.content, context);
    content.auth.encode(w, content.content.contentType);
    return crypto::hmac(membershipKey, w.bytes());
}

AuthenticatedContent signFramedContent(WireFormat wireFormat, FramedContent content, const GroupContext& context,
                                       ByteView signaturePrivate)
{
    AuthenticatedContent out;
    out.wireFormat = wireFormat;
    out.content = std::move(content);
    // Signs out.content because content has been moved from. The confirmation tag stays unset: for
    // a commit it depends on a transcript that includes this signature.
    out.auth.signature = signContent(wireFormat, out.content, context, signaturePrivate);
    return out;
}

PublicMessage protectPublic(const AuthenticatedContent& content, const GroupContext& context, ByteView membershipKey)
{
    require(content.wireFormat == WireFormat::publicMessage, "content not framed for a public message");
    require(content.content.sender.type == SenderType::member, "only members send public messages here");
    PublicMessage m;
    m.content = content.content;
    m.auth = content.auth;
    m.membershipTag = membershipTag(membershipKey, content, context);
    return m;
}

// The cheap checks come first: group, epoch, sender and content type. The membership tag then
// shows that the sender holds the epoch's key, and the signature, the costly part, shows which
// member it was.
AuthenticatedContent unprotectPublic(const PublicMessage& message, const GroupContext& context,
                                     ByteView membershipKey, const SignatureKeyLookup& signatureKey)
{
    requireCurrentGroup(message.content.groupId, message.content.epoch, context);
    require(message.content.sender.type == SenderType::member, "unsupported sender type");
    require(message.content.contentType != ContentType::application, "application data in a public message");
    AuthenticatedContent content{WireFormat::publicMessage, message.content, message.auth};
    require(equalMacs(membershipTag(membershipKey, content, context), message.membershipTag),
            "invalid membership tag");
    require(verifyContent(content, context, signatureKey(message.content.sender.index)), "invalid signature");
    return content;
}

PrivateMessage protectPrivate(const AuthenticatedContent& content, SecretTree& secrets, ByteView senderDataSecret,
                              std::size_t padding)
{
    const FramedContent& framed = content.content;
    require(content.wireFormat == WireFormat::privateMessage, "content not framed for a private message");
    require(framed.sender.type == SenderType::member, "only members send private messages");

    // The header is filled in first because both aad functions read it from m.
    PrivateMessage m;
    m.groupId = framed.groupId;
    m.epoch = framed.epoch;
    m.contentType = framed.contentType;
    m.authenticatedData = framed.authenticatedData;

    Writer plain;
    framed.encodeBody(plain);
    content.auth.encode(plain, framed.contentType);
    plain.raw(Bytes(padding, 0));

    // The key comes with its generation number, which goes into the sender data below so that the
    // receiver can find the same key.
    KeyAndNonce keys = secrets.next(framed.sender.index, ratchetFor(framed.contentType));
    Bytes reuseGuard = crypto::randomBytes(reuseGuardLength);
    m.ciphertext = crypto::aeadSeal(keys.key, guardedNonce(keys.nonce, reuseGuard), privateContentAad(m),
                                    plain.bytes());

    Writer senderData;
    senderData.u32(framed.sender.index);
    senderData.u32(keys.generation);
    senderData.raw(reuseGuard);
    m.encryptedSenderData = crypto::aeadSeal(senderDataKey(senderDataSecret, m.ciphertext),
                                             senderDataNonce(senderDataSecret, m.ciphertext), senderDataAad(m),
                                             senderData.bytes());
    return m;
}

namespace {

// A private message opened up to its signature check.
struct OpenedPrivate {
    AuthenticatedContent content;
    // Kept with type and generation for what the caller still has to do: verify the signature with
    // this key, then consume the tree's key.
    Bytes signer;
    RatchetType type = RatchetType::application;
    std::uint32_t generation = 0;
};

OpenedPrivate openPrivate(const PrivateMessage& message, const GroupContext& context, SecretTree& secrets,
                          ByteView senderDataSecret, const SignatureKeyLookup& signatureKey)
{
    requireCurrentGroup(message.groupId, message.epoch, context);
    SenderData sender = openSenderData(message, senderDataSecret);
    // The index was chosen by the sender, so it is checked before the tree is asked for that
    // leaf's keys.
    require(sender.leafIndex < secrets.leafCount(), "sender outside the group");
    OpenedPrivate out;
    out.signer = signatureKey(sender.leafIndex);

    out.type = ratchetFor(message.contentType);
    out.generation = sender.generation;
    // The key is looked at without being consumed, so a message that fails to open or verify does
    // not use up the key of a genuine one.
    KeyAndNonce keys = secrets.peek(sender.leafIndex, out.type, sender.generation);
    Bytes plain = crypto::aeadOpen(keys.key, guardedNonce(keys.nonce, sender.reuseGuard),
                                   privateContentAad(message), message.ciphertext);

    AuthenticatedContent& content = out.content;
    content.wireFormat = WireFormat::privateMessage;
    FramedContent& framed = content.content;
    framed.groupId = message.groupId;
    framed.epoch = message.epoch;
    framed.sender = Sender::member(sender.leafIndex);
    framed.authenticatedData = message.authenticatedData;
    framed.contentType = message.contentType;
    content.auth = readPrivateContent(plain, framed);
    return out;
}

} // namespace

bool SignatureCheck::good() const
{
    return verifyWithLabel(signaturePublic, "FramedContentTBS", tbs, signature);
}

void CheckedSignatures::add(SignatureCheck check)
{
    // Copied beforehand, since check is moved from in the call that also needs its signature as
    // the key.
    Bytes key = check.signature;
    bySignature.insert_or_assign(std::move(key), std::move(check));
}

// The signature finds the entry, but it counts only if it was verified with the same public key
// over the same bytes; on a mismatch the entry stays. A hit is erased, so one result serves one
// message.
bool CheckedSignatures::take(ByteView signaturePublic, ByteView tbs, ByteView signature)
{
    auto found = bySignature.find(signature);
    if (found == bySignature.end())
        return false;
    const SignatureCheck& held = found->second;
    if (!std::ranges::equal(held.signaturePublic, signaturePublic) || !std::ranges::equal(held.tbs, tbs))
        return false;
    bySignature.erase(found);
    return true;
}

CheckedSignatures checkSignatures(const std::vector<SignatureCheck>& checks)
{
    // About a tenth of a millisecond each: a few to a thread are worth its hand-over.
    constexpr std::size_t piecesPerThread = 4;
    // Bytes rather than vector<bool>, whose packed bits would have several threads writing to the
    // same memory.
    std::vector<std::uint8_t> good(checks.size(), 0);
    forEachIndex(checks.size(), [&](std::size_t i) { good[i] = checks[i].good() ? 1 : 0; }, piecesPerThread);
    CheckedSignatures out;
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (good[i])
            out.add(checks[i]);
    return out;
}

AuthenticatedContent unprotectPrivate(const PrivateMessage& message, const GroupContext& context,
                                      SecretTree& secrets, ByteView senderDataSecret,
                                      const SignatureKeyLookup& signatureKey, CheckedSignatures* checked)
{
    OpenedPrivate opened = openPrivate(message, context, secrets, senderDataSecret, signatureKey);
    AuthenticatedContent& content = opened.content;
    const Bytes tbs = framedContentTbs(content.wireFormat, content.content, context);
    // The earlier results are a shortcut, not a requirement: without them, or without a match, the
    // signature is verified here.
    const bool good = (checked && checked->take(opened.signer, tbs, content.auth.signature))
        || verifyWithLabel(opened.signer, "FramedContentTBS", tbs, content.auth.signature);
    require(good, "invalid signature");
    secrets.consume(content.content.sender.index, opened.type, opened.generation);
    // content is a reference into opened, so without std::move the return would copy it.
    return std::move(content);
}

// Consumes the key before the signature is checked, so secrets must be a copy the caller can
// discard, as in checkAhead. Consuming makes later messages of a batch meet the tree as it would
// be after this one.
SignatureCheck openUnchecked(const PrivateMessage& message, const GroupContext& context, SecretTree& secrets,
                             ByteView senderDataSecret, const SignatureKeyLookup& signatureKey)
{
    OpenedPrivate opened = openPrivate(message, context, secrets, senderDataSecret, signatureKey);
    const AuthenticatedContent& content = opened.content;
    SignatureCheck check{std::move(opened.signer), framedContentTbs(content.wireFormat, content.content, context),
                         content.auth.signature};
    secrets.consume(content.content.sender.index, opened.type, opened.generation);
    return check;
}

} // namespace mls
