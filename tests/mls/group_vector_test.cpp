// Published vectors for joining and following a group: a Welcome opened with its key package, and a
// passive member that joins and then processes the proposals and commits of many epochs.
#include <gtest/gtest.h>

#include "mls/group.h"
#include "support.h"

namespace mls {
namespace {

using nlohmann::json;
using test::hex;

TEST(MlsGroupVectors, Welcome)
{
    for (const auto& v : test::vectors("mls/welcome.json")) {
        KeyPackage kp = decodeKeyPackageMessage(hex(v["key_package"]));
        Welcome welcome = decodeExact<MlsMessage>(hex(v["welcome"])).welcome;
        OpenedWelcome opened = openWelcome(welcome, kp, hex(v["init_priv"]), nullptr);
        EXPECT_TRUE(opened.groupInfo.verifySignature(hex(v["signer_pub"])));

        // A valid private key that does not belong to the package: the Welcome still has an entry
        // for the package, so the refusal must come from the decryption.
        Bytes otherInit = crypto::x25519Generate().privateKey;
        EXPECT_THROW(openWelcome(welcome, kp, otherInit, nullptr), Error);
    }
}

// Joins as the vector's passive member and follows every epoch, comparing epoch authenticators.
void followPassiveClient(const json& v)
{
    JoinKeys keys;
    keys.keyPackage = decodeKeyPackageMessage(hex(v["key_package"]));
    keys.initPrivate = hex(v["init_priv"]);
    keys.encryptionPrivate = hex(v["encryption_priv"]);
    keys.signaturePrivate = hex(v["signature_priv"]);
    // Stays empty when the vector has no separate tree; the join must then find the tree inside
    // the Welcome.
    std::optional<RatchetTree> tree;
    if (!v["ratchet_tree"].is_null())
        tree = decodeExact<RatchetTree>(hex(v["ratchet_tree"]));
    std::vector<std::pair<Bytes, Bytes>> external;
    for (const auto& psk : v["external_psks"])
        external.emplace_back(hex(psk["psk_id"]), hex(psk["psk"]));
    // Captures the list by reference, so it is valid only within this function. Ids of other
    // types, such as resumption, get no secret from here.
    PskLookup psks = [&](const PreSharedKeyId& id) -> std::optional<Bytes> {
        for (const auto& [pskId, secret] : external)
            if (id.type == PskType::external && id.pskId == pskId)
                return secret;
        return std::nullopt;
    };

    Group group = Group::join(decodeExact<MlsMessage>(hex(v["welcome"])).welcome, keys, tree, psks);
    // Stops this vector at the first wrong authenticator, since later epochs build on the same
    // secrets. The assertion leaves only this function, so the caller continues with the next
    // vector.
    ASSERT_EQ(group.epochAuthenticator(), hex(v["initial_epoch_authenticator"]));
    std::size_t index = 0;
    for (const auto& e : v["epochs"]) {
        SCOPED_TRACE("epoch step " + std::to_string(index++));
        // Proposals go in before the commit, because the commit may name them by reference.
        for (const auto& proposal : e["proposals"])
            ASSERT_NO_THROW(group.receive(hex(proposal), psks, std::nullopt));
        Received r;
        ASSERT_NO_THROW(r = group.receive(hex(e["commit"]), psks, std::nullopt));
        EXPECT_EQ(r.kind, ReceivedKind::commit);
        ASSERT_EQ(group.epochAuthenticator(), hex(e["epoch_authenticator"]));
    }
}

TEST(MlsGroupVectors, PassiveClients)
{
    for (const char* file : {"passive-client-welcome.json", "passive-client-handling-commit.json",
                             "passive-client-random.json"}) {
        std::size_t index = 0;
        for (const auto& v : test::vectors(std::string("mls/") + file)) {
            // The counter moves before the suite check, so the number in a failure message is the
            // position in the vector file, skipped cases included.
            SCOPED_TRACE(std::string(file) + " case " + std::to_string(index++));
            if (v["cipher_suite"] != 1)
                continue;
            followPassiveClient(v);
        }
    }
}

} // namespace
} // namespace mls
