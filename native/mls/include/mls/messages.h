// The wire structures of MLS 1.0 groups: group context, proposals, commits, update paths, framed
// content, public and private messages, group info, group secrets and welcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/key_package.h"

namespace mls {

// Models MLS wire data as plain structs, where encode writes fields to a Writer and a static
// decode rebuilds the struct from a Reader. Proposals nest in a Commit, a Commit or Proposal in
// FramedContent, and that, with its auth data, in a PublicMessage or AuthenticatedContent;
// MlsMessage is the outermost wrapper. Variants are flat structs in which an enum field selects
// the members that count, so the selector has to be set before the body is encoded or decoded. The
// enum values are the numbers used on the wire.
enum class WireFormat : std::uint16_t {
    publicMessage = 1,
    privateMessage = 2,
    welcome = 3,
    groupInfo = 4,
    keyPackage = 5,
};

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : std::uint8_t { member = 1, external = 2, newMemberProposal = 3, newMemberCommit = 4 };

// These seven values are the default proposal types that count as supported without being listed
// in Capabilities.
enum class ProposalType : std::uint16_t {
    add = 1,
    update = 2,
    remove = 3,
    preSharedKey = 4,
    reInit = 5,
    externalInit = 6,
    groupContextExtensions = 7,
};

enum class PskType : std::uint8_t { external = 1, resumption = 2 };

// Feeds joinerSecret and deriveEpochSecrets, so members whose contexts differ in any encoded byte
// end up with different epoch secrets.
struct MLS_API GroupContext {
    std::uint16_t version = protocolVersionMls10;
    std::uint16_t cipherSuite = cipherSuiteX25519Aes128Sha256Ed25519;
    Bytes groupId;
    std::uint64_t epoch = 0;
    Bytes treeHash;
    Bytes confirmedTranscriptHash;
    std::vector<Extension> extensions;

    void encode(Writer& w) const;
    static GroupContext decode(Reader& r);
    bool operator==(const GroupContext&) const = default;
};

struct MLS_API PreSharedKeyId {
    PskType type = PskType::external;
    Bytes pskId;                // external
    std::uint8_t usage = 1;     // resumption: application(1), reinit(2), branch(3)
    Bytes pskGroupId;           // resumption
    std::uint64_t pskEpoch = 0; // resumption
    Bytes pskNonce;

    void encode(Writer& w) const;
    static PreSharedKeyId decode(Reader& r);
    bool operator==(const PreSharedKeyId&) const = default;
};

// One proposal; only the fields of its type are used.
struct MLS_API Proposal {
    ProposalType type = ProposalType::add;
    KeyPackage keyPackage;           // add
    LeafNode leafNode;               // update
    // A leaf index, not a node index: leaf 3 is node 6 in the ratchet tree's array.
    std::uint32_t removed = 0;       // remove
    PreSharedKeyId psk;              // preSharedKey
    Bytes groupId;                   // reInit
    std::uint16_t version = 0;       // reInit
    std::uint16_t cipherSuite = 0;   // reInit
    std::vector<Extension> extensions; // reInit, groupContextExtensions
    Bytes kemOutput;                 // externalInit

    static Proposal add(KeyPackage keyPackage);
    static Proposal remove(std::uint32_t leaf);
    void encode(Writer& w) const;
    static Proposal decode(Reader& r);
    // Compares the fields of other proposal types too, so leave those at their defaults; a stray
    // groupId in a remove makes it unequal to an otherwise identical one.
    bool operator==(const Proposal&) const = default;
};

// A proposal carried inline or named by its ProposalRef.
struct MLS_API ProposalOrRef {
    // Its presence decides the form: when set, the proposal is inline, otherwise reference names
    // it.
    std::optional<Proposal> proposal;
    Bytes reference;

    void encode(Writer& w) const;
    static ProposalOrRef decode(Reader& r);
    bool operator==(const ProposalOrRef&) const = default;
};

struct MLS_API HpkeCiphertext {
    Bytes kemOutput;
    Bytes ciphertext;

    void encode(Writer& w) const;
    static HpkeCiphertext decode(Reader& r);
    bool operator==(const HpkeCiphertext&) const = default;
};

struct MLS_API UpdatePathNode {
    Bytes encryptionKey;
    // One ciphertext for each node in the resolution of the copath child, in resolution order and
    // leaving out leaves added by the same commit; receivers find theirs by position.
    std::vector<HpkeCiphertext> encryptedPathSecret;

    void encode(Writer& w) const;
    static UpdatePathNode decode(Reader& r);
    bool operator==(const UpdatePathNode&) const = default;
};

struct MLS_API UpdatePath {
    LeafNode leafNode;
    // Follows the sender's filtered direct path from the leaf towards the root, so entries match
    // tree nodes by order alone.
    std::vector<UpdatePathNode> nodes;

    void encode(Writer& w) const;
    static UpdatePath decode(Reader& r);
    bool operator==(const UpdatePath&) const = default;
};

struct MLS_API Commit {
    std::vector<ProposalOrRef> proposals;
    // Without a path the commit secret is zeroSecret().
    std::optional<UpdatePath> path;

    void encode(Writer& w) const;
    static Commit decode(Reader& r);
    bool operator==(const Commit&) const = default;
};

struct MLS_API Sender {
    SenderType type = SenderType::member;
    std::uint32_t index = 0; // leaf index of a member, sender index of an external sender

