// The background look without a session against the local server hosted in-process: what counts as news
// (messages that are not controls, pings only among system lines, nothing from hidden or muted chats),
// the cursors, the events that count as notices, and that nothing is acknowledged.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/notify/background_sync.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/notifications.h"
#include "support/sessions.h"

namespace {

using test::await;

class BackgroundSyncDevServerTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> annSecure = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<MemoryKeyValue> bobSecure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> annStore;
    std::unique_ptr<Session> ann;
    std::optional<Account> bob;
    qint64 chatId = 0;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    Account addPerson(const QString& name, MemoryKeyValue& secure) {
        const qint64 userId = server.state().addUser(name).id;
        dev::Device& device = server.state().addDevice(userId, "PC", "linux");
        const Account account(base(), userId, name, std::nullopt, device.id,
                              QString::fromLatin1(device.token), "acc-" + name);
        device.identityKey = await(DeviceKeys::loadOrCreate(secure, account.id())).publicB64();
        return account;
    }

    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(dir.filePath("files"));
        const Account annAccount = addPerson("ann", *annSecure);
        bob = addPerson("bob", *bobSecure);
        chatId = server.state().addChat("direct", QString(), annAccount.userId(), {bob->userId()}).id;
        annStore = await(LocalStore::open(*annSecure, dir.filePath("ann"), "msg_ann"));
        ann = std::make_unique<Session>(annAccount, std::make_unique<Api>(base(), annAccount.token()),
                                        *annStore, annSecure);
        await(ann->start());
        await(ann->refreshChats());
    }
    void TearDown() override {
        test::closeSession(ann);
        annStore->close();
        NotifyCache::setFolder({});
    }

    void annSends(Json payload) {
        Session::SendOptions options;
        options.keepLocal = false;
        await(ann->sendPayload(chatId, std::move(payload), options));
    }
    // A look at Bob's news that notifies nothing and leaves the seen list as it is.
    Peek bobPeeks(BackgroundSync::PeekOptions options = {}, bool otherAccount = false, QStringList seen = {}) {
        return bobNotifies(seen, otherAccount, options, false);
    }
    Peek bobNotifies(QStringList& seen, bool otherAccount = false, BackgroundSync::PeekOptions options = {},
                     bool notify = true) {
        Api api(base(), bob->token());
        return await(BackgroundSync::peek(bobSecure, *bob, api, notify, otherAccount, seen, options));
    }
};

TEST_F(BackgroundSyncDevServerTest, CountsNewsButNotControlsQuietLinesOrHiddenChats) {
    annSends(Json{{"t", "text"}, {"b", "hello"}});
    annSends(Json{{"t", "react"}, {"id", "x"}, {"e", "👍"}});
    annSends(Json{{"t", "system"}, {"b", "renamed the group"}});
    annSends(Json{{"t", "system"}, {"b", "is here"}, {"ping", true}});
    dev::ServerEvent alert;
    alert.type = "panic_alert";
    alert.payload = Json{{"from_username", "ann"}};
    server.state().queueEvent(bob->deviceId(), alert);
    dev::ServerEvent other;
    other.type = "typing";
    server.state().queueEvent(bob->deviceId(), other);

    const Peek first = bobPeeks();
    EXPECT_EQ(first.messages, 2) << "the text and the ping";
    EXPECT_EQ(first.notices, 1);
    EXPECT_EQ(first.alert, "@ann started a panic recording.");
    EXPECT_EQ(server.state().inbox(bob->deviceId()).size(), 4u) << "a look acknowledges nothing";
    EXPECT_EQ(server.state().events(bob->deviceId()).size(), 2u);

    // Past the cursors nothing is new; seen messages are passed over for the active account only.
    const Peek again = bobPeeks({.afterMessage = first.lastMessage, .afterEvent = first.lastEvent});
    EXPECT_EQ(again.messages + again.notices, 0);
    EXPECT_EQ(again.lastMessage, first.lastMessage);
    const QString seenText = bob->id() + "/m" + server.state().inbox(bob->deviceId()).front().messageId;
    EXPECT_EQ(bobPeeks({}, false, {seenText}).messages, 1);
    EXPECT_EQ(bobPeeks({}, true, {seenText}).messages, 2);

    // A muted chat brings no news.
    NotifyCache::saveChats(bob->id(),
                           {ChatInfo(Json{{"id", chatId}, {"type", "direct"}, {"local", {{"muted", true}}}})});
    EXPECT_EQ(bobPeeks().messages, 0);
}

