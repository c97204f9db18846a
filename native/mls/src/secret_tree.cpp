/*
 * Turns one encryption secret into a separate key and nonce for each leaf, ratchet type and
 * generation, and deletes secrets as soon as what follows from them is derived. A leaf's two
 * ratchets are made on first use by deriving down from the nearest node secret still held. Taking
 * the next generation moves a ratchet one step, while asking for a given generation may move it
 * many and keeps the keys passed over until they are consumed or too old. The whole state, held
 * secrets included, can be encoded and restored.
 */
#include "mls/secret_tree.h"

#include <openssl/crypto.h>

#include "mls/tree_math.h"

namespace mls {

namespace {

// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimized
// away. The vector ends up empty, which is how deriveLeaf() recognizes a node secret that is gone.
void wipe(Bytes& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The first Nh bytes of the ciphertext (all of it when shorter).
ByteView ciphertextSample(ByteView ciphertext)
{
    return ciphertext.first(std::min(ciphertext.size(), crypto::hashLength));
}

} // namespace

// Every copy clears its own bytes, so erasing an entry from a skipped map also wipes its key.
KeyAndNonce::~KeyAndNonce()
{
    wipe(key);
    wipe(nonce);
}

// Derives from the current secret without changing the ratchet; the two labels keep key and nonce
// independent.
KeyAndNonce SecretTree::Ratchet::current() const
{
    return {generation, deriveTreeSecret(secret, "key", generation, crypto::aeadKeyLength),
            deriveTreeSecret(secret, "nonce", generation, crypto::aeadNonceLength)};
}

void SecretTree::Ratchet::advance()
{
    // Wrapping round to 0 would make generation numbers repeat. The throw is also what ends the
    // loop in peek() when generation UINT32_MAX is asked for.
    if (generation == UINT32_MAX)
        throw Error("ratchet exhausted");
    // The next secret has to be derived before the old one is wiped; afterwards, earlier keys can
    // no longer be computed from the ratchet.
    Bytes nextSecret = deriveTreeSecret(secret, "secret", generation, crypto::hashLength);
    mls::wipe(secret);
    secret = std::move(nextSecret);
    ++generation;
}

void SecretTree::Ratchet::wipe()
{
    mls::wipe(secret);
    skipped.clear();
}

SecretTree::SecretTree(ByteView encryptionSecret, std::uint32_t leafCount)
    : leaves(leafCount), nodeSecrets(tree::nodeWidth(leafCount)), ratchets(leafCount)
{
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4 and is
    // refused.
    if (leafCount == 0 || (leafCount & (leafCount - 1)) != 0)
        throw Error("secret tree size not a power of two");
    nodeSecrets[tree::root(leafCount)].assign(encryptionSecret.begin(), encryptionSecret.end());
}

SecretTree::~SecretTree()
{
    for (auto& secret : nodeSecrets)
        wipe(secret);
    for (auto& leaf : ratchets) {
        if (leaf) {
            leaf->handshake.wipe();
            leaf->application.wipe();
        }
    }
}

// For leaf 2 of 4 with only the root held, the path is 4, 5, 3. Node 3 gives 1 and 5 and is wiped,
// node 5 gives 4 and 6 and is wiped, and node 4 becomes the ratchets. Nodes 1 and 6 stay for the
// other leaves, so leaf 3 later starts straight from node 6.
void SecretTree::deriveLeaf(std::uint32_t leaf)
{
    // Walk up to the nearest ancestor whose secret is still held, then derive down to the leaf,
    // deleting each secret once both children have theirs.
    std::uint32_t target = 2 * leaf;
    std::vector<std::uint32_t> path{target};
    while (nodeSecrets[path.back()].empty()) {
        // An empty root means that no secret is left anywhere on the path.
        if (path.back() == tree::root(leaves))
            throw Error("secret tree leaf no longer available");
        path.push_back(tree::parent(path.back(), leaves));
    }
    for (std::size_t i = path.size() - 1; i > 0; --i) {
        std::uint32_t node = path[i];
        Bytes& secret = nodeSecrets[node];
        nodeSecrets[tree::left(node)] = expandWithLabel(secret, "tree", toBytes("left"), crypto::hashLength);
        nodeSecrets[tree::right(node)] = expandWithLabel(secret, "tree", toBytes("right"), crypto::hashLength);
        wipe(secret);
    }
    Bytes& leafSecret = nodeSecrets[target];
    LeafRatchets fresh;
    fresh.handshake.secret = expandWithLabel(leafSecret, "handshake", {}, crypto::hashLength);
    fresh.application.secret = expandWithLabel(leafSecret, "application", {}, crypto::hashLength);
    wipe(leafSecret);
    ratchets[leaf] = std::move(fresh);
}

// The range check must precede the indexing. The ratchets of a leaf are derived at most once,
// since its node secret is wiped in the process.
SecretTree::Ratchet& SecretTree::ratchet(std::uint32_t leaf, RatchetType type)
{
    if (leaf >= leaves)
        throw Error("sender outside the secret tree");
    if (!ratchets[leaf])
        deriveLeaf(leaf);
    return type == RatchetType::handshake ? ratchets[leaf]->handshake : ratchets[leaf]->application;
}

// The keys are not kept: a later peek() for this generation fails as already used.
KeyAndNonce SecretTree::next(std::uint32_t leaf, RatchetType type)
{
    Ratchet& r = ratchet(leaf, type);
    KeyAndNonce out = r.current();
    r.advance();
    return out;
}

// Returns a copy of the keys and leaves them stored, so the same generation can be asked for again
// until consume(). It still moves the ratchet: with the ratchet at 3, asking for 5 stores 3, 4 and
// 5 and leaves it at 6.
KeyAndNonce SecretTree::peek(std::uint32_t leaf, RatchetType type, std::uint32_t generation)
{
    Ratchet& r = ratchet(leaf, type);
    if (generation >= r.generation) {
        // Bounds how many derivations one requested generation can cause. The subtraction cannot
        // wrap, as the branch has established the order.
        if (generation - r.generation > maxForwardDistance)
            throw Error("message generation too far ahead");
        while (r.generation <= generation) {
            r.skipped.emplace(r.generation, r.current());
            r.advance();
        }
        // Keep only generations at most the window behind the newest one handed out.
        while (generation - r.skipped.begin()->first > outOfOrderWindow)
            r.skipped.erase(r.skipped.begin());
    }
    // A generation is missing here once it was consumed, handed out by next() or dropped from the
    // window.
    auto found = r.skipped.find(generation);
    if (found == r.skipped.end())
        throw Error("message generation already used or too old");
    return found->second;
}

// Erasing a generation that is not stored does nothing.
void SecretTree::consume(std::uint32_t leaf, RatchetType type, std::uint32_t generation)
{
    ratchet(leaf, type).skipped.erase(generation);
}

KeyAndNonce SecretTree::take(std::uint32_t leaf, RatchetType type, std::uint32_t generation)
{
    KeyAndNonce keys = peek(leaf, type, generation);
    consume(leaf, type, generation);
    return keys;
}

void SecretTree::writeRatchet(Writer& w, const Ratchet& ratchet)
{
    w.opaque(ratchet.secret);
    w.u32(ratchet.generation);
    w.vector([&](Writer& inner) {
        for (const auto& [generation, keys] : ratchet.skipped) {
            inner.u32(generation);
            inner.opaque(keys.key);
            inner.opaque(keys.nonce);
        }
    });
}

SecretTree::Ratchet SecretTree::readRatchet(Reader& r)
{
    Ratchet ratchet;
    ratchet.secret = r.opaque();
    ratchet.generation = r.u32();
    Reader body = r.vector();
    while (!body.empty()) {
        std::uint32_t generation = body.u32();
        Bytes key = body.opaque();
        Bytes nonce = body.opaque();
        // Generations from the ratchet's own onward are derived, not looked up, so a stored one
        // must be lower. The window arithmetic in peek() also relies on this.
        if (generation >= ratchet.generation)
            throw Error("invalid skipped generation");
        ratchet.skipped.emplace(generation, KeyAndNonce(generation, std::move(key), std::move(nonce)));
    }
    return ratchet;
}

void SecretTree::encode(Writer& w) const
{
    w.u32(leaves);
    w.vector([&](Writer& inner) {
        // Wiped secrets are written as empty entries, because the position in the vector is the
        // node index.
        for (const auto& secret : nodeSecrets)
            inner.opaque(secret);
    });
    w.vector([&](Writer& inner) {
        for (const auto& leaf : ratchets) {
            inner.u8(leaf ? 1 : 0);
            if (leaf) {
                writeRatchet(inner, leaf->handshake);
                writeRatchet(inner, leaf->application);
            }
        }
    });
}

SecretTree SecretTree::decode(Reader& r)
{
    SecretTree t;
    t.leaves = r.u32();
    // The size is bounded before the node width is computed from it.
    if (t.leaves == 0 || t.leaves > (1u << 20) || (t.leaves & (t.leaves - 1)) != 0)
        throw Error("invalid secret tree size");
    Reader nodes = r.vector();
    while (!nodes.empty())
        t.nodeSecrets.push_back(nodes.opaque());
    if (t.nodeSecrets.size() != tree::nodeWidth(t.leaves))
        throw Error("secret tree of wrong width");
    Reader leafs = r.vector();
    while (!leafs.empty()) {
        std::uint8_t present = leafs.u8();
        if (present > 1)
            throw Error("invalid optional presence flag");
        // An absent entry is a leaf whose ratchets have not been derived yet; ratchet() makes them
        // on demand.
        if (present == 0) {
            t.ratchets.emplace_back();
            continue;
        }
        LeafRatchets leaf;
        leaf.handshake = readRatchet(leafs);
        leaf.application = readRatchet(leafs);
        t.ratchets.emplace_back(std::move(leaf));
    }
    if (t.ratchets.size() != t.leaves)
        throw Error("secret tree of wrong width");
    return t;
}

// Depends on the ciphertext's leading bytes, so sender and receiver get the same key from the
// message itself. senderDataNonce() uses the same sample under another label.
Bytes senderDataKey(ByteView senderDataSecret, ByteView ciphertext)
{
    return expandWithLabel(senderDataSecret, "key", ciphertextSample(ciphertext), crypto::aeadKeyLength);
}

Bytes senderDataNonce(ByteView senderDataSecret, ByteView ciphertext)
{
    return expandWithLabel(senderDataSecret, "nonce", ciphertextSample(ciphertext), crypto::aeadNonceLength);
}

} // namespace mls
