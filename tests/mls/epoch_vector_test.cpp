// Published vectors for one epoch's secrets: key schedule, PSK secret, transcript hashes, secret tree,
// message protection and the wire structures of messages.
#include <gtest/gtest.h>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/ratchet_tree.h"
#include "support.h"

namespace mls {
namespace {

using nlohmann::json;
using test::hex;

TEST(MlsEpochVectors, KeySchedule)
{
    for (const auto& v : test::vectors("mls/key-schedule.json")) {
        // The epochs form a chain. Only the first takes its init secret from the vector; each
        // later one uses what the previous round derived, so the rounds must run in file order.
        Bytes initSecret = hex(v["initial_init_secret"]);
        std::uint64_t epoch = 0;
        for (const auto& e : v["epochs"]) {
            SCOPED_TRACE("epoch " + std::to_string(epoch));
            GroupContext context;
            context.groupId = hex(v["group_id"]);
            // The context gets the number before the increment, so the first epoch is 0. The trace
            // above has to read the counter before this line moves it on.
            context.epoch = epoch++;
            context.treeHash = hex(e["tree_hash"]);
            context.confirmedTranscriptHash = hex(e["confirmed_transcript_hash"]);
            // The encoded context is an input to the derivation. Comparing it first separates a
            // wrong encoding from a wrong key schedule when the secrets below differ.
            EXPECT_EQ(encode(context), hex(e["group_context"]));

            EpochSecrets s = deriveEpochSecrets(initSecret, hex(e["commit_secret"]), hex(e["psk_secret"]), context);
            EXPECT_EQ(s.joinerSecret, hex(e["joiner_secret"]));
            EXPECT_EQ(s.welcomeSecret, hex(e["welcome_secret"]));
            EXPECT_EQ(s.initSecret, hex(e["init_secret"]));
            EXPECT_EQ(s.senderDataSecret, hex(e["sender_data_secret"]));
            EXPECT_EQ(s.encryptionSecret, hex(e["encryption_secret"]));
            EXPECT_EQ(s.exporterSecret, hex(e["exporter_secret"]));
            EXPECT_EQ(s.epochAuthenticator, hex(e["epoch_authenticator"]));
            EXPECT_EQ(s.externalSecret, hex(e["external_secret"]));
            EXPECT_EQ(s.confirmationKey, hex(e["confirmation_key"]));
            EXPECT_EQ(s.membershipKey, hex(e["membership_key"]));
            EXPECT_EQ(s.resumptionPsk, hex(e["resumption_psk"]));
            EXPECT_EQ(s.externalPublicKey(), hex(e["external_pub"]));
            const auto& x = e["exporter"];
            EXPECT_EQ(exportSecret(s.exporterSecret, x["label"].get<std::string>(), hex(x["context"]), x["length"]),
                      hex(x["secret"]));
            // Saved secrets must come back complete, so the comparison covers the whole struct and
            // not single fields.
            EXPECT_EQ(decodeExact<EpochSecrets>(encode(s)), s);
            // This hands the derived init secret to the next epoch. Without it the second epoch
            // would be computed from the initial secret and fail throughout.
            initSecret = s.initSecret;
        }
    }
}

TEST(MlsEpochVectors, PskSecret)
{
    for (const auto& v : test::vectors("mls/psk_secret.json")) {
        std::vector<PskWithId> psks;
        for (const auto& p : v["psks"]) {
            PskWithId psk;
            psk.id.type = PskType::external;
            psk.id.pskId = hex(p["psk_id"]);
            psk.id.pskNonce = hex(p["psk_nonce"]);
            psk.psk = hex(p["psk"]);
            // The order of the list matters, because each PSK's index and the total count enter
            // the derivation.
            psks.push_back(psk);
        }
        EXPECT_EQ(pskSecret(psks), hex(v["psk_secret"])) << psks.size() << " PSKs";
    }
}

TEST(MlsEpochVectors, TranscriptHashes)
{
    for (const auto& v : test::vectors("mls/transcript-hashes.json")) {
        auto commit = decodeExact<AuthenticatedContent>(hex(v["authenticated_content"]));
        // Encoding again must give the same bytes, since the transcript hash is taken over encoded
        // content and a different encoding would change it.
        EXPECT_EQ(encode(commit), hex(v["authenticated_content"]));
        // The chain runs from the old interim hash and the commit to the confirmed hash, from that
        // to the confirmation tag, and from both to the new interim hash. The tag in the middle is
        // compared with the one the commit carries.
        Bytes confirmed = confirmedTranscriptHash(hex(v["interim_transcript_hash_before"]), commit);
        EXPECT_EQ(confirmed, hex(v["confirmed_transcript_hash_after"]));
        EXPECT_TRUE(equalMacs(confirmationTag(hex(v["confirmation_key"]), confirmed), commit.auth.confirmationTag));
        EXPECT_EQ(interimTranscriptHash(confirmed, commit.auth.confirmationTag),
                  hex(v["interim_transcript_hash_after"]));
    }
}

TEST(MlsEpochVectors, SecretTree)
{
    for (const auto& v : test::vectors("mls/secret-tree.json")) {
        const auto& sd = v["sender_data"];
        // Key and nonce for the sender data depend on the message's ciphertext as well as the
        // epoch's secret, so they need no ratchet and no tree.
        EXPECT_EQ(senderDataKey(hex(sd["sender_data_secret"]), hex(sd["ciphertext"])), hex(sd["key"]));
        EXPECT_EQ(senderDataNonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"])), hex(sd["nonce"]));

        auto leaves = static_cast<std::uint32_t>(v["leaves"].size());
        // One tree serves the whole entry. Its size must be the vector's leaf count, because the
        // path from the encryption secret down to a leaf depends on the shape of the tree. Later
        // generations of a leaf come from a ratchet that has already moved on.
        SecretTree tree(hex(v["encryption_secret"]), leaves);
        for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
            for (const auto& g : v["leaves"][leaf]) {
                std::uint32_t generation = g["generation"];
                SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(generation));
                // Each leaf has two separate ratchets, so the same generation number can be taken
                // once from each without a clash.
                KeyAndNonce handshake = tree.take(leaf, RatchetType::handshake, generation);
                KeyAndNonce application = tree.take(leaf, RatchetType::application, generation);
                EXPECT_EQ(handshake.key, hex(g["handshake_key"]));
                EXPECT_EQ(handshake.nonce, hex(g["handshake_nonce"]));
                EXPECT_EQ(application.key, hex(g["application_key"]));
                EXPECT_EQ(application.nonce, hex(g["application_nonce"]));
            }
        }
    }
}

// Opens the published messages and then messages protected here from the same contents. The group
// context and the JSON entry are shared by the helpers, while secret trees are made anew for each
// use because protecting and opening change them.
class MessageProtection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the first entry is used. at(0) throws if the file holds none, so the tests cannot
        // pass on an empty list.
        v = test::vectors("mls/message-protection.json").at(0);
        context.groupId = hex(v["group_id"]);
        context.epoch = v["epoch"];
        context.treeHash = hex(v["tree_hash"]);
        context.confirmedTranscriptHash = hex(v["confirmed_transcript_hash"]);
    }

    // Each call gives an unused tree at its first generations. Two leaves are enough to hold
    // senderLeaf, which is 1.
    SecretTree secrets() const { return SecretTree(hex(v["encryption_secret"]), 2); }
    SignatureKeyLookup signer() const
    {
        // The public key is copied into the function, so the lookup stays usable without the
        // fixture. Any leaf but the sender's throws, which makes a wrongly decoded sender fail the
        // opening.
        return [pub = hex(v["signature_pub"])](std::uint32_t leaf) {
            if (leaf != senderLeaf)
                throw Error("no member at that leaf");
            return pub;
        };
    }

    FramedContent content(ContentType type, const Bytes& body) const
    {
        FramedContent c;
        c.groupId = context.groupId;
        c.epoch = context.epoch;
        c.sender = Sender::member(senderLeaf);
        // The type has to be set before decodeBody runs, because that call is given only the
        // reader and must know from the content itself which body to expect.
        c.contentType = type;
        if (type == ContentType::application) {
            c.applicationData = body;
            return c;
        }
        Reader r(body);
        c.decodeBody(r);
        // Bytes left after the body would mean that the vector was not fully understood, so they
        // are an error here.
        r.finish();
        return c;
    }

    AuthenticatedContent openPublic(const Bytes& bytes) const
    {
        MlsMessage m = decodeExact<MlsMessage>(bytes);
        // The wire bytes must survive decoding and encoding before the message is opened. A
        // mismatch is reported but does not stop the opening.
        EXPECT_EQ(encode(m), bytes);
        return unprotectPublic(m.publicMessage, context, hex(v["membership_key"]), signer());
    }

    // The tree is passed by reference because opening takes a key out of it. The caller decides
    // whether several messages share one tree, and the same message cannot be opened twice with
    // it.
    AuthenticatedContent openPrivate(const Bytes& bytes, SecretTree& tree) const
    {
        MlsMessage m = decodeExact<MlsMessage>(bytes);
        EXPECT_EQ(encode(m), bytes);
        return unprotectPrivate(m.privateMessage, context, tree, hex(v["sender_data_secret"]), signer());
    }

    // The vector gives application data bare and proposals and commits encoded.
    static Bytes body(const FramedContent& c)
    {
        if (c.contentType == ContentType::application)
            return c.applicationData;
        Writer w;
        c.encodeBody(w);
        return w.take();
    }

    // Our own protection of the same content must open again.
    void roundTrip(ContentType type, const Bytes& expected)
    {
        for (WireFormat format : {WireFormat::publicMessage, WireFormat::privateMessage}) {
            // Application data may travel only in private messages, so this pairing has nothing to
            // round-trip.
            if (type == ContentType::application && format == WireFormat::publicMessage)
                continue;
            // The wire format is part of what is signed, so the content is signed afresh for each
            // format; a signature made for one would not verify in the other.
            AuthenticatedContent signed_ =
                signFramedContent(format, content(type, expected), context, hex(v["signature_priv"]));
            // A commit has to carry a confirmation tag. The opening calls receive no confirmation
            // key and so cannot judge its value, which lets 32 filler bytes serve. It can be set
            // after signing because the signature does not cover it.
            if (type == ContentType::commit)
                signed_.auth.confirmationTag = Bytes(32, 7);
            MlsMessage m;
            m.wireFormat = format;
            SecretTree sending = secrets();
            if (format == WireFormat::publicMessage)
                m.publicMessage = protectPublic(signed_, context, hex(v["membership_key"]));
            else
                m.privateMessage = protectPrivate(signed_, sending, hex(v["sender_data_secret"]), 5);
            // The receiver starts from its own unused tree, since protecting the message has
            // already moved the sending one past that generation.
            SecretTree receiving = secrets();
            if (format == WireFormat::publicMessage) {
                EXPECT_EQ(openPublic(encode(m)), signed_);
            } else {
                EXPECT_EQ(openPrivate(encode(m), receiving), signed_);
            }
        }
    }

    static constexpr std::uint32_t senderLeaf = 1;
    // The const helpers index this entry directly, and nlohmann's const operator[] requires the
    // key to exist. SetUp fills it before any test body runs.
    json v;
    GroupContext context;
};

