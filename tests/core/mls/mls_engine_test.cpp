// The MLS engine against a scripted server, with the real MLS library: key-package top-ups, group set-up,
// keeping a group equal to its devices (with 409 catch-ups), Welcomes, commits and messages from peer
// clients, sender checks, the sealed saves, resuming, a key store that cannot answer, and the background
// reader.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/base/encoding.h"
#include "core/mls/mls.h"
#include "core/mls/mls_peek.h"
#include "core/store/notify_cache.h"
#include "core/crypto/pin_keys.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::Reply;

// The scripted paths spell the chat out as "/chats/5/..." and one test expects the identity
// "device:7", so changing either number means changing those literals too.
constexpr qint64 kDevice = 7;
constexpr qint64 kChat = 5;
const QString kAccount = QStringLiteral("acct-1");

QString api(const QString& path) {
    return QStringLiteral("/api/v1") + path;
}

QString b64(const QByteArray& bytes) {
    return encoding::base64(bytes);
}

// Dereferences the decoding without a check, so it is only for text that a test knows to be
// base64.
QByteArray unb64(const Json& text) {
    return *encoding::fromBase64(json::text(text));
}

// A peer device's own client, made under the identity given.
struct Peer {
    // The identity is the name the group's other members see. The engine reads a device id out of
    // the form "device:8", so a peer that should count as device 8 must be made with exactly that
    // text.
    explicit Peer(const QString& identity) : client(MlsClient::create(identity.toUtf8())) {}
    QByteArray package() const { return client.keyPackages(1, false).value(0); }
    MlsClient client;
};

// Each device id is paired with its package in the answer, in the order given. A device left out
// here is one the server has no package for, which is how a test makes a set-up fall short.
Json packagesAnswer(const QList<QPair<qint64, QByteArray>>& packages) {
    Json list = Json::array();
    for (const auto& [device, package] : packages)
        list.push_back(Json{{"device_id", device}, {"package", b64(package)}});
    return Json{{"packages", list}};
}

// A fetch of the chat's devices that answers `devices` and counts its calls.
QCoro::Task<QList<qint64>> devicesNow(QList<qint64> devices, int* calls) {
    // `devices` is taken by value because a coroutine keeps its own copy of such a parameter,
    // where a reference could dangle once the caller's list is gone. `calls` is a bare pointer, so
    // the counter must outlive the task.
    ++*calls;
    co_return devices;
}

// Each test gets its own folder, store, key store and scripted server. The engine can be replaced
// by newEngine() while the rest stays, which stands for an app restart: what was only in memory is
// gone and the saved state remains.
class MlsEngineTest : public ::testing::Test {
protected:
    // The replies set here describe a healthy server, and a test scripts the same path again to
    // change one of them. The cache folder must be set before an engine runs, since saving also
    // writes the state there.
    void SetUp() override {
        ASSERT_TRUE(MlsEngine::ensureLibrary());
        NotifyCache::setFolder(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("mls_test")));
        // MLS is already on and 50 packages are unused with a last resort in place, so start() has
        // nothing to turn on and nothing to upload. Tests that count uploads rely on this.
        server.on("GET", api("/devices/current/mls"), Reply::json(Json{{"enabled", true}, {"mls", true}}));
        server.on("GET", api("/devices/current/key-packages"),
                  Reply::json(Json{{"unused", 50}, {"last_resort", true}}));
        server.on("POST", api("/devices/current/key-packages"), Reply::json(Json::object()));
        server.on("POST", api("/chats/5/mls/commit"), Reply::json(Json::object()));
        engine = newEngine();
    }
    // The engine works on the store, so it goes before the store is closed. The cache folder is
    // static, so it is reset here and does not go on pointing into this test's deleted folder.
    void TearDown() override {
        engine.reset();
        store->close();
        NotifyCache::setFolder({});
    }

    // Shares the store, the key store and the server with the engine before it, but has no client
    // until start() or open() loads one.
    std::unique_ptr<MlsEngine> newEngine() {
        return std::make_unique<MlsEngine>(kAccount, apiClient, kDevice, *store, secure);
    }

    // The engine's client as the local store holds it.
    MlsClient savedClient() {
        // Reads the state without the engine's help: the key store holds the base64 key under
        // "mls:" and the account, and the store's "mls_state" holds the sealed bytes, also in
        // base64. Both are dereferenced unchecked, so the engine must have saved at least once.
        const QByteArray key =
            *encoding::fromBase64(secure->values().value(QStringLiteral("mls:") + kAccount));
        const std::optional<Json> stored = await(store->meta(QStringLiteral("mls_state")));
        return MlsClient::load(PinKeys::decryptBytes(key, unb64(*stored)));
    }

    // Sets up chat 5 with the peers as devices 8, 9, ...; returns the Welcome posted.
    QByteArray setUpWith(QList<Peer*> peers) {
        // Device ids follow the position in the list, not the peer's identity: {&odd, &bare} are
        // listed as 8 and 9 although they call themselves "device:x" and "bob".
        QList<QPair<qint64, QByteArray>> packages;
        QList<qint64> ids;
        for (qsizetype i = 0; i < peers.size(); ++i) {
            packages.append({8 + i, peers[i]->package()});
            ids.append(8 + i);
        }
        server.on("POST", api("/chats/5/key-packages"), Reply::json(packagesAnswer(packages)));
        await(engine->start());
        // The engine is at epoch 1 after this, but the peers are not in the group yet. A test that
        // needs a peer to read or send must pass the returned Welcome to that peer's join().
        EXPECT_TRUE(await(engine->setUp(kChat, ids, kDevice)));
        const QList<test::Request> commits = server.requests("POST", api("/chats/5/mls/commit"));
        return unb64(commits.last().json()["welcome"]);
    }

    // Members are initialised in this order and destroyed in reverse. The server must stand before
    // apiClient, whose initialiser asks it for its address, and the engine comes last so that it
    // goes before all it uses.
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    test::FakeServer server;
    Api apiClient{server.base()};
    std::unique_ptr<MlsEngine> engine;
};

