/*
 * Holds one user's identities, stored key packages and groups, and routes each operation to the
 * group with the given id. Key packages made here leave their private parts in the key store,
 * where join later finds them through the references in a welcome. At least one identity is
 * present after construction and after loading, and the first serves as the default. Steps that
 * can fail mostly run before the client's own members change, and save and load carry the whole
 * state as one byte string.
 */
#include "mls/client.h"

#include <algorithm>
#include <ctime>

namespace mls {

namespace {

void require(bool ok, const char* what)
{
    if (!ok)
        throw Error(what);
}

std::uint64_t now()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

Bytes bytesOf(ByteView view)
{
    return Bytes(view.begin(), view.end());
}

bool equal(ByteView a, ByteView b)
{
    // The form with both end iterators also compares the lengths, so a prefix does not count as
    // equal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace

Client::Client(ByteView identity)
{
    require(!identity.empty(), "empty identity");
    identities.push_back({bytesOf(identity), crypto::ed25519Generate()});
}

Client::~Client()
{
    for (auto& id : identities)
        std::fill(id.signature.privateKey.begin(), id.signature.privateKey.end(), std::uint8_t{0});
}

// Looks the identity up and, if it is new, adds it with a fresh signature key, so repeated calls
// with one name share a key. Returns a copy, because a reference into the vector would dangle once
// a later addition reallocates it.
Client::Identity Client::identityFor(ByteView identity)
{
    require(!identity.empty(), "empty identity");
    for (const auto& id : identities)
        if (equal(id.identity, identity))
            return id;
    identities.push_back({bytesOf(identity), crypto::ed25519Generate()});
    return identities.back();
}

// The pointer leads into the identities vector and holds only until an identity is added. Null
// means that no identity here owns the key.
const Client::Identity* Client::identityBySignatureKey(ByteView signaturePublic) const
{
    for (const auto& id : identities)
        if (equal(id.signature.publicKey, signaturePublic))
            return &id;
    return nullptr;
}

std::vector<Bytes> Client::makeKeyPackages(const Identity& identity, std::uint32_t count, bool lastResort)
{
    std::vector<Bytes> out;
    // The new private keys go into a copy that replaces the store only after the loop, so a
    // failure halfway leaves no keys behind for packages that were never returned.
    KeyPackageStore store = keyStore;
    for (std::uint32_t i = 0; i < count; ++i) {
        KeyPackageBundle bundle = createKeyPackage(identity.identity, identity.signature, Lifetime::startingAt(now()));
        store.add(bundle, lastResort);
        out.push_back(encodeKeyPackageMessage(bundle.keyPackage));
    }
    keyStore = std::move(store);
    return out;
}

std::vector<Bytes> Client::keyPackages(std::uint32_t count, bool lastResort)
{
    return makeKeyPackages(identities.front(), count, lastResort);
}

std::vector<Bytes> Client::keyPackagesAs(ByteView identity, std::uint32_t count)
{
    return makeKeyPackages(identityFor(identity), count, false);
}

Group& Client::group(ByteView groupId)
{
    auto found = groups.find(bytesOf(groupId));
    require(found != groups.end(), "no such group");
    return found->second;
}

const Group& Client::group(ByteView groupId) const
{
    auto found = groups.find(bytesOf(groupId));
    require(found != groups.end(), "no such group");
    return found->second;
}

void Client::createGroup(ByteView groupId)
{
    createGroupAs(groupId, identity());
}

void Client::createGroupAs(ByteView groupId, ByteView identity)
{
    require(!groupId.empty(), "empty group id");
    // Refuses even a group this client is no longer active in, which join would replace. Both
    // checks come before identityFor, so a refused call adds no identity.
    require(!hasGroup(groupId), "group already exists");
    Identity id = identityFor(identity);
    groups.emplace(bytesOf(groupId), Group::create(groupId, id.identity, id.signature, now()));
}

BuiltCommit Client::addMembersPending(ByteView groupId, const std::vector<Bytes>& keyPackages)
{
    // All packages are decoded before the group is looked up, so one malformed package fails the
    // call with the group untouched.
    std::vector<KeyPackage> decoded;
    for (const auto& kp : keyPackages)
        decoded.push_back(decodeKeyPackageMessage(kp));
    return group(groupId).addMembersPending(decoded, now());
}

BuiltCommit Client::removeMembersPending(ByteView groupId, const std::vector<Bytes>& removed)
{
    Group& g = group(groupId);
    std::vector<std::uint32_t> leaves;
    // Every identity is resolved to its leaf before the group changes; one unknown name refuses
    // the whole removal.
    for (const auto& identity : removed) {
        std::optional<std::uint32_t> leaf = g.findMember(identity);
        require(leaf.has_value(), "no member with that identity");
        leaves.push_back(*leaf);
    }
    return g.removeMembersPending(leaves);
}

void Client::mergePending(ByteView groupId)
{
    group(groupId).mergePending();
}

void Client::clearPending(ByteView groupId)
{
    group(groupId).clearPending();
}

Bytes Client::join(ByteView welcomeBytes)
{
    MlsMessage message = decodeExact<MlsMessage>(welcomeBytes);
    require(message.wireFormat == WireFormat::welcome, "not a welcome");
    const Welcome& welcome = message.welcome;

    const KeyPackagePrivate* stored = nullptr;
    Bytes ref;
    // A welcome can address several new members. The first entry whose reference is in the key
    // store selects the key package to join with.
    for (const auto& secrets : welcome.secrets)
        if ((stored = keyStore.find(secrets.newMember))) {
            ref = secrets.newMember;
            break;
        }
    require(stored != nullptr, "welcome for none of this client's key packages");

    JoinKeys keys;
    keys.keyPackage = decodeExact<KeyPackage>(stored->keyPackage);
    keys.initPrivate = stored->initPrivate;
    keys.encryptionPrivate = stored->encryptionPrivate;
    // The key package names its signature key, not which of this client's identities made it, so
    // the owner is found by comparing public keys.
    const Identity* identity = identityBySignatureKey(keys.keyPackage.leafNode.signatureKey);
    require(identity != nullptr, "no signature key for the key package");
    keys.signaturePrivate = identity->signature.privateKey;

    Group joined = Group::join(welcome, keys, std::nullopt, nullptr);
    auto existing = groups.find(joined.groupId());
    // The group id is known only once the welcome has been opened, so this check cannot come
    // earlier. An inactive group with the same id, such as one left before being added again, is
    // replaced.
    require(existing == groups.end() || !existing->second.isActive(), "group already exists");
    Bytes groupId = joined.groupId();
    groups.insert_or_assign(groupId, std::move(joined));
    // Comes last, so a join that fails at an earlier step leaves the stored key package available
    // for another attempt.
    keyStore.use(ref);
    return groupId;
}

Received Client::receive(ByteView groupId, ByteView message)
{
    return group(groupId).receive(message, nullptr, now());
}

std::size_t Client::checkAhead(ByteView groupId, const std::vector<Bytes>& messages)
{
    return group(groupId).checkAhead(messages);
}

Bytes Client::encrypt(ByteView groupId, ByteView plaintext)
{
    return group(groupId).encrypt(plaintext);
}

Bytes Client::exportSecret(ByteView groupId, std::string_view label, ByteView context, std::uint32_t length) const
{
    return group(groupId).exportSecret(label, context, length);
}

std::uint64_t Client::epoch(ByteView groupId) const
{
    return group(groupId).epoch();
}

std::vector<Bytes> Client::members(ByteView groupId) const
{
    return group(groupId).members();
}

Bytes Client::ownIdentity(ByteView groupId) const
{
    return group(groupId).ownIdentity();
}

// True for inactive groups as well; isActive makes the distinction and answers false, without
// throwing, for an unknown id.
bool Client::hasGroup(ByteView groupId) const
{
    return groups.contains(bytesOf(groupId));
}

bool Client::isActive(ByteView groupId) const
{
    auto found = groups.find(bytesOf(groupId));
    return found != groups.end() && found->second.isActive();
}

void Client::forgetGroup(ByteView groupId)
{
    groups.erase(bytesOf(groupId));
}

// Writes magic, version, identities, key store and groups, in the order load reads them; a change
// to this layout needs a new stateVersion. The bytes contain private keys and need the same care
// as the keys themselves.
Bytes Client::save() const
{
    Writer w;
    w.u32(stateMagic);
    w.u16(stateVersion);
    w.vector([&](Writer& inner) {
        for (const auto& id : identities) {
            inner.opaque(id.identity);
            inner.opaque(id.signature.privateKey);
            inner.opaque(id.signature.publicKey);
        }
    });
    keyStore.encode(w);
    w.vector([&](Writer& inner) {
        for (const auto& [id, g] : groups) {
            inner.opaque(id);
            g.encode(inner);
        }
    });
    return w.take();
}

Client Client::load(ByteView state)
{
    Reader r(state);
    // The 6 bytes are the 32-bit magic and the 16-bit version. Testing the length first gives
    // short input this message instead of a truncation error from the reader.
    require(r.remaining() >= 6 && r.u32() == stateMagic, "not a saved MLS client");
    require(r.u16() == stateVersion, "saved MLS client of an unknown version");
    Client c;
    Reader ids = r.vector();
    while (!ids.empty()) {
        Identity id;
        id.identity = ids.opaque();
        id.signature.privateKey = ids.opaque();
        id.signature.publicKey = ids.opaque();
        // The public key is computed again from the private one, so a damaged pair is noticed at
        // loading and not at the first signature others reject.
        require(!id.identity.empty() && crypto::ed25519PublicKey(id.signature.privateKey) == id.signature.publicKey,
                "damaged saved identity");
        c.identities.push_back(std::move(id));
    }
    // keyPackages takes the first identity without checking, so a state with none must not load.
    require(!c.identities.empty(), "saved MLS client without an identity");
    c.keyStore = KeyPackageStore::decode(r);
    Reader saved = r.vector();
    while (!saved.empty()) {
        Bytes id = saved.opaque();
        Group g = Group::decode(saved);
        // The id is saved both as the map key and inside the group. A mismatch would file the
        // group under an id that is not its own.
        require(g.groupId() == id, "damaged saved group");
        c.groups.insert_or_assign(std::move(id), std::move(g));
    }
    r.finish();
    return c;
}

} // namespace mls
