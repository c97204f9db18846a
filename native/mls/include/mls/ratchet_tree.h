// The ratchet tree as an array of optional nodes: leaves at even indices, parents at odd ones, always
// a power-of-two number of leaves. Resolution, blanking, extension and truncation, tree hash and
// parent hash, and the checks a tree received from others must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "mls/key_package.h"

namespace mls {

struct MLS_API ParentNode {
    Bytes encryptionKey;
    Bytes parentHash;
    std::vector<std::uint32_t> unmergedLeaves;

    void encode(Writer& w) const;
    static ParentNode decode(Reader& r);
    bool operator==(const ParentNode&) const = default;
};

// A non-blank node of the tree.
using Node = std::variant<LeafNode, ParentNode>;

class MLS_API RatchetTree {
public:
    RatchetTree() = default;
    // A tree of one member.
    explicit RatchetTree(LeafNode first);

    // The ratchet_tree extension form: optional<Node> ratchet_tree<V>, without trailing blanks.
    void encode(Writer& w) const;
    static RatchetTree decode(Reader& r);
    bool operator==(const RatchetTree&) const = default;

    std::uint32_t leafCount() const { return leaves; }
    std::uint32_t nodeCount() const { return static_cast<std::uint32_t>(nodes.size()); }
    bool blank(std::uint32_t node) const;
    const LeafNode* leaf(std::uint32_t leafIndex) const;
    const ParentNode* parentNode(std::uint32_t node) const;
    // The encryption key of a non-blank node.
    const Bytes& encryptionKey(std::uint32_t node) const;
    // Leaf indices of the members, in order.
    std::vector<std::uint32_t> memberLeaves() const;

    std::vector<std::uint32_t> resolution(std::uint32_t node) const;
    // The direct path of a leaf without the nodes whose copath child has an empty resolution.
    std::vector<std::uint32_t> filteredDirectPath(std::uint32_t leafIndex) const;
    // The copath child under a node of the filtered direct path: the child not above the leaf.
    std::uint32_t copathChild(std::uint32_t leafIndex, std::uint32_t ancestor) const;

    // Places a leaf in the leftmost blank slot, extending the tree when full, and marks it unmerged
    // at its non-blank ancestors. Returns its leaf index.
    std::uint32_t addLeaf(LeafNode leaf);
    // Replaces a member's leaf and blanks its direct path.
    void updateLeaf(std::uint32_t leafIndex, LeafNode leaf);
    // Blanks a member's leaf and direct path, then truncates.
    void removeLeaf(std::uint32_t leafIndex);
    void blankPath(std::uint32_t leafIndex);
    void setLeaf(std::uint32_t leafIndex, LeafNode leaf);
    void setParent(std::uint32_t node, ParentNode parent);
    // Drops right halves that hold no member.
    void truncate();

    Bytes treeHash() const;
    Bytes treeHash(std::uint32_t node) const;
    // The parent hash a child of the node stores: over the node and the original tree hash of the
    // given copath child, that is without the node's unmerged leaves.
    Bytes parentHash(std::uint32_t node, std::uint32_t copathChild) const;
    // Whether every non-blank parent node is chained to a leaf by parent hashes.
    bool parentHashesValid() const;

    // Checks a tree received from others: shape, parent hashes, every leaf (signature against the group
    // id; lifetimes are left to the caller) and unmerged leaves, and that no key appears twice. The
    // caller compares treeHash() with the group context.
    void validate(ByteView groupId) const;

private:
    Bytes treeHash(std::uint32_t node, const std::set<std::uint32_t>& excludedLeaves) const;
    bool parentHashValid(std::uint32_t node) const;
    void extend();

    std::uint32_t leaves = 0;
    std::vector<std::optional<Node>> nodes;
};

} // namespace mls