// The first two rows differ only in the count: 12 unused packages call for nothing and 9 call for
// 50 more. The third shows that a missing last resort is uploaded on its own, with no ordinary
// packages, and the fourth that both go in a single post.
TEST_F(MlsEngineTest, TopUpFollowsTheServersCountAndSavesBeforeUploading) {
    struct Case {
        int unused;
        bool lastResort;
        int expectPosts, expectPackages;
        bool expectLastResort;
    } cases[] = {
        {12, true, 0, 0, false}, {9, true, 1, 50, false}, {12, false, 1, 0, true}, {0, false, 1, 50, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unused << " " << c.lastResort);
        server.on("GET", api("/devices/current/key-packages"),
                  Reply::json(Json{{"unused", c.unused}, {"last_resort", c.lastResort}}));
        bool savedFirst = false;
        // Looks at the cache at the moment the upload arrives. The private keys must be saved
        // before the packages go out, because a crash in between would leave others inviting this
        // device with Welcomes it could never open.
        server.on("POST", api("/devices/current/key-packages"), [&](const test::Request&) {
            savedFirst = NotifyCache::mlsState(kAccount).has_value();
            return Reply::json(Json::object());
        });
        // A file left from the row before would make savedFirst true even if this engine saved
        // only after uploading.
        QFile::remove(NotifyCache::folder() + "/" + NotifyCache::mlsFileName(kAccount));
        engine = newEngine();
        // The server keeps the requests of earlier rows, so only the growth of the count belongs
        // to this one.
        const qsizetype before = server.count("POST", api("/devices/current/key-packages"));
        await(engine->start());
        ASSERT_TRUE(engine->client());
        const QList<test::Request> posts = server.requests("POST", api("/devices/current/key-packages"));
        ASSERT_EQ(posts.size() - before, c.expectPosts);
        // The first row expects no upload, so there is no last request to look into.
        if (!c.expectPosts) continue;
        const Json body = posts.last().json();
        EXPECT_EQ(body["packages"].size(), static_cast<size_t>(c.expectPackages));
        EXPECT_EQ(body.contains("last_resort"), c.expectLastResort);
        EXPECT_TRUE(savedFirst);
    }
}

TEST_F(MlsEngineTest, StartTurnsMlsOnAndPerChatTopUpSkipsTheDeviceId) {
    server.on("GET", api("/devices/current/mls"), Reply::json(Json{{"enabled", true}, {"mls", false}}));
    server.on("PUT", api("/devices/current/mls"), Reply::json(Json::object()));
    server.on("POST", api("/chats/5/key-packages/mine"), Reply::json(Json::object()));
    await(engine->start());
    ASSERT_EQ(server.count("PUT", api("/devices/current/mls")), 1);
    EXPECT_EQ(server.requests("PUT", api("/devices/current/mls"))[0].json(), (Json{{"on", true}}));
    // The second argument is the id this device goes by in the chat. Where it is the device's own
    // id, no packages are uploaded for the chat; under another id, 4242, two are.
    await(engine->topUpChat(kChat, kDevice));
    EXPECT_EQ(server.count("POST", api("/chats/5/key-packages/mine")), 0);
    await(engine->topUpChat(kChat, 4242));
    ASSERT_EQ(server.count("POST", api("/chats/5/key-packages/mine")), 1);
    EXPECT_EQ(server.requests("POST", api("/chats/5/key-packages/mine"))[0].json()["packages"].size(), 2u);
}

TEST_F(MlsEngineTest, StartStaysOffWhenTheServerDoesNotOfferMls) {
    server.on("GET", api("/devices/current/mls"), Reply::json(Json{{"enabled", false}}));
    await(engine->start());
    EXPECT_FALSE(engine->client());
    // start() swallows the failure and leaves the engine without a client. A direct call of
    // topUp() does pass an ApiException on, as the test of the chain shows.
    server.on("GET", api("/devices/current/mls"), Reply::json(Json{{"message", "down"}}, 503));
    await(engine->start());  // quietly
    EXPECT_FALSE(engine->client());
}

TEST_F(MlsEngineTest, AMissingLibraryKeepsMlsOffWithoutAskingAgain) {
    int attempts = 0;
    // SetUp has already loaded the library, so setting a loader must also drop that earlier
    // result, or the count would stay at 0. After the one failed attempt the answer is remembered,
    // and the second start does not try again.
    MlsEngine::setLibraryLoader([&] {
        ++attempts;
        return false;
    });
    await(engine->start());
    await(engine->start());
    EXPECT_FALSE(engine->client());
    EXPECT_EQ(attempts, 1);
    // The loader is static, so an empty one is set to bring back the usual loading. Otherwise
    // ensureLibrary() would fail in the SetUp of each test that follows in this process.
    MlsEngine::setLibraryLoader({});
    EXPECT_TRUE(MlsEngine::ensureLibrary());
}

