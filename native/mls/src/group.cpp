/*
 * Keeps one member's state of an MLS group and moves it from epoch to epoch. Own changes go
 * through buildCommit, which prepares the next epoch in a Pending beside the current state;
 * mergePending, or receiving the same commit back, switches to it. Commits of others go through
 * receive, resolve and receiveCommit on a copy that replaces the group on success. Both ways apply
 * extensions, updates, removes and adds in that order and enter the new epoch through startEpoch,
 * except that a commit removing this member stops earlier. Past epochs stay as small snapshots for
 * late application messages, and encode and decode save the state with its pending commit.
 */
#include "mls/group.h"

#include <algorithm>
#include <set>

#include "mls/framing.h"
#include "mls/tree_math.h"
#include "parallel.h"

namespace mls {

namespace {

constexpr std::string_view proposalRefLabel = "MLS 1.0 Proposal Reference";
constexpr std::string_view welcomeLabel = "Welcome";
constexpr std::uint8_t pskUsageReinit = 2;
constexpr std::uint8_t pskUsageBranch = 3;

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

// Leaves the vector empty too, so this has to come after the last use of the secret.
void wipe(Bytes& secret)
{
    std::fill(secret.begin(), secret.end(), std::uint8_t{0});
    secret.clear();
}

// A joiner needs this before it has the epoch secrets: they depend on the group context, which is
// inside the group info that this secret opens.
Bytes welcomeSecretOf(ByteView joiner, ByteView pskSecret)
{
    Bytes member = crypto::hkdfExtract(joiner, pskSecret);
    Bytes secret = deriveSecret(member, "welcome");
    wipe(member);
    return secret;
}

// Keeps the order of ids, on which the combined secret depends. One unknown key throws, because
// the epoch secrets would differ from the other members'. An empty lookup function knows no key.
Bytes resolvePsks(const std::vector<PreSharedKeyId>& ids, const PskLookup& lookup)
{
    std::vector<PskWithId> psks;
    for (const auto& id : ids) {
        std::optional<Bytes> secret = lookup ? lookup(id) : std::nullopt;
        require(secret.has_value(), "unknown pre-shared key");
        psks.push_back({id, std::move(*secret)});
    }
    return pskSecret(psks);
}

// RFC 9420 section 12.1.4. This library neither reinitializes nor branches groups, so no proposal it
// processes is part of either, and a resumption key of those usages is never valid here.
void checkPreSharedKey(const PreSharedKeyId& id)
{
    if (id.type == PskType::resumption) {
        require(id.usage != pskUsageReinit, "pre-shared key for a reinitialization outside one");
        require(id.usage != pskUsageBranch, "pre-shared key for a branch outside one");
    }
    require(id.pskNonce.size() == crypto::hashLength, "pre-shared key nonce of the wrong length");
}

Bytes wrap(const MlsMessage& message)
{
    return encode(message);
}

// The first match wins, and its data is returned as a copy.
std::optional<Bytes> findExtension(const std::vector<Extension>& extensions, std::uint16_t type)
{
    for (const auto& e : extensions)
        if (e.type == type)
            return e.data;
    return std::nullopt;
}

// A commit without proposals exists for its path alone. Otherwise one proposal outside the three
// types below is enough to need a path: add with pre-shared key gives false, add with remove gives
// true.
bool pathRequired(const std::vector<Proposal>& proposals)
{
    if (proposals.empty())
        return true;
    return std::any_of(proposals.begin(), proposals.end(), [](const Proposal& p) {
        return p.type != ProposalType::add && p.type != ProposalType::preSharedKey && p.type != ProposalType::reInit;
    });
}

// Empty entries matter: in signatureKeys the position is the leaf index and an empty entry stands
// for a blank leaf, so leaving them out would shift keys to other senders.
void writeBytesList(Writer& w, const std::vector<Bytes>& list)
{
    w.vector([&](Writer& inner) {
        for (const auto& b : list)
            inner.opaque(b);
    });
}

std::vector<Bytes> readBytesList(Reader& r)
{
    std::vector<Bytes> out;
    Reader inner = r.vector();
    while (!inner.empty())
        out.push_back(inner.opaque());
    return out;
}

// The key packages of a commit's adds checked side by side, each package's two signatures apart (they are
// the bulk of a commit's cost): what each proposal's check threw, nothing for the others.
std::vector<std::exception_ptr> checkKeyPackages(const std::vector<const Proposal*>& list,
                                                 std::optional<std::uint64_t> now)
{
    // Two tasks per proposal: for three proposals the indexes run from 0 to 5, and 5 is the
    // signature half of proposal 2. Proposals of other types return at once and leave an empty
    // result, which keeps the results aligned with list.
    std::vector<std::exception_ptr> halves = forEachIndex(2 * list.size(), [&](std::size_t i) {
        const Proposal& p = *list[i / 2];
        if (p.type != ProposalType::add)
            return;
        // Without a clock the package's own notBefore stands in for the time, so the lifetime is
        // judged at its first moment.
        if (i % 2 == 0)
            validateKeyPackageButSignature(p.keyPackage, now.value_or(p.keyPackage.leafNode.lifetime.notBefore));
        else
            validateKeyPackageSignature(p.keyPackage);
    });
    std::vector<std::exception_ptr> failures(list.size());
    // If both halves failed, the one from the non-signature half is reported, whichever thread
    // finished first.
    for (std::size_t i = 0; i < list.size(); ++i)
        failures[i] = halves[2 * i] ? halves[2 * i] : halves[2 * i + 1];
    return failures;
}

} // namespace

// A commit that is built but not in effect: next is the whole group as it will be afterwards,
// built is what the caller sends out. It is held by shared pointer, so copies of the group share
// one.
struct Group::Pending {
    Group next;
    BuiltCommit built;
};

// The proposals of one commit sorted by kind. admit() fills it one proposal at a time and uses
// touched and newKeys to refuse repeats. The kinds are then applied in a fixed order, not in the
// order of the list.
struct Group::ResolvedProposals {
    std::vector<Proposal> all; // in commit order, for the path rule
    std::optional<std::vector<Extension>> extensions;
    std::vector<std::pair<std::uint32_t, LeafNode>> updates;
    std::vector<std::uint32_t> removes;
    std::vector<KeyPackage> adds;
    std::vector<PreSharedKeyId> psks;
    std::set<std::uint32_t> touched; // leaves updated or removed
    std::set<Bytes> newKeys;         // keys of the added members
};

JoinKeys::~JoinKeys()
{
    wipe(initPrivate);
    wipe(encryptionPrivate);
    wipe(signaturePrivate);
}

OpenedWelcome::~OpenedWelcome()
{
    wipe(groupSecrets.joinerSecret);
    if (groupSecrets.pathSecret)
        wipe(*groupSecrets.pathSecret);
}

// receive() and buildCommit work on copies of the whole group, each with its own signing key
// bytes, so a copy clears its own when it goes.
Group::~Group()
{
    wipe(signaturePrivate);
}

// Opens a welcome in layers: the group secrets by HPKE, the group info with a key made from them,
// then the key schedule. The signature on the group info is left to join(), since the signer's key
// is in the tree, which is read there.
OpenedWelcome openWelcome(const Welcome& welcome, const KeyPackage& keyPackage, ByteView initPrivate,
                          const PskLookup& psks)
{
    require(welcome.cipherSuite == cipherSuiteX25519Aes128Sha256Ed25519, "unsupported cipher suite");
    // A welcome has an entry for each new member, marked with the hash reference of the key
    // package it was made for.
    Bytes ref = keyPackage.ref();
    auto mine = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                             [&](const EncryptedGroupSecrets& s) { return s.newMember == ref; });
    require(mine != welcome.secrets.end(), "welcome not meant for this key package");

