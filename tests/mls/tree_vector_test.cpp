// Published vectors for the ratchet tree: validation, operations and TreeKEM.
#include <gtest/gtest.h>

#include "mls/tree_math.h"
#include "mls/treekem.h"
#include "support.h"

namespace mls {
namespace {

using nlohmann::json;
using test::hex;

TEST(MlsTreeVectors, TreeValidation)
{
    int index = 0;
    // If the file cannot be read, the null value gives no iterations, and readJson has already
    // failed the test.
    for (const auto& v : test::vectors("mls/tree-validation.json")) {
        SCOPED_TRACE("entry " + std::to_string(index++));
        Bytes encoded = hex(v["tree"]);
        RatchetTree tree = decodeExact<RatchetTree>(encoded);
        // The encoding has one valid form, so decoding and encoding must give back the same bytes.
        EXPECT_EQ(encode(tree), encoded);
        // Fatal, because the loop below uses node numbers as positions in the published arrays.
        ASSERT_EQ(tree.nodeCount(), v["tree_hashes"].size());
        for (std::uint32_t node = 0; node < tree.nodeCount(); ++node) {
            EXPECT_EQ(tree.treeHash(node), hex(v["tree_hashes"][node])) << "node " << node;
            EXPECT_EQ(tree.resolution(node), v["resolutions"][node].get<std::vector<std::uint32_t>>())
                << "node " << node;
        }
        EXPECT_TRUE(tree.parentHashesValid());
        EXPECT_NO_THROW(tree.validate(hex(v["group_id"])));
    }
}

TEST(MlsTreeVectors, TreeOperations)
{
    int index = 0;
    for (const auto& v : test::vectors("mls/tree-operations.json")) {
        SCOPED_TRACE("entry " + std::to_string(index++));
        RatchetTree tree = decodeExact<RatchetTree>(hex(v["tree_before"]));
        EXPECT_EQ(tree.treeHash(), hex(v["tree_hash_before"]));
        Proposal proposal = decodeExact<Proposal>(hex(v["proposal"]));
        // Needed for an update alone, which replaces the sender's own leaf. A removal names its
        // target, and an add goes to the place addLeaf finds.
        std::uint32_t sender = v["proposal_sender"];
        switch (proposal.type) {
        case ProposalType::add:
            tree.addLeaf(proposal.keyPackage.leafNode);
            break;
        case ProposalType::update:
            tree.updateLeaf(sender, proposal.leafNode);
            break;
        case ProposalType::remove:
            tree.removeLeaf(proposal.removed);
            break;
        default:
            // FAIL returns from the test, so the entries after this one are not run.
            FAIL() << "unexpected proposal type";
        }
        EXPECT_EQ(encode(tree), hex(v["tree_after"]));
        EXPECT_EQ(tree.treeHash(), hex(v["tree_hash_after"]));
    }
}

// Each parameter is the position of one entry in the published file. SetUp rebuilds that entry's
// tree and the private state of its listed members, and the tests work on copies.
class TreeKem : public ::testing::TestWithParam<int> {
protected:
    struct Member {
        std::uint32_t leaf;
        Bytes signaturePrivate;
        TreePrivateKeys keys;
    };

    void SetUp() override
    {
        // at() throws when the entry does not exist, which fails the test instead of leaving it
        // with no data.
        v = test::vectors("mls/treekem.json").at(static_cast<std::size_t>(GetParam()));
        tree = decodeExact<RatchetTree>(hex(v["ratchet_tree"]));
        for (const auto& p : v["leaves_private"]) {
            Member m{p["index"], hex(p["signature_priv"]), {}};
            m.keys.leafIndex = m.leaf;
            m.keys.keys[tree::leafNode(m.leaf)] = hex(p["encryption_priv"]);
            for (const auto& s : p["path_secrets"]) {
                std::uint32_t node = s["node"];
                // A path secret determines the node's whole key pair. Its public half must match
                // the tree before the private half is filed under the node number.
                crypto::KeyPair pair = nodeKeyPair(hex(s["path_secret"]));
                EXPECT_EQ(pair.publicKey, tree.encryptionKey(node)) << "path secret of node " << node;
                m.keys.keys[node] = pair.privateKey;
            }
            members.push_back(std::move(m));
        }
    }