TEST_F(MlsEngineTest, SetUpNeedsEveryDevicesPackageAndForgetsAGroupWhoseCommitFails) {
    Peer a(QStringLiteral("device:8")), b(QStringLiteral("device:9"));
    server.on("POST", api("/chats/5/key-packages"),
              Reply::json(packagesAnswer({{8, a.package()}, {9, b.package()}})));
    await(engine->start());
    // Three devices are asked for and the server has packages for two, so nothing is posted and no
    // group stays behind. A group made without device 10 would leave it unable to read the chat.
    EXPECT_FALSE(await(engine->setUp(kChat, {8, 9, 10}, kDevice)));
    EXPECT_EQ(server.count("POST", api("/chats/5/mls/commit")), 0);
    EXPECT_FALSE(engine->epochOf(kChat));

    server.on("POST", api("/chats/5/mls/commit"), Reply::json(Json{{"message", "no"}}, 500));
    EXPECT_FALSE(await(engine->setUp(kChat, {8, 9}, kDevice)));
    EXPECT_FALSE(engine->client()->hasGroup(MlsEngine::groupId(kChat)));
    // The saved state is checked as well as the live client: a group kept there would come back at
    // the next start, although the server never accepted it.
    EXPECT_FALSE(savedClient().hasGroup(MlsEngine::groupId(kChat)));

    server.on("POST", api("/chats/5/mls/commit"), Reply::json(Json::object()));
    server.on("POST", api("/chats/5/key-packages"),
              Reply::json(packagesAnswer({{8, a.package()}, {9, b.package()}})));
    EXPECT_TRUE(await(engine->setUp(kChat, {8, 9}, kDevice)));
    const Json body = server.requests("POST", api("/chats/5/mls/commit")).last().json();
    // The posted epoch is the one the commit applies to. A new group is at 0, and merging the
    // accepted commit takes it to 1.
    EXPECT_EQ(body["epoch"], 0);
    EXPECT_EQ(body["add_device_ids"], (Json{8, 9}));
    EXPECT_EQ(engine->epochOf(kChat), 1);
    EXPECT_TRUE(savedClient().hasGroup(MlsEngine::groupId(kChat)));
    EXPECT_TRUE(engine->covers(kChat, {8, 9}));
    // An empty list is covered by any group the chat has, while chat 6 below has no group and so
    // covers nothing, not even the empty list.
    EXPECT_TRUE(engine->covers(kChat, {}));
    EXPECT_FALSE(engine->covers(kChat, {8, 9, 10}));
    EXPECT_FALSE(engine->covers(6, {}));
}

TEST_F(MlsEngineTest, MessagesGoBothWaysWithThePeerAndCallKeysAgree) {
    Peer peer(QStringLiteral("device:8"));
    const QByteArray welcome = setUpWith({&peer});
    ASSERT_EQ(peer.client.join(welcome), MlsEngine::groupId(kChat));
    QList<qint64> epochs;
    engine->addEpochListener([](qint64, qint64) { throw std::runtime_error("listener broke"); });
    engine->addEpochListener([&](qint64, qint64 epoch) { epochs.append(epoch); });

    const std::optional<QString> sent =
        await(engine->encrypt(kChat, Json{{"t", "text"}, {"b", "hi"}}, kDevice));
    // The first five characters tell what an item is: "mls1:" a message, "mlsc:" a commit, "mlsw:"
    // a Welcome. That is why mid(5) gives the base64 part.
    ASSERT_TRUE(sent && sent->startsWith("mls1:"));
    const MlsReceived got = peer.client.receive(MlsEngine::groupId(kChat), unb64(sent->mid(5)));
    EXPECT_EQ(*json::parse(*got.plaintext), (Json{{"t", "text"}, {"b", "hi"}}));

    const QString reply =
        "mls1:" + b64(peer.client.encrypt(MlsEngine::groupId(kChat), R"({"t":"text","b":"yo"})"));
    EXPECT_EQ(await(engine->open(kChat, reply, {8})), (Json{{"t", "text"}, {"b", "yo"}}));
    // This decrypts and is valid JSON, yet gives nothing, because only an object counts as a
    // message.
    const QString notObject = "mls1:" + b64(peer.client.encrypt(MlsEngine::groupId(kChat), "[1,2]"));
    EXPECT_FALSE(await(engine->open(kChat, notObject, {8})));

    // Both sides derive the key from the group's secret and the call's name, so it never has to be
    // sent. The secret changes with the epoch, which is why the keys are compared again after the
    // commit below.
    EXPECT_EQ(engine->callKey(kChat, "call-1"),
              b64(peer.client.exportSecret(MlsEngine::groupId(kChat), "call-1")));
    EXPECT_NE(engine->callKey(kChat, "call-1"), engine->callKey(kChat, "call-2"));

    // A commit from the peer moves the epoch; the failing listener does not keep the other one from it.
    Peer newcomer(QStringLiteral("device:9"));
    const MlsAdded added = peer.client.addMembersPending(MlsEngine::groupId(kChat), {newcomer.package()});
    peer.client.mergePending(MlsEngine::groupId(kChat));
    // open() gives a value for messages only. A commit or a Welcome gives nothing whether it was
    // applied or refused, so these tests tell the two apart by epochOf() or hasGroup().
    EXPECT_FALSE(await(engine->open(kChat, "mlsc:" + b64(added.commit), {8, 9})));
    EXPECT_EQ(engine->epochOf(kChat), 2);
    // The set-up took the group to epoch 1 before the listeners were added, so the move to 2 is
    // the only one they see.
    EXPECT_EQ(epochs, QList<qint64>{2});
    EXPECT_EQ(engine->callKey(kChat, "call-1"),
              b64(peer.client.exportSecret(MlsEngine::groupId(kChat), "call-1")));
}

