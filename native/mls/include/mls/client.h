// One device's MLS client: its identity and signature key, further identities with their own signature
// keys (so that a per-chat identity cannot be linked to the device's), the private keys of the key
// packages it handed out, and every group it holds by group id. The whole state saves to one byte string.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mls/group.h"
#include "mls/key_store.h"

namespace mls {

class MLS_API Client {
public:
    // The first bytes of a saved state and the version of its layout.
    static constexpr std::uint32_t stateMagic = 0x514d4c53; // "QMLS"
    static constexpr std::uint16_t stateVersion = 1;

    explicit Client(ByteView identity);
    Client(const Client&) = default;
    Client& operator=(const Client&) = default;
    ~Client();

    const Bytes& identity() const { return identities.front().identity; }

    // Encoded MLSMessage(KeyPackage)s for the own identity; last-resort ones stay usable after a join.
    std::vector<Bytes> keyPackages(std::uint32_t count, bool lastResort);
    // Key packages under another identity, signed with that identity's own key.
    std::vector<Bytes> keyPackagesAs(ByteView identity, std::uint32_t count);

    void createGroup(ByteView groupId);
    void createGroupAs(ByteView groupId, ByteView identity);
    BuiltCommit addMembersPending(ByteView groupId, const std::vector<Bytes>& keyPackages);
    BuiltCommit removeMembersPending(ByteView groupId, const std::vector<Bytes>& identities);
    void mergePending(ByteView groupId);
    void clearPending(ByteView groupId);
    // Joins from an MLSMessage(Welcome); returns the group id.
    Bytes join(ByteView welcome);
    Received receive(ByteView groupId, ByteView message);
    // Group::checkAhead for the messages that are to come to receive() next.
    std::size_t checkAhead(ByteView groupId, const std::vector<Bytes>& messages);
    Bytes encrypt(ByteView groupId, ByteView plaintext);
    Bytes exportSecret(ByteView groupId, std::string_view label, ByteView context, std::uint32_t length) const;
    std::uint64_t epoch(ByteView groupId) const;
    std::vector<Bytes> members(ByteView groupId) const;
    Bytes ownIdentity(ByteView groupId) const;
    bool hasGroup(ByteView groupId) const;
    bool isActive(ByteView groupId) const;
    void forgetGroup(ByteView groupId);

    const Group& group(ByteView groupId) const;
    std::size_t groupCount() const { return groups.size(); }

    Bytes save() const;
    // Throws Error for anything that is not a complete saved state of a known version.
    static Client load(ByteView state);

private:
    struct Identity {
        Bytes identity;
        crypto::KeyPair signature;
    };

    Client() = default;
    Group& group(ByteView groupId);
    Identity identityFor(ByteView identity);
    std::vector<Bytes> makeKeyPackages(const Identity& identity, std::uint32_t count, bool lastResort);
    const Identity* identityBySignatureKey(ByteView signaturePublic) const;

    std::vector<Identity> identities; // the device's own first
    KeyPackageStore keyStore;
    std::map<Bytes, Group> groups;
};

} // namespace mls
