// Array-based complete binary tree arithmetic: leaves at even indices, parents at odd ones.
// Trees always hold a power-of-two number of leaves. Functions throw Error when asked for a node that
// does not exist (the left child of a leaf, the parent of the root).
#pragma once

#include <cstdint>
#include <vector>

#include "mls/export.h"

namespace mls::tree {

MLS_API std::uint32_t level(std::uint32_t node);
MLS_API std::uint32_t nodeWidth(std::uint32_t leaves);
MLS_API std::uint32_t root(std::uint32_t leaves);
MLS_API std::uint32_t left(std::uint32_t node);
MLS_API std::uint32_t right(std::uint32_t node);
MLS_API std::uint32_t parent(std::uint32_t node, std::uint32_t leaves);
MLS_API std::uint32_t sibling(std::uint32_t node, std::uint32_t leaves);

inline bool isLeaf(std::uint32_t node) { return node % 2 == 0; }
inline std::uint32_t leafNode(std::uint32_t leaf) { return 2 * leaf; }
inline std::uint32_t leafIndex(std::uint32_t node) { return node / 2; }

// The parents of a node up to and including the root; empty for the root.
MLS_API std::vector<std::uint32_t> directPath(std::uint32_t node, std::uint32_t leaves);
// The siblings of the node and of its direct path below the root.
MLS_API std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t leaves);
// The lowest node that has both nodes in its subtree.
MLS_API std::uint32_t commonAncestor(std::uint32_t a, std::uint32_t b);
// Whether the node lies in the subtree under the given root.
MLS_API bool inSubtree(std::uint32_t node, std::uint32_t subtreeRoot);

} // namespace mls::tree