    OpenedWelcome out;
    // The encrypted group info is the context of this encryption, so an entry does not open beside
    // another group info.
    Bytes plain = decryptWithLabel(initPrivate, welcomeLabel, welcome.encryptedGroupInfo,
                                   mine->encryptedGroupSecrets.kemOutput, mine->encryptedGroupSecrets.ciphertext);
    out.groupSecrets = decodeExact<GroupSecrets>(plain);
    wipe(plain);

    Bytes psk = resolvePsks(out.groupSecrets.psks, psks);
    Bytes welcomeSecret = welcomeSecretOf(out.groupSecrets.joinerSecret, psk);
    Bytes info = crypto::aeadOpen(welcomeKey(welcomeSecret), welcomeNonce(welcomeSecret), {},
                                  welcome.encryptedGroupInfo);
    wipe(welcomeSecret);
    out.groupInfo = decodeExact<GroupInfo>(info);
    const GroupContext& context = out.groupInfo.groupContext;
    require(context.version == protocolVersionMls10 && context.cipherSuite == cipherSuiteX25519Aes128Sha256Ed25519,
            "group of another version or cipher suite");

    out.secrets = deriveEpochSecrets(out.groupSecrets.joinerSecret, psk, context);
    // A joiner secret or context that differs from the committer's gives another confirmation key,
    // and so another tag.
    require(equalMacs(confirmationTag(out.secrets.confirmationKey, context.confirmedTranscriptHash),
                      out.groupInfo.confirmationTag),
            "invalid confirmation tag");
    return out;
}

// Starts a group with one member at epoch 0. The leaf is signed as a key package leaf, which is
// not bound to a group, hence the nullopt.
Group Group::create(ByteView groupId, ByteView identity, const crypto::KeyPair& signatureKey, std::uint64_t now)
{
    crypto::KeyPair encryption = crypto::x25519Generate();
    LeafNode leaf;
    leaf.encryptionKey = encryption.publicKey;
    leaf.signatureKey = signatureKey.publicKey;
    leaf.credential = Credential::basic(Bytes(identity.begin(), identity.end()));
    leaf.capabilities = Capabilities::ours();
    leaf.source = LeafNodeSource::keyPackage;
    leaf.lifetime = Lifetime::startingAt(now);
    leaf.sign(signatureKey.privateKey, std::nullopt);

    Group g;
    g.tree = RatchetTree(std::move(leaf));
    g.context.groupId.assign(groupId.begin(), groupId.end());
    g.context.epoch = 0;
    // The tree hash has to be in the context before deriveEpochSecrets reads it.
    g.context.treeHash = g.tree.treeHash();
    g.privateKeys.leafIndex = 0;
    // Private keys are filed by node number, and the first leaf is node 0. The public half is
    // already in the leaf, so the private half can be moved.
    g.privateKeys.keys[0] = std::move(encryption.privateKey);
    g.signaturePrivate = signatureKey.privateKey;

    // There is no previous epoch to supply an init secret, so a random one is used; the commit and
    // pre-shared key inputs are the zero secret.
    Bytes init = crypto::randomBytes(crypto::hashLength);
    EpochSecrets first = deriveEpochSecrets(init, zeroSecret(), zeroSecret(), g.context);
    wipe(init);
    Bytes tag = confirmationTag(first.confirmationKey, g.context.confirmedTranscriptHash);
    g.startEpoch(std::move(first), tag);
    return g;
}

// Checks run from the outside in: the welcome, the tree against the context, the tree itself, the
// signer, then this member's own place and keys. A tree inside the group info wins over givenTree,
// which is used when there is none.
Group Group::join(const Welcome& welcome, const JoinKeys& keys, const std::optional<RatchetTree>& givenTree,
                  const PskLookup& psks)
{
    OpenedWelcome opened = openWelcome(welcome, keys.keyPackage, keys.initPrivate, psks);
    const GroupInfo& info = opened.groupInfo;

    Group g;
    g.context = info.groupContext;
    if (auto ext = findExtension(info.extensions, extensionRatchetTree))
        g.tree = decodeExact<RatchetTree>(*ext);
    else {
        require(givenTree.has_value(), "welcome without a ratchet tree");
        g.tree = *givenTree;
    }
    // Ties the tree to the context whose confirmation tag openWelcome has checked. It comes first
    // because the signer's key is then read from this tree.
    require(g.tree.treeHash() == g.context.treeHash, "ratchet tree does not match the group");
    g.tree.validate(g.context.groupId);

    const LeafNode* signer = g.tree.leaf(info.signer);
    require(signer != nullptr, "group info signed by a blank leaf");
    require(info.verifySignature(signer->signatureKey), "invalid group info signature");

    std::optional<std::uint32_t> own;
    // Compares whole leaves, so another member with the same identity is not taken for this one.
    for (auto leaf : g.tree.memberLeaves())
        if (*g.tree.leaf(leaf) == keys.keyPackage.leafNode)
            own = leaf;
    require(own.has_value(), "this member is not in the tree");
    g.privateKeys.leafIndex = *own;
    g.privateKeys.keys[tree::leafNode(*own)] = keys.encryptionPrivate;
    // The welcome was opened with the init key, which says nothing about this one. A wrong
    // encryption key would otherwise show up only when a later commit's path fails to decrypt.
    require(crypto::x25519PublicKey(keys.encryptionPrivate) == keys.keyPackage.leafNode.encryptionKey,
            "encryption key does not match the key package");
    // The path secret belongs to the lowest node above both this leaf and the committer's. The
    // node itself is not sent; it follows from the two positions.
    if (opened.groupSecrets.pathSecret) {
        std::uint32_t ancestor = tree::commonAncestor(tree::leafNode(*own), tree::leafNode(info.signer));
        g.privateKeys.implantPathSecret(g.tree, ancestor, *opened.groupSecrets.pathSecret);
    }
    g.signaturePrivate = keys.signaturePrivate;
    // info refers into opened, but only opened.secrets is moved, so the tag can still be read.
    g.startEpoch(std::move(opened.secrets), info.confirmationTag);
    return g;
}

