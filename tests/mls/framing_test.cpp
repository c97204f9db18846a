// Protected messages between members: out-of-order delivery within the window, replays, tampering,
// and public messages with a bad signature or membership tag. Also the secret tree's own limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/treekem.h"

namespace mls {
namespace {

constexpr std::uint32_t leaves = 4;
// This must be below leaves. Tests use leaf 0 and leaf 1 as members other than the sender.
constexpr std::uint32_t senderLeaf = 2;

// Holds what all members of one epoch share, plus the sender's signing key, so one object can play
// both sender and receiver. Secret trees are left out on purpose: each test makes one for each
// side and passes it in, because trees change with use.
struct Epoch {
    Epoch()
    {
        context.groupId = toBytes("chat:7");
        context.epoch = 3;
        context.treeHash = crypto::hash(toBytes("tree"));
        context.confirmedTranscriptHash = crypto::hash(toBytes("transcript"));
        // The context goes into the derivation, so it must be filled first. The random commit
        // secret gives every newly built Epoch different secrets. Two sides that should understand
        // each other must therefore use the same Epoch or a copy of it.
        secrets = deriveEpochSecrets(zeroSecret(), crypto::randomBytes(32), zeroSecret(), context);
    }

    SecretTree secretTree() const { return SecretTree(secrets.encryptionSecret, leaves); }

    SignatureKeyLookup lookup() const
    {
        // The function holds a pointer to this Epoch and reads the key when called. The Epoch must
        // outlive it, and replacing signer changes the answer.
        return [this](std::uint32_t leaf) {
            if (leaf != senderLeaf)
                throw Error("no member at that leaf");
            return signer.publicKey;
        };
    }

    FramedContent content(ContentType type) const
    {
        FramedContent c;
        c.groupId = context.groupId;
        c.epoch = context.epoch;
        c.sender = Sender::member(senderLeaf);
        c.authenticatedData = toBytes("aad");
        c.contentType = type;
        // A commit gets no branch of its own and goes out with the default-made commit body.
        if (type == ContentType::application)
            c.applicationData = toBytes("hello");
        else if (type == ContentType::proposal)
            c.proposal = Proposal::remove(1);
        return c;
    }

    AuthenticatedContent signedContent(WireFormat format, ContentType type) const
    {
        AuthenticatedContent ac = signFramedContent(format, content(type), context, signer.privateKey);
        // The tag is added after signing, which it is not part of. It is made from the epoch's own
        // transcript hash just to give the commit a well-formed tag.
        if (type == ContentType::commit)
            ac.auth.confirmationTag = confirmationTag(secrets.confirmationKey, context.confirmedTranscriptHash);
        return ac;
    }

    Bytes sendPrivate(SecretTree& tree, const std::string& text) const
    {
        FramedContent c = content(ContentType::application);
        // The text has to be replaced before signing, since the signature covers it.
        c.applicationData = toBytes(text);
        AuthenticatedContent ac = signFramedContent(WireFormat::privateMessage, c, context, signer.privateKey);
        MlsMessage m;
        m.wireFormat = WireFormat::privateMessage;
        // Each call uses up the sender's next application generation in the tree, so the order of
        // calls fixes the generation of each message.
        m.privateMessage = protectPrivate(ac, tree, secrets.senderDataSecret, 8);
        return encode(m);
    }

    Bytes receivePrivate(SecretTree& tree, ByteView bytes) const
    {
        MlsMessage m = decodeExact<MlsMessage>(bytes);
        // A changed byte can turn the message into another valid format, which would leave
        // privateMessage unfilled. Checking the format first makes that an Error like any other
        // refusal.
        if (m.wireFormat != WireFormat::privateMessage)
            throw Error("not a private message");
        return unprotectPrivate(m.privateMessage, context, tree, secrets.senderDataSecret, lookup())
            .content.applicationData;
    }

    AuthenticatedContent receivePublic(ByteView bytes) const
    {
        MlsMessage m = decodeExact<MlsMessage>(bytes);
        if (m.wireFormat != WireFormat::publicMessage)
            throw Error("not a public message");
        // No secret tree is involved here. A public message is checked by membership tag and
        // signature alone, so the same bytes can be received again and again.
        return unprotectPublic(m.publicMessage, context, secrets.membershipKey, lookup());
    }

