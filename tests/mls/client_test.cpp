// The client and its groups: three members talking, removal, pending commits, failed receives,
// messages from the epoch before a commit, identities under their own keys, and saved state.
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mls/cipher_suite.h"
#include "mls/client.h"
#include "mls/key_package.h"

namespace mls {
namespace {

// The fixture and its helper work on this one group; tests that need a second one name it
// themselves.
const Bytes chat = toBytes("chat:1");

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A sends, every other client reads.
void expectDelivered(Client& from, std::vector<Client*> to, const std::string& message)
{
    // Sealed once and opened by each receiver, so all of them read the very same bytes. The sender
    // must not be among the receivers, and each receiver must still hold keys for the sender's
    // epoch.
    Bytes sealed = from.encrypt(chat, toBytes(message));
    for (Client* c : to) {
        Received r = c->receive(chat, sealed);
        EXPECT_EQ(r.kind, ReceivedKind::application);
        EXPECT_EQ(text(r.plaintext), message);
    }
}

// A created chat:1 and added B and C, who joined.
struct ThreeMembers : ::testing::Test {
    // Each client makes its own key packages and keeps their private halves, so only the client
    // that made a package can join with it.
    Client a{toBytes("device:1")};
    Client b{toBytes("device:2")};
    Client c{toBytes("device:3")};

