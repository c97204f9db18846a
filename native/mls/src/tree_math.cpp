/*
 * Finds the relatives of a node in a binary tree stored as a flat array, using the bits of its
 * index. Leaves have even indices and parents odd ones, and the number of trailing one bits is the
 * node's level. The leaf count sets the width and the root: 4 leaves give nodes 0 to 6 with root
 * 3. The path functions climb with parent and come back down with left and right.
 */
#include "mls/tree_math.h"

#include "mls/codec.h"

namespace mls::tree {

std::uint32_t level(std::uint32_t node)
{
    std::uint32_t k = 0;
    while ((node >> k) & 1u)
        ++k;
    return k;
}

std::uint32_t nodeWidth(std::uint32_t leaves)
{
    if (leaves == 0)
        return 0;
    if (leaves > (1u << 31))
        throw Error("tree too large");
    return 2 * (leaves - 1) + 1;
}

std::uint32_t root(std::uint32_t leaves)
{
    std::uint32_t width = nodeWidth(leaves);
    if (width == 0)
        throw Error("empty tree has no root");
    std::uint32_t log2 = 0;
    while ((width >> (log2 + 1)) != 0)
        ++log2;
    return (1u << log2) - 1;
}

std::uint32_t left(std::uint32_t node)
{
    std::uint32_t k = level(node);
    if (k == 0)
        throw Error("leaf node has no children");
    return node ^ (1u << (k - 1));
}

std::uint32_t right(std::uint32_t node)
{
    std::uint32_t k = level(node);
    if (k == 0)
        throw Error("leaf node has no children");
    return node ^ (3u << (k - 1));
}

std::uint32_t parent(std::uint32_t node, std::uint32_t leaves)
{
    if (node >= nodeWidth(leaves))
        throw Error("node outside the tree");
    if (node == root(leaves))
        throw Error("root node has no parent");
    // The parent has one more trailing one than the child, and the bit above that is cleared. Node
    // 5 (101) has k = 1 and b = 1, so (5 | 2) ^ 4 = 3.
    std::uint32_t k = level(node);
    std::uint32_t b = (node >> (k + 1)) & 1u;
    return (node | (1u << k)) ^ (b << (k + 1));
}

std::uint32_t sibling(std::uint32_t node, std::uint32_t leaves)
{
    std::uint32_t p = parent(node, leaves);
    return node < p ? right(p) : left(p);
}

std::vector<std::uint32_t> directPath(std::uint32_t node, std::uint32_t leaves)
{
    std::vector<std::uint32_t> path;
    std::uint32_t top = root(leaves);
    if (node >= nodeWidth(leaves))
        throw Error("node outside the tree");
    while (node != top) {
        node = parent(node, leaves);
        path.push_back(node);
    }
    return path;
}

std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t leaves)
{
    std::vector<std::uint32_t> path = directPath(node, leaves);
    if (path.empty())
        return {};
    // Putting the start node in place of the root gives the nodes whose siblings form the copath.
    // For node 0 of 4 leaves, 1, 3 becomes 0, 1 and then 2, 5.
    path.insert(path.begin(), node);
    path.pop_back();
    for (auto& n : path)
        n = sibling(n, leaves);
    return path;
}

std::uint32_t commonAncestor(std::uint32_t a, std::uint32_t b)
{
    // These two tests also catch a == b, so the loop below runs at least once and k - 1 stays
    // valid.
    if (inSubtree(b, a))
        return a;
    if (inSubtree(a, b))
        return b;
    // Shift both indices until they agree; the ancestor sits in the middle of that block.
    std::uint32_t k = 0;
    std::uint64_t x = a, y = b;
    // Nodes 4 and 6 agree after two shifts, at 1, which gives (1 << 2) + 2 - 1 = 5.
    while (x != y) {
        x >>= 1;
        y >>= 1;
        ++k;
    }
    return static_cast<std::uint32_t>((x << k) + (1ull << (k - 1)) - 1);
}

bool inSubtree(std::uint32_t node, std::uint32_t subtreeRoot)
{
    std::uint32_t k = level(subtreeRoot);
    std::uint64_t span = 1ull << k; // nodes within distance 2^k - 1 of the root, on its level's block
    // Adding span to node avoids a negative lower bound, and 64 bits keep both sums from wrapping.
    // For root 3 the span is 4, so nodes 0 to 6 pass.
    return node + span > subtreeRoot && node < subtreeRoot + span;
}

} // namespace mls::tree
