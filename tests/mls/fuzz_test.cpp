// A short random and mutation loop over every decoder of outside bytes. Each input must either decode
// or be rejected with mls::Error; anything else (another exception, a sanitizer report) fails.
#include <chrono>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "mls/cipher_suite.h"
#include "mls/client.h"
#include "mls/framing.h"
#include "mls/hpke.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/key_store.h"
#include "mls/treekem.h"

namespace mls {
namespace {

using Clock = std::chrono::steady_clock;
// Both timed loops, fuzzLoop and the HPKE test, stop at this limit or at their own round cap,
// whichever comes first. The clock is read between rounds, so one slow round can overrun it.
constexpr auto budget = std::chrono::milliseconds(1500);

// Runs a decoder; re-encodes and validates what decodes, so those paths see odd values too.
void exercise(ByteView input)
{
    // Each input goes to every decoder, whatever type it was made from, so a valid encoding of one
    // type serves as odd input for the others.
    const std::function<void()> decoders[] = {
        [&] {
            KeyPackage kp = decodeKeyPackageMessage(input);
            (void)encodeKeyPackageMessage(kp);
            // The same fixed time goes into the lifetime of the key packages in seeds(), so the
            // outcome does not depend on the day the test runs.
            validateKeyPackage(kp, 1'800'000'000);
        },
        [&] {
            KeyPackage kp = decodeExact<KeyPackage>(input);
            (void)kp.ref();
            validateKeyPackage(kp, 1'800'000'000);
        },
        [&] {
            LeafNode leaf = decodeExact<LeafNode>(input);
            (void)encode(leaf);
            validateLeafNode(leaf, LeafNodeGroup{toBytes("g"), 1}, std::nullopt);
        },
        [&] { (void)encode(decodeExact<Credential>(input)); },
        [&] { (void)encode(decodeExact<Capabilities>(input)); },
        [&] { (void)decodeExact<KeyPackageStore>(input); },
        [&] {
            // Reads length-prefixed vectors back to back. The loop ends only because each call
            // either consumes input or throws; a call that consumed nothing would hang here.
            Reader r(input);
            while (!r.empty())
                (void)r.vector();
        },
    };
    for (const auto& decode : decoders) {
        // The try sits inside the loop so that a rejection by one decoder does not keep the input
        // from the next. Any exception other than Error escapes and fails the test.
        try {
            decode();
        } catch (const Error&) {
        }
    }
}

// Applies one of six edits to its own copy and returns it. The result can equal the input, for
// instance when the erase case removes zero bytes, so callers must not assume a change. An empty
// input can only grow through the insert case.
Bytes mutate(Bytes input, std::mt19937_64& rng)
{
    // Gives an index from 0 to bound - 1. The test for zero avoids a modulo by zero. Callers that
    // may also pick the end position pass size() + 1.
    auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : std::size_t(rng() % bound); };
    switch (rng() % 6) {
    case 0:
        if (!input.empty())
            input[pick(input.size())] ^= std::uint8_t(1u << (rng() % 8));
        break;
    case 1:
        if (!input.empty())
            input[pick(input.size())] = static_cast<std::uint8_t>(rng());
        break;
    case 2:
        // Cuts the tail and never grows the input: with 5 bytes the new length is 0 to 5, and 5
        // leaves it as it was.
        input.resize(pick(input.size() + 1));
        break;
    case 3:
        // The offset may equal the size, in which case the new byte is appended; this also makes
        // the case valid for empty input.
        input.insert(input.begin() + std::ptrdiff_t(pick(input.size() + 1)), std::uint8_t(rng()));
        break;
    case 4: {
        // Length headers are the interesting bytes: plant one of each size class.
        static const std::uint8_t headers[] = {0x00, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff};
        if (!input.empty())
            input[pick(input.size())] = headers[rng() % std::size(headers)];
        break;
    }
    default:
        if (!input.empty()) {
            // The count is limited to what remains after the start. With 10 bytes and a start of
            // 7, it erases 0 to 3 bytes, so the range cannot pass the end.
            std::size_t from = pick(input.size());
            input.erase(input.begin() + std::ptrdiff_t(from),
                        input.begin() + std::ptrdiff_t(from + pick(input.size() - from + 1)));
        }
        break;
    }
    return input;
}

// Returns one valid encoding for each of the first six decoders in exercise, in the same order.
// Mutations of these get much deeper than random bytes, which tend to fail at the first field.
std::vector<Bytes> seeds()
{
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageBundle bundle = createKeyPackage(toBytes("device:1"), signer, Lifetime::startingAt(1'800'000'000));
    KeyPackageStore store;
    store.add(bundle, true);
    return {encodeKeyPackageMessage(bundle.keyPackage), encode(bundle.keyPackage),
            encode(bundle.keyPackage.leafNode), encode(bundle.keyPackage.leafNode.credential),
            encode(bundle.keyPackage.leafNode.capabilities), encode(store)};
}

// Feeds random buffers and mutated seeds to the exercise function until the time budget is spent.
template <class Exercise>
std::size_t fuzzLoop(const std::vector<Bytes>& corpus, Exercise&& exercise, std::mt19937_64& rng)
{
    // The corpus must not be empty, because its size is used as a modulus below. The number of
    // finished rounds is returned so that a test can check that enough work was done.
    auto start = Clock::now();
    std::size_t rounds = 0;
    for (; Clock::now() - start < budget && rounds < 200'000; ++rounds) {
        Bytes input;
        // Rounds 0, 8, 16 and so on use 0 to 299 purely random bytes; the other seven of each
        // eight start from a seed.
        if (rounds % 8 == 0) {
            input.resize(rng() % 300);
            for (auto& b : input)
                b = static_cast<std::uint8_t>(rng());
        } else {
            input = corpus[rng() % corpus.size()];
            // One to four edits are stacked on the same input, so a changed length can meet a
            // changed body.
            for (int n = 1 + int(rng() % 4); n > 0; --n)
                input = mutate(std::move(input), rng);
        }
        exercise(input);
    }
    return rounds;
}

TEST(MlsFuzz, DecodersRejectRandomAndMutatedInput)
{
    std::uint64_t seed = std::random_device{}();
    // Puts the seed into any failure message. It fixes the choices drawn from rng, but not the
    // generated keys, since key generation does not take rng.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // A decoder that became very slow would leave few rounds within the budget; the minimum turns
    // that into a failure instead of a quiet loss of coverage.
    EXPECT_GT(fuzzLoop(seeds(), exercise, rng), 100u);
}

// A small group at one epoch, whose messages and state seed the group decoders.
struct GroupFixture {
    // The order matters: build the tree, keep a copy, merge the committer's path, describe the
    // result in the context, then derive secrets and encrypt the path against that context.
    GroupFixture()
    {
        // The three members have fixed roles. Number 0 commits, number 1 receives and keeps its
        // private key here, and the package of number 2 is used again for the Add proposal and the
        // Welcome.
        for (int i = 0; i < 3; ++i) {
            crypto::KeyPair signer = crypto::ed25519Generate();
            KeyPackageBundle b = createKeyPackage(toBytes("device:" + std::to_string(i)), signer,
                                                  Lifetime::startingAt(1'800'000'000));
            if (i == 0) {
                tree = RatchetTree(b.keyPackage.leafNode);
                committer = signer;
            } else {
                tree.addLeaf(b.keyPackage.leafNode);
            }
            packages.push_back(b.keyPackage);
            if (i == 1)
                receiverKey = b.encryptionPrivate;
        }
        // Must come before mergeOwnPath changes the tree: openPath plays a receiver, who starts
        // from the tree as it was before the commit.
        treeBefore = tree;
        OwnPath own = mergeOwnPath(tree, 0, *tree.leaf(0), groupId(), committer.privateKey);
        context.groupId = groupId();
        context.epoch = 1;
        // Taken after the path is merged, so the context describes the new tree. The finished
        // context feeds the epoch secrets and encryptPath, and openPath must pass the same one to
        // decrypt.
        context.treeHash = tree.treeHash();
        secrets = deriveEpochSecrets(zeroSecret(), own.commitSecret, zeroSecret(), context);
        // One entry carries a proposal and the other only bytes, so the encoded commit contains
        // both forms an entry can take.
        commit.proposals.push_back({Proposal::add(packages[2]), {}});
        commit.proposals.push_back({std::nullopt, crypto::randomBytes(32)});
        commit.path = encryptPath(tree, own, *tree.leaf(0), context, {});
    }

    static Bytes groupId() { return toBytes("chat:9"); }

    // The returned function refers to this fixture, so it must not outlive it. A damaged sender
    // index that points at no member becomes an Error, which counts as a rejection, instead of a
    // null dereference.
    SignatureKeyLookup lookup() const
    {
        return [this](std::uint32_t leaf) {
            if (!tree.leaf(leaf))
                throw Error("no member at that leaf");
            return tree.leaf(leaf)->signatureKey;
        };
    }

    std::vector<Bytes> seeds()
    {
        FramedContent c;
        c.groupId = groupId();
        c.epoch = context.epoch;
        c.contentType = ContentType::commit;
        c.commit = commit;
        AuthenticatedContent signedCommit =
            signFramedContent(WireFormat::publicMessage, c, context, committer.privateKey);
        // The tag is set after signing, because the signature does not cover it, and before
        // protectPublic, so that the membership tag is computed over the complete message.
        signedCommit.auth.confirmationTag = confirmationTag(secrets.confirmationKey, context.confirmedTranscriptHash);
        MlsMessage publicMessage;
        publicMessage.publicMessage = protectPublic(signedCommit, context, secrets.membershipKey);

        c.contentType = ContentType::application;
        c.applicationData = toBytes("hello");
        // Sending uses its own secret tree. process() builds another from the same encryption
        // secret, so it can derive the key for this message from the start.
        SecretTree sending(secrets.encryptionSecret, tree.leafCount());
        MlsMessage privateMessage;
        privateMessage.wireFormat = WireFormat::privateMessage;
        privateMessage.privateMessage =
            protectPrivate(signFramedContent(WireFormat::privateMessage, c, context, committer.privateKey), sending,
                           secrets.senderDataSecret, 3);

        MlsMessage groupInfo;
        groupInfo.wireFormat = WireFormat::groupInfo;
        groupInfo.groupInfo.groupContext = context;
        // process() decodes every GroupInfo extension as a ratchet tree, so carrying the real tree
        // here leads mutations into its validation.
        groupInfo.groupInfo.extensions.push_back({0x0002, encode(tree)});
        // Random bytes are enough for the tag and the signature, since process() checks neither on
        // a GroupInfo.
        groupInfo.groupInfo.confirmationTag = crypto::randomBytes(32);
        groupInfo.groupInfo.signature = crypto::randomBytes(64);

        GroupSecrets groupSecrets{secrets.joinerSecret, crypto::randomBytes(32), {}};
        PreSharedKeyId psk;
        psk.type = PskType::resumption;
        psk.pskGroupId = groupId();
        psk.pskNonce = crypto::randomBytes(32);
        groupSecrets.psks.push_back(psk);
        MlsMessage welcome;
        welcome.wireFormat = WireFormat::welcome;
        // A Welcome is only decoded and encoded again by process(), so its ciphertexts need no
        // real content.
        welcome.welcome.secrets.push_back({packages[2].ref(), {crypto::randomBytes(32), crypto::randomBytes(40)}});
        welcome.welcome.encryptedGroupInfo = crypto::randomBytes(60);

        TreePrivateKeys keys;
        keys.leafIndex = 1;
        keys.keys[2] = receiverKey;
        // Taking a key before encoding moves a ratchet on, so this seed holds used state and not
        // just a fresh tree.
        SecretTree receiving(secrets.encryptionSecret, tree.leafCount());
        (void)receiving.take(1, RatchetType::application, 3);
        return {encode(publicMessage), encode(privateMessage), encode(groupInfo), encode(welcome),
                encode(groupSecrets), encode(tree), encode(*commit.path), encode(signedCommit),
                encode(keys), encode(receiving), encode(secrets)};
    }

    // Decodes a message and processes it as a member would.
    void process(ByteView input) const
    {
        MlsMessage m = decodeExact<MlsMessage>(input);
        (void)encode(m);
        // Built anew for each input; a tree kept between inputs would carry over ratchet state
        // from earlier messages and make results depend on their order.
        SecretTree secretTree(secrets.encryptionSecret, tree.leafCount());
        if (m.wireFormat == WireFormat::privateMessage)
            (void)unprotectPrivate(m.privateMessage, context, secretTree, secrets.senderDataSecret, lookup());
        else if (m.wireFormat == WireFormat::publicMessage)
            (void)unprotectPublic(m.publicMessage, context, secrets.membershipKey, lookup());
        else if (m.wireFormat == WireFormat::groupInfo)
            for (const auto& e : m.groupInfo.extensions)
                decodeExact<RatchetTree>(e.data).validate(groupId());
    }

    // Merges and opens an update path as the member at leaf 1.
    void openPath(ByteView input) const
    {
        UpdatePath path = decodeExact<UpdatePath>(input);
        // Works on a copy, so each input is merged into the same tree from before the commit.
        RatchetTree merged = treeBefore;
        mergePath(merged, 0, path, groupId());
        TreePrivateKeys keys;
        keys.leafIndex = 1;
        // Leaf n sits at node 2n in the array form of the tree, so node 2 is leaf 1. This leaf key
        // is the only one the member holds, and it must be enough to open the path.
        keys.keys[2] = receiverKey;
        (void)decryptPath(merged, 0, path, context, {}, keys);
    }

    // Runs every group decoder; what decodes goes on to be processed.
    void exercise(ByteView input) const
    {
        const std::function<void()> decoders[] = {
            [&] { process(input); },
            [&] {
                RatchetTree t = decodeExact<RatchetTree>(input);
                (void)encode(t);
                (void)t.treeHash();
                // Walks every node before validate runs, so trees that validation would refuse
                // still go through hashing and resolution.
                for (std::uint32_t n = 0; n < t.nodeCount(); ++n)
                    (void)t.resolution(n);
                t.validate(groupId());
            },
            [&] { openPath(input); },
            [&] { (void)confirmedTranscriptHash(zeroSecret(), decodeExact<AuthenticatedContent>(input)); },
            [&] { (void)encode(decodeExact<Commit>(input)); },
            [&] { (void)encode(decodeExact<Proposal>(input)); },
            [&] { (void)encode(decodeExact<GroupSecrets>(input)); },
            [&] { (void)decodeExact<TreePrivateKeys>(input); },
            [&] { (void)decodeExact<EpochSecrets>(input); },
            [&] {
                // After decoding, keys are drawn from the last and the first leaf, so odd leaf
                // counts and ratchet positions reach the key derivation as well.
                SecretTree t = decodeExact<SecretTree>(input);
                (void)t.take(t.leafCount() - 1, RatchetType::handshake, 2);
                (void)t.next(0, RatchetType::application);
            },
        };
        for (const auto& decode : decoders) {
            try {
                decode();
            } catch (const Error&) {
            }
        }
    }

    RatchetTree tree;
    RatchetTree treeBefore;
    crypto::KeyPair committer;
    // Copied out of the bundle of leaf 1, which is gone when its turn of the constructor's loop
    // ends; openPath needs it for each input.
    Bytes receiverKey;
    std::vector<KeyPackage> packages;
    GroupContext context;
    EpochSecrets secrets;
    Commit commit;
};

TEST(MlsFuzz, GroupDecodersRejectRandomAndMutatedInput)
{
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    GroupFixture group;
    // The positions used below follow the return order of seeds(): 0 is the public message, 1 the
    // private one, 5 the tree and 6 the update path. A change of order there must be repeated
    // here.
    std::vector<Bytes> corpus = group.seeds();
    // The seeds go all the way through, so mutations reach the checks behind the decoders.
    EXPECT_NO_THROW(group.process(corpus[0]));
    EXPECT_NO_THROW(group.process(corpus[1]));
    EXPECT_NO_THROW(decodeExact<RatchetTree>(corpus[5]).validate(GroupFixture::groupId()));
    EXPECT_NO_THROW(group.openPath(corpus[6]));
    EXPECT_GT(fuzzLoop(corpus, [&](ByteView input) { group.exercise(input); }, rng), 100u);
}

// Damaged commits, application messages, Welcomes and saved states: each is processed or refused with
// Error, and a refused message leaves the member's state exactly as it was.
TEST(MlsFuzz, ClientRejectsDamagedMessagesAndState)
{
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Bytes chat = toBytes("chat:1");
    Client a(toBytes("device:1"));
    Client b(toBytes("device:2"));
    a.createGroup(chat);
    Bytes kp = b.keyPackages(1, true)[0];
    BuiltCommit added = a.addMembersPending(chat, {kp});
    a.mergePending(chat);
    b.join(added.welcome);
    // This commit is left pending, so the message encrypted next still belongs to the epoch b has
    // joined. Undamaged copies of both are therefore usable by b.
    BuiltCommit next = a.addMembersPending(chat, Client(toBytes("device:3")).keyPackages(1, false));
    std::vector<Bytes> messages = {next.commit, a.encrypt(chat, toBytes("hello"))};
    // Saved before b receives either message. Each round loads its clients from these bytes, so no
    // round affects the next.
    const Bytes state = b.save();

    std::vector<Bytes> corpus = {next.commit, messages[1], added.welcome, state};
    std::size_t rounds = fuzzLoop(corpus, [&](ByteView input) {
        Client member = Client::load(state);
        try {
            member.receive(chat, input);
        } catch (const Error&) {
            // The comparison relies on save() being repeatable: loading this state and saving it
            // unchanged must give the same bytes.
            EXPECT_EQ(member.save(), state);
        }
        Client joiner = Client::load(state);
        // The state was saved after b joined, so the chat is dropped first; otherwise join would
        // meet a group the client already holds.
        joiner.forgetGroup(chat);
        try {
            joiner.join(input);
        } catch (const Error&) {
        }
        // A damaged state that loads must also survive being saved again.
        try {
            (void)Client::load(input).save();
        } catch (const Error&) {
        }
    }, rng);
    // The minimum is lower than in the decoder tests because each round loads whole clients and
    // runs group operations.
    EXPECT_GT(rounds, 20u);
}

TEST(MlsFuzz, HpkeOpenRejectsRandomCiphertexts)
{
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    crypto::KeyPair recipient = crypto::x25519Generate();
    LabeledCiphertext sealed = encryptWithLabel(recipient.publicKey, "Fuzz", {}, toBytes("secret"));
    auto start = Clock::now();
    for (int i = 0; i < 2000 && Clock::now() - start < budget; ++i) {
        // Even rounds damage the ciphertext and odd rounds the encapsulated key, while the other
        // part stays intact, so each failure comes from one part alone.
        Bytes enc = i % 2 ? mutate(sealed.kemOutput, rng) : sealed.kemOutput;
        Bytes ct = i % 2 ? sealed.ciphertext : mutate(sealed.ciphertext, rng);
        // mutate can return its input unchanged, and that pair would open correctly, so it is
        // passed over.
        if (enc == sealed.kemOutput && ct == sealed.ciphertext)
            continue;
        // Any change must be noticed. HPKE mixes the encapsulated key's bytes into the key
        // derivation, so even another encoding of the same curve point has to fail.
        EXPECT_THROW(decryptWithLabel(recipient.privateKey, "Fuzz", {}, enc, ct), Error);
    }
}

} // namespace
} // namespace mls
