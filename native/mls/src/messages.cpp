/*
 * Converts MLS messages and their parts to and from wire bytes. MlsMessage is the outermost layer
 * and uses the wire format to pick one message type; below it, types encode their parts in turn
 * down to proposals, senders and ciphertexts. A tag read early, such as content type, sender type
 * or proposal type, decides which later fields exist, so field order matters and each decode must
 * follow its encode. Several of these encodings are also hashed or signed, so changing one affects
 * more than parsing. Decoding checks tags and structure, while signatures, MACs and group state
 * are left to the callers.
 */
#include "mls/messages.h"

namespace mls {

namespace {

// Writes the items inside one length-prefixed vector with no item count, so an empty list is just
// an empty vector.
template <class T>
void writeList(Writer& w, const std::vector<T>& items)
{
    w.vector([&](Writer& inner) {
        for (const auto& item : items)
            item.encode(inner);
    });
}

// Reads items until the vector is used up. The nested reader keeps an item from running into the
// fields after the list.
template <class T>
std::vector<T> readList(Reader& r)
{
    Reader body = r.vector();
    std::vector<T> items;
    while (!body.empty())
        items.push_back(T::decode(body));
    return items;
}

ContentType readContentType(Reader& r)
{
    std::uint8_t type = r.u8();
    // The cast itself would accept a value outside the enum, and the switches on the content type
    // have no default, so such a value would leave the body unread without an error.
    if (type < 1 || type > 3)
        throw Error("invalid content type");
    return static_cast<ContentType>(type);
}

} // namespace

// Accepts just 0 and 1, so an optional field has a single valid encoding for each state.
bool readPresence(Reader& r)
{
    std::uint8_t flag = r.u8();
    if (flag > 1)
        throw Error("invalid optional presence flag");
    return flag == 1;
}

// These bytes are also input to the key schedule and part of the signed group info, so members
// whose contexts differ in a single field derive different epoch secrets.
void GroupContext::encode(Writer& w) const
{
    w.u16(version);
    w.u16(cipherSuite);
    w.opaque(groupId);
    w.u64(epoch);
    w.opaque(treeHash);
    w.opaque(confirmedTranscriptHash);
    writeExtensions(w, extensions);
}

GroupContext GroupContext::decode(Reader& r)
{
    GroupContext c;
    c.version = r.u16();
    c.cipherSuite = r.u16();
    c.groupId = r.opaque();
    c.epoch = r.u64();
    c.treeHash = r.opaque();
    c.confirmedTranscriptHash = r.opaque();
    c.extensions = readExtensions(r);
    return c;
}

// An external PSK is named by its id, a resumption PSK by usage, group and epoch. The nonce
// follows in both cases. The result also goes into the label from which pskSecret derives its
// input.
void PreSharedKeyId::encode(Writer& w) const
{
    w.u8(static_cast<std::uint8_t>(type));
    if (type == PskType::external) {
        w.opaque(pskId);
    } else {
        w.u8(usage);
        w.opaque(pskGroupId);
        w.u64(pskEpoch);
    }
    w.opaque(pskNonce);
}

PreSharedKeyId PreSharedKeyId::decode(Reader& r)
{
    PreSharedKeyId id;
    switch (r.u8()) {
    case 1:
        id.type = PskType::external;
        id.pskId = r.opaque();
        break;
    case 2:
        id.type = PskType::resumption;
        id.usage = r.u8();
        // Usage is kept as a plain number, so its range is checked here; encode writes it without
        // a check.
        if (id.usage < 1 || id.usage > 3)
            throw Error("invalid resumption PSK usage");
        id.pskGroupId = r.opaque();
        id.pskEpoch = r.u64();
        break;
    default:
        throw Error("invalid PSK type");
    }
    id.pskNonce = r.opaque();
    return id;
}

Proposal Proposal::add(KeyPackage keyPackage)
{
    Proposal p;
    p.type = ProposalType::add;
    p.keyPackage = std::move(keyPackage);
    return p;
}

// Takes the leaf index of the member to remove and does not check that this leaf exists.
Proposal Proposal::remove(std::uint32_t leaf)
{
    Proposal p;
    p.type = ProposalType::remove;
    p.removed = leaf;
    return p;
}

// Writes only the fields that belong to the type; values left in other fields are ignored and do
// not reach the receiver.
void Proposal::encode(Writer& w) const
{
    w.u16(static_cast<std::uint16_t>(type));
    switch (type) {
    case ProposalType::add:
        keyPackage.encode(w);
        break;
    case ProposalType::update:
        leafNode.encode(w);
        break;
    case ProposalType::remove:
        w.u32(removed);
        break;
    case ProposalType::preSharedKey:
        psk.encode(w);
        break;
    case ProposalType::reInit:
        // These three fields and the extensions describe the group that is to replace the current
        // one, not the current one itself.
        w.opaque(groupId);
        w.u16(version);
        w.u16(cipherSuite);
        writeExtensions(w, extensions);
        break;
    case ProposalType::externalInit:
        w.opaque(kemOutput);
        break;
    case ProposalType::groupContextExtensions:
        writeExtensions(w, extensions);
        break;
    }
}

Proposal Proposal::decode(Reader& r)
{
    Proposal p;
    std::uint16_t type = r.u16();
    // Rejects types the switch below has no case for. Without this a type such as 8 would give a
    // proposal with no content, and its bytes would be read as the next field.
    if (type < 1 || type > 7)
        throw Error("unsupported proposal type");
    p.type = static_cast<ProposalType>(type);
    switch (p.type) {
    case ProposalType::add:
        p.keyPackage = KeyPackage::decode(r);
        break;
    case ProposalType::update:
        p.leafNode = LeafNode::decode(r);
        break;
    case ProposalType::remove:
        p.removed = r.u32();
        break;
    case ProposalType::preSharedKey:
        p.psk = PreSharedKeyId::decode(r);
        break;
    case ProposalType::reInit:
        p.groupId = r.opaque();
        p.version = r.u16();
        p.cipherSuite = r.u16();
        p.extensions = readExtensions(r);
        break;
    case ProposalType::externalInit:
        p.kemOutput = r.opaque();
        break;
    case ProposalType::groupContextExtensions:
        p.extensions = readExtensions(r);
        break;
    }
    return p;
}

// A proposal that is present is sent in full with tag 1; otherwise the reference is sent with tag
// 2. If both are set, the reference is dropped.
void ProposalOrRef::encode(Writer& w) const
{
    if (proposal) {
        w.u8(1);
        proposal->encode(w);
    } else {
        w.u8(2);
        w.opaque(reference);
    }
}

ProposalOrRef ProposalOrRef::decode(Reader& r)
{
    ProposalOrRef p;
    switch (r.u8()) {
    case 1:
        p.proposal = Proposal::decode(r);
        break;
    case 2:
        p.reference = r.opaque();
        break;
    default:
        throw Error("invalid proposal-or-reference type");
    }
    return p;
}

void HpkeCiphertext::encode(Writer& w) const
{
    w.opaque(kemOutput);
    w.opaque(ciphertext);
}

HpkeCiphertext HpkeCiphertext::decode(Reader& r)
{
    HpkeCiphertext c;
    c.kemOutput = r.opaque();
    c.ciphertext = r.opaque();
    return c;
}

// The encrypted path secrets are written in list order without naming their recipients, so the
// order must be kept.
void UpdatePathNode::encode(Writer& w) const
{
    w.opaque(encryptionKey);
    writeList(w, encryptedPathSecret);
}

UpdatePathNode UpdatePathNode::decode(Reader& r)
{
    UpdatePathNode n;
    n.encryptionKey = r.opaque();
    n.encryptedPathSecret = readList<HpkeCiphertext>(r);
    return n;
}

void UpdatePath::encode(Writer& w) const
{
    leafNode.encode(w);
    writeList(w, nodes);
}

UpdatePath UpdatePath::decode(Reader& r)
{
    UpdatePath p;
    p.leafNode = LeafNode::decode(r);
    p.nodes = readList<UpdatePathNode>(r);
    return p;
}

// Proposals keep their order. The path is optional, and its absence is still written, as a
// presence flag that decode reads with readPresence.
void Commit::encode(Writer& w) const
{
    writeList(w, proposals);
    writeOptional(w, path);
}

Commit Commit::decode(Reader& r)
{
    Commit c;
    c.proposals = readList<ProposalOrRef>(r);
    if (readPresence(r))
        c.path = UpdatePath::decode(r);
    return c;
}

void Sender::encode(Writer& w) const
{
    w.u8(static_cast<std::uint8_t>(type));
    // The index is written for members and external senders alone. The other two sender types
    // consist of the type byte, so decode has to use the same condition.
    if (type == SenderType::member || type == SenderType::external)
        w.u32(index);
}

Sender Sender::decode(Reader& r)
{
    Sender s;
    std::uint8_t type = r.u8();
    if (type < 1 || type > 4)
        throw Error("invalid sender type");
    s.type = static_cast<SenderType>(type);
    if (s.type == SenderType::member || s.type == SenderType::external)
        s.index = r.u32();
    return s;
}

void FramedContent::encodeBody(Writer& w) const
{
    switch (contentType) {
    case ContentType::application:
        w.opaque(applicationData);
        break;
    case ContentType::proposal:
        proposal.encode(w);
        break;
    case ContentType::commit:
        commit.encode(w);
        break;
    }
}

// contentType must be set before the call, because it selects how the remaining bytes are read;
// decode reads it just before.
void FramedContent::decodeBody(Reader& r)
{
    switch (contentType) {
    case ContentType::application:
        applicationData = r.opaque();
        break;
    case ContentType::proposal:
        proposal = Proposal::decode(r);
        break;
    case ContentType::commit:
        commit = Commit::decode(r);
        break;
    }
}

// Used for public messages and for the confirmed transcript hash, so this layout must be the same
// for all members of a group.
void FramedContent::encode(Writer& w) const
{
    w.opaque(groupId);
    w.u64(epoch);
    sender.encode(w);
    w.opaque(authenticatedData);
    w.u8(static_cast<std::uint8_t>(contentType));
    encodeBody(w);
}

FramedContent FramedContent::decode(Reader& r)
{
    FramedContent c;
    c.groupId = r.opaque();
    c.epoch = r.u64();
    c.sender = Sender::decode(r);
    c.authenticatedData = r.opaque();
    c.contentType = readContentType(r);
    c.decodeBody(r);
    return c;
}

// The type is a parameter because the auth data does not record it. It must be the type of the
// content the data belongs to, or a commit would lose its confirmation tag.
void FramedContentAuthData::encode(Writer& w, ContentType type) const
{
    w.opaque(signature);
    if (type == ContentType::commit)
        w.opaque(confirmationTag);
}

FramedContentAuthData FramedContentAuthData::decode(Reader& r, ContentType type)
{
    FramedContentAuthData a;
    a.signature = r.opaque();
    if (type == ContentType::commit)
        a.confirmationTag = r.opaque();
    return a;
}

namespace {

WireFormat readWireFormat(Reader& r)
{
    std::uint16_t format = r.u16();
    // Keeps the switch in MlsMessage::decode from getting a format it has no case for, which would
    // return a message with no body.
    if (format < 1 || format > 5)
        throw Error("unsupported wire format");
    return static_cast<WireFormat>(format);
}

} // namespace

// Starts with the wire format, which PublicMessage leaves to MlsMessage, so the encoded content
// records how it was sent.
void AuthenticatedContent::encode(Writer& w) const
{
    w.u16(static_cast<std::uint16_t>(wireFormat));
    content.encode(w);
    auth.encode(w, content.contentType);
}

AuthenticatedContent AuthenticatedContent::decode(Reader& r)
{
    AuthenticatedContent a;
    a.wireFormat = readWireFormat(r);
    a.content = FramedContent::decode(r);
    a.auth = FramedContentAuthData::decode(r, a.content.contentType);
    return a;
}

void PublicMessage::encode(Writer& w) const
{
    content.encode(w);
    auth.encode(w, content.contentType);
    // The membership tag is sent for members alone, as other senders do not have the group's
    // membership key. The condition depends on the sender type read with the content, so decode
    // must read the content first.
    if (content.sender.type == SenderType::member)
        w.opaque(membershipTag);
}

PublicMessage PublicMessage::decode(Reader& r)
{
    PublicMessage m;
    m.content = FramedContent::decode(r);
    m.auth = FramedContentAuthData::decode(r, m.content.contentType);
    if (m.content.sender.type == SenderType::member)
        m.membershipTag = r.opaque();
    return m;
}

// Group id, epoch, content type and authenticated data are outside the ciphertext, so a receiver
// can find the right group and epoch before decrypting.
void PrivateMessage::encode(Writer& w) const
{
    w.opaque(groupId);
    w.u64(epoch);
    w.u8(static_cast<std::uint8_t>(contentType));
    w.opaque(authenticatedData);
    w.opaque(encryptedSenderData);
    w.opaque(ciphertext);
}

PrivateMessage PrivateMessage::decode(Reader& r)
{
    PrivateMessage m;
    m.groupId = r.opaque();
    m.epoch = r.u64();
    m.contentType = readContentType(r);
    m.authenticatedData = r.opaque();
    m.encryptedSenderData = r.opaque();
    m.ciphertext = r.opaque();
    return m;
}

// Leaves out the signature, which encode appends. Since encode starts from these same bytes, the
// signed and the sent form cannot drift apart.
Bytes GroupInfo::toBeSigned() const
{
    Writer w;
    groupContext.encode(w);
    writeExtensions(w, extensions);
    w.opaque(confirmationTag);
    w.u32(signer);
    return w.take();
}

void GroupInfo::sign(ByteView signaturePrivate)
{
    signature = signWithLabel(signaturePrivate, "GroupInfoTBS", toBeSigned());
}

// The key comes from the caller because the group info holds just the signer's leaf index; the
// caller has to look up the key of that leaf.
bool GroupInfo::verifySignature(ByteView signaturePublic) const
{
    return verifyWithLabel(signaturePublic, "GroupInfoTBS", toBeSigned(), signature);
}

void GroupInfo::encode(Writer& w) const
{
    w.raw(toBeSigned());
    w.opaque(signature);
}

GroupInfo GroupInfo::decode(Reader& r)
{
    GroupInfo g;
    g.groupContext = GroupContext::decode(r);
    g.extensions = readExtensions(r);
    g.confirmationTag = r.opaque();
    g.signer = r.u32();
    g.signature = r.opaque();
    return g;
}

void GroupSecrets::encode(Writer& w) const
{
    w.opaque(joinerSecret);
    // The flag is written even without a path secret, since the PSK list follows and the reader
    // has to know where it starts.
    w.u8(pathSecret ? 1 : 0);
    if (pathSecret)
        w.opaque(*pathSecret);
    writeList(w, psks);
}

GroupSecrets GroupSecrets::decode(Reader& r)
{
    GroupSecrets s;
    s.joinerSecret = r.opaque();
    if (readPresence(r))
        s.pathSecret = r.opaque();
    s.psks = readList<PreSharedKeyId>(r);
    return s;
}

void EncryptedGroupSecrets::encode(Writer& w) const
{
    w.opaque(newMember);
    encryptedGroupSecrets.encode(w);
}

// The secrets stay encrypted here; after decryption their plaintext has the form read by
// GroupSecrets::decode.
EncryptedGroupSecrets EncryptedGroupSecrets::decode(Reader& r)
{
    EncryptedGroupSecrets s;
    s.newMember = r.opaque();
    s.encryptedGroupSecrets = HpkeCiphertext::decode(r);
    return s;
}

void Welcome::encode(Writer& w) const
{
    w.u16(cipherSuite);
    writeList(w, secrets);
    w.opaque(encryptedGroupInfo);
}

// Both the per-member secrets and the group info are still encrypted at this point. The cipher
// suite is read without a check, so the caller has to compare it with what it supports.
Welcome Welcome::decode(Reader& r)
{
    Welcome m;
    m.cipherSuite = r.u16();
    m.secrets = readList<EncryptedGroupSecrets>(r);
    m.encryptedGroupInfo = r.opaque();
    return m;
}

// The version is a constant and not a field, so a message is written as MLS 1.0 whatever its
// contents. Only the member chosen by wireFormat is encoded.
void MlsMessage::encode(Writer& w) const
{
    w.u16(protocolVersionMls10);
    w.u16(static_cast<std::uint16_t>(wireFormat));
    switch (wireFormat) {
    case WireFormat::publicMessage:
        publicMessage.encode(w);
        break;
    case WireFormat::privateMessage:
        privateMessage.encode(w);
        break;
    case WireFormat::welcome:
        welcome.encode(w);
        break;
    case WireFormat::groupInfo:
        groupInfo.encode(w);
        break;
    case WireFormat::keyPackage:
        keyPackage.encode(w);
        break;
    }
}

MlsMessage MlsMessage::decode(Reader& r)
{
    // Checked before the wire format, because the meaning of the bytes after it depends on the
    // version.
    if (r.u16() != protocolVersionMls10)
        throw Error("unsupported protocol version");
    MlsMessage m;
    m.wireFormat = readWireFormat(r);
    switch (m.wireFormat) {
    case WireFormat::publicMessage:
        m.publicMessage = PublicMessage::decode(r);
        break;
    case WireFormat::privateMessage:
        m.privateMessage = PrivateMessage::decode(r);
        break;
    case WireFormat::welcome:
        m.welcome = Welcome::decode(r);
        break;
    case WireFormat::groupInfo:
        m.groupInfo = GroupInfo::decode(r);
        break;
    case WireFormat::keyPackage:
        m.keyPackage = KeyPackage::decode(r);
        break;
    }
    // Bytes after the message remain in the reader, so a caller that expects exactly one message
    // has to check for them.
    return m;
}

} // namespace mls