TEST_F(MlsEngineTest, ASaveInsideAPassLetsThePassStoreWhatItOpenedFirstAndAFailureStopsIt) {
    Peer peer(QStringLiteral("device:8"));
    ASSERT_EQ(peer.client.join(setUpWith({&peer})), MlsEngine::groupId(kChat));
    const QString message = "mls1:" + b64(peer.client.encrypt(MlsEngine::groupId(kChat), R"({"b":"opened"})"));

    // Opening a message uses up its key. Were the state saved before the opened text is stored, a
    // crash in between would lose the message for good, so the state waits while a pass is open.
    engine->beginPass();
    ASSERT_TRUE(await(engine->open(kChat, message, {8})));
    // A message sent while the pass is open saves the state with what the pass consumed: the pass's rows go
    // first, and a failure to store them leaves the saved state as it was.
    const std::optional<Json> before = await(store->meta(QStringLiteral("mls_state")));
    // The exception does not reach the caller of encrypt(): it gives nothing, so no message goes
    // out under a state that was not saved.
    engine->beforePassSave = []() -> QCoro::Task<void> { throw std::runtime_error("rows not stored"); };
    EXPECT_FALSE(await(engine->encrypt(kChat, Json{{"b", "meanwhile"}}, kDevice)));
    EXPECT_EQ(await(store->meta(QStringLiteral("mls_state"))), before);

    std::optional<Json> seenAtHook;
    // This reads the store from inside the save, so seeing the old state proves that the hook runs
    // first. A coroutine lambda reaches its captures through the closure object, so beforePassSave
    // must keep this closure until the task is done.
    engine->beforePassSave = [&]() -> QCoro::Task<void> {
        seenAtHook = co_await store->meta(QStringLiteral("mls_state"));
    };
    EXPECT_TRUE(await(engine->encrypt(kChat, Json{{"b", "meanwhile"}}, kDevice)));
    EXPECT_EQ(seenAtHook, before);
    EXPECT_NE(await(store->meta(QStringLiteral("mls_state"))), before);
    await(engine->endPass());

    // Outside a pass nothing waits to be stored.
    seenAtHook.reset();
    EXPECT_TRUE(await(engine->encrypt(kChat, Json{{"b", "after"}}, kDevice)));
    EXPECT_FALSE(seenAtHook);
}

TEST_F(MlsEngineTest, EncryptRefusesAGroupMadeUnderAnotherIdentity) {
    Peer peer(QStringLiteral("device:8"));
    setUpWith({&peer});
    // The group knows this device as "device:7". Sending as 4242 would give the others a sender
    // that does not match, so nothing is encrypted, and the refusal leaves the group usable for
    // the next line.
    EXPECT_FALSE(await(engine->encrypt(kChat, Json{{"t", "text"}}, 4242)));
    EXPECT_TRUE(await(engine->encrypt(kChat, Json{{"t", "text"}}, kDevice)));
}

TEST_F(MlsEngineTest, SyncRemovesBeforeAddingEachAgainstItsOwnEpoch) {
    Peer a(QStringLiteral("device:8")), b(QStringLiteral("device:9")), c(QStringLiteral("device:10"));
    setUpWith({&a, &b});
    server.on("POST", api("/chats/5/key-packages"), Reply::json(packagesAnswer({{10, c.package()}})));
    // The group holds 7, 8 and 9 at epoch 1. Removing 9 is posted against epoch 1, and once that
    // is merged, adding 10 is posted against epoch 2. commits[0] is the one from the set-up.
    EXPECT_TRUE(await(engine->sync(kChat, {8, 10}, kDevice)));
    const QList<test::Request> commits = server.requests("POST", api("/chats/5/mls/commit"));
    ASSERT_EQ(commits.size(), 3);
    EXPECT_EQ(commits[1].json()["epoch"], 1);
    // Json{9} is a list with one element here, not the number 9.
    EXPECT_EQ(commits[1].json()["remove_device_ids"], (Json{9}));
    EXPECT_EQ(commits[2].json()["epoch"], 2);
    EXPECT_EQ(commits[2].json()["add_device_ids"], (Json{10}));
    EXPECT_TRUE(commits[2].json().contains("welcome"));
    EXPECT_TRUE(engine->covers(kChat, {8, 10}));
    EXPECT_FALSE(engine->covers(kChat, {9}));
}

TEST_F(MlsEngineTest, SyncListsRemovedIdentitiesByTheirDeviceNumber) {
    Peer odd(QStringLiteral("device:x")), bare(QStringLiteral("bob"));
    setUpWith({&odd, &bare});
    // The wanted list is empty and does not name the engine's own device, which stays in the group
    // all the same; it is the one member left at the end.
    EXPECT_TRUE(await(engine->sync(kChat, {}, kDevice)));
    const Json body = server.requests("POST", api("/chats/5/mls/commit")).last().json();
    // Neither identity carries a device number. Both members are removed, and the request lists a
    // single 0 for them.
    EXPECT_EQ(body["remove_device_ids"], (Json{0}));
    EXPECT_EQ(engine->client()->members(MlsEngine::groupId(kChat)).size(), 1);
}

