/*
 * Builds, encodes, signs and checks MLS key packages and the leaf nodes, credentials, capabilities
 * and extensions inside them. The encode and decode methods mirror each other field by field, and
 * decoding checks little more than the structure, so received data has to go through
 * validateKeyPackage or validateLeafNode before use. Signatures are nested: the leaf node is
 * signed first, and its signature is part of what the key package signature covers. The content
 * writers are shared by encoding and signing, so a change to a field order alters both the wire
 * format and the signed bytes.
 */
#include "mls/key_package.h"

#include <algorithm>
#include <set>

namespace mls {

namespace {

constexpr std::string_view keyPackageRefLabel = "MLS 1.0 KeyPackage Reference";
// Seconds by which a new lifetime starts before the current time, so that a peer whose clock is up
// to an hour slow still accepts it.
constexpr std::uint64_t lifetimeSkew = 3600;
constexpr std::uint64_t lifetimeSpan = 365ull * 24 * 3600;

bool contains(const std::vector<std::uint16_t>& values, std::uint16_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Extension types 1 to 5 are the defaults every client supports and need not list.
bool isDefaultExtension(std::uint16_t type)
{
    return type >= 1 && type <= 5;
}

// Insertion into the set fails on a type that was seen before, so a second extension of one type
// is refused even if its data is the same.
void requireUniqueTypes(const std::vector<Extension>& extensions)
{
    std::set<std::uint16_t> seen;
    for (const auto& e : extensions)
        if (!seen.insert(e.type).second)
            throw Error("duplicate extension");
}

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

} // namespace

Credential Credential::basic(Bytes identity)
{
    Credential c;
    c.type = credentialTypeBasic;
    c.identity = std::move(identity);
    return c;
}

// The type is written before it is checked, so after a throw the writer already holds two bytes of
// the credential and its content should be dropped.
void Credential::encode(Writer& w) const
{
    w.u16(type);
    if (type == credentialTypeBasic) {
        w.opaque(identity);
    } else if (type == credentialTypeX509) {
        w.vector([&](Writer& inner) {
            for (const auto& cert : certificates)
                inner.opaque(cert);
        });
    } else {
        throw Error("unsupported credential type");
    }
}

Credential Credential::decode(Reader& r)
{
    Credential c;
    c.type = r.u16();
    if (c.type == credentialTypeBasic) {
        c.identity = r.opaque();
    } else if (c.type == credentialTypeX509) {
        // The certificates are read from a reader limited to the vector, so the loop ends at the
        // end of the list and leaves the fields that follow it to the caller.
        Reader body = r.vector();
        while (!body.empty())
            c.certificates.push_back(body.opaque());
    } else {
        throw Error("unsupported credential type");
    }
    return c;
}

// Extensions and proposals stay empty because this client names no types beyond the defaults. The
// credential list has no such defaults, so the basic type has to be listed or validateLeafNode
// would refuse our own leaf.
Capabilities Capabilities::ours()
{
    Capabilities c;
    c.versions = {protocolVersionMls10};
    c.cipherSuites = {cipherSuiteX25519Aes128Sha256Ed25519};
    c.credentials = {credentialTypeBasic};
    return c;
}

void Capabilities::encode(Writer& w) const
{
    writeU16List(w, versions);
    writeU16List(w, cipherSuites);
    writeU16List(w, extensions);
    writeU16List(w, proposals);
    writeU16List(w, credentials);
}

// The five lists carry no tags and are told apart by position alone, so this order must match
// encode.
Capabilities Capabilities::decode(Reader& r)
{
    Capabilities c;
    c.versions = readU16List(r);
    c.cipherSuites = readU16List(r);
    c.extensions = readU16List(r);
    c.proposals = readU16List(r);
    c.credentials = readU16List(r);
    return c;
}

void RequiredCapabilities::encode(Writer& w) const
{
    writeU16List(w, extensions);
    writeU16List(w, proposals);
    writeU16List(w, credentials);
}

RequiredCapabilities RequiredCapabilities::decode(Reader& r)
{
    RequiredCapabilities c;
    c.extensions = readU16List(r);
    c.proposals = readU16List(r);
    c.credentials = readU16List(r);
    return c;
}

// Throws on the first requirement that is not met. With an empty capability list, a required
// extension 3 passes as a default, while a required extension 10 fails.
void requireSupport(const Capabilities& capabilities, const RequiredCapabilities& required)
{
    for (auto type : required.extensions)
        require(isDefaultExtension(type) || contains(capabilities.extensions, type),
                "member does not support a required extension");
    // Proposal types 1 to 7 are the ones defined by MLS itself and count as supported without
    // being listed.
    for (auto type : required.proposals)
        require((type >= 1 && type <= 7) || contains(capabilities.proposals, type),
                "member does not support a required proposal type");
    // Credential types have no defaults, so even the basic type must appear in the member's list.
    for (auto type : required.credentials)
        require(contains(capabilities.credentials, type), "member does not support a required credential type");
}

void writeExtensions(Writer& w, const std::vector<Extension>& extensions)
{
    w.vector([&](Writer& inner) {
        for (const auto& e : extensions)
            e.encode(inner);
    });
}

// Keeps the order and accepts repeated types; duplicates are refused later, by validateLeafNode
// and validateKeyPackageButSignature.
std::vector<Extension> readExtensions(Reader& r)
{
    Reader body = r.vector();
    std::vector<Extension> extensions;
    while (!body.empty())
        extensions.push_back(Extension::decode(body));
    return extensions;
}

Lifetime Lifetime::startingAt(std::uint64_t now)
{
    // For now = 1000000 the range is 996400 to 32536000. For now = 1800 the start is 0, since the
    // unsigned subtraction would wrap to a huge value and make the lifetime start in the far
    // future.
    return {now > lifetimeSkew ? now - lifetimeSkew : 0, now + lifetimeSpan};
}

// The data is written as an opaque string without looking into it, so extensions of unknown types
// survive decoding and encoding unchanged.
void Extension::encode(Writer& w) const
{
    w.u16(type);
    w.opaque(data);
}

Extension Extension::decode(Reader& r)
{
    Extension e;
    e.type = r.u16();
    e.data = r.opaque();
    return e;
}

namespace {

// Everything of a leaf node up to its extensions: the common part of LeafNode and LeafNodeTBS.
void writeLeafContent(Writer& w, const LeafNode& leaf)
{
    w.opaque(leaf.encryptionKey);
    w.opaque(leaf.signatureKey);
    leaf.credential.encode(w);
    leaf.capabilities.encode(w);
    w.u8(static_cast<std::uint8_t>(leaf.source));
    // The source byte written just before tells the decoder which fields follow: two times for a
    // key package, nothing for an update, the parent hash for a commit.
    switch (leaf.source) {
    case LeafNodeSource::keyPackage:
        w.u64(leaf.lifetime.notBefore);
        w.u64(leaf.lifetime.notAfter);
        break;
    case LeafNodeSource::update:
        break;
    case LeafNodeSource::commit:
        w.opaque(leaf.parentHash);
        break;
    }
    writeExtensions(w, leaf.extensions);
}

} // namespace

void LeafNode::encode(Writer& w) const
{
    writeLeafContent(w, *this);
    w.opaque(signature);
}

// Reads the fields in the order of writeLeafContent and then the signature. Key lengths, lifetime
// and signature are not checked here; validateLeafNode does that.
LeafNode LeafNode::decode(Reader& r)
{
    LeafNode leaf;
    leaf.encryptionKey = r.opaque();
    leaf.signatureKey = r.opaque();
    leaf.credential = Credential::decode(r);
    leaf.capabilities = Capabilities::decode(r);
    switch (r.u8()) {
    case 1:
        leaf.source = LeafNodeSource::keyPackage;
        leaf.lifetime.notBefore = r.u64();
        leaf.lifetime.notAfter = r.u64();
        break;
    case 2:
        leaf.source = LeafNodeSource::update;
        break;
    case 3:
        leaf.source = LeafNodeSource::commit;
        leaf.parentHash = r.opaque();
        break;
    default:
        throw Error("invalid leaf node source");
    }
    leaf.extensions = readExtensions(r);
    leaf.signature = r.opaque();
    return leaf;
}

// A key package is made before its group is known, so its leaf is signed without one. For update
// and commit leaves the group id and leaf index are appended, which ties the signature to one
// place in one group; a call without them throws.
Bytes LeafNode::toBeSigned(const std::optional<LeafNodeGroup>& group) const
{
    Writer w;
    writeLeafContent(w, *this);
    if (source != LeafNodeSource::keyPackage) {
        if (!group)
            throw Error("leaf node needs its group to be signed or verified");
        w.opaque(group->groupId);
        w.u32(group->leafIndex);
    }
    return w.take();
}

// Covers the fields as they are at the time of the call, so a later change to one of them makes
// the signature invalid and the leaf must be signed again.
void LeafNode::sign(ByteView signaturePrivate, const std::optional<LeafNodeGroup>& group)
{
    signature = signWithLabel(signaturePrivate, "LeafNodeTBS", toBeSigned(group));
}

// Checks against the key held in the leaf itself, which shows possession of that key but not that
// it belongs to the stated identity. Throws instead of returning false if an update or commit leaf
// is given no group.
bool LeafNode::verifySignature(const std::optional<LeafNodeGroup>& group) const
{
    return verifyWithLabel(signatureKey, "LeafNodeTBS", toBeSigned(group), signature);
}

namespace {

void writeKeyPackageContent(Writer& w, const KeyPackage& kp)
{
    w.u16(kp.version);
    w.u16(kp.cipherSuite);
    w.opaque(kp.initKey);
    // Writes the whole leaf including its signature, so the leaf must be signed before the key
    // package is.
    kp.leafNode.encode(w);
    writeExtensions(w, kp.extensions);
}

} // namespace

void KeyPackage::encode(Writer& w) const
{
    writeKeyPackageContent(w, *this);
    w.opaque(signature);
}

KeyPackage KeyPackage::decode(Reader& r)
{
    KeyPackage kp;
    kp.version = r.u16();
    kp.cipherSuite = r.u16();
    kp.initKey = r.opaque();
    kp.leafNode = LeafNode::decode(r);
    kp.extensions = readExtensions(r);
    kp.signature = r.opaque();
    return kp;
}

Bytes KeyPackage::toBeSigned() const
{
    Writer w;
    writeKeyPackageContent(w, *this);
    return w.take();
}

// Hashes the full encoding with the key package signature, so two packages that differ only in
// their signature have different references.
Bytes KeyPackage::ref() const
{
    return refHash(keyPackageRefLabel, mls::encode(*this));
}

// Puts the protocol version and wire format in front of the key package, which the bare encoding
// used by ref does not contain.
Bytes encodeKeyPackageMessage(const KeyPackage& keyPackage)
{
    Writer w;
    w.u16(protocolVersionMls10);
    w.u16(wireFormatKeyPackage);
    keyPackage.encode(w);
    return w.take();
}

KeyPackage decodeKeyPackageMessage(ByteView bytes)
{
    Reader r(bytes);
    require(r.u16() == protocolVersionMls10, "unsupported protocol version");
    require(r.u16() == wireFormatKeyPackage, "message is not a key package");
    KeyPackage kp = KeyPackage::decode(r);
    r.finish();
    return kp;
}

// Makes separate init and encryption pairs, since validation refuses a package where the two
// public keys are equal. Both private keys are returned in the bundle and have to be kept by the
// caller; the signature key is used here but not stored.
KeyPackageBundle createKeyPackage(ByteView identity, const crypto::KeyPair& signatureKey, const Lifetime& lifetime)
{
    crypto::KeyPair init = crypto::x25519Generate();
    crypto::KeyPair encryption = crypto::x25519Generate();

    KeyPackageBundle bundle;
    LeafNode& leaf = bundle.keyPackage.leafNode;
    leaf.encryptionKey = encryption.publicKey;
    leaf.signatureKey = signatureKey.publicKey;
    leaf.credential = Credential::basic(Bytes(identity.begin(), identity.end()));
    leaf.capabilities = Capabilities::ours();
    leaf.source = LeafNodeSource::keyPackage;
    leaf.lifetime = lifetime;
    // Must come after the leaf fields are set and before the package is signed below. No group is
    // passed because the source is keyPackage.
    leaf.sign(signatureKey.privateKey, std::nullopt);

    bundle.keyPackage.initKey = init.publicKey;
    bundle.keyPackage.signature =
        signWithLabel(signatureKey.privateKey, "KeyPackageTBS", bundle.keyPackage.toBeSigned());
    bundle.initPrivate = std::move(init.privateKey);
    bundle.encryptionPrivate = std::move(encryption.privateKey);
    return bundle;
}

// Needs the group for update and commit leaves, as verifySignature throws without it. Without a
// time the lifetime check is skipped, which allows checking leaves whose key package has expired
// since they joined.
void validateLeafNode(const LeafNode& leaf, const std::optional<LeafNodeGroup>& group,
                      std::optional<std::uint64_t> now)
{
    // The length checks come before the signature is verified, so the signature key has the
    // expected size when it is used.
    require(leaf.encryptionKey.size() == crypto::x25519KeyLength, "encryption key of wrong length");
    require(leaf.signatureKey.size() == crypto::ed25519KeyLength, "signature key of wrong length");
    require(leaf.credential.type == credentialTypeBasic, "unsupported credential type");
    const Capabilities& caps = leaf.capabilities;
    require(contains(caps.versions, protocolVersionMls10), "leaf does not support MLS 1.0");
    require(contains(caps.cipherSuites, cipherSuiteX25519Aes128Sha256Ed25519), "leaf does not support the cipher suite");
    // The leaf has to list the type of its own credential, not just types it accepts from others.
    require(contains(caps.credentials, leaf.credential.type), "leaf does not support its own credential type");
    requireUniqueTypes(leaf.extensions);
    for (const auto& e : leaf.extensions)
        require(isDefaultExtension(e.type) || contains(caps.extensions, e.type),
                "leaf uses an extension it does not list");
    if (leaf.source == LeafNodeSource::keyPackage && now)
        require(leaf.lifetime.contains(*now), "leaf node outside its lifetime");
    require(leaf.verifySignature(group), "invalid leaf node signature");
}

void validateKeyPackage(const KeyPackage& kp, std::uint64_t now)
{
    validateKeyPackageButSignature(kp, now);
    validateKeyPackageSignature(kp);
}

// Runs the checks that do not need the outer signature, so a caller can do that verification
// separately. The leaf node signature is still verified here, through validateLeafNode.
void validateKeyPackageButSignature(const KeyPackage& kp, std::uint64_t now)
{
    require(kp.version == protocolVersionMls10, "unsupported protocol version");
    require(kp.cipherSuite == cipherSuiteX25519Aes128Sha256Ed25519, "unsupported cipher suite");
    require(kp.initKey.size() == crypto::x25519KeyLength, "init key of wrong length");
    require(kp.leafNode.source == LeafNodeSource::keyPackage, "leaf node is not from a key package");
    require(kp.initKey != kp.leafNode.encryptionKey, "init key equals the encryption key");
    requireUniqueTypes(kp.extensions);
    validateLeafNode(kp.leafNode, std::nullopt, now);
}

// Takes the key from the leaf without checking its length, so validateKeyPackageButSignature
// should have passed for the same package first.
void validateKeyPackageSignature(const KeyPackage& kp)
{
    require(verifyWithLabel(kp.leafNode.signatureKey, "KeyPackageTBS", kp.toBeSigned(), kp.signature),
            "invalid key package signature");
}

} // namespace mls
