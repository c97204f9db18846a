// Receiving against the local server hosted in-process, beyond two people: three accounts signed up on the
// server, each with its own session, store and keys, talk in a group, first in sealed envelopes and then
// under the chat's MLS group; and in an anonymous group, where the devices know each other only by per-chat
// references and open their envelopes with per-chat keys.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/crypto/device_keys.h"
#include "core/mls/mls.h"
#include "core/store/notify_cache.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/sessions.h"

// Reaches the session's key loading, which `start` would do along with the whole network start-up.
class SessionSendProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

using test::await;

// One person's device: secure storage and store outlive its sessions, as across a restart.
struct Side {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
    std::optional<Account> account;

    qint64 deviceId() const { return account->deviceId(); }
    std::vector<Json> rows(qint64 chatId) { return await(store->messagesOf(chatId)); }
    QStringList bodies(qint64 chatId) {
        QStringList out;
        for (const Json& row : rows(chatId)) out << json::string(row, "body");
        return out;
    }
    ChatInfo chat(qint64 chatId) { return ChatInfo(*await(store->chat(chatId))); }
    QString lastLine(qint64 chatId) { return json::string(chat(chatId).local(), "last_text"); }
};

// The recipient ids of a sealed envelope, in ascending order.
QList<qint64> recipientsOf(const QString& envelope) {
    QList<qint64> ids;
    const std::optional<Json> parsed = json::parse(envelope.toUtf8());
    if (!parsed || !parsed->contains("k")) return ids;
    for (const auto& entry : parsed->at("k").items()) ids.append(std::stoll(entry.key()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<qint64> sorted(QList<qint64> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

class GroupDevServerTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir files;
    Side ann;
    Side bob;
    Side cat;

    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(files.filePath("files"));
        join(ann, QStringLiteral("annie"));
        join(bob, QStringLiteral("bobby"));
        join(cat, QStringLiteral("catty"));
    }
    void TearDown() override {
        for (Side* side : everyone()) closeSession(*side);
        for (Side* side : everyone()) side->store->close();
        NotifyCache::setFolder({});
        Clock::setNowForTest(std::nullopt);
    }
    std::vector<Side*> everyone() { return {&ann, &bob, &cat}; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    // Signs up, uploads the device's identity key as the session's start-up does, and opens a session.
    void join(Side& side, const QString& name) {
        side.account = test::signUp(base(), name);
        side.store = await(LocalStore::open(*side.secure, side.dir.path(), side.account->dbName()));
        const DeviceKeys keys = await(DeviceKeys::loadOrCreate(*side.secure, side.account->id()));
        Api api(base(), side.account->token());
        await(api.put(QStringLiteral("/devices/current/key"), Json{{"identity_key", keys.publicB64()}}));
        openSession(side);
    }
    void openSession(Side& side) {
        side.session = std::make_unique<Session>(
            *side.account, std::make_unique<Api>(base(), side.account->token()), *side.store, side.secure);
        await(SessionSendProbe::loadKeys(*side.session));
        await(side.session->refreshChats());
    }
    void closeSession(Side& side) { test::closeSession(side.session); }

    // Ann creates the group with Bob and Cat through the server; everyone's chat list then has it.
    qint64 createGroup(const Json& settings) {
        Json body{{"type", "group"}, {"usernames", {"bobby", "catty"}}, {"title", "Three"}};
        if (!settings.is_null()) body["settings"] = settings;
        const Json answer = await(ann.session->api().post(QStringLiteral("/chats"), body));
        const qint64 chatId = answer.at("chat").at("id").get<qint64>();
        for (Side* side : everyone()) await(side->session->refreshChats());
        return chatId;
    }
    qint64 memberId(qint64 chatId, const Side& side) {
        return server.state().chat(chatId)->memberOf(side.account->userId())->memberId;
    }
    void send(Side& side, qint64 chatId, const QString& text) { await(side.session->sendText(chatId, text)); }
    void pull(Side& side) { await(side.session->pull()); }
    // Moves the sessions' clock on from the pinned time, or from now when none is pinned yet.
    void passSeconds(int seconds) { Clock::setNowForTest(Clock::now().toUTC().addSecs(seconds)); }
    // The ciphertext of the newest item waiting for the device.
    QString newestFor(const Side& side) {
        const std::vector<dev::InboxItem>& inbox = server.state().inbox(side.deviceId());
        return inbox.empty() ? QString() : inbox.back().ciphertext;
    }
    // Every row of the chat opened: none is the locked placeholder.
    void expectAllOpened(Side& side, qint64 chatId) {
        for (const Json& row : side.rows(chatId))
            EXPECT_NE(row["kind"], "locked") << side.account->username().toStdString();
    }
};

TEST_F(GroupDevServerTest, ThreePeopleTalkSealedThenUnderTheChatsGroup) {
    const qint64 chatId = createGroup(Json());

    // Sealed: each text is sealed once for the other two devices.
    send(ann, chatId, QStringLiteral("hello both"));
    EXPECT_EQ(recipientsOf(newestFor(bob)), sorted({bob.deviceId(), cat.deviceId()}));
    for (Side* side : {&bob, &cat}) {
        pull(*side);
        EXPECT_EQ(side->bodies(chatId), QStringList{"hello both"});
        const Json row = side->rows(chatId).front();
        EXPECT_EQ(row["from"], memberId(chatId, ann));
        EXPECT_EQ(row["mine"], false);
        EXPECT_EQ(side->chat(chatId).unread(), 1);
        EXPECT_EQ(side->lastLine(chatId), "annie: hello both");
    }
    send(bob, chatId, QStringLiteral("bob here"));
    send(cat, chatId, QStringLiteral("cat here"));
    for (Side* side : everyone()) pull(*side);
    const QStringList sealed{"hello both", "bob here", "cat here"};
    for (Side* side : everyone()) EXPECT_EQ(side->bodies(chatId), sealed);
    EXPECT_EQ(ann.chat(chatId).unread(), 2);
    EXPECT_EQ(ann.lastLine(chatId), "catty: cat here");
    EXPECT_EQ(bob.chat(chatId).unread(), 2);
    EXPECT_EQ(bob.lastLine(chatId), "catty: cat here");
    EXPECT_EQ(cat.chat(chatId).unread(), 2);
    for (const Json& row : ann.rows(chatId))
        EXPECT_EQ(row["mine"], json::string(row, "body") == QLatin1String("hello both"));

    // Under MLS: once every device has turned it on, the first sender sets the chat's group up.
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    for (Side* side : everyone()) {
        await(side->session->mls().start());
        ASSERT_TRUE(side->session->mls().client());
    }
    for (Side* side : everyone()) await(side->session->refreshChats());
    ASSERT_TRUE(ann.session->chatById(chatId)->mlsReady());
    send(ann, chatId, QStringLiteral("in the group"));
    for (Side* side : {&bob, &cat}) {
        const std::vector<dev::InboxItem>& inbox = server.state().inbox(side->deviceId());
        ASSERT_EQ(inbox.size(), 2u);
        EXPECT_TRUE(inbox[0].ciphertext.startsWith("mlsw:"));
        EXPECT_TRUE(inbox[1].ciphertext.startsWith("mls1:"));
        pull(*side);
        EXPECT_EQ(side->bodies(chatId).last(), "in the group");
        EXPECT_EQ(side->lastLine(chatId), "annie: in the group");
    }
    for (Side* side : {&bob, &cat}) await(side->session->refreshChats());
    send(bob, chatId, QStringLiteral("bob in the group"));
    EXPECT_TRUE(newestFor(ann).startsWith("mls1:"));
    EXPECT_TRUE(newestFor(cat).startsWith("mls1:"));
    send(cat, chatId, QStringLiteral("cat in the group"));
    EXPECT_TRUE(newestFor(ann).startsWith("mls1:"));
    EXPECT_TRUE(newestFor(bob).startsWith("mls1:"));
    for (Side* side : everyone()) pull(*side);

    const QStringList all = sealed + QStringList{"in the group", "bob in the group", "cat in the group"};
    for (Side* side : everyone()) {
        EXPECT_EQ(side->bodies(chatId), all) << side->account->username().toStdString();
        expectAllOpened(*side, chatId);
        EXPECT_EQ(side->chat(chatId).unread(), 4) << side->account->username().toStdString();
        EXPECT_TRUE(server.state().inbox(side->deviceId()).empty());
    }
    EXPECT_EQ(ann.lastLine(chatId), "catty: cat in the group");
    EXPECT_EQ(bob.lastLine(chatId), "catty: cat in the group");
    for (const Json& row : cat.rows(chatId))
        EXPECT_FALSE(row.contains("old_seal")) << "no MLS send fell back to a sealed envelope";
}

TEST_F(GroupDevServerTest, AnonymousGroupOpensThroughPerChatKeys) {
    const qint64 chatId = createGroup(Json{{"anonymous_names", true}});
    ASSERT_TRUE(json::flag(bob.chat(chatId).policy().value_or(Json::object()), "anonymous_names"));

    // Bob and Cat join in with their per-chat keys; Ann's first send joins her in.
    for (Side* side : {&bob, &cat}) {
        const QMap<qint64, QString> others = await(side->session->recipients(chatId));
        EXPECT_GE(side->session->myIdIn(chatId), dev::kFirstChatRef);
        EXPECT_EQ(others.size(), side == &bob ? 0 : 1) << "only devices that joined are listed";
    }
    send(ann, chatId, QStringLiteral("guess who"));
    const qint64 annRef = ann.session->myIdIn(chatId);
    EXPECT_GE(annRef, dev::kFirstChatRef);
    const QString envelope = newestFor(bob);
    EXPECT_TRUE(Sealed::hasChatNumbers(envelope));
    EXPECT_EQ(recipientsOf(envelope), sorted({bob.session->myIdIn(chatId), cat.session->myIdIn(chatId)}));
    for (Side* side : {&bob, &cat}) {
        pull(*side);
        EXPECT_EQ(side->bodies(chatId), QStringList{"guess who"});
        EXPECT_EQ(side->lastLine(chatId), "guess who") << "names stay hidden in the list line";
        EXPECT_EQ(side->chat(chatId).unread(), 1);
    }

    // Once the recipients the others fetched when they joined have gone stale, everyone seals to all. After
    // a restart Cat finds her reference in the chat's stored local map.
    passSeconds(21);
    closeSession(cat);
    openSession(cat);
    send(bob, chatId, QStringLiteral("not me"));
    passSeconds(1);
    send(cat, chatId, QStringLiteral("nor me"));
    for (Side* side : everyone()) pull(*side);
    const QStringList all{"guess who", "not me", "nor me"};
    for (Side* side : everyone()) {
        EXPECT_EQ(side->bodies(chatId), all) << side->account->username().toStdString();
        expectAllOpened(*side, chatId);
    }
    EXPECT_EQ(ann.chat(chatId).unread(), 2);
    EXPECT_EQ(ann.lastLine(chatId), "nor me");

    // The keys list names no device by its id and ties no device to a member.
    const Json keys = await(ann.session->api().get(QStringLiteral("/chats/%1/keys").arg(chatId)));
    EXPECT_EQ(keys["anonymous"], true);
    EXPECT_EQ(keys["my_device_ref"], annRef);
    for (const Json& device : keys["devices"]) {
        EXPECT_GE(device["device_id"].get<qint64>(), dev::kFirstChatRef);
        EXPECT_FALSE(device.contains("member_id"));
    }
}

// In an anonymous group the chat's MLS group is made of the devices' per-chat identities: their per-chat key
// packages are handed out by reference, and the Welcomes and commits reach the devices behind them.
TEST_F(GroupDevServerTest, AnonymousGroupTalksUnderItsMlsGroup) {
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    const qint64 chatId = createGroup(Json{{"anonymous_names", true}});
    for (Side* side : everyone()) {
        await(side->session->mls().start());
        ASSERT_TRUE(side->session->mls().client());
        await(side->session->recipients(chatId));
    }
    // With its key in the chat, each device stocks per-chat key packages on its next look at the keys.
    passSeconds(21);
    for (Side* side : everyone()) await(side->session->recipients(chatId));
    dev::Chat& chat = *server.state().chat(chatId);
    ASSERT_TRUE(test::waitUntil([&] {
        for (Side* side : everyone())
            if (chat.chatKeyPackages[side->deviceId()].size() < 2) return false;
        return true;
    }));
    for (Side* side : everyone()) await(side->session->refreshChats());
    ASSERT_TRUE(ann.session->chatById(chatId)->mlsReady());

    send(ann, chatId, QStringLiteral("masked and grouped"));
    for (Side* side : {&bob, &cat}) {
        const std::vector<dev::InboxItem>& inbox = server.state().inbox(side->deviceId());
        ASSERT_EQ(inbox.size(), 2u);
        EXPECT_TRUE(inbox[0].ciphertext.startsWith("mlsw:"));
        EXPECT_TRUE(inbox[1].ciphertext.startsWith("mls1:"));
        pull(*side);
        await(side->session->refreshChats());
    }
    passSeconds(1);
    send(bob, chatId, QStringLiteral("grouped too"));
    EXPECT_TRUE(newestFor(ann).startsWith("mls1:"));
    EXPECT_TRUE(newestFor(cat).startsWith("mls1:"));
    for (Side* side : everyone()) pull(*side);
    for (Side* side : everyone()) {
        EXPECT_EQ(side->bodies(chatId), (QStringList{"masked and grouped", "grouped too"}))
            << side->account->username().toStdString();
        expectAllOpened(*side, chatId);
    }
    EXPECT_EQ(cat.chat(chatId).unread(), 2);
    EXPECT_EQ(cat.lastLine(chatId), "grouped too");
}

// Someone outside the chat learns nothing about its devices and cannot add a key to it.
TEST_F(GroupDevServerTest, OutsidersReachNeitherKeysNorChatKeys) {
    const qint64 chatId = createGroup(Json{{"anonymous_names", true}});
    const Account dan = test::signUp(base(), QStringLiteral("danny"));
    Api api(base(), dan.token());
    const auto statusOf = [](QCoro::Task<Json> task) {
        try {
            await(std::move(task));
        } catch (const ApiException& error) {
            return error.status();
        }
        return 200;
    };
    const QString key = DeviceKeys::generate().publicB64();
    EXPECT_EQ(statusOf(api.get(QStringLiteral("/chats/%1/keys").arg(chatId))), 403);
    EXPECT_EQ(
        statusOf(api.put(QStringLiteral("/chats/%1/device-key").arg(chatId), Json{{"identity_key", key}})),
        403);
    EXPECT_EQ(statusOf(api.get(QStringLiteral("/chats/%1/keys").arg(chatId + 100))), 404);

    // A member's per-chat key must be a key, and stays the one first given.
    Api bobApi(base(), bob.account->token());
    const QString path = QStringLiteral("/chats/%1/device-key").arg(chatId);
    EXPECT_EQ(statusOf(bobApi.put(path, Json{{"identity_key", "c2hvcnQ="}})), 422);
    EXPECT_EQ(statusOf(bobApi.put(path, Json{{"identity_key", key}})), 200);
    EXPECT_EQ(statusOf(bobApi.put(path, Json{{"identity_key", key}})), 200);
    EXPECT_EQ(statusOf(bobApi.put(path, Json{{"identity_key", DeviceKeys::generate().publicB64()}})), 422);
}

}  // namespace