    GroupContext context;
    EpochSecrets secrets;
    // Copying an Epoch copies this key too. Tests make a stranger by copying and then replacing
    // only the signer.
    crypto::KeyPair signer = crypto::ed25519Generate();
};

TEST(MlsFraming, PrivateMessagesOpenOutOfOrderButOnlyOnce)
{
    Epoch e;
    SecretTree sending = e.secretTree();
    // Both trees grow from the same secret but are used up separately, as they would be on two
    // devices.
    SecretTree receiving = e.secretTree();
    std::vector<Bytes> sent;
    for (int i = 0; i < 6; ++i)
        sent.push_back(e.sendPrivate(sending, "message " + std::to_string(i)));

    // Opening 3 first makes the receiver pass generations 0 to 2 and keep their keys, and opening
    // 5 does the same for 4. The other messages then open from those kept keys.
    for (int i : {3, 0, 5, 1, 4, 2})
        EXPECT_EQ(e.receivePrivate(receiving, sent[std::size_t(i)]), toBytes("message " + std::to_string(i)));
    // A key is gone once its message has opened, so there is nothing left to open a second copy
    // with.
    for (const auto& message : sent)
        EXPECT_THROW(e.receivePrivate(receiving, message), Error) << "a replay must be refused";
    // The sender is now at generation 6. The refused replays must not have disturbed the
    // receiver's ratchet.
    EXPECT_EQ(e.receivePrivate(receiving, e.sendPrivate(sending, "next")), toBytes("next"));
}

TEST(MlsFraming, EveryChangedByteOfAPrivateMessageIsRefused)
{
    Epoch e;
    SecretTree sending = e.secretTree();
    SecretTree receiving = e.secretTree();
    Bytes message = e.sendPrivate(sending, "the plaintext");
    for (std::size_t i = 0; i < message.size(); ++i) {
        Bytes changed = message;
        changed[i] ^= 0x01;
        // The same receiving tree faces every damaged copy. A key lost to any one of them would
        // show up in the last check of this test.
        EXPECT_THROW(e.receivePrivate(receiving, changed), Error) << "byte " << i;
    }
    EXPECT_THROW(e.receivePrivate(receiving, ByteView(message).first(message.size() - 1)), Error);
    EXPECT_EQ(e.receivePrivate(receiving, message), toBytes("the plaintext"))
        << "refused copies must not use up the genuine message's key";
}

TEST(MlsFraming, PrivateMessagesCheckSenderGroupEpochAndSignature)
{
    Epoch e;
    SecretTree sending = e.secretTree();
    SecretTree receiving = e.secretTree();
    Bytes message = e.sendPrivate(sending, "x");

    Epoch other = e;
    // Only the epoch number changes and the secrets stay as they were, so the refusal has to come
    // from comparing the message with the context.
    other.context.epoch++;
    EXPECT_THROW(other.receivePrivate(receiving, message), Error);
    other = e;
    // The assignment above restores the epoch first, which leaves the signing key as the only
    // difference. Decryption can succeed here, and the signature check is what refuses the
    // message.
    other.signer = crypto::ed25519Generate();
    EXPECT_THROW(other.receivePrivate(receiving, message), Error) << "signed by someone else";

    // A member signing as another leaf: the content is encrypted and signed as leaf 0.
    FramedContent c = e.content(ContentType::application);
    c.sender = Sender::member(0);
    // The lookup answers for leaf 2 only, so it has no key to offer for the claimed sender.
    AuthenticatedContent forged = signFramedContent(WireFormat::privateMessage, c, e.context, e.signer.privateKey);
    MlsMessage m;
    m.wireFormat = WireFormat::privateMessage;
    m.privateMessage = protectPrivate(forged, sending, e.secrets.senderDataSecret, 0);
    EXPECT_THROW(e.receivePrivate(receiving, encode(m)), Error);

    // The genuine message opens from the same tree after all three refusals, so none of them used
    // up its key.
    EXPECT_EQ(e.receivePrivate(receiving, message), toBytes("x"));
}

// Signatures checked ahead, over a copy of the secret tree, spare the openings their checks and change no
// outcome: a forged copy is still refused and does not cost the genuine message after it its key, damaged
// bytes and replays are refused, and the receiving tree ends exactly as it does without checking ahead.
TEST(MlsFraming, SignaturesCheckedAheadChangeNoOutcome)
{
    Epoch e;
    Epoch forger = e;
    forger.signer = crypto::ed25519Generate();
    SecretTree sending = e.secretTree();
    std::vector<Bytes> sent;
    for (int i = 0; i < 2; ++i)
        sent.push_back(e.sendPrivate(sending, "message " + std::to_string(i)));
    // The copy is taken after two sends, when the next generation is 2. The forged message and the
    // real message 2 are therefore both protected with generation 2, and they compete for one key
    // at the receiver.
    SecretTree sameGeneration = sending;
    const Bytes forged = forger.sendPrivate(sameGeneration, "forged");
    for (int i = 2; i < 7; ++i)
        sent.push_back(e.sendPrivate(sending, "message " + std::to_string(i)));
    Bytes damaged = sent[5];
    damaged[damaged.size() / 2] ^= 0x01;
    // Ten deliveries: the forged message comes just before the real one of its generation, 4
    // arrives ahead of 3, a damaged copy precedes the good 5, and message 1 is repeated near the
    // end.
    const std::vector<Bytes> delivered = {sent[0], sent[1], forged, sent[2], sent[4], sent[3],
                                          damaged, sent[5], sent[1], sent[6]};

    // Returns the plaintext, or the reason for refusal as text. Comparing two runs then covers why
    // a message was refused and not just that it was.
    auto open = [&](SecretTree& tree, const Bytes& bytes, CheckedSignatures* checked) -> std::string {
        try {
            const MlsMessage m = decodeExact<MlsMessage>(bytes);
            const Bytes plain = unprotectPrivate(m.privateMessage, e.context, tree, e.secrets.senderDataSecret,
                                                 e.lookup(), checked)
                                    .content.applicationData;
            return std::string(plain.begin(), plain.end());
        } catch (const Error& error) {
            return std::string("refused: ") + error.what();
        }
    };
    SecretTree plainTree = e.secretTree();
    std::vector<std::string> without;
    for (const Bytes& bytes : delivered)
        without.push_back(open(plainTree, bytes, nullptr));

    SecretTree tree = e.secretTree();
    // The copy must be made before either tree is used. Opening ahead takes keys from the copy,
    // and the real tree keeps its own for the actual delivery.
    SecretTree ahead = tree;
    std::vector<SignatureCheck> checks;
    for (const Bytes& bytes : delivered) {
        try {
            // Opening without the signature check lets the forged message through, and it takes
            // generation 2 from this copy. The real message 2 then finds no key and adds no check.
            checks.push_back(openUnchecked(decodeExact<MlsMessage>(bytes).privateMessage, e.context, ahead,
                                           e.secrets.senderDataSecret, e.lookup()));
        } catch (const Error&) {
        }
    }
    // The seven are messages 0, 1, 4, 3, 5 and 6 and the forged one. The damaged copy, the replay
    // and the real message 2 do not open ahead.
    EXPECT_EQ(checks.size(), 7u) << "every message that opens, the forged one too, and not the second of a generation";
    CheckedSignatures checked = checkSignatures(checks);
    EXPECT_EQ(checked.size(), 6u) << "all but the forged one";
    std::vector<std::string> with;
    // Message 2 has no signature checked ahead, so its opening has to do the full check itself.
    for (const Bytes& bytes : delivered)
        with.push_back(open(tree, bytes, &checked));

    EXPECT_EQ(with, without);
    // The forged signature was not kept, so the opening checks it in the ordinary way and fails
    // with the ordinary reason.
    EXPECT_EQ(with[2], "refused: invalid signature");
    EXPECT_EQ(with[3], "message 2");
    // Equal trees mean that the same keys were used and the same skipped keys kept, so later
    // messages will fare alike too.
    EXPECT_EQ(tree, plainTree);
    EXPECT_EQ(checked.size(), 0u) << "each good signature served its own message";
}

// A signature checked ahead stands only for exactly the key and the bytes it was checked with, and once.
TEST(MlsFraming, ACheckedSignatureServesOnlyWhatWasChecked)
{
    Epoch e;
    const Bytes tbs = toBytes("the content to be signed");
    // The label is part of the signed input. It has to match the one checkSignatures verifies
    // with, or the set below would be empty.
    const Bytes signature = signWithLabel(e.signer.privateKey, "FramedContentTBS", tbs);
    CheckedSignatures checked = checkSignatures({{e.signer.publicKey, tbs, signature}});
    ASSERT_EQ(checked.size(), 1u);
    struct Case {
        const char* name;
        Bytes key;
        Bytes content;
        bool taken;
    };
    Bytes longer = tbs;
    longer.push_back(0);
    // The order of the rows matters. Three near misses come before the exact match and must not
    // use up the entry; "again" follows it and must find the entry gone. The second row has the
    // right length and differs only in its last letter.
    const Case cases[] = {
        {"another key", crypto::ed25519Generate().publicKey, tbs, false},
        {"other bytes", e.signer.publicKey, toBytes("the content to be signef"), false},
        {"longer bytes", e.signer.publicKey, longer, false},
        {"exactly", e.signer.publicKey, tbs, true},
        {"again", e.signer.publicKey, tbs, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checked.take(c.key, c.content, signature), c.taken) << c.name;
    Bytes otherSignature = signature;
    otherSignature[0] ^= 1;
    EXPECT_TRUE(checkSignatures({{e.signer.publicKey, tbs, otherSignature}}).size() == 0) << "a bad signature is not kept";
}

TEST(MlsFraming, HandshakeMessagesRoundTripBothWays)
{
    Epoch e;
    for (ContentType type : {ContentType::proposal, ContentType::commit}) {
        AuthenticatedContent pub = e.signedContent(WireFormat::publicMessage, type);
        MlsMessage m;
        // The wire format is left at its default. receivePublic throws for anything but a public
        // message, so this relies on that default being the public format.
        m.publicMessage = protectPublic(pub, e.context, e.secrets.membershipKey);
        EXPECT_EQ(e.receivePublic(encode(m)), pub);

        AuthenticatedContent priv = e.signedContent(WireFormat::privateMessage, type);
        SecretTree sending = e.secretTree();
        SecretTree receiving = e.secretTree();
        // The sealed message goes straight to the opening without being encoded, so this half
        // tests protection apart from the wire format.
        PrivateMessage sealed = protectPrivate(priv, sending, e.secrets.senderDataSecret, 0);
        EXPECT_EQ(unprotectPrivate(sealed, e.context, receiving, e.secrets.senderDataSecret, e.lookup()), priv);
    }
}

TEST(MlsFraming, PublicMessagesWithABadTagOrSignatureAreRefused)
{
    Epoch e;
    AuthenticatedContent commit = e.signedContent(WireFormat::publicMessage, ContentType::commit);
    MlsMessage m;
    m.publicMessage = protectPublic(commit, e.context, e.secrets.membershipKey);
    Bytes good = encode(m);
    // The unchanged message must open first, or every refusal below could have some other cause.
    ASSERT_NO_THROW(e.receivePublic(good));

    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes changed = good;
        // The top bit also disturbs length headers and type fields, so some copies fail while
        // being decoded and others at the tag or the signature.
        changed[i] ^= 0x80;
        EXPECT_THROW(e.receivePublic(changed), Error) << "byte " << i;
    }

    MlsMessage badTag = m;
    // A real HMAC under an unrelated key has the form of a tag, so the message decodes and only
    // the comparison can refuse it.
    badTag.publicMessage.membershipTag = crypto::hmac(crypto::randomBytes(32), toBytes("x"));
    EXPECT_THROW(e.receivePublic(encode(badTag)), Error);

    // A correct membership tag over a signature by the wrong key: only the signature check catches it.
    AuthenticatedContent wrongSigner = commit;
    wrongSigner.auth.signature = signContent(WireFormat::publicMessage, commit.content, e.context,
                                             crypto::ed25519Generate().privateKey);
    MlsMessage badSignature;
    // The signature is swapped before this call so that the membership tag is computed over the
    // wrong signature and matches it.
    badSignature.publicMessage = protectPublic(wrongSigner, e.context, e.secrets.membershipKey);
    EXPECT_THROW(e.receivePublic(encode(badSignature)), Error);

    // Application data never travels in a public message.
    AuthenticatedContent app = e.signedContent(WireFormat::publicMessage, ContentType::application);
    MlsMessage appMessage;
    // The message is put together by hand with a genuine signature and a matching tag. Neither can
    // explain the refusal, which leaves the content type.
    appMessage.publicMessage.content = app.content;
    appMessage.publicMessage.auth = app.auth;
    appMessage.publicMessage.membershipTag = membershipTag(e.secrets.membershipKey, app, e.context);
    EXPECT_THROW(e.receivePublic(encode(appMessage)), Error);
}

TEST(MlsSecretTree, WindowAndForwardLimit)
{
    Epoch e;
    SecretTree receiving = e.secretTree();
    const auto type = RatchetType::application;
    const std::uint32_t window = SecretTree::outOfOrderWindow;

    // Jumping ahead keeps the skipped keys, up to the window.
    KeyAndNonce far = receiving.take(1, type, window + 10);
    EXPECT_THROW(receiving.take(1, type, 5), Error) << "fell out of the window";
    KeyAndNonce late = receiving.take(1, type, 10);
    EXPECT_THROW(receiving.take(1, type, 10), Error) << "used";
    EXPECT_THROW(receiving.take(1, type, window + 10), Error) << "used";
    // The ratchet now stands at window + 11, so this asks for one generation more than the
    // permitted distance ahead.
    EXPECT_THROW(receiving.take(1, type, window + 11 + SecretTree::maxForwardDistance + 1), Error);

    SecretTree fresh = e.secretTree();
    // A generation's key does not depend on the order of taking. Here 10 comes before the jump and
    // there it came after, with equal results.
    EXPECT_EQ(fresh.take(1, type, 10), late);
    EXPECT_EQ(fresh.take(1, type, window + 10), far);
    EXPECT_NE(fresh.take(1, RatchetType::handshake, 10).key, late.key);
    EXPECT_NE(fresh.take(0, type, 10).key, late.key);
    // Leaves are numbered 0 to 3, so 4 is the first index out of range.
    EXPECT_THROW(fresh.take(leaves, type, 0), Error);
}

TEST(MlsSecretTree, SavedStateContinuesExactly)
{
    Epoch e;
    SecretTree tree = e.secretTree();
    (void)tree.take(2, RatchetType::application, 4);
    (void)tree.next(0, RatchetType::handshake);
    // The saved state holds a ratchet that jumped to generation 4 with 0 to 3 kept, and another
    // that has moved on by one step.
    SecretTree loaded = decodeExact<SecretTree>(encode(tree));
    EXPECT_EQ(loaded, tree);
    // Generation 1 is one of the kept keys, so it must have been saved along with the ratchet.
    // Each tree gives up its own copy.
    EXPECT_EQ(loaded.take(2, RatchetType::application, 1), tree.take(2, RatchetType::application, 1));
    EXPECT_EQ(loaded.next(0, RatchetType::handshake), tree.next(0, RatchetType::handshake));
    // A used key must stay used after loading, or restoring a saved state would let a replay
    // through.
    EXPECT_THROW(loaded.take(2, RatchetType::application, 4), Error);

    TreePrivateKeys keys;
    keys.leafIndex = 3;
    // In the tree's array numbering leaf i is node 2i, so leaf 3 has its own key at node 6.
    keys.keys[6] = crypto::randomBytes(32);
    EXPECT_EQ(decodeExact<TreePrivateKeys>(encode(keys)), keys);
}

TEST(MlsKeySchedule, ExporterAndWelcomeKeysDependOnTheirInputs)
{
    Epoch e;
    Bytes a = exportSecret(e.secrets.exporterSecret, "call", toBytes("id-1"), 32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, exportSecret(e.secrets.exporterSecret, "call", toBytes("id-1"), 32));
    EXPECT_NE(a, exportSecret(e.secrets.exporterSecret, "call", toBytes("id-2"), 32));
    // The label differs in one character, a digit 1 in place of the last letter, and that alone
    // must give another secret.
    EXPECT_NE(a, exportSecret(e.secrets.exporterSecret, "cal1", toBytes("id-1"), 32));
    EXPECT_EQ(welcomeKey(e.secrets.welcomeSecret).size(), crypto::aeadKeyLength);
    EXPECT_EQ(welcomeNonce(e.secrets.welcomeSecret).size(), crypto::aeadNonceLength);

    // Joining from the joiner secret gives the same epoch as the members who committed.
    EXPECT_EQ(deriveEpochSecrets(e.secrets.joinerSecret, zeroSecret(), e.context), e.secrets);
}

} // namespace
} // namespace mls