// Enters the epoch that context and tree already describe, so both must be in place before the
// call: the interim hash, the size of the secret tree and the number under which the resumption
// secret is filed come from them. tag is the confirmation tag belonging to that epoch.
void Group::startEpoch(EpochSecrets next, ByteView tag)
{
    interimTranscriptHash = mls::interimTranscriptHash(context.confirmedTranscriptHash, tag);
    secrets = std::move(next);
    secretTree = SecretTree(secrets.encryptionSecret, tree.leafCount());
    resumptionPsks[context.epoch] = secrets.resumptionPsk;
    // The current epoch's secret is counted as well, hence the + 1: if two past epochs were kept,
    // this would hold three secrets.
    while (resumptionPsks.size() > pastEpochsKept + 1)
        resumptionPsks.erase(resumptionPsks.begin());
    // Proposals count for the epoch they were sent in, and a pending commit builds on the epoch
    // that has just ended.
    proposals.clear();
    pending.reset();
}

// Holds what it takes to open and verify a late application message, without the tree itself. It
// must be taken before a commit changes tree and secrets.
Group::PastEpoch Group::snapshotEpoch() const
{
    PastEpoch epoch;
    epoch.context = context;
    // One slot per leaf, left empty for a blank one, so that pastSigners can index by sender.
    epoch.signatureKeys.resize(tree.leafCount());
    for (auto leaf : tree.memberLeaves())
        epoch.signatureKeys[leaf] = tree.leaf(leaf)->signatureKey;
    epoch.senderDataSecret = secrets.senderDataSecret;
    epoch.secretTree = secretTree;
    return epoch;
}

void Group::keepPastEpoch(PastEpoch epoch)
{
    past.push_back(std::move(epoch));
    // New epochs go in at the back, so trimming at the front drops the oldest.
    while (past.size() > pastEpochsKept)
        past.pop_front();
}

void Group::dropStalePrivateKeys()
{
    // A key for a node that was blanked or cut off no longer matches the tree. erase returns the
    // following iterator, so the loop steps on by itself only when it keeps an entry.
    for (auto it = privateKeys.keys.begin(); it != privateKeys.keys.end();) {
        if (it->first >= tree.nodeCount() || tree.blank(it->first))
            it = privateKeys.keys.erase(it);
        else
            ++it;
    }
}

Bytes Group::signatureKeyOf(std::uint32_t leaf) const
{
    // The leaf number can come straight from a message, so its range is tested before the tree is
    // asked.
    const LeafNode* node = leaf < tree.leafCount() ? tree.leaf(leaf) : nullptr;
    require(node != nullptr, "sender is not a member");
    return node->signatureKey;
}

Bytes Group::ownIdentity() const
{
    const LeafNode* leaf = tree.leaf(privateKeys.leafIndex);
    require(leaf != nullptr, "not a member of the group");
    return leaf->credential.identity;
}

// Blank leaves leave no gap, so a position in this list is not a leaf index: with leaves 0 and 2
// occupied, the second entry is leaf 2. findMember gives the leaf.
std::vector<Bytes> Group::members() const
{
    std::vector<Bytes> out;
    for (auto leaf : tree.memberLeaves())
        out.push_back(tree.leaf(leaf)->credential.identity);
    return out;
}

// Returns the first leaf with this identity, or nullopt; the result is the number
// removeMembersPending takes.
std::optional<std::uint32_t> Group::findMember(ByteView identity) const
{
    for (auto leaf : tree.memberLeaves()) {
        const Bytes& id = tree.leaf(leaf)->credential.identity;
        if (std::equal(id.begin(), id.end(), identity.begin(), identity.end()))
            return leaf;
    }
    return std::nullopt;
}

GroupInfo Group::makeGroupInfo(ByteView tag) const
{
    GroupInfo info;
    info.groupContext = context;
    Writer treeBytes;
    tree.encode(treeBytes);
    // With the tree inside, a joiner needs no other source for it.
    info.extensions.push_back({extensionRatchetTree, treeBytes.take()});
    info.confirmationTag.assign(tag.begin(), tag.end());
    info.signer = privateKeys.leafIndex;
    // Signed last, since the signature is to cover the fields set above.
    info.sign(signaturePrivate);
    return info;
}

// --- building commits ------------------------------------------------------------------------------

BuiltCommit Group::addMembersPending(const std::vector<KeyPackage>& keyPackages, std::uint64_t now)
{
    require(active, "not an active member of the group");
    require(!keyPackages.empty(), "no key packages to add");
    std::vector<Proposal> list;
    // Signature and encryption keys share one set, so a clash between the two kinds is refused
    // too, and so is the same package given twice. insert().second is false for a value already
    // present.
    std::set<Bytes> keys;
    for (auto leaf : tree.memberLeaves()) {
        keys.insert(tree.leaf(leaf)->signatureKey);
        keys.insert(tree.leaf(leaf)->encryptionKey);
    }
    for (const auto& kp : keyPackages) {
        // Members refuse a commit that brings a key the group already holds. The packages themselves are
        // checked as members check them when the commit is built.
        require(keys.insert(kp.leafNode.signatureKey).second && keys.insert(kp.leafNode.encryptionKey).second,
                "key package keys already in the group");
        list.push_back(Proposal::add(kp));
    }
    return buildCommit(list, now);
}