TEST_F(MlsEngineTest, SyncRefusedAsStaleTwiceCatchesUpTwiceThenAnswersCoverage) {
    Peer a(QStringLiteral("device:8")), b(QStringLiteral("device:9"));
    setUpWith({&a});
    server.on("POST", api("/chats/5/key-packages"), Reply::json(packagesAnswer({{9, b.package()}})));
    server.on("POST", api("/chats/5/mls/commit"), Reply::json(Json{{"message", "stale"}}, 409));
    server.on("GET", api("/chats/5/mls/commits"), Reply::json(Json{{"commits", Json::array()}}));
    // Each commit is answered with 409, and each refusal makes the engine fetch the commits it may
    // have missed. Both fetches bring none, so device 9 is still outside after the second and the
    // answer is false.
    EXPECT_FALSE(await(engine->sync(kChat, {8, 9}, kDevice)));
    const QList<test::Request> catchUps = server.requests("GET", api("/chats/5/mls/commits"));
    ASSERT_EQ(catchUps.size(), 2);
    // The catch-up asks from the group's own epoch. It is still 1, because a refused commit is
    // dropped and not merged.
    EXPECT_EQ(catchUps[0].query, "from=1");
    EXPECT_EQ(engine->epochOf(kChat), 1);
    EXPECT_TRUE(await(engine->sync(kChat, {8}, kDevice)));  // already covered: no commit needed
}

TEST_F(MlsEngineTest, SyncCatchesUpWithAnotherMembersCommitAndTriesAgain) {
    Peer a(QStringLiteral("device:8")), b(QStringLiteral("device:9"));
    a.client.createGroup(MlsEngine::groupId(kChat));
    // The engine needs its client before it can make the package that the peer adds it with.
    await(engine->start());
    // The engine gets into the peer's group through a Welcome.
    const QByteArray mine = engine->client()->keyPackages(1, false).value(0);
    const MlsAdded join = a.client.addMembersPending(MlsEngine::groupId(kChat), {mine});
    a.client.mergePending(MlsEngine::groupId(kChat));
    EXPECT_FALSE(await(engine->open(kChat, "mlsw:" + b64(join.welcome), {8})));
    ASSERT_EQ(engine->epochOf(kChat), 1);
    // The peer adds device 9 meanwhile; the engine's own addition is stale.
    const MlsAdded theirs = a.client.addMembersPending(MlsEngine::groupId(kChat), {b.package()});
    a.client.mergePending(MlsEngine::groupId(kChat));
    server.on("POST", api("/chats/5/key-packages"), Reply::json(packagesAnswer({{9, b.package()}})));
    // One refusal is enough: the catch-up applies the peer's commit, which takes the group from
    // epoch 1 to 2 and brings device 9 in. The second try finds nothing left to add, hence the
    // single post counted below.
    server.onSequence("POST", api("/chats/5/mls/commit"), {Reply::json(Json::object(), 409)});
    server.on("GET", api("/chats/5/mls/commits"),
              Reply::json(Json{{"commits", Json::array({Json{{"commit", b64(theirs.commit)}}})}}));
    EXPECT_TRUE(await(engine->sync(kChat, {8, 9}, kDevice)));
    EXPECT_EQ(engine->epochOf(kChat), 2);
    EXPECT_EQ(server.count("POST", api("/chats/5/mls/commit")), 1);
}

TEST_F(MlsEngineTest, WelcomesAreCheckedAndAnOldOneLeavesTheGroupAsItWas) {
    await(engine->start());
    const QByteArray group = MlsEngine::groupId(kChat);
    auto welcomeFrom = [&](Peer& peer, const QByteArray& groupId) {
        peer.client.createGroup(groupId);
        // Each Welcome is made for a package of its own, so none of them can fail merely because
        // its package was spent on an earlier one.
        const MlsAdded added =
            peer.client.addMembersPending(groupId, {engine->client()->keyPackages(1, false).value(0)});
        // The peer must merge its own commit to reach epoch 1 with the engine, or the engine could
        // not open the message it sends later.
        peer.client.mergePending(groupId);
        return "mlsw:" + b64(added.welcome);
    };
    // For another chat's group, or from a group holding a device outside the chat: refused.
    Peer other(QStringLiteral("device:8"));
    EXPECT_FALSE(await(engine->open(kChat, welcomeFrom(other, MlsEngine::groupId(6)), {8})));
    EXPECT_FALSE(engine->client()->hasGroup(MlsEngine::groupId(6)));
    Peer stranger(QStringLiteral("device:66"));
    // The stranger's group has the right id for this chat, but its member 66 is not in the list
    // {8}.
    EXPECT_FALSE(await(engine->open(kChat, welcomeFrom(stranger, group), {8})));
    EXPECT_FALSE(engine->client()->hasGroup(group));

    Peer first(QStringLiteral("device:8")), second(QStringLiteral("device:9"));
    EXPECT_FALSE(await(engine->open(kChat, welcomeFrom(first, group), {8, 9})));
    ASSERT_EQ(engine->epochOf(kChat), 1);
    EXPECT_FALSE(await(engine->open(kChat, welcomeFrom(second, group), {8, 9})));  // epoch 1 again: old
    // Members are listed with the group's maker first. "device:8" shows that this is still the
    // first peer's group, since the second's would begin with "device:9".
    EXPECT_EQ(engine->client()->members(group), (QList<QByteArray>{"device:8", "device:7"}));
    const QString message = "mls1:" + b64(first.client.encrypt(group, R"({"b":"still here"})"));
    EXPECT_EQ(await(engine->open(kChat, message, {8, 9})), (Json{{"b", "still here"}}));
}

