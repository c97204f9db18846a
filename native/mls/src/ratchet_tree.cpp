/*
 * Keeps the public ratchet tree of a group as a flat array of optional nodes, leaves at even
 * indices and parents at odd ones, and does the lookups, changes, hashing and checks on it.
 * Lookups report a blank node as absent, and resolution() turns blanks into the nodes that stand
 * in for them, which the filtered path and the parent hash check build on. Changes must keep the
 * array exactly as wide as the leaf count demands, so growing and shrinking set both together. A
 * tree read by decode() has had only its shape checked; validate() does the checks of keys,
 * unmerged leaves and parent hashes.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>

#include "mls/tree_math.h"

namespace mls {

namespace {

// These values go both into the encoded tree and into the input of treeHash(), so changing one
// alters the format and the hashes alike.
constexpr std::uint8_t nodeTypeLeaf = 1;
constexpr std::uint8_t nodeTypeParent = 2;
// Trees beyond this many leaves are refused on decoding.
constexpr std::uint32_t maxLeaves = 1u << 16;

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

void encodeNode(Writer& w, const Node& node)
{
    if (const auto* leaf = std::get_if<LeafNode>(&node)) {
        w.u8(nodeTypeLeaf);
        leaf->encode(w);
    } else {
        w.u8(nodeTypeParent);
        std::get<ParentNode>(node).encode(w);
    }
}

Node decodeNode(Reader& r)
{
    switch (r.u8()) {
    case nodeTypeLeaf:
        return LeafNode::decode(r);
    case nodeTypeParent:
        return ParentNode::decode(r);
    default:
        throw Error("invalid node type");
    }
}

// The smallest power of two that is at least the given count.
std::uint32_t fullLeafCount(std::uint32_t atLeast)
{
    std::uint32_t n = 1;
    while (n < atLeast)
        n *= 2;
    return n;
}

} // namespace

// treeHash() hashes these same bytes, so the field order matters to the hashes as well as to
// decode(), which reads the fields back in this order.
void ParentNode::encode(Writer& w) const
{
    w.opaque(encryptionKey);
    w.opaque(parentHash);
    w.vector([&](Writer& inner) {
        for (auto leaf : unmergedLeaves)
            inner.u32(leaf);
    });
}

ParentNode ParentNode::decode(Reader& r)
{
    ParentNode p;
    p.encryptionKey = r.opaque();
    p.parentHash = r.opaque();
    Reader body = r.vector();
    while (!body.empty())
        p.unmergedLeaves.push_back(body.u32());
    return p;
}

// With a single leaf, node 0 is also the root, so there are no parents yet.
RatchetTree::RatchetTree(LeafNode first) : leaves(1), nodes{Node(std::move(first))} {}

void RatchetTree::encode(Writer& w) const
{
    // Trailing blanks are left out, since decode() refuses a tree that ends in one and restores
    // them from the width. A tree of blanks alone is written as an empty vector, which decode()
    // refuses too.
    std::size_t used = nodes.size();
    while (used > 0 && !nodes[used - 1])
        --used;
    w.vector([&](Writer& inner) {
        for (std::size_t i = 0; i < used; ++i) {
            inner.u8(nodes[i] ? 1 : 0);
            if (nodes[i])
                encodeNode(inner, *nodes[i]);
        }
    });
}

// Rebuilds the array in index order, one presence flag per node, then widens it to the full tree.
RatchetTree RatchetTree::decode(Reader& r)
{
    RatchetTree t;
    Reader body = r.vector();
    while (!body.empty()) {
        std::uint8_t present = body.u8();
        require(present <= 1, "invalid optional presence flag");
        if (present == 0) {
            t.nodes.emplace_back();
            continue;
        }
        Node node = decodeNode(body);
        // The index the node is about to take is the current size, and even indices are leaves.
        // Without this check, std::get in leaf() or parentNode() would throw later on a node of
        // the other kind.
        bool atLeaf = t.nodes.size() % 2 == 0;
        require(atLeaf == std::holds_alternative<LeafNode>(node), "node of the wrong type for its position");
        t.nodes.emplace_back(std::move(node));
        require(t.nodes.size() < 2ull * maxLeaves, "tree too large");
    }
    require(!t.nodes.empty() && t.nodes.back(), "tree empty or ending in a blank node");
    // The last node present fixes the size: 5 nodes reach leaf 2, so 5 / 2 + 1 = 3 leaves, rounded
    // up to 4, and the array grows from 5 to 7 nodes with blanks.
    t.leaves = fullLeafCount(static_cast<std::uint32_t>(t.nodes.size() / 2 + 1));
    t.nodes.resize(tree::nodeWidth(t.leaves));
    // resolution() turns these entries into node indices without checking them, so they must be in
    // range before anything walks the tree. Whether the leaf is occupied is left to validate().
    for (std::uint32_t node = 1; node < t.nodes.size(); node += 2)
        if (const ParentNode* parent = t.parentNode(node))
            for (auto u : parent->unmergedLeaves)
                require(u < t.leaves && tree::inSubtree(tree::leafNode(u), node), "unmerged leaf outside its subtree");
    return t;
}

bool RatchetTree::blank(std::uint32_t node) const
{
    require(node < nodes.size(), "node outside the tree");
    return !nodes[node].has_value();
}

// Gives null both for a blank leaf and for an index past the end, so callers can probe freely. The
// pointer goes into the node array: it does not outlive a resize or a replacement of that leaf.
const LeafNode* RatchetTree::leaf(std::uint32_t leafIndex) const
{
    if (leafIndex >= leaves || !nodes[tree::leafNode(leafIndex)])
        return nullptr;
    return &std::get<LeafNode>(*nodes[tree::leafNode(leafIndex)]);
}

const ParentNode* RatchetTree::parentNode(std::uint32_t node) const
{
    if (node >= nodes.size() || tree::isLeaf(node) || !nodes[node])
        return nullptr;
    return &std::get<ParentNode>(*nodes[node]);
}

// Unlike leaf() and parentNode(), throws for a blank or out-of-range node, as there is no key to
// refer to.
const Bytes& RatchetTree::encryptionKey(std::uint32_t node) const
{
    require(!blank(node), "blank node has no key");
    if (tree::isLeaf(node))
        return std::get<LeafNode>(*nodes[node]).encryptionKey;
    return std::get<ParentNode>(*nodes[node]).encryptionKey;
}

std::vector<std::uint32_t> RatchetTree::memberLeaves() const
{
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i < leaves; ++i)
        if (leaf(i))
            members.push_back(i);
    return members;
}

// Gives the non-blank nodes that together cover the members below a node: the node itself followed
// by its unmerged leaves, or, when it is blank, the resolutions of its children from left to
// right. With 4 leaves, nodes 3 and 5 blank, node 1 set with nothing unmerged and only leaf 2
// present on the right, the root resolves to {1, 4}.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t node) const
{
    if (!blank(node)) {
        std::vector<std::uint32_t> out{node};
        if (const ParentNode* p = parentNode(node))
            for (auto unmerged : p->unmergedLeaves)
                out.push_back(tree::leafNode(unmerged));
        return out;
    }
    if (tree::isLeaf(node))
        return {};
    std::vector<std::uint32_t> out = resolution(tree::left(node));
    std::vector<std::uint32_t> right = resolution(tree::right(node));
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

// The leaf must lie below the ancestor. That is not checked: a leaf from elsewhere simply gets the
// left child.
std::uint32_t RatchetTree::copathChild(std::uint32_t leafIndex, std::uint32_t ancestor) const
{
    std::uint32_t left = tree::left(ancestor);
    return tree::inSubtree(tree::leafNode(leafIndex), left) ? tree::right(ancestor) : left;
}

std::vector<std::uint32_t> RatchetTree::filteredDirectPath(std::uint32_t leafIndex) const
{
    std::vector<std::uint32_t> path;
    // A parent is dropped when nobody is on its other side. With members at leaves 0 and 2 of 4
    // and all parents blank, the path of leaf 0 is 1, 3; node 1 goes because node 2 is blank, node
    // 3 stays because its right side resolves to {4}.
    for (auto node : tree::directPath(tree::leafNode(leafIndex), leaves))
        if (!resolution(copathChild(leafIndex, node)).empty())
            path.push_back(node);
    return path;
}

// Doubling leaves every existing index valid: the old root becomes the left child of the new one,
// and all new nodes are appended blank.
void RatchetTree::extend()
{
    require(leaves < maxLeaves, "tree too large");
    leaves = leaves == 0 ? 1 : leaves * 2;
    nodes.resize(tree::nodeWidth(leaves));
}

// Fills the leftmost blank leaf and grows the tree only when there is none. With 4 occupied leaves
// the index is 4, the array goes from 7 to 15 nodes, and the leaf lands at node 8.
std::uint32_t RatchetTree::addLeaf(LeafNode newLeaf)
{
    std::uint32_t index = 0;
    while (index < leaves && leaf(index))
        ++index;
    if (index == leaves)
        extend();
    nodes[tree::leafNode(index)] = Node(std::move(newLeaf));
    // Non-blank ancestors keep their keys, which the new member does not hold, so each lists it as
    // unmerged and resolution() names its leaf separately. No older entry for this index is left
    // behind by removeLeaf(), which blanks the whole path.
    for (auto node : tree::directPath(tree::leafNode(index), leaves))
        if (nodes[node])
            std::get<ParentNode>(*nodes[node]).unmergedLeaves.push_back(index);
    return index;
}

// Clears the parents above a leaf but not the leaf itself. The leaf must be occupied, and callers
// rely on this check to refuse a blank one.
void RatchetTree::blankPath(std::uint32_t leafIndex)
{
    require(leaf(leafIndex) != nullptr, "no member at that leaf");
    for (auto node : tree::directPath(tree::leafNode(leafIndex), leaves))
        nodes[node].reset();
}

// Checks only the range, so it can also fill a blank leaf, and it leaves the parents as they are;
// updateLeaf() is the variant that blanks them.
void RatchetTree::setLeaf(std::uint32_t leafIndex, LeafNode newLeaf)
{
    require(leafIndex < leaves, "leaf outside the tree");
    nodes[tree::leafNode(leafIndex)] = Node(std::move(newLeaf));
}

void RatchetTree::setParent(std::uint32_t node, ParentNode parent)
{
    require(node < nodes.size() && !tree::isLeaf(node), "not a parent node");
    nodes[node] = Node(std::move(parent));
}

void RatchetTree::updateLeaf(std::uint32_t leafIndex, LeafNode newLeaf)
{
    blankPath(leafIndex);
    setLeaf(leafIndex, std::move(newLeaf));
}

// The path is blanked first because blankPath() needs the member still in place, and truncation
// comes last because it looks for the last remaining member.
void RatchetTree::removeLeaf(std::uint32_t leafIndex)
{
    blankPath(leafIndex);
    nodes[tree::leafNode(leafIndex)].reset();
    truncate();
}

void RatchetTree::truncate()
{
    std::vector<std::uint32_t> members = memberLeaves();
    // With the last member at leaf 2, 3 leaves are needed and 4 are kept; with it at leaf 1, an
    // 8-leaf tree shrinks to 2 leaves and 3 nodes. An empty tree keeps one blank leaf.
    std::uint32_t needed = members.empty() ? 1 : fullLeafCount(members.back() + 1);
    if (needed < leaves) {
        leaves = needed;
        nodes.resize(tree::nodeWidth(leaves));
    }
}

Bytes RatchetTree::treeHash() const
{
    require(leaves > 0, "empty tree");
    return treeHash(tree::root(leaves));
}

Bytes RatchetTree::treeHash(std::uint32_t node) const
{
    return treeHash(node, {});
}

// Hashes the subtree as if the excluded leaves had never been added: they count as blank and
// vanish from the unmerged lists of the parents. Nothing is cached, so each call walks the whole
// subtree.
Bytes RatchetTree::treeHash(std::uint32_t node, const std::set<std::uint32_t>& excludedLeaves) const
{
    Writer w;
    if (tree::isLeaf(node)) {
        std::uint32_t index = tree::leafIndex(node);
        const LeafNode* present = excludedLeaves.contains(index) ? nullptr : leaf(index);
        w.u8(nodeTypeLeaf);
        w.u32(index);
        w.u8(present ? 1 : 0);
        if (present)
            present->encode(w);
        return crypto::hash(w.bytes());
    }
    w.u8(nodeTypeParent);
    const ParentNode* parent = parentNode(node);
    w.u8(parent ? 1 : 0);
    if (parent) {
        // Works on a copy, as the exclusion must not touch the stored node.
        ParentNode original = *parent;
        std::erase_if(original.unmergedLeaves, [&](std::uint32_t l) { return excludedLeaves.contains(l); });
        original.encode(w);
    }
    w.opaque(treeHash(tree::left(node), excludedLeaves));
    w.opaque(treeHash(tree::right(node), excludedLeaves));
    return crypto::hash(w.bytes());
}

// Binds a parent's key and its own parent hash to the child on the far side from the node that
// will store the result. That child is hashed without this parent's unmerged leaves, so adding
// members later does not change the value.
Bytes RatchetTree::parentHash(std::uint32_t node, std::uint32_t copathChild) const
{
    const ParentNode* parent = parentNode(node);
    require(parent != nullptr, "parent hash of a blank node");
    std::set<std::uint32_t> unmerged(parent->unmergedLeaves.begin(), parent->unmergedLeaves.end());
    Writer w;
    w.opaque(parent->encryptionKey);
    w.opaque(parent->parentHash);
    w.opaque(treeHash(copathChild, unmerged));
    return crypto::hash(w.bytes());
}

namespace {

// The parent hash a node carries: a parent's field, a commit leaf's field, nothing otherwise.
const Bytes* storedParentHash(const Node& node)
{
    if (const auto* parent = std::get_if<ParentNode>(&node))
        return &parent->parentHash;
    const auto& leaf = std::get<LeafNode>(node);
    return leaf.source == LeafNodeSource::commit ? &leaf.parentHash : nullptr;
}

} // namespace

// Looks below a non-blank parent for a node that stores its hash, trying each child as the one on
// the path and the other as its sibling. Searching the child's resolution rather than the child
// alone lets the link pass over blanks.
bool RatchetTree::parentHashValid(std::uint32_t node) const
{
    const ParentNode* parent = parentNode(node);
    for (auto [child, other] : {std::pair{tree::left(node), tree::right(node)},
                                std::pair{tree::right(node), tree::left(node)}}) {
        Bytes expected = parentHash(node, other);
        std::vector<std::uint32_t> res = resolution(child);
        for (auto d : res) {
            if (!nodes[d])
                continue; // an unmerged leaf that is blank: validate() refuses such trees
            const Bytes* stored = storedParentHash(*nodes[d]);
            if (!stored || *stored != expected)
                continue;
            // Apart from the chained node, the child's resolution must be exactly the node's
            // unmerged leaves under that child.
            std::set<std::uint32_t> rest(res.begin(), res.end());
            // For example, node 3 has node 5 as right child, and leaf 3 is unmerged at both. Node
            // 5 resolves to {5, 6}; when 5 carries the hash, {6} remains, which matches leaf 3 at
            // node 6.
            rest.erase(d);
            std::set<std::uint32_t> unmergedBelow;
            for (auto u : parent->unmergedLeaves)
                if (tree::inSubtree(tree::leafNode(u), child))
                    unmergedBelow.insert(tree::leafNode(u));
            if (rest == unmergedBelow)
                return true;
        }
    }
    return false;
}

bool RatchetTree::parentHashesValid() const
{
    for (std::uint32_t node = 1; node < nodes.size(); node += 2)
        if (nodes[node] && !parentHashValid(node))
            return false;
    return true;
}

// Throws on the first rule broken. Leaves go first, so that the key set already holds theirs when
// the parents are compared.
void RatchetTree::validate(ByteView groupId) const
{
    require(leaves > 0 && nodes.size() == tree::nodeWidth(leaves), "malformed tree");
    // Shared by leaves and parents, so a parent may not repeat a member's key either; signature
    // keys exist only on leaves.
    std::set<Bytes> encryptionKeys;
    std::set<Bytes> signatureKeys;
    for (std::uint32_t i = 0; i < leaves; ++i) {
        const LeafNode* member = leaf(i);
        if (!member)
            continue;
        validateLeafNode(*member, LeafNodeGroup{Bytes(groupId.begin(), groupId.end()), i}, std::nullopt);
        require(encryptionKeys.insert(member->encryptionKey).second, "encryption key used twice in the tree");
        require(signatureKeys.insert(member->signatureKey).second, "signature key used twice in the tree");
    }
    for (std::uint32_t node = 1; node < nodes.size(); node += 2) {
        const ParentNode* parent = parentNode(node);
        if (!parent)
            continue;
        require(parent->encryptionKey.size() == crypto::x25519KeyLength, "encryption key of wrong length");
        require(encryptionKeys.insert(parent->encryptionKey).second, "encryption key used twice in the tree");
        for (auto u : parent->unmergedLeaves) {
            require(u < leaves && leaf(u) && tree::inSubtree(tree::leafNode(u), node), "invalid unmerged leaf");
            // A leaf unmerged here is unmerged at every non-blank node on the way up to here.
            for (auto between : tree::directPath(tree::leafNode(u), leaves)) {
                // The path runs upward from the leaf and is known to reach this node, as the leaf
                // is in its subtree. For leaf 0 unmerged at node 7, nodes 1 and 3 must list it as
                // well unless they are blank.
                if (between == node)
                    break;
                if (const ParentNode* p = parentNode(between))
                    require(contains(p->unmergedLeaves, u), "invalid unmerged leaf");
            }
        }
    }
    // Comes after the unmerged lists have been checked, since the resolutions compared there are
    // built from them.
    require(parentHashesValid(), "invalid parent hash");
}

} // namespace mls
