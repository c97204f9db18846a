// The push-sync run over every signed-in account: the active one first (with its channels in mode "m"),
// a failing account does not stop the next, a panic alert on another account makes it the active one,
// and the seen list and the preview preference come from the notification cache.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/crypto/device_keys.h"
#include "core/net/account.h"
#include "core/notify/background_sync.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::Reply;

class PushSyncRunTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    Account ann{server.base(), 1, "ann", std::nullopt, 10, "token-ann", "acc-ann"};
    Account ben{server.base(), 2, "ben", std::nullopt, 20, "token-ben", "acc-ben"};
    // Per token: what GET /inbox answers.
    QHash<QByteArray, Reply> inbox;
    QHash<QByteArray, Json> events;

    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({ann, ben})));
        for (const Account& account : {ann, ben}) await(DeviceKeys::loadOrCreate(*secure, account.id()));
        server.on("GET", "/api/v1/inbox", [this](const test::Request& request) {
            return inbox.value(request.header("authorization"), Reply::json(Json{{"messages", Json::array()}}));
        });
        server.on("GET", "/api/v1/events", [this](const test::Request& request) {
            return Reply::json(Json{{"events", events.value(request.header("authorization"), Json::array())}});
        });
        server.on("GET", "/api/v1/channels", Reply::json(Json{{"channels", Json::array()}}));
    }
    void TearDown() override {
        NotifyCache::setFolder({});
        Notifier::setPreview(true);
    }
    QList<QByteArray> channelLooks() const {
        QList<QByteArray> tokens;
        for (const test::Request& request : server.requests("GET", "/api/v1/channels"))
            tokens.append(request.header("authorization"));
        return tokens;
    }
};

TEST_F(PushSyncRunTest, EveryAccountIsLookedAtAndAnAlertElsewhereBecomesTheActiveAccount) {
    secure->values()["active"] = "nobody";
    NotifyCache::savePrefs(false, false);
    NotifyCache::saveSeen({"acc-ann/m7"});
    events["Bearer token-ben"] =
        Json::array({Json{{"event_id", 4}, {"type", "panic_alert"}, {"payload", Json::object()}}});
    const int inits = Notifier::initCount();

    await(BackgroundSync::run(secure, "m"));
    EXPECT_EQ(server.count("GET", "/api/v1/inbox"), 2);
    EXPECT_EQ(channelLooks(), QList<QByteArray>{"Bearer token-ann"}) << "only the active account's channels";
    EXPECT_EQ(secure->values()["active"], ben.id());
    EXPECT_EQ(NotifyCache::seen(), (QStringList{"acc-ann/m7", "acc-ben/e4"}));
    EXPECT_FALSE(Notifier::preview());
    EXPECT_EQ(Notifier::initCount(), inits + 1);

    // Ben is the active account now: his alert changes nothing, and a mode other than "m" looks at no
    // channels. A refused token on his look does not stop Ann's.
    inbox["Bearer token-ben"] = Reply::json(Json{{"message", "Unauthenticated."}}, 401);
    secure->values()["active"] = ben.id();
    await(BackgroundSync::run(secure, "x"));
    EXPECT_EQ(server.count("GET", "/api/v1/inbox"), 4);
    EXPECT_EQ(server.requests("GET", "/api/v1/inbox").last().header("authorization"), "Bearer token-ann");
    EXPECT_EQ(channelLooks().size(), 1);
    EXPECT_EQ(secure->values()["active"], ben.id());
}

TEST_F(PushSyncRunTest, WithoutAccountsNothingIsDone) {
    secure->values().remove("accounts");
    const int inits = Notifier::initCount();
    EXPECT_EQ(await(BackgroundSync::run(secure, "m")), 0);
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_EQ(Notifier::initCount(), inits);
}

}  // namespace
