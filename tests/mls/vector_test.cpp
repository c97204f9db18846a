// The published interoperability vectors for MLS (cipher suite 1) and HPKE (RFC 9180 A.1.1).
#include <gtest/gtest.h>

#include "mls/cipher_suite.h"
#include "mls/hpke.h"
#include "mls/key_package.h"
#include "mls/tree_math.h"
#include "support.h"

namespace mls {
namespace {

using nlohmann::json;
using test::hex;

// A tree-math entry is either a node index or null where the node does not exist.
template <class Fn>
void expectNode(const json& expected, Fn&& compute, const std::string& what)
{
    // The call arrives as a function so that it runs inside the macro; a value computed by the
    // caller would throw before EXPECT_THROW could catch it.
    if (expected.is_null())
        EXPECT_THROW(compute(), Error) << what;
    else
        EXPECT_EQ(compute(), expected.get<std::uint32_t>()) << what;
}

TEST(MlsVectors, TreeMath)
{
    for (const auto& v : test::vectors("mls/tree-math.json")) {
        auto leaves = v["n_leaves"].get<std::uint32_t>();
        EXPECT_EQ(tree::nodeWidth(leaves), v["n_nodes"].get<std::uint32_t>());
        EXPECT_EQ(tree::root(leaves), v["root"].get<std::uint32_t>());
        // Leaves have no children, and the root has neither parent nor sibling, so those entries
        // are null. With a single leaf, node 0 is both and all four are null.
        for (std::uint32_t x = 0; x < tree::nodeWidth(leaves); ++x) {
            std::string at = std::to_string(leaves) + " leaves, node " + std::to_string(x);
            expectNode(v["left"][x], [&] { return tree::left(x); }, "left " + at);
            expectNode(v["right"][x], [&] { return tree::right(x); }, "right " + at);
            // Parent and sibling need the leaf count to know where the root is; the children
            // follow from the node number alone.
            expectNode(v["parent"][x], [&] { return tree::parent(x, leaves); }, "parent " + at);
            expectNode(v["sibling"][x], [&] { return tree::sibling(x, leaves); }, "sibling " + at);
        }
    }
}

TEST(MlsVectors, VariableLengthHeaders)
{
    for (const auto& v : test::vectors("mls/deserialization.json")) {
        Bytes header = hex(v["vlbytes_header"]);
        auto length = v["length"].get<std::uint32_t>();
        Reader reader(header);
        EXPECT_EQ(reader.varint(), length);
        EXPECT_TRUE(reader.empty());
        Writer writer;
        writer.varint(length);
        // The writer must pick the same header size as the vector: 63 fits in one byte (3f), while
        // 64 takes two (4040).
        EXPECT_EQ(writer.bytes(), header);
        // A zero length is left out because its header is already a complete, empty value.
        if (length > 0) {
            Reader truncated(header);
            EXPECT_THROW(truncated.opaque(), Error) << "header without its body must not decode";
        }
    }
}

// Picks the entry for cipher suite 1 out of the published list and shares it with the tests below.
// The fatal check in SetUp keeps a test body from running without it.
class CryptoBasics : public ::testing::Test {
protected:
    void SetUp() override
    {
        json all = test::vectors("mls/crypto-basics.json");
        for (const auto& v : all)
            if (v["cipher_suite"] == 1)
                suite = v;
        ASSERT_FALSE(suite.is_null()) << "no vector for cipher suite 1";
    }
    json suite;
};

TEST_F(CryptoBasics, RefHash)
{
    const auto& v = suite["ref_hash"];
    EXPECT_EQ(refHash(v["label"].get<std::string>(), hex(v["value"])), hex(v["out"]));
}

TEST_F(CryptoBasics, ExpandWithLabel)
{
    const auto& v = suite["expand_with_label"];
    // The length is in bytes and is itself part of the derivation, so a shorter output is not a
    // prefix of a longer one.
    EXPECT_EQ(expandWithLabel(hex(v["secret"]), v["label"].get<std::string>(), hex(v["context"]),
                              v["length"].get<std::uint16_t>()),
              hex(v["out"]));
}

TEST_F(CryptoBasics, DeriveSecret)
{
    const auto& v = suite["derive_secret"];
    // Takes neither context nor length: the context is empty and the output is as long as the
    // hash.
    EXPECT_EQ(deriveSecret(hex(v["secret"]), v["label"].get<std::string>()), hex(v["out"]));
}

TEST_F(CryptoBasics, DeriveTreeSecret)
{
    const auto& v = suite["derive_tree_secret"];
    // The generation number takes the place of the context, so each generation gives a different
    // secret.
    EXPECT_EQ(deriveTreeSecret(hex(v["secret"]), v["label"].get<std::string>(),
                               v["generation"].get<std::uint32_t>(), v["length"].get<std::uint16_t>()),
              hex(v["out"]));
}

TEST_F(CryptoBasics, SignWithLabel)
{
    const auto& v = suite["sign_with_label"];
    std::string label = v["label"];
    Bytes content = hex(v["content"]);
    Bytes signature = hex(v["signature"]);
    EXPECT_EQ(crypto::ed25519PublicKey(hex(v["priv"])), hex(v["pub"]));
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(signWithLabel(hex(v["priv"]), label, content), signature);
    EXPECT_TRUE(verifyWithLabel(hex(v["pub"]), label, content, signature));
    // The label is part of what is signed, so a signature made for one purpose does not verify for
    // another.
    EXPECT_FALSE(verifyWithLabel(hex(v["pub"]), label + "x", content, signature));
    signature[5] ^= 1;
    EXPECT_FALSE(verifyWithLabel(hex(v["pub"]), label, content, signature));
}

TEST_F(CryptoBasics, EncryptWithLabel)
{
    const auto& v = suite["encrypt_with_label"];
    std::string label = v["label"];
    Bytes priv = hex(v["priv"]);
    Bytes context = hex(v["context"]);
    Bytes plaintext = hex(v["plaintext"]);
    EXPECT_EQ(crypto::x25519PublicKey(priv), hex(v["pub"]));
    // Encryption uses a new ephemeral key each time, so the published ciphertext can be opened but
    // not reproduced. The other direction is covered by a round trip below.
    EXPECT_EQ(decryptWithLabel(priv, label, context, hex(v["kem_output"]), hex(v["ciphertext"])), plaintext);

    LabeledCiphertext fresh = encryptWithLabel(hex(v["pub"]), label, context, plaintext);
    EXPECT_EQ(decryptWithLabel(priv, label, context, fresh.kemOutput, fresh.ciphertext), plaintext);
    EXPECT_THROW(decryptWithLabel(priv, label + "x", context, fresh.kemOutput, fresh.ciphertext), Error);
}

TEST(MlsVectors, HpkeBaseModeWithEveryIntermediateValue)
{
    json all = test::vectors("hpke/rfc9180-a1.1-base-x25519-sha256-aes128gcm.json");
    ASSERT_FALSE(all.empty());
    for (const auto& v : all) {
        ASSERT_EQ(v["mode"], 0);
        // Both key pairs are derived from published input, the ephemeral one too, which makes the
        // otherwise random encapsulation repeatable.
        hpke::KeyPair recipient = hpke::deriveKeyPair(hex(v["ikmR"]));
        hpke::KeyPair ephemeral = hpke::deriveKeyPair(hex(v["ikmE"]));
        EXPECT_EQ(recipient.privateKey, hex(v["skRm"]));
        EXPECT_EQ(recipient.publicKey, hex(v["pkRm"]));
        EXPECT_EQ(ephemeral.privateKey, hex(v["skEm"]));
        EXPECT_EQ(ephemeral.publicKey, hex(v["pkEm"]));

        hpke::Encapsulation encapsulated = hpke::encapWith(recipient.publicKey, ephemeral);
        EXPECT_EQ(encapsulated.enc, hex(v["enc"]));
        EXPECT_EQ(encapsulated.sharedSecret, hex(v["shared_secret"]));
        // The recipient must reach the same shared secret from its private key and the
        // encapsulated key.
        EXPECT_EQ(hpke::decap(encapsulated.enc, recipient.privateKey), hex(v["shared_secret"]));

        Bytes info = hex(v["info"]);
        EXPECT_EQ(hpke::keyScheduleContext(info), hex(v["key_schedule_context"]));
        EXPECT_EQ(hpke::keyScheduleSecret(encapsulated.sharedSecret), hex(v["secret"]));
        hpke::Context sender = hpke::keyScheduleBase(encapsulated.sharedSecret, info);
        EXPECT_EQ(sender.key(), hex(v["key"]));
        EXPECT_EQ(sender.baseNonce(), hex(v["base_nonce"]));
        EXPECT_EQ(sender.exporterSecret(), hex(v["exporter_secret"]));

        // Set up from the recipient's side on its own, then kept in step with the sender, since
        // each message uses the next sequence number on both.
        hpke::Context receiver = hpke::setupBaseR(encapsulated.enc, recipient.privateKey, info);
        for (const auto& e : v["encryptions"]) {
            // The vector lists chosen sequence numbers; step both contexts up to each one.
            auto target = e["sequence_number"].get<std::uint64_t>();
            // Empty messages use up the numbers in between: after number 2, a target of 4 skips
            // one message. Counters do not go back, so the entries must be in ascending order.
            while (sender.sequence() < target) {
                Bytes skipped = sender.seal({}, {});
                receiver.open({}, skipped);
            }
            // Read before sealing, which moves the sequence number and with it the nonce.
            EXPECT_EQ(sender.currentNonce(), hex(e["nonce"]));
            EXPECT_EQ(sender.seal(hex(e["aad"]), hex(e["pt"])), hex(e["ct"]));
            EXPECT_EQ(receiver.open(hex(e["aad"]), hex(e["ct"])), hex(e["pt"]));
        }
        // Exports depend on the exporter secret and not on the sequence number, so the messages
        // sealed above do not affect them.
        for (const auto& x : v["exports"])
            EXPECT_EQ(sender.exportSecret(hex(x["exporter_context"]), x["L"].get<std::size_t>()),
                      hex(x["exported_value"]));

        Bytes ct = hex(v["encryptions"][0]["ct"]);
        Bytes aad = hex(v["encryptions"][0]["aad"]);
        Bytes tamperedCt = ct;
        // The last byte belongs to the authentication tag, which follows the encrypted text.
        tamperedCt.back() ^= 0x80;
        EXPECT_THROW(hpke::openBase(encapsulated.enc, recipient.privateKey, info, aad, tamperedCt), Error);
        Bytes tamperedEnc = encapsulated.enc;
        // A changed encapsulated key leads to another shared secret and so to another message key,
        // and the untouched ciphertext no longer opens.
        tamperedEnc[0] ^= 0x01;
        EXPECT_THROW(hpke::openBase(tamperedEnc, recipient.privateKey, info, aad, ct), Error);
    }
}

TEST(MlsVectors, MessagesKeyPackagesAndLeafNodesRoundTrip)
{
    json all = test::vectors("mls/messages.json");
    // Without this an empty list would pass with nothing checked.
    ASSERT_FALSE(all.empty());
    int index = 0;
    for (const auto& v : all) {
        SCOPED_TRACE("entry " + std::to_string(index++));
        Bytes message = hex(v["mls_key_package"]);
        // This vector has the message header around the key package, unlike the bare bodies below,
        // so it goes through its own pair of functions.
        EXPECT_EQ(encodeKeyPackageMessage(decodeKeyPackageMessage(message)), message);

        // Add { KeyPackage key_package; }
        Bytes add = hex(v["add_proposal"]);
        // The vector holds the body without a proposal type in front, so it decodes directly as a
        // key package.
        KeyPackage added = decodeExact<KeyPackage>(add);
        EXPECT_EQ(encode(added), add);
        EXPECT_EQ(added.ref().size(), crypto::hashLength);

        // Update { LeafNode leaf_node; }
        Bytes update = hex(v["update_proposal"]);
        LeafNode leaf = decodeExact<LeafNode>(update);
        EXPECT_EQ(encode(leaf), update);
        // The credential must also decode on its own, with no bytes left over from the leaf around
        // it.
        EXPECT_EQ(encode(leaf.credential), encode(decodeExact<Credential>(encode(leaf.credential))));
    }
}

} // namespace
} // namespace mls