TEST_F(MlsEngineTest, AWelcomeMustNameThisDeviceAsOneOfTheChats) {
    await(engine->start());
    const QByteArray group = MlsEngine::groupId(kChat);
    Peer peer(QStringLiteral("device:8"));
    peer.client.createGroup(group);
    const QByteArray perChat = engine->client()->keyPackagesAs("device:4242", 1).value(0);
    const MlsAdded added = peer.client.addMembersPending(group, {perChat});
    // The package names this device 4242. The other tests join with lists that leave out the
    // device's own id 7, but an id used for one chat must be in that chat's list.
    EXPECT_FALSE(await(engine->open(kChat, "mlsw:" + b64(added.welcome), {8})));
    EXPECT_FALSE(engine->client()->hasGroup(group));
    // The same Welcome works now, so the refusal must not have used up the private key of its
    // package.
    EXPECT_FALSE(await(engine->open(kChat, "mlsw:" + b64(added.welcome), {8, 4242})));
    EXPECT_EQ(engine->epochOf(kChat), 1);
}

TEST_F(MlsEngineTest, MessagesAndCommitsFromOutsideTheChatsDevicesAreRefused) {
    Peer peer(QStringLiteral("device:8")), intruder(QStringLiteral("device:66"));
    peer.client.join(setUpWith({&peer}));
    // The list of missed commits is empty, so only the commit handed to open() can move the epoch.
    server.on("GET", api("/chats/5/mls/commits"), Reply::json(Json{{"commits", Json::array()}}));
    const QByteArray group = MlsEngine::groupId(kChat);
    const MlsAdded added = peer.client.addMembersPending(group, {intruder.package()});
    peer.client.mergePending(group);
    EXPECT_FALSE(await(engine->open(kChat, "mlsc:" + b64(added.commit), {8})));
    EXPECT_EQ(engine->epochOf(kChat), 1);  // refused and not applied
    // Accepted once device 66 is one of the chat's devices.
    EXPECT_FALSE(await(engine->open(kChat, "mlsc:" + b64(added.commit), {8, 66})));
    EXPECT_EQ(engine->epochOf(kChat), 2);
    // The sender, device 8, is in the list. The message is refused because of who could read
    // along: device 66 is now a member and the list {8} does not name it.
    const QString message = "mls1:" + b64(peer.client.encrypt(group, R"({"b":"x"})"));
    EXPECT_FALSE(await(engine->open(kChat, message, {8})));  // the group now holds a device outside the chat
}

// The list a commit, Welcome or message is checked against may predate a device that just joined the chat:
// the engine asks for the current list once, and refuses only a member that is not in it either.
TEST_F(MlsEngineTest, OpeningAsksForTheChatsDevicesAgainBeforeRefusingAMember) {
    Peer peer(QStringLiteral("device:8")), newcomer(QStringLiteral("device:66"));
    peer.client.join(setUpWith({&peer}));
    server.on("GET", api("/chats/5/mls/commits"), Reply::json(Json{{"commits", Json::array()}}));
    const QByteArray group = MlsEngine::groupId(kChat);
    const MlsAdded added = peer.client.addMembersPending(group, {newcomer.package()});
    peer.client.mergePending(group);
    const QString commit = "mlsc:" + b64(added.commit);

    int calls = 0;
    // The fetch passed last is used only when the given list does not cover the members. It
    // answers {8} again, so device 66 stays unknown and the commit is refused after one call.
    EXPECT_FALSE(await(engine->open(kChat, commit, {8}, [&calls] { return devicesNow({8}, &calls); })));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(engine->epochOf(kChat), 1) << "still a stranger after asking again";
    EXPECT_FALSE(await(engine->open(kChat, commit, {8}, [&calls] { return devicesNow({8, 66}, &calls); })));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(engine->epochOf(kChat), 2);

    // A message is checked the same way, and a list that is current is not asked for again.
    const QString message = "mls1:" + b64(peer.client.encrypt(group, R"({"b":"with the newcomer"})"));
    // The fetch would answer {8}, which does not cover device 66. The message opens, and the count
    // stays at 2, because the list given is already sufficient.
    EXPECT_EQ(await(engine->open(kChat, message, {8, 66}, [&calls] { return devicesNow({8}, &calls); })),
              (Json{{"b", "with the newcomer"}}));
    EXPECT_EQ(calls, 2);
    const QString next = "mls1:" + b64(peer.client.encrypt(group, R"({"b":"again"})"));
    // The list {8, 66} fetched for the commit was not kept by the engine, so giving the old {8}
    // makes it ask once more.
    EXPECT_EQ(await(engine->open(kChat, next, {8}, [&calls] { return devicesNow({8, 66}, &calls); })),
              (Json{{"b", "again"}}));
    EXPECT_EQ(calls, 3);
}

TEST_F(MlsEngineTest, AWelcomeFromAGroupWithANewcomerIsJoinedAgainstTheCurrentList) {
    await(engine->start());
    const QByteArray group = MlsEngine::groupId(kChat);
    Peer peer(QStringLiteral("device:8")), newcomer(QStringLiteral("device:66"));
    peer.client.createGroup(group);
    // One commit adds both devices, so the engine's Welcome leads into a group of 8, 66 and 7,
    // while the list given knows only 8.
    const MlsAdded added = peer.client.addMembersPending(
        group, {newcomer.package(), engine->client()->keyPackages(1, false).value(0)});
    peer.client.mergePending(group);
    int calls = 0;
    EXPECT_FALSE(await(
        engine->open(kChat, "mlsw:" + b64(added.welcome), {8}, [&calls] { return devicesNow({8, 66}, &calls); })));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(engine->epochOf(kChat), 1);
}

