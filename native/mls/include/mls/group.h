// One MLS group as seen by one member: the epoch's context, tree, private keys and secrets, the commit
// this member has built but not yet applied, proposals received by reference, and the message keys of a
// few past epochs. Every operation that fails leaves the group exactly as it was.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <exception>
#include <optional>
#include <vector>

#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

class CheckedSignatures;

inline constexpr std::uint16_t extensionRatchetTree = 0x0002;

// The secret of a pre-shared key, or nothing when it is unknown.
using PskLookup = std::function<std::optional<Bytes>(const PreSharedKeyId&)>;

// The keys a joiner holds for the key package a Welcome was made for.
struct MLS_API JoinKeys {
    KeyPackage keyPackage;
    Bytes initPrivate;
    Bytes encryptionPrivate;
    Bytes signaturePrivate;

    JoinKeys() = default;
    JoinKeys(const JoinKeys&) = default;
    JoinKeys& operator=(const JoinKeys&) = default;
    ~JoinKeys();
};

// A Welcome opened with the joiner's init key: what it carries, before any check of the tree.
struct MLS_API OpenedWelcome {
    GroupSecrets groupSecrets;
    GroupInfo groupInfo;
    EpochSecrets secrets;

    ~OpenedWelcome();
};

// Decrypts the group secrets meant for the key package and the GroupInfo; checks the confirmation tag.
// The GroupInfo signature is left to the caller, who knows the signer's key.
MLS_API OpenedWelcome openWelcome(const Welcome& welcome, const KeyPackage& keyPackage, ByteView initPrivate,
                                  const PskLookup& psks);

enum class ReceivedKind : std::uint8_t { application = 0, proposal = 1, commit = 2 };

struct MLS_API Received {
    ReceivedKind kind = ReceivedKind::application;
    Bytes plaintext; // application data
    std::uint64_t epoch = 0;
};

struct MLS_API BuiltCommit {
    Bytes commit;  // MLSMessage(PublicMessage)
    Bytes welcome; // MLSMessage(Welcome), empty when nobody is added
    std::uint64_t epoch = 0;
};

class MLS_API Group {
public:
    // How many past epochs keep their message keys, for application messages sent just before a commit.
    static constexpr std::size_t pastEpochsKept = 3;

    Group() = default;
    Group(const Group&) = default;
    Group& operator=(const Group&) = default;
    Group(Group&&) = default;
    Group& operator=(Group&&) = default;
    ~Group();

    // A group at epoch 0 with one member, whose leaf carries the identity and the signature key.
    static Group create(ByteView groupId, ByteView identity, const crypto::KeyPair& signatureKey,
                        std::uint64_t now);
    // Joins from a Welcome, checking the GroupInfo signature, the tree (from the ratchet_tree extension or
    // given), its hash, the path secret and the confirmation tag.
    static Group join(const Welcome& welcome, const JoinKeys& keys, const std::optional<RatchetTree>& tree,
                      const PskLookup& psks);

    // Both commits carry a path and also name, by reference, the proposals received in the epoch that this
    // member commits (see buildCommit).
    // Builds a commit with inline Add proposals, kept pending until mergePending().
    BuiltCommit addMembersPending(const std::vector<KeyPackage>& keyPackages, std::uint64_t now);
    // Builds a commit removing the members at those leaves, kept pending until mergePending().
    BuiltCommit removeMembersPending(const std::vector<std::uint32_t>& leaves);
    bool hasPending() const { return pending != nullptr; }
    void mergePending();
    void clearPending();