BuiltCommit Group::removeMembersPending(const std::vector<std::uint32_t>& leaves)
{
    require(active, "not an active member of the group");
    require(!leaves.empty(), "no members to remove");
    std::vector<Proposal> list;
    std::set<std::uint32_t> seen;
    for (auto leaf : leaves) {
        require(leaf < tree.leafCount() && tree.leaf(leaf) != nullptr, "no member at that leaf");
        require(leaf != privateKeys.leafIndex, "a member cannot remove itself");
        require(seen.insert(leaf).second, "member removed twice");
        list.push_back(Proposal::remove(leaf));
    }
    // No time is passed because these proposals carry no key packages, and received adds are left
    // out of own commits.
    return buildCommit(list, std::nullopt);
}

// Whether this member's own commit takes a proposal received in the epoch. RFC 9420 section 12.4 asks the
// committer for every valid one, within the application's policy, and this client's policy is that members
// join only from the key packages its caller passes: only they get the Welcome the caller delivers. So
// an Add is left out, and so is an Update that would give a member another credential. A pre-shared key
// goes in when this member holds it and nobody joins by the commit, since a joiner could not derive the
// welcome secret without it; the same key twice would make the list invalid (section 12.2).
bool Group::commitsReceived(const CachedProposal& received, const ResolvedProposals& chosen) const
{
    const Proposal& p = received.proposal;
    switch (p.type) {
    case ProposalType::add:
        return false;
    case ProposalType::update: {
        const LeafNode* current = received.sender < tree.leafCount() ? tree.leaf(received.sender) : nullptr;
        return current != nullptr && current->credential == p.leafNode.credential;
    }
    case ProposalType::preSharedKey:
        // chosen.adds is complete when this is asked: the caller's proposals are admitted before
        // the received ones, and received adds are turned down above.
        return chosen.adds.empty() && resumptionPsk(p.psk).has_value()
            && std::find(chosen.psks.begin(), chosen.psks.end(), p.psk) == chosen.psks.end();
    // Removes and extension changes go on to admit(), which decides whether they fit the list.
    default:
        return true;
    }
}

// The caller's proposals go inline and must make a valid list. Then each proposal received in the epoch
// that this member commits is named by reference, unless it would make the list invalid (RFC 9420
// section 12.2): a second change to one member, a removal of the committer, and the like.
BuiltCommit Group::buildCommit(const std::vector<Proposal>& asked, std::optional<std::uint64_t> now)
{
    const std::uint32_t own = privateKeys.leafIndex;
    ResolvedProposals chosen;
    Commit commit;
    std::vector<const Proposal*> given;
    for (const auto& p : asked)
        given.push_back(&p);
    const std::vector<std::exception_ptr> checks = checkKeyPackages(given, now);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // The committer is also the sender of its inline proposals. A failure here ends the whole
        // call, while a received proposal that does not fit is skipped below.
        admit(chosen, asked[i], own, own, now, &checks[i]);
        commit.proposals.push_back({asked[i], {}});
    }
    checkAddedKeys(chosen);
    checkCapabilities(chosen);
    for (const auto& [ref, received] : proposals) {
        if (!commitsReceived(received, chosen))
            continue;
        // admit() may have recorded part of a proposal before it throws, such as the sender in
        // touched, so each one is tried on a copy that replaces chosen on success.
        ResolvedProposals with = chosen;
        try {
            admit(with, received.proposal, received.sender, own, now);
            checkAddedKeys(with);
            checkCapabilities(with);
        } catch (const Error&) {
            continue;
        }
        chosen = std::move(with);
        commit.proposals.push_back({std::nullopt, ref});
    }

    // From here the changes go to a copy of the group. The current state stays in use until the
    // commit is merged, and an exception leaves it and an earlier pending commit as they were.
    auto result = std::make_shared<Pending>();
    Group& next = result->next;
    next = *this;
    next.pending.reset();

    // The same order as in receiveCommit. The places new members get depend on which leaves were
    // removed before, and both sides must arrive at the same tree.
    if (chosen.extensions)
        next.context.extensions = *chosen.extensions;
    for (auto& [leaf, node] : chosen.updates)
        next.tree.updateLeaf(leaf, node);
    for (auto leaf : chosen.removes)
        next.tree.removeLeaf(leaf);
    std::vector<std::uint32_t> addedLeaves;
    for (const auto& kp : chosen.adds)
        addedLeaves.push_back(next.tree.addLeaf(kp.leafNode));
    next.dropStalePrivateKeys();

    const LeafNode* ownLeaf = next.tree.leaf(privateKeys.leafIndex);
    // Own commits carry fresh path keys even where pathRequired() would not ask for them.
    OwnPath path = mergeOwnPath(next.tree, privateKeys.leafIndex, *ownLeaf, context.groupId, signaturePrivate);
    next.context.epoch = context.epoch + 1;
    // Taken after the own path is merged, so the hash covers it. encryptPath then sees the new
    // epoch and tree hash but still the old transcript hash, the same mix that receiveCommit gives
    // to decryptPath.
    next.context.treeHash = next.tree.treeHash();
    // The new members are left out of the path's encryption; they get their path secret in the
    // welcome.
    std::set<std::uint32_t> excluded(addedLeaves.begin(), addedLeaves.end());
    UpdatePath update =
        encryptPath(next.tree, path, *next.tree.leaf(privateKeys.leafIndex), next.context, excluded);
    next.privateKeys = path.privateKeys;

    // The commit is framed, signed and tagged in the old epoch, because that is where its
    // receivers still are.
    FramedContent content;
    content.groupId = context.groupId;
    content.epoch = context.epoch;
    content.sender = Sender::member(privateKeys.leafIndex);
    content.contentType = ContentType::commit;
    content.commit = std::move(commit);
    content.commit.path = std::move(update);
    AuthenticatedContent signedContent =
        signFramedContent(WireFormat::publicMessage, std::move(content), context, signaturePrivate);

    // The order from here on is forced: the transcript hash covers the signed commit, the epoch
    // secrets depend on that hash, the confirmation tag on both, and the membership tag in
    // protectPublic covers the confirmation tag.
    next.context.confirmedTranscriptHash = confirmedTranscriptHash(interimTranscriptHash, signedContent);
    // Own commits use just the resumption secrets this group holds itself, so there is no lookup
    // from the caller.
    Bytes psk = resolvePsks(chosen.psks, [this](const PreSharedKeyId& id) { return resumptionPsk(id); });
    EpochSecrets epochSecrets = deriveEpochSecrets(secrets.initSecret, path.commitSecret, psk, next.context);
    wipe(psk);
    // Copied, because epochSecrets is moved into startEpoch before the welcome is built.
    Bytes joiner = epochSecrets.joinerSecret;
    Bytes welcomeSecret = epochSecrets.welcomeSecret;
    Bytes tag = confirmationTag(epochSecrets.confirmationKey, next.context.confirmedTranscriptHash);
    signedContent.auth.confirmationTag = tag;

    MlsMessage commitMessage;
    commitMessage.wireFormat = WireFormat::publicMessage;
    commitMessage.publicMessage = protectPublic(signedContent, context, secrets.membershipKey);
    result->built.commit = wrap(commitMessage);
    result->built.epoch = next.context.epoch;

    next.startEpoch(std::move(epochSecrets), tag);

    // The group info is sealed once for all new members, and each gets the joiner secret that
    // leads to its key in an entry of its own.
    if (!chosen.adds.empty()) {
        GroupInfo info = next.makeGroupInfo(tag);
        MlsMessage welcome;
        welcome.wireFormat = WireFormat::welcome;
        welcome.welcome.encryptedGroupInfo =
            crypto::aeadSeal(welcomeKey(welcomeSecret), welcomeNonce(welcomeSecret), {}, mls::encode(info));
        // One HPKE encryption per new member, each on its own: side by side.
        welcome.welcome.secrets.resize(chosen.adds.size());
        // A task writes to slot i alone and the vector already has its full size, so no lock is
        // needed. adds[i] and addedLeaves[i] belong together because the leaves were added in the
        // order of adds.
        forEachIndexOrThrow(chosen.adds.size(), [&](std::size_t i) {
            const KeyPackage& added = chosen.adds[i];
            GroupSecrets groupSecrets;
            groupSecrets.joinerSecret = joiner;
            groupSecrets.pathSecret = path.pathSecretFor(addedLeaves[i]);
            groupSecrets.psks = chosen.psks;
            Bytes plain = mls::encode(groupSecrets);
            // The sealed group info is the context here, so it has to be complete before these
            // tasks start.
            LabeledCiphertext sealed = encryptWithLabel(added.initKey, welcomeLabel,
                                                        welcome.welcome.encryptedGroupInfo, plain);
            wipe(plain);
            wipe(groupSecrets.joinerSecret);
            welcome.welcome.secrets[i] = {added.ref(),
                                          HpkeCiphertext{std::move(sealed.kemOutput), std::move(sealed.ciphertext)}};
        });
        result->built.welcome = wrap(welcome);
    }
    wipe(joiner);
    wipe(welcomeSecret);

    // Replaces a commit that was still pending, whose bytes receive() then no longer recognises.
    pending = result;
    return result->built;
}

