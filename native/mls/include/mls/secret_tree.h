// The secret tree of an epoch: per-sender handshake and application hash ratchets derived from the
// encryption secret. Keys are handed out once: a used generation's key is deleted, keys skipped over
// by out-of-order delivery are kept in a bounded window, and tree secrets are deleted once derived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/cipher_suite.h"

namespace mls {

enum class RatchetType : std::uint8_t { handshake = 0, application = 1 };

struct MLS_API KeyAndNonce {
    std::uint32_t generation = 0;
    Bytes key;
    Bytes nonce;

    KeyAndNonce() = default;
    KeyAndNonce(std::uint32_t gen, Bytes k, Bytes n) : generation(gen), key(std::move(k)), nonce(std::move(n)) {}
    KeyAndNonce(const KeyAndNonce&) = default;
    KeyAndNonce(KeyAndNonce&&) = default;
    KeyAndNonce& operator=(const KeyAndNonce&) = default;
    KeyAndNonce& operator=(KeyAndNonce&&) = default;
    ~KeyAndNonce();
    bool operator==(const KeyAndNonce&) const = default;
};

class MLS_API SecretTree {
public:
    // How many generations behind the newest one received a late message may be.
    static constexpr std::uint32_t outOfOrderWindow = 128;
    // How far ahead of the ratchet a received generation may be.
    static constexpr std::uint32_t maxForwardDistance = 1024;

    SecretTree() = default;
    SecretTree(ByteView encryptionSecret, std::uint32_t leaves);
    SecretTree(const SecretTree&) = default;
    SecretTree& operator=(const SecretTree&) = default;
    ~SecretTree();

    // The key for this member's next message; the ratchet moves past it.
    KeyAndNonce next(std::uint32_t leaf, RatchetType type);
    // The key for a received generation, deleted as it is handed out. Throws Error for a generation
    // already used, one fallen out of the window, or one too far ahead.
    KeyAndNonce take(std::uint32_t leaf, RatchetType type, std::uint32_t generation);
    // take() in two steps, for a receiver that deletes the key only once the message has opened.
    KeyAndNonce peek(std::uint32_t leaf, RatchetType type, std::uint32_t generation);
    void consume(std::uint32_t leaf, RatchetType type, std::uint32_t generation);

    std::uint32_t leafCount() const { return leaves; }
    void encode(Writer& w) const;
    static SecretTree decode(Reader& r);
    bool operator==(const SecretTree&) const = default;

private:
    struct Ratchet {
        Bytes secret;
        std::uint32_t generation = 0;
        std::map<std::uint32_t, KeyAndNonce> skipped;

        KeyAndNonce current() const;
        void advance();
        void wipe();
        bool operator==(const Ratchet&) const = default;
    };
    struct LeafRatchets {
        Ratchet handshake;
        Ratchet application;
        bool operator==(const LeafRatchets&) const = default;
    };

    Ratchet& ratchet(std::uint32_t leaf, RatchetType type);
    void deriveLeaf(std::uint32_t leaf);
    static void writeRatchet(Writer& w, const Ratchet& ratchet);
    static Ratchet readRatchet(Reader& r);

    std::uint32_t leaves = 0;
    std::vector<Bytes> nodeSecrets;                 // by node index; empty once used or never reached
    std::vector<std::optional<LeafRatchets>> ratchets; // by leaf index; set once the leaf is derived
};

// sender_data_key and sender_data_nonce from the sender data secret and the message ciphertext.
MLS_API Bytes senderDataKey(ByteView senderDataSecret, ByteView ciphertext);
MLS_API Bytes senderDataNonce(ByteView senderDataSecret, ByteView ciphertext);

} // namespace mls