    // Processes one MLSMessage: an application message of this or a recent epoch, a proposal, or a
    // commit. The own pending commit coming back is merged. Lifetimes of added key packages are checked
    // against now when given.
    Received receive(ByteView message, const PskLookup& psks, std::optional<std::uint64_t> now);
    // Opens the application messages among these, in order, on copies of the secret trees, and checks
    // their signatures on several threads: receive() opening one of them later takes its signature check
    // from here. Nothing else of the group changes, and a message that does not open here is left to
    // receive() to open or refuse. Gives how many signatures were found good; each call replaces what the
    // one before kept.
    std::size_t checkAhead(const std::vector<Bytes>& messages);
    // Fails while proposals received in this epoch wait for a commit (RFC 9420 section 12.4).
    Bytes encrypt(ByteView plaintext);
    Bytes exportSecret(std::string_view label, ByteView context, std::size_t length) const;

    const Bytes& groupId() const { return context.groupId; }
    std::uint64_t epoch() const { return context.epoch; }
    const Bytes& epochAuthenticator() const { return secrets.epochAuthenticator; }
    bool isActive() const { return active; }
    std::uint32_t ownLeaf() const { return privateKeys.leafIndex; }
    const RatchetTree& ratchetTree() const { return tree; }
    Bytes ownIdentity() const;
    // Identities of all members in leaf order, this member included.
    std::vector<Bytes> members() const;
    // The leaf of the member with that identity, if any.
    std::optional<std::uint32_t> findMember(ByteView identity) const;

    void encode(Writer& w) const;
    static Group decode(Reader& r);

private:
    struct CachedProposal {
        Proposal proposal;
        std::uint32_t sender = 0;
    };
    // What is needed to open an application message of a past epoch.
    struct PastEpoch {
        GroupContext context;
        std::vector<Bytes> signatureKeys; // by leaf, empty for blank leaves
        Bytes senderDataSecret;
        SecretTree secretTree;
    };
    struct Pending;
    // The proposals of a commit in the order they are applied.
    struct ResolvedProposals;

    BuiltCommit buildCommit(const std::vector<Proposal>& asked, std::optional<std::uint64_t> now);
    bool commitsReceived(const CachedProposal& received, const ResolvedProposals& chosen) const;
    Received receiveCommit(const AuthenticatedContent& content, const PskLookup& psks,
                           std::optional<std::uint64_t> now);
    Received receiveProposal(const AuthenticatedContent& content);
    Received receiveApplication(const PrivateMessage& message);
    static std::function<Bytes(std::uint32_t)> pastSigners(const PastEpoch& epoch);
    ResolvedProposals resolve(const Commit& commit, std::uint32_t committer, std::optional<std::uint64_t> now) const;
    // `checked` is what checking an add's key package already gave, when it was checked beforehand.
    void admit(ResolvedProposals& list, Proposal proposal, std::uint32_t sender, std::uint32_t committer,
               std::optional<std::uint64_t> now, const std::exception_ptr* checked = nullptr) const;
    void checkAddedKeys(const ResolvedProposals& list) const;
    // Every member the commit leaves in the group, added ones included, supports the group context's
    // required capabilities as the commit leaves them.
    void checkCapabilities(const ResolvedProposals& list) const;
    std::optional<Bytes> resumptionPsk(const PreSharedKeyId& id) const;
    Bytes signatureKeyOf(std::uint32_t leaf) const;
    void startEpoch(EpochSecrets next, ByteView confirmationTag);
    PastEpoch snapshotEpoch() const;
    void keepPastEpoch(PastEpoch epoch);
    void dropStalePrivateKeys();
    GroupInfo makeGroupInfo(ByteView confirmationTag) const;

    GroupContext context;
    RatchetTree tree;
    TreePrivateKeys privateKeys;
    Bytes signaturePrivate;
    EpochSecrets secrets;
    SecretTree secretTree;
    Bytes interimTranscriptHash;
    bool active = true;
    std::map<Bytes, CachedProposal> proposals;
    std::deque<PastEpoch> past;
    std::map<std::uint64_t, Bytes> resumptionPsks;
    std::shared_ptr<const Pending> pending;
    // Signatures checked ahead of their messages; never saved.
    std::shared_ptr<CheckedSignatures> checkedAhead;
};

} // namespace mls