void Group::mergePending()
{
    require(pending != nullptr, "no pending commit");
    auto merged = pending;
    // Copied rather than moved out, since other copies of this group may share the same Pending.
    Group next = merged->next;
    // Messages opened since the commit was built have used up keys in this group's trees. The past
    // epochs and the snapshot of the ending one are therefore taken from the present state, not
    // from the copy made at build time.
    next.past = past;
    next.keepPastEpoch(snapshotEpoch());
    *this = std::move(next);
}

void Group::clearPending()
{
    pending.reset();
}

// --- receiving -------------------------------------------------------------------------------------

Received Group::receive(ByteView bytes, const PskLookup& psks, std::optional<std::uint64_t> now)
{
    require(active, "not an active member of the group");
    // The own commit coming back is recognised by its bytes, because receiveCommit refuses commits
    // from this member's leaf. context is already the new one when the epoch is returned.
    if (pending && std::equal(bytes.begin(), bytes.end(), pending->built.commit.begin(), pending->built.commit.end())) {
        mergePending();
        return {ReceivedKind::commit, {}, context.epoch};
    }
    MlsMessage message = decodeExact<MlsMessage>(bytes);
    // Looks in this group's tree, which stays as it was while a copy is being changed.
    SignatureKeyLookup lookup = [this](std::uint32_t leaf) { return signatureKeyOf(leaf); };

    if (message.wireFormat == WireFormat::privateMessage) {
        const PrivateMessage& m = message.privateMessage;
        require(m.groupId == context.groupId, "message for another group");
        // An application message may belong to a kept past epoch, so it branches off before the
        // test for the current epoch.
        if (m.contentType == ContentType::application)
            return receiveApplication(m);
        require(m.epoch == context.epoch, "handshake message for another epoch");
        // Opening consumes a key and a commit changes many fields one after another, so both
        // happen on a copy. If something throws, the group is as it was.
        Group copy = *this;
        AuthenticatedContent content =
            unprotectPrivate(m, copy.context, copy.secretTree, copy.secrets.senderDataSecret, lookup);
        Received out = m.contentType == ContentType::commit ? copy.receiveCommit(content, psks, now)
                                                            : copy.receiveProposal(content);
        *this = std::move(copy);
        return out;
    }
    require(message.wireFormat == WireFormat::publicMessage, "not a group message");
    AuthenticatedContent content =
        unprotectPublic(message.publicMessage, context, secrets.membershipKey, lookup);
    // No copy is needed for a proposal: opening a public message changes nothing in the group, and
    // storing the proposal is the last step of receiveProposal that can change it.
    if (content.content.contentType == ContentType::proposal)
        return receiveProposal(content);
    Group copy = *this;
    Received out = copy.receiveCommit(content, psks, now);
    *this = std::move(copy);
    return out;
}

// Opens on a copy of the epoch's secret tree, so that a message that fails to open leaves no trace.
Received Group::receiveApplication(const PrivateMessage& m)
{
    AuthenticatedContent content;
    // Null until checkAhead has run; unprotectPrivate then verifies the signature itself.
    CheckedSignatures* checked = checkedAhead.get();
    if (m.epoch == context.epoch) {
        SecretTree keys = secretTree;
        content = unprotectPrivate(m, context, keys, secrets.senderDataSecret,
                                   [this](std::uint32_t leaf) { return signatureKeyOf(leaf); }, checked);
        secretTree = std::move(keys);
    } else {
        // The message's epoch selects the context, keys and signers it is opened with, so a member
        // removed since then can still be verified for the epoch it wrote in.
        auto old = std::find_if(past.begin(), past.end(), [&](const PastEpoch& e) { return e.context.epoch == m.epoch; });
        require(old != past.end(), "message for an epoch no longer kept");
        SecretTree keys = old->secretTree;
        content = unprotectPrivate(m, old->context, keys, old->senderDataSecret, pastSigners(*old), checked);
        old->secretTree = std::move(keys);
    }
    return {ReceivedKind::application, std::move(content.content.applicationData), m.epoch};
}

