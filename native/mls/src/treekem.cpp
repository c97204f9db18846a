/*
 * Creates, sends and applies the new keys that a commit puts on the path from one leaf to the
 * root. The committer calls mergeOwnPath, which derives a chain of path secrets and updates its
 * tree, and then encryptPath, which seals those secrets for the other members. A receiver calls
 * mergePath to check the path and install its public keys, and then decryptPath, which opens one
 * secret and derives the private keys above it. Both sides end the chain on the same commit
 * secret. They must agree on the filtered path and on the order of recipients, because secrets are
 * matched by position.
 */
#include "mls/treekem.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "mls/hpke.h"
#include "mls/tree_math.h"

namespace mls {

namespace {

constexpr std::string_view pathLabel = "UpdatePathNode";

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

void wipe(Bytes& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
}

// Sets the parent nodes of a filtered direct path, top down, each with the parent hash of the node
// above it. Returns the parent hash the leaf must carry.
Bytes setPathNodes(RatchetTree& tree, std::uint32_t leafIndex, const std::vector<std::uint32_t>& nodes,
                   const std::vector<Bytes>& publicKeys)
{
    Bytes parentHash;
    // Runs from the top because a node's parent hash can be computed once the node above is in
    // place. The topmost node gets an empty parent hash, and an empty path returns an empty hash
    // for the leaf.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        tree.setParent(nodes[i], ParentNode{publicKeys[i], parentHash, {}});
        parentHash = tree.parentHash(nodes[i], tree.copathChild(leafIndex, nodes[i]));
    }
    return parentHash;
}

// The resolution of the copath child under a path node, without the leaves added by this commit.
std::vector<std::uint32_t> recipients(const RatchetTree& tree, std::uint32_t leafIndex, std::uint32_t node,
                                      const std::set<std::uint32_t>& excludedLeaves)
{
    std::vector<std::uint32_t> res = tree.resolution(tree.copathChild(leafIndex, node));
    // Parent nodes in the resolution stay; just excluded leaves drop out. encryptPath and
    // decryptPath both use this list, so a change to its order or filter would pair members with
    // the wrong ciphertext.
    std::erase_if(res, [&](std::uint32_t n) { return tree::isLeaf(n) && excludedLeaves.contains(tree::leafIndex(n)); });
    return res;
}

} // namespace

TreePrivateKeys::~TreePrivateKeys()
{
    for (auto& [node, key] : keys)
        wipe(key);
}

// The "node" label keeps the key pair apart from the next path secret, which comes from the same
// input under "path". The intermediate secret is wiped as soon as the pair exists.
crypto::KeyPair nodeKeyPair(ByteView pathSecret)
{
    Bytes nodeSecret = deriveSecret(pathSecret, "node");
    crypto::KeyPair pair = hpke::deriveKeyPair(nodeSecret);
    wipe(nodeSecret);
    return pair;
}

// One step up the chain. The derivation is one-way, so whoever holds a path secret can compute
// those above it but not those below.
Bytes nextPathSecret(ByteView pathSecret)
{
    return deriveSecret(pathSecret, "path");
}

// Walks from the given node to the root, storing a private key for each node that isn't blank, and
// returns the secret one step past the last of them, which is the commit secret. If a derived
// public key differs from the tree's, it throws with the keys stored so far still in place, which
// is why decryptPath calls it on a copy.
Bytes TreePrivateKeys::implantPathSecret(const RatchetTree& tree, std::uint32_t node, ByteView pathSecret)
{
    std::vector<std::uint32_t> path = tree::directPath(tree::leafNode(leafIndex), tree.leafCount());
    auto start = std::find(path.begin(), path.end(), node);
    require(start != path.end(), "path secret for a node not above this member");
    Bytes secret(pathSecret.begin(), pathSecret.end());
    for (auto it = start; it != path.end(); ++it) {
        // A blank node doesn't advance the chain, because mergeOwnPath derives one secret per
        // filtered node. Deriving here too would put all later secrets out of step.
        if (tree.blank(*it))
            continue;
        crypto::KeyPair pair = nodeKeyPair(secret);
        require(pair.publicKey == tree.encryptionKey(*it), "path secret does not match the tree");
        keys[*it] = std::move(pair.privateKey);
        Bytes next = nextPathSecret(secret);
        wipe(secret);
        secret = std::move(next);
    }
    return secret;
}