TEST_F(MessageProtection, ProposalCommitAndApplicationOpen)
{
    struct Case {
        ContentType type;
        const char* body;
        const char* pub;
        const char* priv;
    };
    for (const Case& c : {Case{ContentType::proposal, "proposal", "proposal_pub", "proposal_priv"},
                          Case{ContentType::commit, "commit", "commit_pub", "commit_priv"},
                          Case{ContentType::application, "application", nullptr, "application_priv"}}) {
        SCOPED_TRACE(c.body);
        Bytes expected = hex(v[c.body]);
        // Application data has no public form, so its null field name skips this step.
        if (c.pub) {
            EXPECT_EQ(body(openPublic(hex(v[c.pub])).content), expected);
        }
        // A new tree for each case keeps it independent of the keys that earlier cases took.
        SecretTree tree = secrets();
        AuthenticatedContent opened = openPrivate(hex(v[c.priv]), tree);
        EXPECT_EQ(body(opened.content), expected);
        // The sender is not readable on the wire in a private message. Getting leaf 1 here shows
        // that the sender data was decrypted correctly.
        EXPECT_EQ(opened.content.sender, Sender::member(senderLeaf));
        roundTrip(c.type, expected);
    }
}

TEST(MlsEpochVectors, MessageStructuresRoundTrip)
{
    json all = test::vectors("mls/messages.json");
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(all.empty());
    // Decoding and encoding must reproduce the input exactly. That catches a field that is
    // dropped, reordered or written with another length header, without needing expected values
    // for each field.
    auto check = [](const json& value, auto decodeAndEncode, const char* field) {
        Bytes bytes = hex(value);
        EXPECT_EQ(decodeAndEncode(bytes), bytes) << field;
    };
    auto message = [](const Bytes& b) { return encode(decodeExact<MlsMessage>(b)); };
    auto proposal = [](const Bytes& b) { return encode(decodeExact<Proposal>(b)); };
    int index = 0;
    for (const auto& v : all) {
        SCOPED_TRACE("entry " + std::to_string(index++));
        // These seven fields are complete messages with the outer framing, so a single decoder
        // handles them all.
        for (const char* field : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                                  "public_message_proposal", "public_message_commit", "private_message"})
            check(v[field], message, field);
        check(v["group_secrets"], [](const Bytes& b) { return encode(decodeExact<GroupSecrets>(b)); },
              "group_secrets");
        check(v["commit"], [](const Bytes& b) { return encode(decodeExact<Commit>(b)); }, "commit");
        check(v["ratchet_tree"], [](const Bytes& b) { return encode(decodeExact<RatchetTree>(b)); }, "ratchet_tree");
        // The single proposals are the bodies, without the proposal type in front.
        const std::pair<const char*, ProposalType> bodies[] = {
            {"add_proposal", ProposalType::add},
            {"update_proposal", ProposalType::update},
            {"remove_proposal", ProposalType::remove},
            {"pre_shared_key_proposal", ProposalType::preSharedKey},
            {"re_init_proposal", ProposalType::reInit},
            {"external_init_proposal", ProposalType::externalInit},
            {"group_context_extensions_proposal", ProposalType::groupContextExtensions},
        };
        for (const auto& [field, type] : bodies) {
            // The Proposal decoder needs the type to choose a body, so two bytes are put in front;
            // a remove body, for example, is preceded by 0003. raw() adds no length header, which
            // would otherwise be read as part of the body.
            Writer typed;
            typed.u16(static_cast<std::uint16_t>(type));
            typed.raw(hex(v[field]));
            EXPECT_EQ(proposal(typed.bytes()), typed.bytes()) << field;
        }
    }
}

} // namespace
} // namespace mls