SignatureKeyLookup Group::pastSigners(const PastEpoch& epoch)
{
    // Holds a reference into epoch, so the lookup must not outlive it. An empty key marks a leaf
    // that was blank in that epoch.
    return [&signers = epoch.signatureKeys](std::uint32_t leaf) {
        require(leaf < signers.size() && !signers[leaf].empty(), "sender is not a member");
        return signers[leaf];
    };
}

// The openings receiveApplication makes, in the same order, on copies of the trees, each message taken
// as opened: the signature a message gives here is the one receive() checks when the messages before it
// opened (where one did not, a later one may give nothing here, and receive() checks it itself).
std::size_t Group::checkAhead(const std::vector<Bytes>& messages)
{
    // Results of an earlier batch are dropped first, also when the group is no longer active.
    checkedAhead.reset();
    if (!active)
        return 0;
    // One copy serves the whole batch, so that a key consumed by one message is gone for the next,
    // as it would be in receive(). The group's own trees are not touched.
    SecretTree current = secretTree;
    std::map<std::uint64_t, SecretTree> older;
    std::vector<SignatureCheck> checks;
    for (const Bytes& bytes : messages) {
        try {
            const MlsMessage message = decodeExact<MlsMessage>(bytes);
            if (message.wireFormat != WireFormat::privateMessage)
                continue;
            const PrivateMessage& m = message.privateMessage;
            if (m.groupId != context.groupId || m.contentType != ContentType::application)
                continue;
            if (m.epoch == context.epoch) {
                checks.push_back(openUnchecked(m, context, current, secrets.senderDataSecret,
                                               [this](std::uint32_t leaf) { return signatureKeyOf(leaf); }));
                continue;
            }
            auto old = std::find_if(past.begin(), past.end(), [&](const PastEpoch& e) { return e.context.epoch == m.epoch; });
            if (old == past.end())
                continue;
            // Copies the epoch's tree at the first message from it and returns that same copy for
            // later ones.
            SecretTree& keys = older.try_emplace(m.epoch, old->secretTree).first->second;
            checks.push_back(openUnchecked(m, old->context, keys, old->senderDataSecret, pastSigners(*old)));
        } catch (const Error&) {
            // receive() refuses it in its turn
        }
    }
    auto checked = std::make_shared<CheckedSignatures>(checkSignatures(checks));
    // Counts distinct signatures, not messages: the same message twice in a batch gives one entry.
    const std::size_t good = checked->size();
    checkedAhead = std::move(checked);
    return good;
}

// Stores the proposal for a later commit to name; the tree does not change. Whether it is valid
// depends largely on the other proposals of that commit, so most rules are left to admit().
Received Group::receiveProposal(const AuthenticatedContent& content)
{
    const Proposal& proposal = content.content.proposal;
    require(content.content.sender.type == SenderType::member, "proposal from a non-member");
    require(proposal.type == ProposalType::add || proposal.type == ProposalType::update
                || proposal.type == ProposalType::remove || proposal.type == ProposalType::preSharedKey
                || proposal.type == ProposalType::groupContextExtensions,
            "unsupported proposal");
    if (proposal.type == ProposalType::preSharedKey)
        checkPreSharedKey(proposal.psk);
    // The reference is a hash over the whole signed content, so the same proposal signed again is
    // a separate entry if its content differs, while a repeated message overwrites its own.
    Bytes ref = refHash(proposalRefLabel, mls::encode(content));
    proposals[ref] = {proposal, content.content.sender.index};
    return {ReceivedKind::proposal, {}, context.epoch};
}

// Rebuilds the list of a received commit under the rules buildCommit uses: admit() for each entry,
// then the two checks that need the full list. It is const, so a refused commit has changed
// nothing at this point.
Group::ResolvedProposals Group::resolve(const Commit& commit, std::uint32_t committer,
                                        std::optional<std::uint64_t> now) const
{
    ResolvedProposals out;
    std::vector<const Proposal*> given;
    for (const auto& entry : commit.proposals)
        if (entry.proposal)
            given.push_back(&*entry.proposal);
    const std::vector<std::exception_ptr> checks = checkKeyPackages(given, now);
    // checks has a slot per inline proposal, not per entry: for inline, reference, inline the
    // slots used are 0 and 1.
    std::size_t next = 0;
    for (const auto& entry : commit.proposals) {
        if (entry.proposal) {
            // The committer counts as the sender of an inline proposal, so an inline update is
            // refused by admit()'s rule that a committer does not update itself.
            admit(out, *entry.proposal, committer, committer, now, &checks[next++]);
            continue;
        }
        // The reference leads to the proposal and to who sent it. Its key package was not part of
        // the batch above, so no result is passed and admit() validates it.
        auto cached = proposals.find(entry.reference);
        require(cached != proposals.end(), "commit names an unknown proposal");
        admit(out, cached->second.proposal, cached->second.sender, committer, now);
    }
    checkAddedKeys(out);
    checkCapabilities(out);
    return out;
}

