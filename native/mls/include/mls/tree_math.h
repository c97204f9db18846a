// Array-based complete binary tree arithmetic: leaves at even indices, parents at odd ones.
// Trees always hold a power-of-two number of leaves. Functions throw Error when asked for a node that
// does not exist (the left child of a leaf, the parent of the root).
#pragma once

#include <cstdint>

#include "mls/export.h"

namespace mls::tree {

MLS_API std::uint32_t level(std::uint32_t node);
MLS_API std::uint32_t nodeWidth(std::uint32_t leaves);
MLS_API std::uint32_t root(std::uint32_t leaves);
MLS_API std::uint32_t left(std::uint32_t node);
MLS_API std::uint32_t right(std::uint32_t node);
MLS_API std::uint32_t parent(std::uint32_t node, std::uint32_t leaves);
MLS_API std::uint32_t sibling(std::uint32_t node, std::uint32_t leaves);

} // namespace mls::tree
