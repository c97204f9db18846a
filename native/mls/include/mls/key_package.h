// Credentials, leaf nodes and key packages (MLS 1.0 over cipher suite 0x0001).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/cipher_suite.h"

namespace mls {

inline constexpr std::uint16_t credentialTypeBasic = 0x0001;
inline constexpr std::uint16_t credentialTypeX509 = 0x0002;
inline constexpr std::uint16_t wireFormatKeyPackage = 0x0005;

struct MLS_API Credential {
    std::uint16_t type = credentialTypeBasic;
    Bytes identity;                  // basic
    std::vector<Bytes> certificates; // x509, kept only so such packages decode and re-encode

    static Credential basic(Bytes identity);
    void encode(Writer& w) const;
    static Credential decode(Reader& r);
    bool operator==(const Credential&) const = default;
};

struct MLS_API Capabilities {
    std::vector<std::uint16_t> versions;
    std::vector<std::uint16_t> cipherSuites;
    std::vector<std::uint16_t> extensions;
    std::vector<std::uint16_t> proposals;
    std::vector<std::uint16_t> credentials;

    // What this library supports: MLS 1.0, suite 0x0001, basic credentials.
    static Capabilities ours();
    void encode(Writer& w) const;
    static Capabilities decode(Reader& r);
    bool operator==(const Capabilities&) const = default;
};

// The required_capabilities extension of a group context: the extension, proposal and credential types
// that every member must support. The default extension types (1 to 5) and proposal types (1 to 7) count
// as supported without being listed; credential types always have to be listed.
inline constexpr std::uint16_t extensionRequiredCapabilities = 0x0003;

struct MLS_API RequiredCapabilities {
    std::vector<std::uint16_t> extensions;
    std::vector<std::uint16_t> proposals;
    std::vector<std::uint16_t> credentials;

    void encode(Writer& w) const;
    static RequiredCapabilities decode(Reader& r);
    bool operator==(const RequiredCapabilities&) const = default;
};

// Throws Error unless a member with these capabilities supports everything required.
MLS_API void requireSupport(const Capabilities& capabilities, const RequiredCapabilities& required);

struct MLS_API Lifetime {
    std::uint64_t notBefore = 0;
    std::uint64_t notAfter = 0;

    // From an hour ago (clock skew) to a year ahead.
    static Lifetime startingAt(std::uint64_t now);
    bool contains(std::uint64_t time) const { return notBefore <= time && time <= notAfter; }
    bool operator==(const Lifetime&) const = default;
};

struct MLS_API Extension {
    std::uint16_t type = 0;
    Bytes data;

    void encode(Writer& w) const;
    static Extension decode(Reader& r);
    bool operator==(const Extension&) const = default;
};

MLS_API void writeExtensions(Writer& w, const std::vector<Extension>& extensions);
MLS_API std::vector<Extension> readExtensions(Reader& r);

enum class LeafNodeSource : std::uint8_t { keyPackage = 1, update = 2, commit = 3 };

// The group a leaf node is bound to, for leaf nodes made by an update or a commit.
struct LeafNodeGroup {
    Bytes groupId;
    std::uint32_t leafIndex = 0;
};

struct MLS_API LeafNode {
    Bytes encryptionKey;
    Bytes signatureKey;
    Credential credential;
    Capabilities capabilities;
    LeafNodeSource source = LeafNodeSource::keyPackage;
    Lifetime lifetime; // key_package source
    Bytes parentHash;  // commit source
    std::vector<Extension> extensions;
    Bytes signature;

    void encode(Writer& w) const;
    static LeafNode decode(Reader& r);
    // LeafNodeTBS; the group is required for the update and commit sources.
    Bytes toBeSigned(const std::optional<LeafNodeGroup>& group) const;
    void sign(ByteView signaturePrivate, const std::optional<LeafNodeGroup>& group);
    bool verifySignature(const std::optional<LeafNodeGroup>& group) const;
    bool operator==(const LeafNode&) const = default;
};

struct MLS_API KeyPackage {
    std::uint16_t version = protocolVersionMls10;
    std::uint16_t cipherSuite = cipherSuiteX25519Aes128Sha256Ed25519;
    Bytes initKey;
    LeafNode leafNode;
    std::vector<Extension> extensions;
    Bytes signature;

    void encode(Writer& w) const;
    static KeyPackage decode(Reader& r);
    Bytes toBeSigned() const;
    // KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
    Bytes ref() const;
    bool operator==(const KeyPackage&) const = default;
};

// A key package wrapped as an MLSMessage (version, wire format mls_key_package).
MLS_API Bytes encodeKeyPackageMessage(const KeyPackage& keyPackage);
// Throws Error unless the bytes are exactly one MLSMessage carrying a key package.
MLS_API KeyPackage decodeKeyPackageMessage(ByteView bytes);

// A fresh key package with its private keys.
struct KeyPackageBundle {
    KeyPackage keyPackage;
    Bytes initPrivate;
    Bytes encryptionPrivate;
};

// Makes a key package whose basic credential carries the identity, signed with the Ed25519 key.
MLS_API KeyPackageBundle createKeyPackage(ByteView identity, const crypto::KeyPair& signatureKey,
                                          const Lifetime& lifetime);

// Checks a key package received from someone else: version, suite, key sizes, capabilities, lifetime
// against the given Unix time, both signatures and distinct keys. Throws Error saying what is wrong.
MLS_API void validateKeyPackage(const KeyPackage& keyPackage, std::uint64_t now);
// validateKeyPackage in two halves that may run side by side: everything but the package's own signature
// (the leaf node's signature among it), and that signature. The first half's error comes first.
MLS_API void validateKeyPackageButSignature(const KeyPackage& keyPackage, std::uint64_t now);
MLS_API void validateKeyPackageSignature(const KeyPackage& keyPackage);

// Checks the parts of a leaf node that do not depend on the group; the signature is checked too.
MLS_API void validateLeafNode(const LeafNode& leaf, const std::optional<LeafNodeGroup>& group,
                              std::optional<std::uint64_t> now);

} // namespace mls