void TreePrivateKeys::forget(const std::vector<std::uint32_t>& nodes)
{
    for (auto node : nodes) {
        auto found = keys.find(node);
        if (found != keys.end()) {
            // The bytes are cleared before erase, since freeing the memory would leave them
            // readable. Nodes without a stored key are passed over.
            wipe(found->second);
            keys.erase(found);
        }
    }
}

void TreePrivateKeys::encode(Writer& w) const
{
    w.u32(leafIndex);
    w.vector([&](Writer& inner) {
        for (const auto& [node, key] : keys) {
            inner.u32(node);
            inner.opaque(key);
        }
    });
}

TreePrivateKeys TreePrivateKeys::decode(Reader& r)
{
    TreePrivateKeys k;
    k.leafIndex = r.u32();
    Reader body = r.vector();
    while (!body.empty()) {
        std::uint32_t node = body.u32();
        // emplace reports false for a node that is already present, so a repeated entry is
        // rejected and cannot replace the earlier key.
        require(k.keys.emplace(node, body.opaque()).second, "private key listed twice");
    }
    return k;
}

OwnPath::~OwnPath()
{
    for (auto& secret : pathSecrets)
        wipe(secret);
    wipe(commitSecret);
}

// Finds the secret of the lowest node above both leaves, from which the other member can derive
// the rest of the path. For leaf nodes 0 and 4 that is node 3. It relies on nodes and pathSecrets
// running in parallel, and the returned reference lasts no longer than this object.
const Bytes& OwnPath::pathSecretFor(std::uint32_t otherLeaf) const
{
    std::uint32_t ancestor = tree::commonAncestor(tree::leafNode(leafIndex), tree::leafNode(otherLeaf));
    auto found = std::find(nodes.begin(), nodes.end(), ancestor);
    require(found != nodes.end(), "no path secret for that member");
    return pathSecrets[static_cast<std::size_t>(found - nodes.begin())];
}

OwnPath mergeOwnPath(RatchetTree& tree, std::uint32_t leafIndex, LeafNode leaf, ByteView groupId,
                     ByteView signaturePrivate)
{
    OwnPath own;
    own.leafIndex = leafIndex;
    own.privateKeys.leafIndex = leafIndex;
    // The old path is blanked first, so that nodes left out of the filtered path don't keep their
    // former keys.
    tree.blankPath(leafIndex);
    own.nodes = tree.filteredDirectPath(leafIndex);

    std::vector<Bytes> publicKeys;
    // The chain starts from fresh randomness. With two nodes, the first secret belongs to
    // nodes[0], the second to nodes[1], and the third becomes the commit secret. With no nodes,
    // the random value itself is the commit secret.
    Bytes secret = crypto::randomBytes(crypto::hashLength);
    for (auto node : own.nodes) {
        crypto::KeyPair pair = nodeKeyPair(secret);
        publicKeys.push_back(pair.publicKey);
        own.privateKeys.keys[node] = std::move(pair.privateKey);
        // The next secret has to be derived before the current one is moved into pathSecrets.
        Bytes next = nextPathSecret(secret);
        own.pathSecrets.push_back(std::move(secret));
        secret = std::move(next);
    }
    own.commitSecret = std::move(secret);

    // The leaf key is generated independently, so it can't be derived from a path secret sent to
    // others.
    crypto::KeyPair leafKeys = crypto::x25519Generate();
    leaf.encryptionKey = leafKeys.publicKey;
    leaf.source = LeafNodeSource::commit;
    leaf.lifetime = {};
    leaf.parentHash = setPathNodes(tree, leafIndex, own.nodes, publicKeys);
    // Signing comes after the key, source and parent hash are set, because the signature covers
    // them. The group id and leaf index tie the leaf to its place in this group.
    leaf.sign(signaturePrivate, LeafNodeGroup{Bytes(groupId.begin(), groupId.end()), leafIndex});
    tree.setLeaf(leafIndex, std::move(leaf));
    own.privateKeys.keys[tree::leafNode(leafIndex)] = std::move(leafKeys.privateKey);
    return own;
}

