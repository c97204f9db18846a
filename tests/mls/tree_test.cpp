// Ratchet trees built here: adding, removing and truncating, TreeKEM among members with blanks and
// unmerged leaves, and the checks that catch a changed node or path.
#include <gtest/gtest.h>

#include "mls/tree_math.h"
#include "mls/treekem.h"

namespace mls {
namespace {

constexpr std::uint64_t now = 1'800'000'000;
const Bytes groupId = toBytes("chat:1");

struct Member {
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageBundle bundle;
    TreePrivateKeys keys;
};

// A group's tree with every member's private keys, as each member would hold them.
class Group {
public:
    explicit Group(std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            add();
    }

    // Adds a member who holds the private key of its own leaf and nothing above it. The first one
    // creates the tree; for later ones addLeaf picks the place.
    std::uint32_t add()
    {
        auto m = std::make_unique<Member>();
        m->bundle = createKeyPackage(toBytes("device:" + std::to_string(members.size())), m->signer,
                                     Lifetime::startingAt(now));
        const LeafNode& leaf = m->bundle.keyPackage.leafNode;
        std::uint32_t index = 0;
        if (tree.leafCount() == 0)
            tree = RatchetTree(leaf);
        else
            index = tree.addLeaf(leaf);
        m->keys.leafIndex = index;
        // Private keys are filed by node index, not leaf index: leaf 3 is node 6.
        m->keys.keys[tree::leafNode(index)] = m->bundle.encryptionPrivate;
        members[index] = std::move(m);
        return index;
    }

    void remove(std::uint32_t leaf)
    {
        // Taken before the removal, which may shrink the tree and with it the path. These nodes
        // become blank, so the remaining members must drop their keys.
        std::vector<std::uint32_t> stale = tree::directPath(tree::leafNode(leaf), tree.leafCount());
        tree.removeLeaf(leaf);
        members.erase(leaf);
        for (auto& [index, m] : members)
            m->keys.forget(stale);
    }

    // Describes the tree as it stands at the call, so commitFrom asks for it after the committer's
    // path is merged.
    GroupContext context() const
    {
        GroupContext c;
        c.groupId = groupId;
        c.epoch = 1;
        c.treeHash = tree.treeHash();
        return c;
    }

    // One member commits; every other member processes the path. Returns the committer's secret
    // after checking everyone derived the same one.
    Bytes commitFrom(std::uint32_t committer, const std::set<std::uint32_t>& added = {})
    {
        Member& self = *members.at(committer);
        // Receivers start from this copy, since mergeOwnPath changes the shared tree in place.
        RatchetTree before = tree;
        OwnPath own = mergeOwnPath(tree, committer, *tree.leaf(committer), groupId, self.signer.privateKey);
        EXPECT_TRUE(tree.parentHashesValid());
        EXPECT_NO_THROW(tree.validate(groupId));
        GroupContext ctx = context();
        UpdatePath path = decodeExact<UpdatePath>(encode(encryptPath(tree, own, *tree.leaf(committer), ctx, added)));
        for (auto& [index, m] : members) {
            if (index == committer)
                continue;
            if (added.contains(index)) {
                // A member added by this commit gets its path secret in the Welcome.
                std::uint32_t ancestor = tree::commonAncestor(tree::leafNode(committer), tree::leafNode(index));
                EXPECT_EQ(m->keys.implantPathSecret(tree, ancestor, own.pathSecretFor(index)), own.commitSecret);
                continue;
            }
            RatchetTree theirs = before;
            mergePath(theirs, committer, path, groupId);
            EXPECT_EQ(theirs, tree);
            // The member's own keys are passed, not a copy, so the next commit builds on what this
            // one leaves in them.
            EXPECT_EQ(decryptPath(theirs, committer, path, ctx, added, m->keys).commitSecret, own.commitSecret)
                << "member at leaf " << index;
        }
        // The path is encrypted to the others, so the committer's new keys come from mergeOwnPath
        // instead.
        self.keys = own.privateKeys;
        return own.commitSecret;
    }