// Adds one proposal of a commit to the list; throws when the list with it is invalid.
void Group::admit(ResolvedProposals& out, Proposal p, std::uint32_t sender, std::uint32_t committer,
                  std::optional<std::uint64_t> now, const std::exception_ptr* checked) const
{
    // For an add, checked has three states: a null pointer means the key package is validated
    // here, a pointer to an empty exception means it has passed, and a stored exception is thrown
    // again.
    switch (p.type) {
    case ProposalType::add: {
        if (!checked)
            validateKeyPackage(p.keyPackage, now.value_or(p.keyPackage.leafNode.lifetime.notBefore));
        else if (*checked)
            std::rethrow_exception(*checked);
        // Finds keys shared among the members this commit adds, also between a signature key and
        // an encryption key. Clashes with present members are left to checkAddedKeys.
        require(out.newKeys.insert(p.keyPackage.leafNode.signatureKey).second
                    && out.newKeys.insert(p.keyPackage.leafNode.encryptionKey).second,
                "key package keys used twice");
        out.adds.push_back(p.keyPackage);
        break;
    }
    case ProposalType::update:
        require(sender != committer, "committer updates itself by proposal");
        // One change per leaf and commit: an update of leaf 3 and a removal of leaf 3 are refused
        // together, in either order.
        require(out.touched.insert(sender).second, "member updated or removed twice");
        // An update leaf is made for one group and one position in it, so both go into the check.
        validateLeafNode(p.leafNode, LeafNodeGroup{context.groupId, sender}, std::nullopt);
        require(p.leafNode.source == LeafNodeSource::update, "update leaf of the wrong source");
        out.updates.emplace_back(sender, p.leafNode);
        break;
    case ProposalType::remove:
        require(p.removed != committer, "committer removes itself");
        require(p.removed < tree.leafCount() && tree.leaf(p.removed) != nullptr, "remove of a blank leaf");
        require(out.touched.insert(p.removed).second, "member updated or removed twice");
        out.removes.push_back(p.removed);
        break;
    case ProposalType::preSharedKey:
        checkPreSharedKey(p.psk);
        require(std::find(out.psks.begin(), out.psks.end(), p.psk) == out.psks.end(),
                "pre-shared key named twice");
        out.psks.push_back(p.psk);
        break;
    case ProposalType::groupContextExtensions:
        // The proposed list replaces the extensions as a whole, so with two of them the result
        // would depend on which came last.
        require(!out.extensions, "two group context extension proposals");
        out.extensions = p.extensions;
        break;
    default:
        throw Error("unsupported proposal");
    }
    // Reached when the proposal has passed its checks. p is this function's own copy, so it can be
    // moved.
    out.all.push_back(std::move(p));
}

// An added member may not bring the keys of a member who stays.
void Group::checkAddedKeys(const ResolvedProposals& out) const
{
    // Needs the complete list, because a removal may come after the add it makes room for. A
    // member being removed can thus return in the same commit with the same keys.
    for (const auto& kp : out.adds)
        for (auto leaf : tree.memberLeaves()) {
            const LeafNode* existing = tree.leaf(leaf);
            bool leaving = std::find(out.removes.begin(), out.removes.end(), leaf) != out.removes.end();
            require(leaving
                        || (existing->signatureKey != kp.leafNode.signatureKey
                            && existing->encryptionKey != kp.leafNode.encryptionKey),
                    "added member's keys already in the group");
        }
}

void Group::checkCapabilities(const ResolvedProposals& out) const
{
    // A proposed list counts in place of the current one, also when it drops the requirement; then
    // there is nothing to check.
    const std::vector<Extension>& extensions = out.extensions ? *out.extensions : context.extensions;
    std::optional<Bytes> data = findExtension(extensions, extensionRequiredCapabilities);
    if (!data)
        return;
    RequiredCapabilities required;
    // Replaces the decoder's own message with one that names the extension.
    try {
        required = decodeExact<RequiredCapabilities>(*data);
    } catch (const Error&) {
        throw Error("malformed required capabilities");
    }
    // Members whose leaves stay as they are met the requirement when they came in, unless it changes now;
    // removed members no longer count.
    if (out.extensions)
        for (auto leaf : tree.memberLeaves())
            if (!out.touched.count(leaf))
                requireSupport(tree.leaf(leaf)->capabilities, required);
    for (const auto& [leaf, node] : out.updates)
        requireSupport(node.capabilities, required);
    for (const auto& kp : out.adds)
        requireSupport(kp.leafNode.capabilities, required);
}

// The resumption secret of one of this group's kept epochs.
std::optional<Bytes> Group::resumptionPsk(const PreSharedKeyId& id) const
{
    // The group id is compared because the lookup below goes by epoch number alone, and another
    // group's key can carry the same number.
    if (id.type != PskType::resumption || id.pskGroupId != context.groupId)
        return std::nullopt;
    auto found = resumptionPsks.find(id.pskEpoch);
    if (found == resumptionPsks.end())
        return std::nullopt;
    return found->second;
}

// Applies another member's commit to this object step by step, with throws in between, so it must
// run on a copy that is discarded on failure, as receive() does. The steps mirror buildCommit.
Received Group::receiveCommit(const AuthenticatedContent& content, const PskLookup& psks,
                              std::optional<std::uint64_t> now)
{
    const FramedContent& framed = content.content;
    require(framed.sender.type == SenderType::member, "commit from a non-member");
    std::uint32_t committer = framed.sender.index;
    require(committer != privateKeys.leafIndex, "own commit that is not pending");
    const Commit& commit = framed.commit;
    ResolvedProposals resolved = resolve(commit, committer, now);
    // Taken while tree and secretTree still belong to the ending epoch; it is stored once the
    // confirmation tag has held.
    PastEpoch previous = snapshotEpoch();
    require(!pathRequired(resolved.all) || commit.path.has_value(), "commit without a required path");

    GroupContext next = context;
    next.epoch = context.epoch + 1;
    if (resolved.extensions)
        next.extensions = *resolved.extensions;
    for (auto& [leaf, node] : resolved.updates)
        tree.updateLeaf(leaf, node);
    for (auto leaf : resolved.removes)
        tree.removeLeaf(leaf);
    // Collected for decryptPath, since the committer left these leaves out when encrypting the
    // path.
    std::set<std::uint32_t> addedLeaves;
    for (const auto& kp : resolved.adds)
        addedLeaves.insert(tree.addLeaf(kp.leafNode));
    dropStalePrivateKeys();

    Bytes previousInterim = interimTranscriptHash;
    // A blank own leaf means removal. So does a leaf with another signature key, because a member
    // added by the same commit may have taken the freed place.
    if (tree.leaf(privateKeys.leafIndex) == nullptr
        || tree.leaf(privateKeys.leafIndex)->signatureKey != crypto::ed25519PublicKey(signaturePrivate)) {
        // Removed by this commit: the group stays readable for its members list but takes no more messages.
        context = next;
        active = false;
        pending.reset();
        proposals.clear();
        return {ReceivedKind::commit, {}, next.epoch};
    }

    // Without a path the commit brings no new secret, and the zero secret takes its place in the
    // key schedule.
    Bytes commitSecret = zeroSecret();
    if (commit.path) {
        // The path's public keys go into the tree first, because the tree hash over them is part
        // of the context that decryptPath needs.
        mergePath(tree, committer, *commit.path, context.groupId);
        next.treeHash = tree.treeHash();
        DecryptedPath decrypted = decryptPath(tree, committer, *commit.path, next, addedLeaves, privateKeys);
        commitSecret = std::move(decrypted.commitSecret);
    } else {
        next.treeHash = tree.treeHash();
    }
    next.confirmedTranscriptHash = confirmedTranscriptHash(previousInterim, content);
    // Resumption secrets come from this group's own record, other keys from the caller. If the
    // caller gave no lookup, such a key is unknown and resolvePsks throws.
    Bytes psk = resolvePsks(resolved.psks, [&](const PreSharedKeyId& id) -> std::optional<Bytes> {
        if (id.type == PskType::resumption)
            return resumptionPsk(id);
        return psks ? psks(id) : std::nullopt;
    });
    EpochSecrets epochSecrets = deriveEpochSecrets(secrets.initSecret, commitSecret, psk, next);
    wipe(commitSecret);
    // The last check before the epoch changes: a mismatch means the committer arrived at other
    // secrets or another transcript.
    require(equalMacs(confirmationTag(epochSecrets.confirmationKey, next.confirmedTranscriptHash),
                      content.auth.confirmationTag),
            "invalid confirmation tag");

    keepPastEpoch(std::move(previous));
    // Has to precede startEpoch, which reads the new context.
    context = next;
    startEpoch(std::move(epochSecrets), content.auth.confirmationTag);
    return {ReceivedKind::commit, {}, context.epoch};
}