TEST_F(BackgroundSyncDevServerTest, WithoutDeviceKeysNothingIsAsked) {
    annSends(Json{{"t", "text"}, {"b", "hello"}});
    auto empty = std::make_shared<MemoryKeyValue>();
    Api api(base(), bob->token());
    QStringList seen;
    const Peek peek = await(BackgroundSync::peek(empty, *bob, api, true, false, seen, {.afterMessage = 3}));
    EXPECT_EQ(peek.messages, 0);
    EXPECT_EQ(peek.lastMessage, 3);
}

// With notifications on, what a look counts is remembered in the seen list, so the next look of the active
// account finds nothing new; another account still counts it. Without them the list stays as it was.
TEST_F(BackgroundSyncDevServerTest, ALookRemembersWhatItCountedInTheSeenList) {
    annSends(Json{{"t", "text"}, {"b", "hello"}});
    annSends(Json{{"t", "react"}, {"id", "x"}, {"e", "+"}});
    dev::ServerEvent alert;
    alert.type = "panic_alert";
    const qint64 eventId = server.state().queueEvent(bob->deviceId(), alert);
    const QString messageId = server.state().inbox(bob->deviceId()).front().messageId;

    QStringList seen{"other/m1"};
    bobNotifies(seen, false, {}, false);
    EXPECT_EQ(seen, QStringList{"other/m1"});
    const Peek first = bobNotifies(seen);
    EXPECT_EQ(first.messages, 1);
    EXPECT_EQ(first.alert, "someone started a panic recording.");
    EXPECT_EQ(seen, (QStringList{"other/m1", bob->id() + "/m" + messageId,
                                 bob->id() + "/e" + QString::number(eventId)}));
    const Peek second = bobNotifies(seen);
    EXPECT_EQ(second.messages, 0);
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(bobNotifies(seen, true).messages, 1);
    EXPECT_EQ(seen.size(), 3);
}

// A push wake-up's run over the signed-in account: it counts the news of the inbox and the events, raises
// their notifications, acknowledges nothing, and keeps what it notified so that the next run raises
// nothing again.
TEST_F(BackgroundSyncDevServerTest, APushSyncRunRaisesTheNotificationsOfWhatIsNew) {
    auto desktop = std::make_shared<test::RecordingNotifications>();
    Notifier::resetForTests(desktop);
    bobSecure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({*bob})));
    annSends(Json{{"t", "text"}, {"b", "hello"}});
    annSends(Json{{"t", "react"}, {"id", "x"}, {"e", "+"}});
    dev::ServerEvent join;
    join.type = "join_request";
    join.payload = Json{{"username", "ann"}};
    const qint64 eventId = server.state().queueEvent(bob->deviceId(), join);

    EXPECT_EQ(await(BackgroundSync::run(bobSecure, "m")), 2);
    ASSERT_EQ(desktop->shown.size(), 2);
    EXPECT_EQ(desktop->shown[0].id, chatId);
    EXPECT_EQ(desktop->shown[0].title, "New chat");
    EXPECT_EQ(desktop->shown[0].body, "hello");
    EXPECT_EQ(desktop->shown[0].payload, QString::number(chatId));
    EXPECT_FALSE(desktop->shown[0].details.buttons.isEmpty()) << "the active account's message has buttons";
    EXPECT_EQ(desktop->shown[1].id, 800000 + eventId % 100000);
    EXPECT_EQ(desktop->shown[1].body, "@ann asked to join a group.");
    EXPECT_EQ(server.state().inbox(bob->deviceId()).size(), 2u) << "a run acknowledges nothing";
    EXPECT_EQ(NotifyCache::seen().size(), 2);

    EXPECT_EQ(await(BackgroundSync::run(bobSecure, "m")), 0);
    EXPECT_EQ(desktop->shown.size(), 2);
    Notifier::resetForTests();
}

}  // namespace