    // The braces fill fields in declaration order, so type has to stay ahead of index.
    static Sender member(std::uint32_t leaf) { return {SenderType::member, leaf}; }
    void encode(Writer& w) const;
    static Sender decode(Reader& r);
    bool operator==(const Sender&) const = default;
};

struct MLS_API FramedContent {
    Bytes groupId;
    std::uint64_t epoch = 0;
    Sender sender;
    Bytes authenticatedData;
    ContentType contentType = ContentType::application;
    Bytes applicationData; // application
    Proposal proposal;     // proposal
    Commit commit;         // commit

    void encode(Writer& w) const;
    static FramedContent decode(Reader& r);
    // Only the body selected by contentType, as it sits inside FramedContent and PrivateMessageContent.
    void encodeBody(Writer& w) const;
    // Reads contentType to pick the body, so set it first; for a private message it comes from
    // PrivateMessage::contentType, outside the ciphertext.
    void decodeBody(Reader& r);
    bool operator==(const FramedContent&) const = default;
};

struct MLS_API FramedContentAuthData {
    Bytes signature;
    Bytes confirmationTag; // commits only

    // The type is passed in because this struct does not hold it; it must equal the content's
    // type, as it decides whether a confirmation tag follows the signature.
    void encode(Writer& w, ContentType type) const;
    static FramedContentAuthData decode(Reader& r, ContentType type);
    bool operator==(const FramedContentAuthData&) const = default;
};

struct MLS_API AuthenticatedContent {
    // Covered by the signature, so content signed for a public message does not verify as a
    // private one.
    WireFormat wireFormat = WireFormat::publicMessage;
    FramedContent content;
    FramedContentAuthData auth;

    void encode(Writer& w) const;
    static AuthenticatedContent decode(Reader& r);
    bool operator==(const AuthenticatedContent&) const = default;
};

struct MLS_API PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    // Has no presence byte on the wire; content.sender.type tells whether it follows.
    Bytes membershipTag; // member senders only

    void encode(Writer& w) const;
    static PublicMessage decode(Reader& r);
    bool operator==(const PublicMessage&) const = default;
};

struct MLS_API PrivateMessage {
    Bytes groupId;
    std::uint64_t epoch = 0;
    ContentType contentType = ContentType::application;
    Bytes authenticatedData;
    // Opened before ciphertext, since it names the sending leaf and key generation needed to pick
    // the content key.
    Bytes encryptedSenderData;
    Bytes ciphertext;

    void encode(Writer& w) const;
    static PrivateMessage decode(Reader& r);
    bool operator==(const PrivateMessage&) const = default;
};

struct MLS_API GroupInfo {
    GroupContext groupContext;
    std::vector<Extension> extensions;
    Bytes confirmationTag;
    // Leaf index of the member whose signatureKey the caller looks up in the tree and passes to
    // verifySignature.
    std::uint32_t signer = 0;
    Bytes signature;

    void encode(Writer& w) const;
    static GroupInfo decode(Reader& r);
    Bytes toBeSigned() const;
    // Fill in the other fields first, as changing a signed one afterwards invalidates the
    // signature.
    void sign(ByteView signaturePrivate);
    bool verifySignature(ByteView signaturePublic) const;
    bool operator==(const GroupInfo&) const = default;
};

struct MLS_API GroupSecrets {
    // The new member combines this with the PSK secret and the GroupInfo's group context in
    // deriveEpochSecrets.
    Bytes joinerSecret;
    // Set when the commit had a path: the secret of the lowest common ancestor of the new member
    // and the committer.
    std::optional<Bytes> pathSecret;
    std::vector<PreSharedKeyId> psks;

    void encode(Writer& w) const;
    static GroupSecrets decode(Reader& r);
    bool operator==(const GroupSecrets&) const = default;
};

struct MLS_API EncryptedGroupSecrets {
    // Lets a joiner pick its entry by looking the reference up in its KeyPackageStore.
    Bytes newMember; // KeyPackageRef
    HpkeCiphertext encryptedGroupSecrets;

    void encode(Writer& w) const;
    static EncryptedGroupSecrets decode(Reader& r);
    bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct MLS_API Welcome {
    std::uint16_t cipherSuite = cipherSuiteX25519Aes128Sha256Ed25519;
    std::vector<EncryptedGroupSecrets> secrets;
    // One ciphertext shared by all joiners; its key and nonce derive from the welcome secret, so a
    // joiner opens its own GroupSecrets first.
    Bytes encryptedGroupInfo;

    void encode(Writer& w) const;
    static Welcome decode(Reader& r);
    bool operator==(const Welcome&) const = default;
};

// MLSMessage: version 1.0 and one of the wire formats; only the member of that format is used.
struct MLS_API MlsMessage {
    WireFormat wireFormat = WireFormat::publicMessage;
    PublicMessage publicMessage;
    PrivateMessage privateMessage;
    Welcome welcome;
    GroupInfo groupInfo;
    KeyPackage keyPackage;

    void encode(Writer& w) const;
    static MlsMessage decode(Reader& r);
    bool operator==(const MlsMessage&) const = default;
};

// Helpers for the optional<T> of the presentation language: a presence byte, then the value.
template <class T>
void writeOptional(Writer& w, const std::optional<T>& value)
{
    w.u8(value ? 1 : 0);
    if (value)
        value->encode(w);
}

// Reads just the byte that writeOptional puts first; on true the caller decodes the value itself.
MLS_API bool readPresence(Reader& r);

} // namespace mls