    RatchetTree tree;
    std::map<std::uint32_t, std::unique_ptr<Member>> members;
};

TEST(MlsTree, PathsAndAncestorsInAnEightLeafTree)
{
    using V = std::vector<std::uint32_t>;
    // Leaves have even node numbers and parents odd ones. Going up from node 0 passes 1, 3 and the
    // root 7, and the siblings along the way are 2, 5 and 11.
    EXPECT_EQ(tree::directPath(0, 8), (V{1, 3, 7}));
    EXPECT_EQ(tree::copath(0, 8), (V{2, 5, 11}));
    EXPECT_EQ(tree::directPath(13, 8), (V{11, 7}));
    EXPECT_EQ(tree::copath(7, 8), V{});
    // Two nodes and their lowest common ancestor. A node counts as its own ancestor, so 4 and 3
    // meet at 3.
    const std::uint32_t ancestors[][3] = {{0, 2, 1}, {0, 6, 3}, {8, 14, 11}, {0, 14, 7}, {4, 3, 3}, {9, 12, 11}, {6, 6, 6}};
    for (const auto& [a, b, expected] : ancestors) {
        EXPECT_EQ(tree::commonAncestor(a, b), expected) << a << " and " << b;
        EXPECT_EQ(tree::commonAncestor(b, a), expected) << b << " and " << a;
    }
    EXPECT_TRUE(tree::inSubtree(6, 3));
    EXPECT_FALSE(tree::inSubtree(8, 3));
    EXPECT_FALSE(tree::inSubtree(7, 3));
}

TEST(MlsTree, AddFillsTheLeftmostBlankAndRemoveTruncates)
{
    Group g(3);
    EXPECT_EQ(g.tree.leafCount(), 4u);
    // Fills nodes 1 and 3, so the member added next is recorded as unmerged at node 3.
    g.commitFrom(0);
    EXPECT_EQ(g.add(), 3u);
    EXPECT_EQ(g.tree.parentNode(3)->unmergedLeaves, std::vector<std::uint32_t>{3});
    EXPECT_EQ(g.tree.resolution(tree::root(4)), (std::vector<std::uint32_t>{3, 6}));
    EXPECT_EQ(g.add(), 4u);
    EXPECT_EQ(g.tree.leafCount(), 8u);

    g.remove(1);
    EXPECT_EQ(g.add(), 1u) << "the blank left by a removal is used first";
    g.remove(4);
    EXPECT_EQ(g.tree.leafCount(), 4u) << "an empty right half is dropped";
    // Without leaf 3 the right half still holds leaf 2; once that goes too, the tree halves to two
    // leaves.
    g.remove(3);
    g.remove(2);
    EXPECT_EQ(g.tree.leafCount(), 2u);
    EXPECT_EQ(decodeExact<RatchetTree>(encode(g.tree)), g.tree);
}

TEST(MlsTree, EveryMemberDerivesTheCommitSecretOfEveryCommitter)
{
    Group g(5);
    g.commitFrom(0);
    std::uint32_t late = g.add();
    // Leaf 2 is node 4, so this blanks nodes 5, 3 and 7 and the commits below start on a tree with
    // holes.
    g.remove(2);
    std::set<Bytes> secrets;
    // insert reports false for a repeated value, so every commit must also give a new secret.
    for (std::uint32_t committer : {1u, late, 4u, 0u, 3u})
        EXPECT_TRUE(secrets.insert(g.commitFrom(committer)).second);

    // New members of the same commit are skipped in the path and join from their path secret.
    std::uint32_t a = g.add();
    // The first newcomer takes the blank at leaf 2, this one leaf 6.
    std::uint32_t b = g.add();
    g.commitFrom(1, {a, b});
    g.commitFrom(a);
}

TEST(MlsTree, ChangedNodesFailParentHashes)
{
    Group g(6);
    // Commits from both halves leave keys at nodes 1, 3, 7 and 9; the loop passes over blank
    // parents.
    g.commitFrom(5);
    g.commitFrom(0);
    ASSERT_TRUE(g.tree.parentHashesValid());
    for (std::uint32_t node = 1; node < g.tree.nodeCount(); node += 2) {
        const ParentNode* parent = g.tree.parentNode(node);
        if (!parent)
            continue;
        RatchetTree changed = g.tree;
        ParentNode altered = *parent;
        // The new key is well formed, so what fails is the parent hash stored below this node,
        // which covers the old key.
        altered.encryptionKey = crypto::x25519Generate().publicKey;
        changed.setParent(node, altered);
        EXPECT_FALSE(changed.parentHashesValid()) << "node " << node;
        EXPECT_THROW(changed.validate(groupId), Error);
    }
    RatchetTree resigned = g.tree;
    LeafNode leaf = *resigned.leaf(1);
    leaf.signature[0] ^= 1;
    resigned.setLeaf(1, leaf);
    EXPECT_THROW(resigned.validate(groupId), Error);
}

TEST(MlsTree, ChangedUpdatePathsAreRefused)
{
    Group g(4);
    g.commitFrom(0);
    // Kept because mergeOwnPath moves the group's tree on, while a receiver must merge into the
    // earlier one.
    RatchetTree before = g.tree;
    Member& committer = *g.members.at(2);
    OwnPath own = mergeOwnPath(g.tree, 2, *g.tree.leaf(2), groupId, committer.signer.privateKey);
    GroupContext ctx = g.context();
    UpdatePath path = encryptPath(g.tree, own, *g.tree.leaf(2), ctx, {});

    UpdatePath otherKey = path;
    // The committer's signed leaf is bound to the old key through its parent hash.
    otherKey.nodes[0].encryptionKey = crypto::x25519Generate().publicKey;
    RatchetTree tree = before;
    EXPECT_THROW(mergePath(tree, 2, otherKey, groupId), Error);
    EXPECT_EQ(tree, before) << "a refused path leaves the tree as it was";

    UpdatePath shortPath = path;
    // The path from leaf 2 needs two entries, for nodes 5 and 3.
    shortPath.nodes.pop_back();
    EXPECT_THROW(mergePath(tree, 2, shortPath, groupId), Error);
    EXPECT_THROW(mergePath(tree, 2, path, toBytes("chat:2")), Error) << "leaf signed for another group";

    mergePath(tree, 2, path, groupId);
    TreePrivateKeys keys = g.members.at(0)->keys;
    UpdatePath garbled = path;
    // Entry 1 is the root's. Member 0 sits in the other half from leaf 2, so this is the secret it
    // has to open.
    garbled.nodes[1].encryptedPathSecret[0].ciphertext[3] ^= 1;
    EXPECT_THROW(decryptPath(tree, 2, garbled, ctx, {}, keys), Error);
    EXPECT_EQ(keys, g.members.at(0)->keys) << "keys unchanged after a failure";
    GroupContext otherContext = ctx;
    // The context is bound into the encryption, so even a different epoch number stops the path
    // from opening.
    otherContext.epoch++;
    EXPECT_THROW(decryptPath(tree, 2, path, otherContext, {}, keys), Error);
    EXPECT_EQ(decryptPath(tree, 2, path, ctx, {}, keys).commitSecret, own.commitSecret);
}

TEST(MlsTree, MalformedTreesAreRefused)
{
    Group g(3);
    g.commitFrom(0);
    Bytes good = encode(g.tree);
    Reader outer(good);
    Reader body = outer.vector();
    Bytes nodes = body.raw(body.remaining());
    // A zero byte stands for a blank node. The encoding must end at the last filled node, so the
    // contents are taken out of their length prefix, extended and wrapped again.
    nodes.push_back(0);
    Writer trailingBlank;
    trailingBlank.opaque(nodes);
    EXPECT_THROW(decodeExact<RatchetTree>(trailingBlank.bytes()), Error);
    EXPECT_THROW(decodeExact<RatchetTree>(fromHex("00")), Error) << "empty tree";
    EXPECT_THROW(decodeExact<RatchetTree>(fromHex("0100")), Error) << "only a blank";
    // Length 2, node present, type 3; the known types are 1 for a leaf and 2 for a parent.
    EXPECT_THROW(decodeExact<RatchetTree>(fromHex("020103")), Error) << "unknown node type";
}

} // namespace
} // namespace mls
