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
    std::uint32_t k = level(node);
    std::uint32_t b = (node >> (k + 1)) & 1u;
    return (node | (1u << k)) ^ (b << (k + 1));
}

std::uint32_t sibling(std::uint32_t node, std::uint32_t leaves)
{
    std::uint32_t p = parent(node, leaves);
    return node < p ? right(p) : left(p);
}

} // namespace mls::tree