    void SetUp() override
    {
        a.createGroup(chat);
        std::vector<Bytes> packages = {b.keyPackages(1, false)[0], c.keyPackages(1, false)[0]};
        // One commit adds both packages, and its single welcome serves both joiners. A moves to
        // epoch 1 only by merging, so the merge has to come before A talks to them.
        BuiltCommit added = a.addMembersPending(chat, packages);
        a.mergePending(chat);
        EXPECT_EQ(text(b.join(added.welcome)), "chat:1");
        EXPECT_EQ(text(c.join(added.welcome)), "chat:1");
    }
};

TEST_F(ThreeMembers, TalkAgreeAndRemove)
{
    EXPECT_EQ(a.epoch(chat), 1u);
    EXPECT_EQ(b.epoch(chat), 1u);
    std::vector<Bytes> members = {toBytes("device:1"), toBytes("device:2"), toBytes("device:3")};
    EXPECT_EQ(c.members(chat), members);
    EXPECT_EQ(c.ownIdentity(chat), toBytes("device:3"));

    expectDelivered(a, {&b, &c}, "hello");
    expectDelivered(b, {&a, &c}, "from b");
    expectDelivered(c, {&a, &b}, "from c");
    // The secret comes from the epoch's shared state, so members who agree on the epoch get the
    // same 32 bytes for the same label and context.
    Bytes secret = a.exportSecret(chat, "quilvexp", {}, 32);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(b.exportSecret(chat, "quilvexp", {}, 32), secret);
    EXPECT_EQ(c.exportSecret(chat, "quilvexp", {}, 32), secret);

    BuiltCommit removal = a.removeMembersPending(chat, {toBytes("device:3")});
    a.mergePending(chat);
    EXPECT_EQ(b.receive(chat, removal.commit).kind, ReceivedKind::commit);
    // C learns of its removal from the commit itself. The group turns inactive but stays in the
    // client until it is forgotten, which is why hasGroup and isActive differ here.
    c.receive(chat, removal.commit);
    EXPECT_FALSE(c.isActive(chat));
    EXPECT_TRUE(c.hasGroup(chat));
    EXPECT_TRUE(b.isActive(chat));
    EXPECT_EQ(a.members(chat).size(), 2u);
    // Epoch 2 has secrets of its own, and the two remaining members have to agree on them again.
    EXPECT_EQ(b.exportSecret(chat, "quilvexp", {}, 32), a.exportSecret(chat, "quilvexp", {}, 32));

    Bytes later = a.encrypt(chat, toBytes("after c left"));
    EXPECT_EQ(text(b.receive(chat, later).plaintext), "after c left");
    EXPECT_THROW(c.receive(chat, later), Error);
    EXPECT_THROW(c.encrypt(chat, toBytes("x")), Error);
    // Forgetting removes what was kept of the group, and doing it again for a group that is gone
    // is no error.
    c.forgetGroup(chat);
    EXPECT_FALSE(c.hasGroup(chat));
    EXPECT_FALSE(c.isActive(chat));
    EXPECT_NO_THROW(c.forgetGroup(chat));
}

TEST_F(ThreeMembers, PendingCommitIsClearedOrMerged)
{
    Client d(toBytes("device:4"));
    // Building a commit leaves the group at its epoch. Only mergePending applies it, and once
    // clearPending has dropped it there is nothing left to merge.
    BuiltCommit built = a.addMembersPending(chat, d.keyPackages(1, false));
    EXPECT_EQ(a.epoch(chat), 1u);
    a.clearPending(chat);
    EXPECT_EQ(a.epoch(chat), 1u);
    EXPECT_THROW(a.mergePending(chat), Error);
    // After the commit is dropped A's keys are still those of epoch 1, so B can read it without
    // having received anything.
    expectDelivered(a, {&b}, "still epoch 1");
    // The same package twice, or one of a member, would make the members refuse the commit.
    Bytes twice = d.keyPackages(1, false)[0];
    EXPECT_THROW(a.addMembersPending(chat, {twice, twice}), Error);
    EXPECT_THROW(a.addMembersPending(chat, {b.keyPackages(1, false)[0]}), Error);
    EXPECT_THROW(a.addMembersPending(chat, {}), Error);

    // B commits first; A's own commit is dropped and A follows B's.
    BuiltCommit fromB = b.removeMembersPending(chat, {toBytes("device:3")});
    b.mergePending(chat);
    // Both commits start from epoch 1 and only one can lead to epoch 2. A has to clear its own
    // before it takes B's.
    a.addMembersPending(chat, d.keyPackages(1, false));
    a.clearPending(chat);
    a.receive(chat, fromB.commit);
    EXPECT_EQ(a.epoch(chat), 2u);
    expectDelivered(b, {&a}, "epoch 2");
}

TEST_F(ThreeMembers, FailedReceiveLeavesGroupAsItWas)
{
    BuiltCommit removal = a.removeMembersPending(chat, {toBytes("device:3")});
    a.mergePending(chat);
    // The saved bytes stand for the whole client, so comparing them after each refusal also finds
    // changes that no getter would show.
    Bytes before = b.save();

    // Nothing at all, four bytes that are no message, and three copies of a genuine commit that
    // are damaged below, each in its own way.
    std::vector<Bytes> broken = {{}, {0, 1, 0, 1}, removal.commit, removal.commit, removal.commit};
    broken[2].back() ^= 1;                      // membership tag
    broken[3][broken[3].size() / 2] ^= 1;       // somewhere in the content
    broken[4].resize(broken[4].size() - 1);     // truncated
    for (const auto& message : broken) {
        EXPECT_THROW(b.receive(chat, message), Error);
        EXPECT_EQ(b.save(), before);
    }
    Bytes forged = a.encrypt(chat, toBytes("x"));
    // The same holds for an application message: a changed last byte is refused and the epoch
    // stays at 1.
    forged.back() ^= 1;
    EXPECT_THROW(b.receive(chat, forged), Error);
    EXPECT_EQ(b.epoch(chat), 1u);
    // The intact commit is still accepted after six refusals, so none of them used up anything it
    // needs.
    b.receive(chat, removal.commit);
    EXPECT_EQ(b.epoch(chat), 2u);
    EXPECT_THROW(b.receive(chat, removal.commit), Error); // replay of an applied commit
}

TEST_F(ThreeMembers, MessageFromBeforeCommitStillOpens)
{
    // Sealed before A moves on, so A opens it at epoch 2 with the keys it kept of epoch 1.
    Bytes early = b.encrypt(chat, toBytes("sent at epoch 1"));
    BuiltCommit removal = a.removeMembersPending(chat, {toBytes("device:3")});
    a.mergePending(chat);
    EXPECT_EQ(text(a.receive(chat, early).plaintext), "sent at epoch 1");
    EXPECT_THROW(a.receive(chat, early), Error); // each key opens once
}

// A client that checks ahead what it is about to receive (messages from two senders, a damaged copy, a
// replay, a commit, a message from the epoch before it, bytes that are no message) gets from every
// receive what one that does not check ahead gets, and ends in the same state.
TEST_F(ThreeMembers, CheckingAheadChangesNoOutcomeNorState)
{
    // Messages are listed in the order they will be received: a 0, c 0, a 1, a 2, a 3, c 3 and so
    // on, 200 in all. The indexes used below rest on this order.
    std::vector<Bytes> delivered;
    for (int i = 0; i < 150; ++i) {
        delivered.push_back(a.encrypt(chat, toBytes("from a " + std::to_string(i))));
        if (i % 3 == 0)
            delivered.push_back(c.encrypt(chat, toBytes("from c " + std::to_string(i))));
    }
    Bytes damaged = delivered[10];
    damaged.back() ^= 0x01;
    // Index 10 held "from a 7". The damaged copy takes that place and pushes the genuine message
    // to 11, so the refusal has to leave its key usable.
    delivered.insert(delivered.begin() + 10, damaged);
    // "from a 2" comes a second time, at index 201, just before the commit at 202.
    delivered.push_back(delivered[3]);
    const Bytes early = c.encrypt(chat, toBytes("sent before the commit"));
    // The added member never joins; the commit is only needed to move the group to epoch 2.
    const BuiltCommit added = a.addMembersPending(chat, Client(toBytes("device:4")).keyPackages(1, false));
    a.mergePending(chat);
    c.receive(chat, added.commit);
    delivered.push_back(added.commit);
    // The index of the first message after the commit, 203: 200 messages, the damaged copy, the
    // replay and the commit come before it.
    const std::size_t afterCommit = delivered.size();
    delivered.push_back(early);
    for (int i = 0; i < 40; ++i)
        delivered.push_back(a.encrypt(chat, toBytes("epoch 2, " + std::to_string(i))));
    delivered.push_back(toBytes("not a message"));

    // Turns a receive into one text, be it the message, the new epoch or the error, so that the
    // two runs can be compared entry by entry, the wording of refusals included.
    auto outcome = [](Client& client, const Bytes& bytes) -> std::string {
        try {
            const Received r = client.receive(chat, bytes);
            return r.kind == ReceivedKind::application ? text(r.plaintext) : "commit, epoch " + std::to_string(r.epoch);
        } catch (const Error& e) {
            return std::string("refused: ") + e.what();
        }
    };
    // Loaded before b receives anything, so both clients start from the same state.
    Client ahead = Client::load(b.save());
    std::vector<std::string> without;
    for (const Bytes& bytes : delivered)
        without.push_back(outcome(b, bytes));

    // Looking ahead opens what it can at the epoch it stands in: 150 + 50 messages and the early one.
    EXPECT_EQ(ahead.checkAhead(chat, delivered), 201u);
    std::vector<std::string> with;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        // Once the commit is applied, the messages of epoch 2 can be opened too. The 41 are the
        // early message and the 40 new ones; the last entry is no message and isn't counted.
        if (i == afterCommit)
            EXPECT_EQ(ahead.checkAhead(chat, std::vector<Bytes>(delivered.begin() + long(i), delivered.end())), 41u);
        with.push_back(outcome(ahead, delivered[i]));
    }
    EXPECT_EQ(with, without);
    // Equal bytes mean that looking ahead left no trace in what is saved.
    EXPECT_EQ(ahead.save(), b.save());
    EXPECT_EQ(with[0], "from a 0");
    // rfind with position 0 matches only at the start of the text.
    EXPECT_NE(with[10].rfind("refused: ", 0), std::string::npos) << "the damaged copy";
    EXPECT_EQ(with[11], "from a 7") << "the genuine message after its damaged copy";
    EXPECT_NE(with[afterCommit - 2].rfind("refused: ", 0), std::string::npos) << "the replay";
    EXPECT_EQ(with[afterCommit - 1], "commit, epoch 2");
    EXPECT_EQ(with[afterCommit], "sent before the commit");
    EXPECT_EQ(with[afterCommit + 40], "epoch 2, 39");
    EXPECT_NE(with.back().rfind("refused: ", 0), std::string::npos);
    EXPECT_THROW(ahead.checkAhead(toBytes("chat:9"), delivered), Error);
}

// A commit adding many members checks their key packages side by side, as its builder and its receiver:
// every new member joins and talks, and one damaged package among many refuses the whole commit.
TEST_F(ThreeMembers, ManyMembersAddedAtOnce)
{
    // Held through pointers so that the addresses gathered in everyone below stay valid.
    std::vector<std::unique_ptr<Client>> joiners;
    std::vector<Bytes> packages;
    for (int i = 0; i < 40; ++i) {
        joiners.push_back(std::make_unique<Client>(toBytes("device:" + std::to_string(100 + i))));
        packages.push_back(joiners.back()->keyPackages(1, false)[0]);
    }

    std::vector<Bytes> damaged = packages;
    // A single changed byte among 40 packages; the other 39 are sound, so the error has to come
    // from this one.
    damaged[23].back() ^= 0x01; // the package's signature ends it
    try {
        a.addMembersPending(chat, damaged);
        ADD_FAILURE() << "a damaged key package was taken";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid key package signature");
    }
    EXPECT_EQ(a.epoch(chat), 1u);

    // The same packages are taken once the damaged one is whole again, so the refused attempt left
    // no pending commit in the way.
    BuiltCommit added = a.addMembersPending(chat, packages);
    a.mergePending(chat);
    EXPECT_EQ(b.receive(chat, added.commit).kind, ReceivedKind::commit);
    EXPECT_EQ(c.receive(chat, added.commit).kind, ReceivedKind::commit);
    std::vector<Client*> everyone = {&b, &c};
    for (auto& joiner : joiners) {
        EXPECT_EQ(text(joiner->join(added.welcome)), "chat:1");
        everyone.push_back(joiner.get());
    }
    // The three members from the fixture and the 40 joiners.
    EXPECT_EQ(b.members(chat).size(), 43u);
    expectDelivered(a, everyone, "welcome, all of you");
}

// A commit checks each package's two signatures side by side; when both fail, the leaf node's failure is
// the one told, as a check of the package alone tells it.
TEST_F(ThreeMembers, DamagedPackageSignaturesAreToldInOrder)
{
    struct Case {
        const char* name;
        bool leaf;
        bool package;
        const char* error;
    };
    const Case cases[] = {
        {"leaf", true, false, "invalid leaf node signature"},
        {"package", false, true, "invalid key package signature"},
        {"both", true, true, "invalid leaf node signature"},
    };
    Client good{toBytes("device:good")};
    // Inside this loop c is the case, not the fixture's client of that name.
    for (const Case& c : cases) {
        const crypto::KeyPair signer = crypto::ed25519Generate();
        // The package is put together by hand because the test needs the signer's private key to
        // sign it again after the leaf is damaged. Its lifetime starts now, so that its age is no
        // reason to refuse it.
        KeyPackageBundle bundle = createKeyPackage(toBytes(std::string("device:") + c.name), signer,
                                                   Lifetime::startingAt(static_cast<std::uint64_t>(std::time(nullptr))));
        KeyPackage& kp = bundle.keyPackage;
        // The leaf is damaged before the package is signed again. The package signature covers the
        // leaf, so in the case "leaf" it is valid over the damaged bytes and only the leaf check
        // fails.
        if (c.leaf)
            kp.leafNode.signature[0] ^= 1;
        kp.signature = signWithLabel(signer.privateKey, "KeyPackageTBS", kp.toBeSigned());
        // Damaged after signing, so this touches the package signature alone.
        if (c.package)
            kp.signature[0] ^= 1;
        // A sound package goes first, so the error told has to be that of the second one.
        const std::vector<Bytes> packages = {good.keyPackages(1, false)[0], encodeKeyPackageMessage(kp)};
        try {
            a.addMembersPending(chat, packages);
            ADD_FAILURE() << c.name << ": a damaged key package was taken";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
    EXPECT_EQ(a.epoch(chat), 1u);
}

// Clients on several threads at once share the threads that check key packages and seal welcomes: every
// commit still carries each new member, and a damaged package among them is still named.
TEST(MlsClient, CommitsOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 4;
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. It must not grow while they run.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t, &failures] {
            try {
                const Bytes group = toBytes("chat:" + std::to_string(t));
                Client owner{toBytes("device:owner" + std::to_string(t))};
                owner.createGroup(group);
                std::vector<std::unique_ptr<Client>> joiners;
                std::vector<Bytes> packages;
                for (int i = 0; i < 6; ++i) {
                    // Thread 0 uses the numbers 0 to 5, thread 1 uses 10 to 15, and so on, so no
                    // two joiners share an identity.
                    joiners.push_back(std::make_unique<Client>(toBytes("device:" + std::to_string(t * 10 + i))));
                    packages.push_back(joiners.back()->keyPackages(1, false)[0]);
                }
                std::vector<Bytes> damaged = packages;
                // Each thread damages a package at another position, 0 to 3 for the four threads.
                damaged[t % 6].back() ^= 0x01;
                bool refused = false;
                try {
                    owner.addMembersPending(group, damaged);
                } catch (const Error&) {
                    refused = true;
                }
                // Failures are thrown and kept as text for the main thread, because an exception
                // that left a thread would end the process.
                if (!refused)
                    throw std::runtime_error("a damaged key package was taken");
                BuiltCommit added = owner.addMembersPending(group, packages);
                owner.mergePending(group);
                for (auto& joiner : joiners)
                    if (joiner->join(added.welcome) != group)
                        throw std::runtime_error("a joiner came into another group");
                // The owner and its six joiners.
                if (owner.members(group).size() != 7)
                    throw std::runtime_error("the group lacks members");
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    }
    // The slots may only be read once every thread has ended.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(MlsClient, IdentitiesAndKeyPackages)
{
    Client a(toBytes("device:1"));
    Client b(toBytes("device:2"));
    std::vector<Bytes> own = b.keyPackages(2, false);
    std::vector<Bytes> other = b.keyPackagesAs(toBytes("anon:7"), 2);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_TRUE(b.keyPackages(0, false).empty());
    KeyPackage ownKp = decodeKeyPackageMessage(own[0]);
    KeyPackage otherKp = decodeKeyPackageMessage(other[0]);
    EXPECT_EQ(otherKp.leafNode.credential.identity, toBytes("anon:7"));
    // Another identity gets another signature key, so the two can't be matched by it. Packages of
    // one identity share their key, as the next check shows.
    EXPECT_NE(otherKp.leafNode.signatureKey, ownKp.leafNode.signatureKey);
    EXPECT_EQ(decodeKeyPackageMessage(other[1]).leafNode.signatureKey, otherKp.leafNode.signatureKey);

    a.createGroupAs(chat, toBytes("anon:1"));
    EXPECT_EQ(a.ownIdentity(chat), toBytes("anon:1"));
    // A group id can be taken only once in a client, even under another identity.
    EXPECT_THROW(a.createGroup(chat), Error);
    // B is added by the package of its second identity, so that is the one it has in this group,
    // and the members list shows neither device name.
    BuiltCommit added = a.addMembersPending(chat, {other[0]});
    a.mergePending(chat);
    b.join(added.welcome);
    EXPECT_EQ(b.ownIdentity(chat), toBytes("anon:7"));
    EXPECT_EQ(b.members(chat), (std::vector<Bytes>{toBytes("anon:1"), toBytes("anon:7")}));
    expectDelivered(b, {&a}, "unlinkable");
    // An ordinary package joins once.
    b.forgetGroup(chat);
    EXPECT_THROW(b.join(added.welcome), Error);
}

TEST(MlsClient, LastResortPackageJoinsTwice)
{
    Client a(toBytes("device:1"));
    Client b(toBytes("device:2"));
    // The flag makes this a package that survives a join, so the same bytes can bring b into two
    // groups.
    Bytes lastResort = b.keyPackages(1, true)[0];
    for (const char* id : {"chat:1", "chat:2"}) {
        a.createGroup(toBytes(id));
        BuiltCommit added = a.addMembersPending(toBytes(id), {lastResort});
        a.mergePending(toBytes(id));
        EXPECT_EQ(text(b.join(added.welcome)), id);
    }
}

TEST_F(ThreeMembers, SavedClientContinuesExactly)
{
    // Moves the message keys on before saving, so the restored clients have to continue from the
    // middle of an epoch.
    expectDelivered(a, {&b, &c}, "one");
    // Left pending on purpose: the save has to carry it, because restoredA merges it further down.
    Bytes pendingAdd = a.addMembersPending(chat, Client(toBytes("device:9")).keyPackages(1, false)).commit;
    Client restoredA = Client::load(a.save());
    Client restoredB = Client::load(b.save());
    EXPECT_EQ(restoredA.save(), a.save());

    // From here on restoredA sends in place of a. Both hold the same keys, so a message from a as
    // well would use a key a second time.
    Bytes fromA = restoredA.encrypt(chat, toBytes("two"));
    EXPECT_EQ(text(restoredB.receive(chat, fromA).plaintext), "two");
    // C was never saved and loaded, so it shows that the restored sender fits in with members that
    // ran on unbroken.
    EXPECT_EQ(text(c.receive(chat, fromA).plaintext), "two");
    restoredA.mergePending(chat);
    EXPECT_EQ(restoredB.receive(chat, pendingAdd).kind, ReceivedKind::commit);
    EXPECT_EQ(restoredB.exportSecret(chat, "quilvexp", {}, 32), restoredA.exportSecret(chat, "quilvexp", {}, 32));
    expectDelivered(restoredB, {&restoredA}, "three");

    Bytes state = a.save();
    // Nothing, a few bytes, half, and all but the last byte: a state cut short anywhere here must
    // be refused instead of loaded in part.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, state.size() / 2, state.size() - 1})
        EXPECT_THROW(Client::load(ByteView(state).first(cut)), Error);
    Bytes otherVersion = state;
    // The state keeps its full length and differs in this one byte, so the refusal can't come from
    // the length.
    otherVersion[5] ^= 0x7f;
    EXPECT_THROW(Client::load(otherVersion), Error);
}

} // namespace
} // namespace mls