// A server that cannot be reached now (0, 502, 503, 504) while an item is opened ends the opening with the
// failure, so the item comes again; any other answer is the item's own fault and it gives nothing.
TEST_F(MlsEngineTest, AnUnreachableServerDuringACatchUpEndsTheOpening) {
    Peer peer(QStringLiteral("device:8"));
    peer.client.join(setUpWith({&peer}));
    const QByteArray group = MlsEngine::groupId(kChat);
    // A commit for an epoch the engine has not reached cannot be applied, so the engine catches up.
    peer.client.addMembersPending(group, {Peer(QStringLiteral("device:9")).package()});
    // The peer goes from epoch 1 to 2 without the engine being told, so the next commit is made
    // for epoch 2 while the engine is at 1.
    peer.client.mergePending(group);
    const MlsAdded ahead = peer.client.addMembersPending(group, {Peer(QStringLiteral("device:10")).package()});
    const QString commit = "mlsc:" + b64(ahead.commit);
    for (const int status : {502, 503, 504}) {
        server.on("GET", api("/chats/5/mls/commits"), Reply::json(Json{{"message", "down"}}, status));
        // The status matters as well as the throw: the caller has to see the server's own answer
        // to know that the item is worth opening again.
        try {
            await(engine->open(kChat, commit, {8, 9, 10}));
            ADD_FAILURE() << "status " << status << " was taken as the item's fault";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.status(), status);
        }
    }
    server.on("GET", api("/chats/5/mls/commits"), Reply::json(Json{{"message", "no"}}, 500));
    EXPECT_FALSE(await(engine->open(kChat, commit, {8, 9, 10})));
    EXPECT_EQ(engine->epochOf(kChat), 1);
}

TEST_F(MlsEngineTest, OpenResumesTheSavedStateOfThisDeviceOnly) {
    Peer peer(QStringLiteral("device:8"));
    peer.client.join(setUpWith({&peer}));
    const QString message = "mls1:" + b64(peer.client.encrypt(MlsEngine::groupId(kChat), R"({"b":"later"})"));
    // "key_uploaded" holds the id of the device the saved state belongs to. With 99 there the
    // state is not loaded, although its key is at hand.
    await(store->setMeta(QStringLiteral("key_uploaded"), 99));
    engine = newEngine();
    EXPECT_FALSE(await(engine->open(kChat, message, {8})));
    EXPECT_FALSE(engine->client());
    await(store->setMeta(QStringLiteral("key_uploaded"), kDevice));
    // The new engine was never started; open() loads the state by itself. The refused try above
    // did not use the message up.
    EXPECT_EQ(await(engine->open(kChat, message, {8})), (Json{{"b", "later"}}));
    EXPECT_TRUE(engine->client());
}

// Checking the coming messages ahead resumes the saved state as opening them would (only this device's),
// and they then open, or are refused, exactly as without: texts that are not base64, a damaged message and
// a chat without a group change nothing.
TEST_F(MlsEngineTest, CheckingAheadResumesAsAnOpeningWouldAndChangesNoOpening) {
    Peer peer(QStringLiteral("device:8"));
    peer.client.join(setUpWith({&peer}));
    QStringList coming;
    for (int i = 0; i < 6; ++i)
        coming.append("mls1:" + b64(peer.client.encrypt(MlsEngine::groupId(kChat),
                                                       QStringLiteral(R"({"b":"%1"})").arg(i).toUtf8())));
    // Only one bit of a copy of message 2 is changed, so the text is still good base64 and the
    // fault shows only when it is decrypted.
    QByteArray damaged = unb64(Json(coming[2].mid(5).toStdString()));
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 1);
    coming.insert(2, "mls1:" + b64(damaged));
    // After both insertions the order is 0, 1, damaged 2, 2, not base64, 3, 4, 5, which is the
    // order of the expected list below.
    coming.insert(4, QStringLiteral("mls1:not base64 at all"));

    await(store->setMeta(QStringLiteral("key_uploaded"), 99));
    engine = newEngine();
    await(engine->checkAhead(kChat, coming));
    EXPECT_FALSE(engine->client()) << "another device's state";
    await(store->setMeta(QStringLiteral("key_uploaded"), kDevice));
    // A chat without a group is enough to load the saved state, and no group is made for it.
    await(engine->checkAhead(kChat + 1, coming));
    ASSERT_TRUE(engine->client());
    EXPECT_FALSE(engine->epochOf(kChat + 1));
    await(engine->checkAhead(kChat, coming));

    QList<std::optional<Json>> opened;
    // The damaged copy comes before the real message 2, so its failure must not use up the key
    // that the real one needs.
    for (const QString& text : coming) opened.append(await(engine->open(kChat, text, {8})));
    const QList<std::optional<Json>> expected{Json{{"b", "0"}}, Json{{"b", "1"}}, std::nullopt, Json{{"b", "2"}},
                                              std::nullopt,     Json{{"b", "3"}}, Json{{"b", "4"}},
                                              Json{{"b", "5"}}};
    EXPECT_EQ(opened, expected);
    // A message's key is gone once it has been opened, so a second opening gives nothing. Checking
    // ahead must not count as that first opening.
    for (const QString& text : coming) EXPECT_FALSE(await(engine->open(kChat, text, {8}))) << "opened twice";
}

TEST_F(MlsEngineTest, AKeyStoreThatCannotAnswerLeavesTheSavedStateAlone) {
    Peer peer(QStringLiteral("device:8"));
    setUpWith({&peer});
    const std::optional<Json> saved = await(store->meta(QStringLiteral("mls_state")));
    secure->setUnavailable(true);
    // "Cannot answer" must not be taken for "no key": a new key and a new client would overwrite
    // the saved state, and its groups would be lost.
    engine = newEngine();
    await(engine->start());
    EXPECT_FALSE(engine->client());
    EXPECT_EQ(await(store->meta(QStringLiteral("mls_state"))), saved);
    secure->setUnavailable(false);
    await(engine->start());  // the next start picks the state up again
    ASSERT_TRUE(engine->client());
    EXPECT_EQ(engine->epochOf(kChat), 1);
}