// Expects the tree that mergeOwnPath has already updated, since the public keys are read from it.
// The secret at index i is sealed separately to each recipient below the other child of nodes[i].
// A node whose recipients are all excluded still gets an entry, with an empty list, so the
// positions hold.
UpdatePath encryptPath(const RatchetTree& tree, const OwnPath& path, const LeafNode& leaf,
                       const GroupContext& context, const std::set<std::uint32_t>& excludedLeaves)
{
    Bytes contextBytes = encode(context);
    UpdatePath out;
    out.leafNode = leaf;
    for (std::size_t i = 0; i < path.nodes.size(); ++i) {
        UpdatePathNode node;
        node.encryptionKey = tree.encryptionKey(path.nodes[i]);
        for (auto recipient : recipients(tree, path.leafIndex, path.nodes[i], excludedLeaves)) {
            LabeledCiphertext sealed =
                encryptWithLabel(tree.encryptionKey(recipient), pathLabel, contextBytes, path.pathSecrets[i]);
            node.encryptedPathSecret.push_back({std::move(sealed.kemOutput), std::move(sealed.ciphertext)});
        }
        out.nodes.push_back(std::move(node));
    }
    return out;
}

void mergePath(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path, ByteView groupId)
{
    require(tree.leaf(sender) != nullptr, "path from a leaf without a member");
    std::vector<std::uint32_t> nodes = tree.filteredDirectPath(sender);
    // setPathNodes indexes the received keys by position in nodes, so the two lengths must agree
    // before it runs.
    require(path.nodes.size() == nodes.size(), "update path of the wrong length");
    const LeafNode& leaf = path.leafNode;
    require(leaf.source == LeafNodeSource::commit, "update path leaf not from a commit");
    require(leaf.encryptionKey != tree.leaf(sender)->encryptionKey, "update path keeps the old leaf key");
    validateLeafNode(leaf, LeafNodeGroup{Bytes(groupId.begin(), groupId.end()), sender}, std::nullopt);

    // The changes go into a copy that replaces the tree after the last check, so a rejected path
    // leaves the caller's tree as it was.
    RatchetTree merged = tree;
    merged.blankPath(sender);
    std::vector<Bytes> publicKeys;
    for (const auto& node : path.nodes)
        publicKeys.push_back(node.encryptionKey);
    Bytes leafParentHash = setPathNodes(merged, sender, nodes, publicKeys);
    // The hash is recomputed from the received public keys. Since the signed leaf carries it, a
    // match ties the whole path to the sender's signature.
    require(leaf.parentHash == leafParentHash, "update path leaf has the wrong parent hash");
    merged.setLeaf(sender, leaf);
    tree = std::move(merged);
}

// Call it after mergePath on the same tree, because the derived keys are compared with the
// sender's new public keys there. The context must encode to the same bytes that encryptPath used,
// or the decryption fails.
DecryptedPath decryptPath(const RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                          const GroupContext& context, const std::set<std::uint32_t>& excludedLeaves,
                          TreePrivateKeys& own)
{
    require(own.leafIndex != sender, "own update path");
    std::vector<std::uint32_t> nodes = tree.filteredDirectPath(sender);
    require(path.nodes.size() == nodes.size(), "update path of the wrong length");
    std::uint32_t ancestor = tree::commonAncestor(tree::leafNode(own.leafIndex), tree::leafNode(sender));
    auto at = std::find(nodes.begin(), nodes.end(), ancestor);
    require(at != nodes.end(), "update path skips this member");
    const UpdatePathNode& node = path.nodes[static_cast<std::size_t>(at - nodes.begin())];

    std::vector<std::uint32_t> res = recipients(tree, sender, ancestor, excludedLeaves);
    require(node.encryptedPathSecret.size() == res.size(), "update path node with the wrong number of secrets");
    // The position in the resolution selects the ciphertext. If the sender is node 0 and this
    // member is node 4 of a 4-leaf tree, the ancestor is 3. With node 5 blank, the resolution is
    // 4, 6 and this member opens entry 0.
    auto mine = std::find_if(res.begin(), res.end(), [&](std::uint32_t n) { return own.keys.contains(n); });
    require(mine != res.end(), "no key to open the update path");
    const HpkeCiphertext& sealed = node.encryptedPathSecret[static_cast<std::size_t>(mine - res.begin())];

    DecryptedPath out;
    // The node's public key is in the tree: the decryption need not derive it from the private key.
    out.pathSecret = decryptWithLabel(own.keys.at(*mine), pathLabel, encode(context), sealed.kemOutput,
                                      sealed.ciphertext, tree.encryptionKey(*mine));
    TreePrivateKeys updated = own;
    // Dropping the old keys on the sender's whole path also covers nodes that are now blank, which
    // implantPathSecret skips. Working on a copy keeps own unchanged if that call throws.
    updated.forget(tree::directPath(tree::leafNode(sender), tree.leafCount()));
    out.commitSecret = updated.implantPathSecret(tree, ancestor, out.pathSecret);
    own = std::move(updated);
    return out;
}

} // namespace mls
