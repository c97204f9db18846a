// Proposals received by reference: they go into this client's own commits, they hold back application
// messages until a commit, and a pre-shared key proposal must be valid for an ordinary epoch (RFC 9420
// sections 12.1.4 and 12.4). The other side is a member driven by hand, so that the tests can send
// proposals and commits this library never builds.
#include <algorithm>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "mls/client.h"
#include "mls/framing.h"
#include "mls/key_schedule.h"

namespace mls {
namespace {

const Bytes chat = toBytes("chat:1");

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::uint64_t now()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// Why the client refused the message, or empty when it took it.
std::string refusal(Client& client, const Bytes& message)
{
    try {
        client.receive(chat, message);
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

// A member that holds the secrets of its epoch as the Welcome gave them and frames its own messages:
// proposals, commits without a path (pre-shared keys and references only) and application messages.
class HandMember {
public:
    // With capabilities, its leaf lists those in place of this library's own.
    explicit HandMember(const std::string& identity, std::optional<Capabilities> capabilities = std::nullopt)
        : bundle(createKeyPackage(toBytes(identity), signer, Lifetime::startingAt(now())))
    {
        if (capabilities) {
            bundle.keyPackage.leafNode.capabilities = *capabilities;
            bundle.keyPackage.leafNode.sign(signer.privateKey, std::nullopt);
            bundle.keyPackage.signature =
                signWithLabel(signer.privateKey, "KeyPackageTBS", bundle.keyPackage.toBeSigned());
        }
    }

    Bytes keyPackage() const { return encodeKeyPackageMessage(bundle.keyPackage); }
    std::uint32_t leaf() const { return ownLeaf; }
    std::uint64_t epoch() const { return context.epoch; }

    void join(const Bytes& welcome)
    {
        OpenedWelcome opened = openWelcome(decodeExact<MlsMessage>(welcome).welcome, bundle.keyPackage,
                                           bundle.initPrivate, nullptr);
        context = opened.groupInfo.groupContext;
        for (const auto& e : opened.groupInfo.extensions)
            if (e.type == extensionRatchetTree) {
                tree = decodeExact<RatchetTree>(e.data);
                leafCount = tree.leafCount();
                for (auto leaf : tree.memberLeaves())
                    if (tree.leaf(leaf)->signatureKey == signer.publicKey)
                        ownLeaf = leaf;
            }
        startEpoch(opened.secrets, opened.groupInfo.confirmationTag);
    }

    // A resumption key of the current epoch of this group.
    PreSharedKeyId resumption(std::uint8_t usage = 1, std::size_t nonceLength = crypto::hashLength) const
    {
        PreSharedKeyId id;
        id.type = PskType::resumption;
        id.usage = usage;
        id.pskGroupId = context.groupId;
        id.pskEpoch = context.epoch;
        id.pskNonce = crypto::randomBytes(nonceLength);
        return id;
    }

    Proposal psk(const PreSharedKeyId& id) const
    {
        Proposal p;
        p.type = ProposalType::preSharedKey;
        p.psk = id;
        return p;
    }

    // A new leaf for this member, under its own identity or another one.
    Proposal update(const std::string& identity = {}) const
    {
        LeafNode leaf = bundle.keyPackage.leafNode;
        leaf.encryptionKey = crypto::x25519Generate().publicKey;
        leaf.source = LeafNodeSource::update;
        leaf.lifetime = {};
        if (!identity.empty())
            leaf.credential = Credential::basic(toBytes(identity));
        leaf.sign(signer.privateKey, LeafNodeGroup{context.groupId, ownLeaf});
        Proposal p;
        p.type = ProposalType::update;
        p.leafNode = leaf;
        return p;
    }

    struct Sent {
        Bytes message;
        Bytes reference;
    };

    Sent propose(const Proposal& proposal, WireFormat format = WireFormat::publicMessage)
    {
        FramedContent content = framed(ContentType::proposal);
        content.proposal = proposal;
        AuthenticatedContent signedContent = signFramedContent(format, content, context, signer.privateKey);
        return {protect(signedContent), refHash("MLS 1.0 Proposal Reference", encode(signedContent))};
    }

    struct Committed {
        Bytes message;
        GroupContext context;
        EpochSecrets secrets;
        Bytes tag;
        RatchetTree tree;
    };

    // A commit without a path; the pre-shared keys are those of the commit's PSK proposals, in order.
    // Members added inline join the tree.
    Committed commit(std::vector<ProposalOrRef> proposals, const std::vector<PreSharedKeyId>& psks,
                  WireFormat format = WireFormat::publicMessage)
    {
        FramedContent content = framed(ContentType::commit);
        content.commit.proposals = std::move(proposals);
        AuthenticatedContent signedContent = signFramedContent(format, content, context, signer.privateKey);
        Committed out;
        out.context = context;
        out.context.epoch = context.epoch + 1;
        out.tree = tree;
        bool added = false;
        for (const auto& entry : content.commit.proposals)
            if (entry.proposal && entry.proposal->type == ProposalType::add) {
                out.tree.addLeaf(entry.proposal->keyPackage.leafNode);
                added = true;
            }
        if (added)
            out.context.treeHash = out.tree.treeHash();
        out.context.confirmedTranscriptHash = confirmedTranscriptHash(interim, signedContent);
        std::vector<PskWithId> withSecrets;
        for (const auto& id : psks)
            withSecrets.push_back({id, secrets.resumptionPsk});
        out.secrets = deriveEpochSecrets(secrets.initSecret, zeroSecret(), pskSecret(withSecrets), out.context);
        out.tag = confirmationTag(out.secrets.confirmationKey, out.context.confirmedTranscriptHash);
        signedContent.auth.confirmationTag = out.tag;
        out.message = protect(signedContent);
        return out;
    }

    void apply(const Committed& commit)
    {
        tree = commit.tree;
        leafCount = tree.leafCount();
        context = commit.context;
        startEpoch(commit.secrets, commit.tag);
    }

    Bytes send(const std::string& plaintext)
    {
        FramedContent content = framed(ContentType::application);
        content.applicationData = toBytes(plaintext);
        return protect(signFramedContent(WireFormat::privateMessage, content, context, signer.privateKey));
    }

private:
    void startEpoch(EpochSecrets next, const Bytes& tag)
    {
        interim = interimTranscriptHash(context.confirmedTranscriptHash, tag);
        secrets = std::move(next);
        keys = SecretTree(secrets.encryptionSecret, leafCount);
    }

    FramedContent framed(ContentType type) const
    {
        FramedContent content;
        content.groupId = context.groupId;
        content.epoch = context.epoch;
        content.sender = Sender::member(ownLeaf);
        content.contentType = type;
        return content;
    }

    Bytes protect(const AuthenticatedContent& content)
    {
        MlsMessage message;
        message.wireFormat = content.wireFormat;
        if (content.wireFormat == WireFormat::publicMessage)
            message.publicMessage = protectPublic(content, context, secrets.membershipKey);
        else
            message.privateMessage = protectPrivate(content, keys, secrets.senderDataSecret, 0);
        return encode(message);
    }

    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageBundle bundle;
    GroupContext context;
    RatchetTree tree;
    EpochSecrets secrets;
    SecretTree keys;
    Bytes interim;
    std::uint32_t ownLeaf = 0;
    std::uint32_t leafCount = 0;
};

// A created chat:1 with B, the hand-driven P and D: leaves 0 to 3, epoch 1.
struct FourMembers {
    Client a{toBytes("device:1")};
    Client b{toBytes("device:2")};
    HandMember p{"device:3"};
    Client d{toBytes("device:4")};

    FourMembers()
    {
        a.createGroup(chat);
        BuiltCommit added =
            a.addMembersPending(chat, {b.keyPackages(1, false)[0], p.keyPackage(), d.keyPackages(1, false)[0]});
        a.mergePending(chat);
        b.join(added.welcome);
        p.join(added.welcome);
        d.join(added.welcome);
    }
};

bool names(const Bytes& commitMessage, const Bytes& reference)
{
    const Commit& commit = decodeExact<MlsMessage>(commitMessage).publicMessage.content.commit;
    return std::any_of(commit.proposals.begin(), commit.proposals.end(),
                       [&](const ProposalOrRef& p) { return !p.proposal && p.reference == reference; });
}

// The sender's message opens at every other client.
void expectDelivered(Client& from, std::vector<Client*> to, const std::string& message)
{
    Bytes sealed = from.encrypt(chat, toBytes(message));
    for (Client* c : to)
        EXPECT_EQ(text(c->receive(chat, sealed).plaintext), message);
}

TEST(MlsReceivedProposals, OwnCommitNamesThoseThatKeepItValid)
{
    struct Case {
        const char* name;
        std::function<Proposal(FourMembers&)> proposal;
        bool commitAdds; // A adds a member E, else A removes D
        bool named;
    };
    const std::vector<Case> cases = {
        {"removal of a member", [](FourMembers&) { return Proposal::remove(3); }, true, true},
        {"removal of the committer", [](FourMembers&) { return Proposal::remove(0); }, true, false},
        {"removal the commit makes itself", [](FourMembers&) { return Proposal::remove(3); }, false, false},
        {"update of the proposer", [](FourMembers& g) { return g.p.update(); }, true, true},
        {"update under another identity", [](FourMembers& g) { return g.p.update("device:9"); }, true, false},
        {"resumption key", [](FourMembers& g) { return g.p.psk(g.p.resumption()); }, false, true},
        {"resumption key while a member joins", [](FourMembers& g) { return g.p.psk(g.p.resumption()); }, true,
         false},
        {"addition", [](FourMembers&) {
             crypto::KeyPair signer = crypto::ed25519Generate();
             return Proposal::add(createKeyPackage(toBytes("device:8"), signer, Lifetime::startingAt(now())).keyPackage);
         }, false, false},
        {"group context extensions", [](FourMembers&) {
             Proposal p;
             p.type = ProposalType::groupContextExtensions;
             p.extensions = {{0x0003, {0, 0, 0}}}; // required_capabilities asking for nothing more
             return p;
         }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FourMembers g;
        HandMember::Sent sent = g.p.propose(c.proposal(g));
        ASSERT_EQ(g.a.receive(chat, sent.message).kind, ReceivedKind::proposal);
        ASSERT_EQ(g.b.receive(chat, sent.message).kind, ReceivedKind::proposal);

        Bytes before = g.a.save();
        EXPECT_THROW(g.a.encrypt(chat, toBytes("too early")), Error);
        EXPECT_EQ(g.a.save(), before);
        Client reloaded = Client::load(before);
        EXPECT_THROW(reloaded.encrypt(chat, toBytes("too early")), Error);

        Client e(toBytes("device:5"));
        BuiltCommit built = c.commitAdds ? g.a.addMembersPending(chat, e.keyPackages(1, false))
                                         : g.a.removeMembersPending(chat, {toBytes("device:4")});
        EXPECT_EQ(names(built.commit, sent.reference), c.named);
        g.a.mergePending(chat);
        ASSERT_EQ(g.b.receive(chat, built.commit).kind, ReceivedKind::commit);
        EXPECT_EQ(g.b.exportSecret(chat, "quilvexp", {}, 32), g.a.exportSecret(chat, "quilvexp", {}, 32));
        if (c.commitAdds) {
            e.join(built.welcome);
            expectDelivered(g.a, {&g.b, &e}, "after the commit");
        } else {
            expectDelivered(g.a, {&g.b}, "after the commit");
        }
    }
}

TEST(MlsReceivedProposals, AnyCommitOfTheEpochReleasesSending)
{
    for (bool namedByB : {true, false}) {
        SCOPED_TRACE(namedByB ? "B's commit names the proposal" : "P's commit leaves it out");
        FourMembers g;
        HandMember::Sent sent = g.p.propose(g.p.psk(g.p.resumption()));
        g.a.receive(chat, sent.message);
        g.b.receive(chat, sent.message);
        EXPECT_THROW(g.a.encrypt(chat, toBytes("too early")), Error);

        Bytes commit;
        if (namedByB) {
            commit = g.b.removeMembersPending(chat, {toBytes("device:4")}).commit;
            EXPECT_TRUE(names(commit, sent.reference));
            g.b.mergePending(chat);
        } else {
            PreSharedKeyId other = g.p.resumption();
            commit = g.p.commit({{g.p.psk(other), {}}}, {other}).message;
            g.b.receive(chat, commit);
        }
        ASSERT_EQ(g.a.receive(chat, commit).kind, ReceivedKind::commit);
        EXPECT_EQ(g.a.epoch(chat), 2u);
        expectDelivered(g.a, {&g.b}, "epoch 2");
    }
}

// Resumption keys that an ordinary epoch must refuse, in a commit or as a proposal, in either wire format.
// Each refusal leaves the client as it was, and the hand-driven member's next message still opens.
TEST(MlsPskProposals, ValidOnlyForAnOrdinaryEpoch)
{
    struct Bad {
        const char* name;
        std::uint8_t usage;
        std::size_t nonceLength;
    };
    const std::vector<Bad> bad = {
        {"usage reinit", 2, crypto::hashLength},
        {"usage branch", 3, crypto::hashLength},
        {"nonce one byte short", 1, crypto::hashLength - 1},
        {"nonce one byte long", 1, crypto::hashLength + 1},
        {"empty nonce", 1, 0},
    };
    FourMembers g;
    int sent = 0;
    for (WireFormat format : {WireFormat::publicMessage, WireFormat::privateMessage})
        for (bool inCommit : {true, false})
            for (const auto& c : bad) {
                SCOPED_TRACE(std::string(c.name) + (inCommit ? " in a commit" : " as a proposal")
                             + (format == WireFormat::publicMessage ? " (public)" : " (private)"));
                PreSharedKeyId id = g.p.resumption(c.usage, c.nonceLength);
                Bytes message = inCommit ? g.p.commit({{g.p.psk(id), {}}}, {id}, format).message
                                         : g.p.propose(g.p.psk(id), format).message;
                Bytes before = g.a.save();
                EXPECT_NE(refusal(g.a, message).find("pre-shared key"), std::string::npos);
                EXPECT_EQ(g.a.save(), before);
                EXPECT_EQ(g.a.epoch(chat), 1u);

                std::string next = "message " + std::to_string(++sent);
                Received r = g.a.receive(chat, g.p.send(next));
                EXPECT_EQ(text(r.plaintext), next);
                expectDelivered(g.a, {&g.b}, next + " back");
            }

    // The same framing with valid keys moves the epoch: inline, then by reference.
    for (WireFormat format : {WireFormat::publicMessage, WireFormat::privateMessage}) {
        PreSharedKeyId inlineKey = g.p.resumption();
        HandMember::Committed first = g.p.commit({{g.p.psk(inlineKey), {}}}, {inlineKey}, format);
        EXPECT_EQ(refusal(g.a, first.message), "");
        EXPECT_EQ(refusal(g.b, first.message), "");
        g.p.apply(first);

        PreSharedKeyId byReference = g.p.resumption();
        HandMember::Sent proposal = g.p.propose(g.p.psk(byReference), format);
        EXPECT_EQ(refusal(g.a, proposal.message), "");
        EXPECT_EQ(refusal(g.b, proposal.message), "");
        HandMember::Committed second = g.p.commit({{std::nullopt, proposal.reference}}, {byReference}, format);
        EXPECT_EQ(refusal(g.a, second.message), "");
        EXPECT_EQ(refusal(g.b, second.message), "");
        g.p.apply(second);
        EXPECT_EQ(g.a.epoch(chat), g.p.epoch());
        EXPECT_EQ(text(g.a.receive(chat, g.p.send("in the new epoch")).plaintext), "in the new epoch");
        expectDelivered(g.a, {&g.b}, "back in the new epoch");
    }
}

// A commit names each pre-shared key once (RFC 9420 section 12.2): the same id twice, inline or once by
// reference, is refused with the client left as it was; two different ids move the epoch.
TEST(MlsPskProposals, ACommitNamesEachKeyOnce)
{
    struct Case {
        const char* name;
        bool same;
        bool secondByReference;
    };
    const std::vector<Case> cases = {
        {"one key twice inline", true, false},
        {"one key inline and by reference", true, true},
        {"two keys inline", false, false},
        {"two keys, one by reference", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FourMembers g;
        const PreSharedKeyId first = g.p.resumption();
        const PreSharedKeyId second = c.same ? first : g.p.resumption();
        std::vector<ProposalOrRef> list = {{g.p.psk(first), {}}};
        if (c.secondByReference) {
            HandMember::Sent sent = g.p.propose(g.p.psk(second));
            ASSERT_EQ(refusal(g.a, sent.message), "");
            list.push_back({std::nullopt, sent.reference});
        } else {
            list.push_back({g.p.psk(second), {}});
        }
        const HandMember::Committed commit = g.p.commit(list, {first, second});
        const Bytes before = g.a.save();
        if (c.same) {
            EXPECT_EQ(refusal(g.a, commit.message), "pre-shared key named twice");
            EXPECT_EQ(g.a.save(), before);
            EXPECT_EQ(g.a.epoch(chat), 1u);
            EXPECT_EQ(text(g.a.receive(chat, g.p.send("still epoch 1")).plaintext), "still epoch 1");
        } else {
            EXPECT_EQ(refusal(g.a, commit.message), "");
            g.p.apply(commit);
            EXPECT_EQ(g.a.epoch(chat), 2u);
            EXPECT_EQ(text(g.a.receive(chat, g.p.send("epoch 2")).plaintext), "epoch 2");
        }
    }
}

std::vector<Extension> requiring(const Bytes& data)
{
    return {{extensionRequiredCapabilities, data}};
}

// The group context's required capabilities may change only to what every member supports (RFC 9420
// section 11.1); this library's members list no extension or proposal type beyond the defaults and only
// basic credentials. A commit bringing a requirement some member lacks is refused and leaves the client
// as it was; as a proposal, the client's own commit leaves it out.
TEST(MlsRequiredCapabilities, ARequirementSomeMemberLacksIsRefused)
{
    struct Case {
        const char* name;
        Bytes requirement;
        std::string refusal; // of a commit bringing it inline; empty when every member supports it
    };
    const std::vector<Case> cases = {
        {"an extension nobody lists", encode(RequiredCapabilities{{0x0a0a}, {}, {}}),
         "member does not support a required extension"},
        {"a proposal type nobody lists", encode(RequiredCapabilities{{}, {0x0a0b}, {}}),
         "member does not support a required proposal type"},
        {"a credential type nobody lists", encode(RequiredCapabilities{{}, {}, {credentialTypeX509}}),
         "member does not support a required credential type"},
        {"a requirement cut short", {1, 0x00, 0x0a}, "malformed required capabilities"},
        {"default types and basic credentials",
         encode(RequiredCapabilities{{extensionRatchetTree, extensionRequiredCapabilities},
                                     {std::uint16_t(ProposalType::add), std::uint16_t(ProposalType::groupContextExtensions)},
                                     {credentialTypeBasic}}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FourMembers g;
        Proposal change;
        change.type = ProposalType::groupContextExtensions;
        change.extensions = requiring(c.requirement);

        for (WireFormat format : {WireFormat::publicMessage, WireFormat::privateMessage}) {
            const Bytes before = g.a.save();
            const std::string why = refusal(g.a, g.p.commit({{change, {}}}, {}, format).message);
            // A commit that changes the group context needs a path, which the hand-driven member never
            // sends: one that passes the capability check is refused for that instead.
            EXPECT_EQ(why, c.refusal.empty() ? "commit without a required path" : c.refusal);
            EXPECT_EQ(g.a.save(), before);
        }
        EXPECT_EQ(text(g.a.receive(chat, g.p.send("still epoch 1")).plaintext), "still epoch 1");

        HandMember::Sent sent = g.p.propose(change);
        ASSERT_EQ(refusal(g.a, sent.message), "");
        ASSERT_EQ(refusal(g.b, sent.message), "");
        BuiltCommit built = g.a.removeMembersPending(chat, {toBytes("device:4")});
        EXPECT_EQ(names(built.commit, sent.reference), c.refusal.empty());
        g.a.mergePending(chat);
        ASSERT_EQ(g.b.receive(chat, built.commit).kind, ReceivedKind::commit);
        expectDelivered(g.a, {&g.b}, "after the commit");
    }
}

KeyPackageBundle packageListing(const std::string& identity, const crypto::KeyPair& signer,
                                const Capabilities& capabilities)
{
    KeyPackageBundle bundle = createKeyPackage(toBytes(identity), signer, Lifetime::startingAt(now()));
    bundle.keyPackage.leafNode.capabilities = capabilities;
    bundle.keyPackage.leafNode.sign(signer.privateKey, std::nullopt);
    bundle.keyPackage.signature = signWithLabel(signer.privateKey, "KeyPackageTBS", bundle.keyPackage.toBeSigned());
    return bundle;
}

Group joined(const Bytes& welcome, const KeyPackageBundle& bundle, const crypto::KeyPair& signer)
{
    JoinKeys keys;
    keys.keyPackage = bundle.keyPackage;
    keys.initPrivate = bundle.initPrivate;
    keys.encryptionPrivate = bundle.encryptionPrivate;
    keys.signaturePrivate = signer.privateKey;
    return Group::join(decodeExact<MlsMessage>(welcome).welcome, keys, std::nullopt, nullptr);
}

std::string refusal(Group& group, const Bytes& message)
{
    try {
        group.receive(message, nullptr, now());
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

// A member comes in only when it supports the group's required capabilities (RFC 9420 section 12.1.1).
// The group is of members that list the extension 0x0a0a: R and S, driven by this library, and the
// hand-driven X and Q; the creator, who does not list it, is removed by the commit that brings the
// requirement in. Q then commits additions.
TEST(MlsRequiredCapabilities, AnAddedMemberMustSupportTheGroupsRequirement)
{
    Capabilities richer = Capabilities::ours();
    richer.extensions = {0x0a0a};
    Client a{toBytes("device:1")};
    a.createGroup(chat);
    const crypto::KeyPair rKey = crypto::ed25519Generate(), sKey = crypto::ed25519Generate();
    const KeyPackageBundle rPackage = packageListing("device:2", rKey, richer);
    const KeyPackageBundle sPackage = packageListing("device:3", sKey, richer);
    HandMember x{"device:4", richer};
    BuiltCommit first = a.addMembersPending(
        chat, {encodeKeyPackageMessage(rPackage.keyPackage), encodeKeyPackageMessage(sPackage.keyPackage), x.keyPackage()});
    a.mergePending(chat);
    Group r = joined(first.welcome, rPackage, rKey);
    Group s = joined(first.welcome, sPackage, sKey);
    x.join(first.welcome);

    Proposal change;
    change.type = ProposalType::groupContextExtensions;
    change.extensions = requiring(encode(RequiredCapabilities{{0x0a0a}, {}, {}}));
    HandMember::Sent asked = x.propose(change);
    ASSERT_EQ(refusal(r, asked.message), "");
    ASSERT_EQ(refusal(s, asked.message), "");
    BuiltCommit second = r.removeMembersPending({0});
    ASSERT_TRUE(names(second.commit, asked.reference));
    r.mergePending();
    ASSERT_EQ(refusal(s, second.commit), "");

    HandMember q{"device:5", richer};
    BuiltCommit third = r.addMembersPending({decodeKeyPackageMessage(q.keyPackage())}, now());
    r.mergePending();
    ASSERT_EQ(refusal(s, third.commit), "");
    q.join(third.welcome);
    ASSERT_EQ(q.epoch(), s.epoch());

    // One of this library's key packages does not list the extension: R will not add it, and Q's commit
    // that adds it is refused, with each group left as it was.
    Client e{toBytes("device:6")};
    const KeyPackage plain = decodeKeyPackageMessage(e.keyPackages(1, false)[0]);
    EXPECT_THROW(r.addMembersPending({plain}, now()), Error);
    EXPECT_FALSE(r.hasPending());
    for (WireFormat format : {WireFormat::publicMessage, WireFormat::privateMessage}) {
        const Bytes rBefore = encode(r), sBefore = encode(s);
        const HandMember::Committed refused = q.commit({{Proposal::add(plain), {}}}, {}, format);
        EXPECT_EQ(refusal(r, refused.message), "member does not support a required extension");
        EXPECT_EQ(refusal(s, refused.message), "member does not support a required extension");
        EXPECT_EQ(encode(r), rBefore);
        EXPECT_EQ(encode(s), sBefore);
    }

    // A key package that lists it comes in by the same framing.
    const crypto::KeyPair fKey = crypto::ed25519Generate();
    const HandMember::Committed taken =
        q.commit({{Proposal::add(packageListing("device:7", fKey, richer).keyPackage), {}}}, {});
    EXPECT_EQ(refusal(r, taken.message), "");
    EXPECT_EQ(refusal(s, taken.message), "");
    q.apply(taken);
    EXPECT_EQ(r.epoch(), q.epoch());
    EXPECT_EQ(r.members().size(), 5u);
    EXPECT_EQ(r.exportSecret("quilvexp", {}, 32), s.exportSecret("quilvexp", {}, 32));
    EXPECT_EQ(text(r.receive(q.send("with the newcomer"), nullptr, now()).plaintext), "with the newcomer");
}

// A joining member's key package meets the group's requirement only by listing every type it names that
// is not a default one (RFC 9420 section 7.3).
TEST(MlsRequiredCapabilities, AKeyPackageMeetsARequirementByListingItsTypes)
{
    struct Case {
        const char* name;
        Capabilities offered;
        RequiredCapabilities required;
        bool meets;
    };
    Capabilities richer = Capabilities::ours();
    richer.extensions = {0x0a0a};
    richer.proposals = {0x0a0b};
    const std::vector<Case> cases = {
        {"nothing required", Capabilities::ours(), {}, true},
        {"default extension and proposal types", Capabilities::ours(), {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}, {}},
         true},
        {"an extension not listed", Capabilities::ours(), {{0x0a0a}, {}, {}}, false},
        {"an extension listed", richer, {{0x0a0a}, {}, {}}, true},
        {"a proposal type not listed", Capabilities::ours(), {{}, {0x0a0b}, {}}, false},
        {"a proposal type listed", richer, {{}, {0x0a0b}, {}}, true},
        {"the basic credential", Capabilities::ours(), {{}, {}, {credentialTypeBasic}}, true},
        {"a credential type not listed", richer, {{}, {}, {credentialTypeBasic, credentialTypeX509}}, false},
        {"one of two extensions listed", richer, {{0x0a0a, 0x0a0c}, {}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.meets)
            EXPECT_NO_THROW(requireSupport(c.offered, c.required));
        else
            EXPECT_THROW(requireSupport(c.offered, c.required), Error);
        EXPECT_EQ(decodeExact<RequiredCapabilities>(encode(c.required)), c.required);
    }
}

} // namespace
} // namespace mls
