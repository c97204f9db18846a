// TreeKEM: creating an UpdatePath from one's own leaf, merging another member's UpdatePath into the
// tree, decrypting its path secret and deriving the commit secret.
#pragma once

#include <map>
#include <set>

#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace mls {

// The HPKE private keys a member holds: its leaf's and those of parent nodes above it, by node index.
struct MLS_API TreePrivateKeys {
    std::uint32_t leafIndex = 0;
    std::map<std::uint32_t, Bytes> keys;

    TreePrivateKeys() = default;
    TreePrivateKeys(const TreePrivateKeys&) = default;
    TreePrivateKeys(TreePrivateKeys&&) = default;
    TreePrivateKeys& operator=(const TreePrivateKeys&) = default;
    TreePrivateKeys& operator=(TreePrivateKeys&&) = default;
    ~TreePrivateKeys();

    // Derives the keys of the node and of the nodes above it on the path, starting from the path
    // secret of that node; checks each against the tree's public keys. Returns the commit secret.
    Bytes implantPathSecret(const RatchetTree& tree, std::uint32_t node, ByteView pathSecret);
    void forget(const std::vector<std::uint32_t>& nodes);

    void encode(Writer& w) const;
    static TreePrivateKeys decode(Reader& r);
    bool operator==(const TreePrivateKeys&) const = default;
};

// DeriveKeyPair(DeriveSecret(path_secret, "node")).
MLS_API crypto::KeyPair nodeKeyPair(ByteView pathSecret);
// DeriveSecret(path_secret, "path"): the next node's path secret, or the commit secret after the root.
MLS_API Bytes nextPathSecret(ByteView pathSecret);

// A path made by this member and already merged into its tree, before encryption.
struct MLS_API OwnPath {
    std::uint32_t leafIndex = 0;
    std::vector<std::uint32_t> nodes; // the filtered direct path
    std::vector<Bytes> pathSecrets;   // one per node
    Bytes commitSecret;
    TreePrivateKeys privateKeys;

    ~OwnPath();
    // The path secret of the lowest node of the path above both leaves, for a new member's Welcome.
    const Bytes& pathSecretFor(std::uint32_t otherLeaf) const;
};

// Blanks the member's direct path, sets fresh keys on its filtered direct path and its leaf (a copy of
// the given leaf with a new encryption key, source commit and parent hash, signed for the group).
MLS_API OwnPath mergeOwnPath(RatchetTree& tree, std::uint32_t leafIndex, LeafNode leaf, ByteView groupId,
                             ByteView signaturePrivate);
// Encrypts the path secrets to the copath resolutions, skipping leaves added by the same commit. The
// context is the new epoch's provisional group context, with the tree hash of the merged tree.
MLS_API UpdatePath encryptPath(const RatchetTree& tree, const OwnPath& path, const LeafNode& leaf,
                               const GroupContext& context, const std::set<std::uint32_t>& excludedLeaves);

// Merges the public part of another member's path: checks its shape, its leaf (signature, source and
// parent hash) and sets its keys. Throws Error, leaving the tree unchanged, when anything is wrong.
MLS_API void mergePath(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path, ByteView groupId);

struct DecryptedPath {
    Bytes pathSecret;   // at the lowest common ancestor of sender and receiver
    Bytes commitSecret;
};

// Decrypts the path secret meant for this member from a path merged with mergePath, derives the keys
// above it (checked against the path) and replaces the stale keys of the sender's direct path.
MLS_API DecryptedPath decryptPath(const RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                                  const GroupContext& context, const std::set<std::uint32_t>& excludedLeaves,
                                  TreePrivateKeys& own);

} // namespace mls