// --- application messages and exporter --------------------------------------------------------------

Bytes Group::encrypt(ByteView plaintext)
{
    require(active, "not an active member of the group");
    // The way out of this state is a commit, own or received: entering the next epoch clears the
    // list.
    require(proposals.empty(), "proposals received in this epoch must be committed before sending");
    FramedContent content;
    content.groupId = context.groupId;
    content.epoch = context.epoch;
    content.sender = Sender::member(privateKeys.leafIndex);
    content.contentType = ContentType::application;
    content.applicationData.assign(plaintext.begin(), plaintext.end());
    AuthenticatedContent signedContent =
        signFramedContent(WireFormat::privateMessage, std::move(content), context, signaturePrivate);
    MlsMessage message;
    message.wireFormat = WireFormat::privateMessage;
    // Works on secretTree itself, not on a copy, because the key for this message is used up. A
    // state saved before the call does not reflect that.
    message.privateMessage = protectPrivate(signedContent, secretTree, secrets.senderDataSecret, 0);
    return wrap(message);
}

// The result belongs to the current epoch. Members in the same epoch get the same bytes for the
// same label, context and length.
Bytes Group::exportSecret(std::string_view label, ByteView exporterContext, std::size_t length) const
{
    require(active, "not an active member of the group");
    return mls::exportSecret(secrets.exporterSecret, label, exporterContext, length);
}

// --- saved state -----------------------------------------------------------------------------------

void Group::encode(Writer& w) const
{
    // The order here is the saved format and must match decode(). checkedAhead is left out: it is
    // a shortcut, and without it signatures are simply verified again.
    context.encode(w);
    tree.encode(w);
    privateKeys.encode(w);
    w.opaque(signaturePrivate);
    secrets.encode(w);
    secretTree.encode(w);
    w.opaque(interimTranscriptHash);
    w.u8(active ? 1 : 0);
    w.vector([&](Writer& inner) {
        for (const auto& [ref, cached] : proposals) {
            inner.opaque(ref);
            cached.proposal.encode(inner);
            inner.u32(cached.sender);
        }
    });
    w.vector([&](Writer& inner) {
        // The past secret trees are written as they stand, so keys already consumed stay consumed
        // after loading.
        for (const auto& epoch : past) {
            epoch.context.encode(inner);
            writeBytesList(inner, epoch.signatureKeys);
            inner.opaque(epoch.senderDataSecret);
            epoch.secretTree.encode(inner);
        }
    });
    w.vector([&](Writer& inner) {
        for (const auto& [epoch, psk] : resumptionPsks) {
            inner.u64(epoch);
            inner.opaque(psk);
        }
    });
    // A flag says whether a pending commit follows. Its next group has been through startEpoch,
    // which cleared that group's own pending, so the nesting ends after one level.
    w.u8(pending ? 1 : 0);
    if (pending) {
        pending->next.encode(w);
        w.opaque(pending->built.commit);
        w.opaque(pending->built.welcome);
        w.u64(pending->built.epoch);
    }
}

Group Group::decode(Reader& r)
{
    // Reads the fields in the order encode() wrote them. What follows the group stays in r,
    // because a nested call is followed by the fields of the built commit.
    Group g;
    g.context = GroupContext::decode(r);
    g.tree = RatchetTree::decode(r);
    g.privateKeys = TreePrivateKeys::decode(r);
    g.signaturePrivate = r.opaque();
    g.secrets = EpochSecrets::decode(r);
    g.secretTree = SecretTree::decode(r);
    g.interimTranscriptHash = r.opaque();
    g.active = readPresence(r);
    Reader cached = r.vector();
    while (!cached.empty()) {
        // Reference, proposal and sender are read in separate statements, which keeps the reads in
        // the order of the format.
        Bytes ref = cached.opaque();
        Proposal proposal = Proposal::decode(cached);
        std::uint32_t sender = cached.u32();
        g.proposals[ref] = {std::move(proposal), sender};
    }
    Reader pastEpochs = r.vector();
    while (!pastEpochs.empty()) {
        PastEpoch epoch;
        epoch.context = GroupContext::decode(pastEpochs);
        epoch.signatureKeys = readBytesList(pastEpochs);
        epoch.senderDataSecret = pastEpochs.opaque();
        epoch.secretTree = SecretTree::decode(pastEpochs);
        // Appended in stored order, so the oldest epoch is at the front again, where keepPastEpoch
        // trims.
        g.past.push_back(std::move(epoch));
    }
    Reader psks = r.vector();
    while (!psks.empty()) {
        std::uint64_t epoch = psks.u64();
        g.resumptionPsks[epoch] = psks.opaque();
    }
    if (readPresence(r)) {
        auto p = std::make_shared<Pending>();
        p->next = Group::decode(r);
        p->built.commit = r.opaque();
        p->built.welcome = r.opaque();
        p->built.epoch = r.u64();
        g.pending = std::move(p);
    }
    return g;
}

} // namespace mls