    // The hash is a parameter because paths are encrypted under the tree that results from merging
    // them, not the one loaded in SetUp.
    GroupContext context(const Bytes& treeHash) const
    {
        GroupContext c;
        c.groupId = hex(v["group_id"]);
        c.epoch = v["epoch"];
        c.treeHash = treeHash;
        c.confirmedTranscriptHash = hex(v["confirmed_transcript_hash"]);
        return c;
    }

    json v;
    RatchetTree tree;
    std::vector<Member> members;
};

TEST_P(TreeKem, PublishedPathsOpenForEveryMember)
{
    for (const auto& u : v["update_paths"]) {
        std::uint32_t sender = u["sender"];
        SCOPED_TRACE("sender " + std::to_string(sender));
        UpdatePath path = decodeExact<UpdatePath>(hex(u["update_path"]));
        // The update paths are alternatives, not a sequence: each one applies to the loaded tree.
        RatchetTree merged = tree;
        mergePath(merged, sender, path, hex(v["group_id"]));
        EXPECT_EQ(merged.treeHash(), hex(u["tree_hash_after"]));
        EXPECT_TRUE(merged.parentHashesValid());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].leaf == sender)
                continue;
            // A fresh copy for each path, so keys gained from one cannot help to open the next.
            TreePrivateKeys keys = members[i].keys;
            DecryptedPath opened = decryptPath(merged, sender, path, context(merged.treeHash()), {}, keys);
            // The published list is indexed by leaf number, which differs from i when the tree has
            // blank leaves.
            EXPECT_EQ(opened.pathSecret, hex(u["path_secrets"][members[i].leaf])) << "member at leaf " << members[i].leaf;
            EXPECT_EQ(opened.commitSecret, hex(u["commit_secret"]));
        }
    }
}

TEST_P(TreeKem, FreshPathsFromEveryMemberAgree)
{
    for (const Member& committer : members) {
        SCOPED_TRACE("committer " + std::to_string(committer.leaf));
        RatchetTree ours = tree;
        // Takes the leaf from the untouched tree while the copy is being changed.
        OwnPath own = mergeOwnPath(ours, committer.leaf, *tree.leaf(committer.leaf), hex(v["group_id"]),
                                   committer.signaturePrivate);
        EXPECT_TRUE(ours.parentHashesValid());
        GroupContext ctx = context(ours.treeHash());
        // Here the leaf must come from the merged tree, since merging gave it a new key, parent
        // hash and signature.
        UpdatePath path = encryptPath(ours, own, *ours.leaf(committer.leaf), ctx, {});
        UpdatePath wire = decodeExact<UpdatePath>(encode(path));
        for (const Member& receiver : members) {
            if (receiver.leaf == committer.leaf)
                continue;
            RatchetTree theirs = tree;
            mergePath(theirs, committer.leaf, wire, hex(v["group_id"]));
            EXPECT_EQ(theirs, ours);
            TreePrivateKeys keys = receiver.keys;
            DecryptedPath opened = decryptPath(theirs, committer.leaf, wire, ctx, {}, keys);
            EXPECT_EQ(opened.commitSecret, own.commitSecret);
            // The secret a receiver decrypts must be the one the committer would hand to a new
            // member at that leaf.
            EXPECT_EQ(opened.pathSecret, own.pathSecretFor(receiver.leaf));
        }
    }
}

// The end is excluded, so this runs entries 0 to 10. Entries added to the file later need a higher
// bound.
INSTANTIATE_TEST_SUITE_P(MlsTreeVectors, TreeKem, ::testing::Range(0, 11));

} // namespace
} // namespace mls
