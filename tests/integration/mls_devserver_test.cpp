// MLS engines of three accounts against the local server: one sets up the chat's group, the others open
// their Welcomes from the inbox and messages go both ways; a commit posted against a stale epoch is
// refused with 409, and the catch-up and second attempt bring the group up to date.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/mls/mls.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"

namespace {

using test::await;
using test::signUp;

// One device with its own key store, local store and MLS engine.
struct Device {
    Device(const QString& base, const std::string& username, const QString& dir)
        : account(signUp(base, QString::fromStdString(username))), api(account.server(), account.token()) {
        QDir().mkpath(dir);
        store = await(LocalStore::open(*secure, dir, account.dbName()));
        engine = std::make_unique<MlsEngine>(account.id(), api, account.deviceId(), *store, secure);
        await(engine->start());
    }
    ~Device() {
        engine.reset();
        store->close();
    }
    qint64 id() const { return account.deviceId(); }

    // The ciphertexts of the chat waiting in this device's inbox, acknowledged as they are read.
    QStringList inbox(qint64 chatId) {
        const Json answer = await(api.post("/sync", Json{{"wait", 0}}));
        QStringList texts;
        Json ack = Json::array();
        for (const Json& item : answer["messages"]) {
            ack.push_back(item["queue_id"]);
            if (item["chat_id"] == chatId) texts.append(json::text(item["ciphertext"]));
        }
        await(api.post("/sync", Json{{"wait", 0}, {"ack", ack}}));
        return texts;
    }

    Account account;
    Api api;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<MlsEngine> engine;
};

class MlsWithDevServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(dir.filePath("files"));
    }
    void TearDown() override { NotifyCache::setFolder({}); }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    dev::DevServer server;
    QTemporaryDir dir;
};

TEST_F(MlsWithDevServer, TwoDevicesTalkThroughTheirChatsGroup) {
    Device ann(base(), "ann_m", dir.filePath("ann"));
    Device ben(base(), "ben_m", dir.filePath("ben"));
    ASSERT_TRUE(ann.engine->client() && ben.engine->client());
    EXPECT_EQ(await(ann.api.get("/devices/current/key-packages"))["unused"], 50);
    const Json created = await(ann.api.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_m"}}}));
    const qint64 chat = created["chat"]["id"].get<qint64>();

    ASSERT_TRUE(await(ann.engine->setUp(chat, {ben.id()}, ann.id())));
    const QStringList welcomes = ben.inbox(chat);
    ASSERT_EQ(welcomes.size(), 1);
    ASSERT_TRUE(welcomes[0].startsWith("mlsw:"));
    EXPECT_FALSE(await(ben.engine->open(chat, welcomes[0], {ann.id()})));
    EXPECT_EQ(ben.engine->epochOf(chat), 1);

    const std::optional<QString> hello = await(ann.engine->encrypt(chat, Json{{"b", "hello"}}, ann.id()));
    ASSERT_TRUE(hello);
    EXPECT_EQ(await(ben.engine->open(chat, *hello, {ann.id()})), (Json{{"b", "hello"}}));
    const std::optional<QString> reply = await(ben.engine->encrypt(chat, Json{{"b", "hi Ann"}}, ben.id()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(await(ann.engine->open(chat, *reply, {ben.id()})), (Json{{"b", "hi Ann"}}));
    EXPECT_EQ(ann.engine->callKey(chat, "call-9"), ben.engine->callKey(chat, "call-9"));
}

TEST_F(MlsWithDevServer, AStaleCommitIsRefusedAndTheSecondAttemptCatchesUp) {
    Device ann(base(), "ann_g", dir.filePath("ann"));
    Device ben(base(), "ben_g", dir.filePath("ben"));
    Device cy(base(), "cyd_g", dir.filePath("cy"));
    const Json created = await(ann.api.post(
        "/chats", Json{{"type", "group"}, {"title", "Three"}, {"usernames", {"ben_g", "cyd_g"}}}));
    const qint64 chat = created["chat"]["id"].get<qint64>();

    ASSERT_TRUE(await(ann.engine->setUp(chat, {ben.id()}, ann.id())));
    EXPECT_FALSE(await(ben.engine->open(chat, ben.inbox(chat).value(0), {ann.id(), cy.id()})));

    // Ben adds Cy at epoch 1; Ann, who has not read her inbox, tries the same at epoch 1 and is refused.
    ASSERT_TRUE(await(ben.engine->sync(chat, {ann.id(), cy.id()}, ben.id())));
    EXPECT_EQ(ben.engine->epochOf(chat), 2);
    EXPECT_TRUE(await(ann.engine->sync(chat, {ben.id(), cy.id()}, ann.id())));
    EXPECT_EQ(ann.engine->epochOf(chat), 2);
    EXPECT_TRUE(ann.engine->covers(chat, {ben.id(), cy.id()}));

    // Ben's commit still waits in Ann's inbox: opening it again changes nothing.
    const QStringList annItems = ann.inbox(chat);
    ASSERT_EQ(annItems.size(), 1) << annItems.join(" ").left(300).toStdString();
    EXPECT_TRUE(annItems[0].startsWith("mlsc:"));
    EXPECT_FALSE(await(ann.engine->open(chat, annItems[0], {ben.id(), cy.id()})));
    EXPECT_EQ(ann.engine->epochOf(chat), 2);

    const QStringList cyItems = cy.inbox(chat);
    ASSERT_EQ(cyItems.size(), 1);
    EXPECT_FALSE(await(cy.engine->open(chat, cyItems[0], {ann.id(), ben.id()})));
    const std::optional<QString> hello = await(ann.engine->encrypt(chat, Json{{"b", "all three"}}, ann.id()));
    ASSERT_TRUE(hello);
    EXPECT_EQ(await(cy.engine->open(chat, *hello, {ann.id(), ben.id()})), (Json{{"b", "all three"}}));
    EXPECT_EQ(await(ben.engine->open(chat, *hello, {ann.id(), cy.id()})), (Json{{"b", "all three"}}));

    // A commit against an old epoch is refused outright.
    try {
        await(ann.api.post(QStringLiteral("/chats/%1/mls/commit").arg(chat),
                           Json{{"epoch", 1}, {"commit", "AAAA"}}));
        ADD_FAILURE() << "a stale commit was accepted";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 409);
    }
}

}  // namespace