TEST_F(MlsEngineTest, AnUnreadableStateStartsAgain) {
    // This is valid base64 but nothing that was ever sealed, so decryption fails although the key
    // store works. Waiting would not help here, unlike with a key store that is only unavailable,
    // so a new client is made.
    await(store->setMeta(QStringLiteral("mls_state"), b64("not sealed at all, just text")));
    await(engine->start());
    ASSERT_TRUE(engine->client());
    EXPECT_FALSE(engine->epochOf(kChat));
    // savedClient() opens the stored state with the stored key, so the unreadable text has been
    // replaced by a state that can be read.
    EXPECT_NO_THROW(savedClient());
}

TEST_F(MlsEngineTest, TheChainRunsOneOperationAtATimeAndSurvivesFailures) {
    Peer peer(QStringLiteral("device:8"));
    await(engine->start());
    server.on("POST", api("/chats/5/key-packages"), Reply::json(packagesAnswer({{8, peer.package()}})));
    Reply slow = Reply::json(Json::object());
    // The delay holds the set-up at its post long enough for the epoch to be read while the answer
    // is still due.
    slow.delayMs = 300;
    server.on("POST", api("/chats/5/mls/commit"), slow);
    server.on("GET", api("/devices/current/key-packages"), Reply::json(Json{{"message", "no"}}, 500));

    // A QCoro task starts when it is called, not when it is awaited, so these three lines put the
    // operations in the chain in this order.
    QCoro::Task<bool> setUp = engine->setUp(kChat, {8}, kDevice);
    QCoro::Task<void> topUp = engine->topUp();  // fails
    QCoro::Task<std::optional<QString>> sent = engine->encrypt(kChat, Json{{"b", "queued"}}, kDevice);
    ASSERT_TRUE(test::waitUntil([&] { return server.count("POST", api("/chats/5/mls/commit")) == 1; }));
    // epochOf() does not wait in the chain. It still gives 0 because the commit is merged only
    // after the server has accepted it.
    EXPECT_EQ(engine->epochOf(kChat), 0);  // answered while the commit is on its way
    EXPECT_TRUE(await(std::move(setUp)));
    // The failure goes to the caller of topUp() alone; the encryption queued behind it runs all
    // the same.
    EXPECT_THROW(await(std::move(topUp)), ApiException);
    const std::optional<QString> message = await(std::move(sent));
    ASSERT_TRUE(message);
    // Encrypted after the set-up's commit was merged: the new member can read it.
    const Json posted = server.requests("POST", api("/chats/5/mls/commit")).last().json();
    peer.client.join(unb64(posted["welcome"]));
    const MlsReceived got = peer.client.receive(MlsEngine::groupId(kChat), unb64(message->mid(5)));
    EXPECT_EQ(*json::parse(*got.plaintext), (Json{{"b", "queued"}}));
}

TEST_F(MlsEngineTest, PeekReadsTheCachedStateWithoutChangingAnything) {
    const QString keyName = QStringLiteral("mls:") + kAccount;
    EXPECT_FALSE(await(MlsPeek::open(kAccount, secure)));  // no cache file
    EXPECT_FALSE(secure->values().contains(keyName));

    await(engine->start());
    // take() removes the key, so the cached state is there and cannot be opened. Peeking must not
    // make a new key, which could not open that state and would stand in the old one's place.
    const QString key = secure->values().take(keyName);
    EXPECT_FALSE(await(MlsPeek::open(kAccount, secure)));  // no state key: none, and none made
    EXPECT_FALSE(secure->values().contains(keyName));
    secure->values().insert(keyName, key);

    Peer peer(QStringLiteral("device:8"));
    const QByteArray group = MlsEngine::groupId(kChat);
    peer.client.createGroup(group);
    // The engine is never handed this Welcome, so the group can only come to exist in the peek's
    // own copy of the client.
    const MlsAdded added =
        peer.client.addMembersPending(group, {engine->client()->keyPackages(1, false).value(0)});
    peer.client.mergePending(group);
    server.on("POST", api("/chats/5/key-packages/mine"), Reply::json(Json::object()));
    await(engine->topUpChat(kChat, 4242));  // saves the state holding the new package's keys
    const std::optional<QByteArray> cached = NotifyCache::mlsState(kAccount);
    const std::optional<Json> stored = await(store->meta(QStringLiteral("mls_state")));

    std::optional<MlsPeek> peek = await(MlsPeek::open(kAccount, secure));
    ASSERT_TRUE(peek);
    // A Welcome gives no text, but the peek joins the group in memory, and the message on the next
    // line can be read only after that.
    EXPECT_FALSE(peek->read(kChat, "mlsw:" + b64(added.welcome)));
    EXPECT_EQ(peek->read(kChat, "mls1:" + b64(peer.client.encrypt(group, R"({"b":"peek"})"))),
              (Json{{"b", "peek"}}));
    EXPECT_FALSE(peek->read(kChat, "mls1:!!!"));
    // Neither the cache, the store nor the live client has changed, so the engine still has the
    // Welcome and the message ahead of it to open for itself.
    EXPECT_EQ(NotifyCache::mlsState(kAccount), cached);
    EXPECT_EQ(await(store->meta(QStringLiteral("mls_state"))), stored);
    EXPECT_FALSE(engine->client()->hasGroup(group));
}

}  // namespace
