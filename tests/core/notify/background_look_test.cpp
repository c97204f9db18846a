// What one background look raises: message notifications worded from the cached chat list (names, group
// senders, tones, privacy under the app lock, requests), the ringer for call offers, safety alerts and
// notices under their ids, another account's ids and titles, channel posts only when nothing else showed,
// and a server failure midway keeping what was shown.
#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/calls/call_ring.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/notify/background_sync.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/notifications.h"

namespace {

using test::await;
using test::Reply;

// The times in the tests are read against this noon: a mute until 13:00 still holds, and an offer
// from 11:58:59 is 61 seconds old.
const QDateTime kNow = QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate);

// A test fills the three JSON arrays, look() runs one peek against the fake server, and the
// notifications raised are read back from shown. The handlers read the arrays when a request
// arrives, so items added between two looks are served by the second.
class BackgroundLookTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<test::RecordingNotifications> shown = std::make_shared<test::RecordingNotifications>();
    Account ann{server.base(), 1, "ann", QString("Ann at work"), 10, "token-ann", "acc-ann"};
    QString publicKey;
    Json inbox = Json::array();
    Json events = Json::array();
    Json channels = Json::array();
    // Each queued message takes this number as its queue_id and as the tail of its message_id, so
    // the first one is 1 and "m1".
    int nextId = 1;

    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        Clock::setNowForTest(kNow);
        // The key pair is made in the same store that peek() is given, and message() seals for its
        // public half. That is what lets the look open the test messages, so this has to come
        // before the first message().
        publicKey = await(DeviceKeys::loadOrCreate(*secure, ann.id())).publicB64();
        server.on("GET", "/api/v1/inbox", [this](const test::Request&) { return Reply::json(Json{{"messages", inbox}}); });
        server.on("GET", "/api/v1/events", [this](const test::Request&) { return Reply::json(Json{{"events", events}}); });
        server.on("GET", "/api/v1/channels",
                  [this](const test::Request&) { return Reply::json(Json{{"channels", channels}}); });
        // The recorder is put in place before init(), so that the notifier starts up against it.
        Notifier::resetForTests(shown);
        await(Notifier::init(false));
    }
    // The notifier, the clock and the cache folder are static and outlive the fixture, so each is
    // put back for the tests that follow.
    void TearDown() override {
        Notifier::resetForTests();
        Clock::setNowForTest(std::nullopt);
        NotifyCache::setFolder({});
    }

    // The cached chat list of the account, written as the session would have written it.
    void cacheChats(const Json& chats) {
        // QFile does not create parent folders, and the "files" folder inside the temporary
        // directory may not exist yet.
        QDir().mkpath(NotifyCache::folder());
        QFile file(NotifyCache::folder() + "/" + NotifyCache::chatsFileName(ann.id()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(chats.dump()));
    }
    // Seals the payload for Ann's device and queues it. Member 3 is the sender unless a test says
    // otherwise, and an empty sender leaves the field out of the item altogether.
    void message(qint64 chatId, const Json& payload, std::optional<qint64> sender = 3) {
        Json item{{"queue_id", nextId},
                  {"message_id", "m" + std::to_string(nextId)},
                  {"chat_id", chatId},
                  {"ciphertext", Sealed::seal(payload, {{ann.deviceId(), publicKey}})}};
        if (sender) item["sender_member_id"] = *sender;
        inbox.push_back(item);
        ++nextId;
    }
    // The seen list goes both ways: peek() skips showing what it names and adds what it has shown.
    // Passing the same list to a second look therefore plays the next run of the background sync.
    Peek look(QStringList& seen, bool otherAccount = false, BackgroundSync::PeekOptions options = {}) {
        Api api(server.base(), ann.token());
        return await(BackgroundSync::peek(secure, ann, api, true, otherAccount, seen, options));
    }
    // Starts from an empty seen list and drops it afterwards, so this form suits tests that look
    // once.
    Peek look(bool otherAccount = false, BackgroundSync::PeekOptions options = {}) {
        QStringList seen;
        return look(seen, otherAccount, options);
    }
    QStringList bodies() const {
        QStringList out;
        for (const Notification& n : shown->shown) out << n.body;
        return out;
    }
};

// Eight items are queued and five are shown. The vault chat 7, chat 8 that is muted until 13:00,
// and chat 9 where the sender 3 is the account's own member raise nothing and are not counted.
TEST_F(BackgroundLookTest, MessagesAreWordedFromTheCachedChatList) {
    cacheChats(Json{{"5", {{"n", "Climbers"}, {"g", true}, {"tone", "soft"}, {"m", {{"3", "Bea"}}}}},
                    {"6", {{"n", "Cal"}, {"req", "cal"}}},
                    {"7", {{"vault", true}}},
                    {"8", {{"n", "Dan"}, {"until", "2026-03-01T13:00:00Z"}}},
                    {"9", {{"n", "Eve"}, {"me", 3}}}});
    message(5, Json{{"t", "text"}, {"b", "rope is packed"}});
    // A system message with a ping is worded as a sentence about the sender, "Bea is here",
    // without the colon that a group text gets.
    message(5, Json{{"t", "system"}, {"b", "is here"}, {"ping", true}});
    message(6, Json{{"t", "text"}, {"b", "hi, we met"}});
    message(7, Json{{"t", "text"}, {"b", "hidden"}});
    message(8, Json{{"t", "text"}, {"b", "muted"}});
    message(9, Json{{"t", "text"}, {"b", "my own"}});
    message(11, Json{{"t", "text"}, {"b", "unknown chat"}});
    // This ciphertext cannot be opened, yet the item still raises a plain "New message" and still
    // moves lastMessage on to its queue_id, 99.
    Json undecodable{{"queue_id", 99}, {"message_id", "m99"}, {"chat_id", 12}, {"ciphertext", "garbage"}};
    inbox.push_back(undecodable);

    const Peek peek = look();
    EXPECT_EQ(peek.messages, 5);
    EXPECT_EQ(peek.notified, 5);
    EXPECT_EQ(peek.lastMessage, 99);
    EXPECT_EQ(bodies(), (QStringList{"Bea: rope is packed", "Bea is here", "hi, we met", "unknown chat", "New message"}));
    const auto& all = shown->shown;
    EXPECT_EQ(all[0].title, "Climbers");
    EXPECT_EQ(all[0].details.category.id, "messages_tone_soft");
    EXPECT_EQ(all[2].details.buttons.size(), 2) << "a request offers block and report";
    EXPECT_EQ(all[3].title, "New chat");
    EXPECT_EQ(all[3].details.category.id, "messages");
    // For the account in use, a message's notification id is its chat id, here 11.
    EXPECT_EQ(all[3].id, 11);
    EXPECT_EQ(all[4].title, "New chat");
}

TEST_F(BackgroundLookTest, TheAppLockKeepsMessagesAndAlertsPrivate) {
    // The app lock is on and previews are on as well, so it is the lock alone that hides the chat
    // name and the text.
    NotifyCache::savePrefs(true, true);
    cacheChats(Json{{"5", {{"n", "Climbers"}}}, {"6", {{"lock", true}}}});
    message(5, Json{{"t", "text"}, {"b", "rope is packed"}});
    message(6, Json{{"t", "text"}, {"b", "locked chat"}});
    events.push_back(Json{{"event_id", 2004}, {"type", "panic_alert"}, {"payload", {{"from_username", "bea"}}}});
    look();
    ASSERT_EQ(shown->shown.size(), 3);
    EXPECT_EQ(shown->shown[0].title, "Quilvaret");
    EXPECT_EQ(shown->shown[0].body, "New message");
    EXPECT_EQ(shown->shown[0].details.buttons.size(), 2) << "mark as read and mute stay under the app lock";
    EXPECT_TRUE(shown->shown[1].details.buttons.isEmpty()) << "a chat locked here shows nothing";
    EXPECT_EQ(shown->shown[2].body, "Someone who trusts you needs you. Open Quilvaret now.");
    // The event number is reduced before it is added to the base: 2004 contributes 4, which gives
    // 7307.
    EXPECT_EQ(shown->shown[2].id, 7303 + 4);
}

// Of the five messages three count: the two offers, which go to the ringer, and the group call
// start with video. The answer and the start marked as a room raise nothing.
TEST_F(BackgroundLookTest, CallOffersAskTheRingerAndGroupCallsNotify) {
    const qsizetype asked = CallRing::instance().asked().size();
    // The offer is 61 seconds old at the test's noon, so it is reported as missed. The next one
    // carries no time and rings.
    message(5, Json{{"t", "call"}, {"k", "offer"}, {"video", true}, {"ts", "2026-03-01T11:58:59Z"}});
    message(5, Json{{"t", "call"}, {"k", "offer"}});
    message(5, Json{{"t", "call"}, {"k", "answer"}});
    message(5, Json{{"t", "gcall"}, {"k", "start"}, {"room", true}});
    message(5, Json{{"t", "gcall"}, {"k", "start"}, {"video", true}});
    const Peek peek = look();
    EXPECT_EQ(peek.messages, 3);
    EXPECT_EQ(peek.notified, 3);
    // The ringer keeps its last 100 requests, which earlier tests of this process may have filled.
    const auto& ring = CallRing::instance().asked();
    ASSERT_EQ(ring.size(), std::min<qsizetype>(asked + 2, 100));
    // The two newest entries belong to this look even when the list was full: with 99 entries
    // before, 101 are cut to 100 and the last two sit at 98 and 99.
    const qsizetype first = ring.size() - 2;
    EXPECT_EQ(ring[first].first, "missed") << "61 s old";
    EXPECT_EQ(ring[first].second["video"], true);
    EXPECT_EQ(ring[first].second["name"], "New chat");
    EXPECT_EQ(ring[first + 1].first, "ring");
    EXPECT_EQ(bodies(), QStringList{"📞 Video group call started"});
}

TEST_F(BackgroundLookTest, AnotherAccountsNotificationsCarryItsNameAndIds) {
    cacheChats(Json{{"5", {{"n", "Climbers"}}}});
    message(5, Json{{"t", "text"}, {"b", "hello"}});
    // The event number 123456 contributes 23456 to the id, on a base of 800000. The name Climbers
    // comes from this account's cached chat list, through chat_id.
    events.push_back(Json{{"event_id", 123456}, {"type", "join_request"}, {"chat_id", 5}, {"payload", {{"username", "bea"}}}});
    // A panic_location raises no notice, so peek.notices stays at 1.
    events.push_back(Json{{"event_id", 7}, {"type", "panic_location"}});
    QStringList seen;
    const Peek peek = look(seen, true);
    EXPECT_EQ(peek.notices, 1);
    ASSERT_EQ(shown->shown.size(), 2);
    const Notification& text = shown->shown[0];
    EXPECT_EQ(text.title, "Climbers · Ann at work");
    EXPECT_EQ(text.payload, "a:acc-ann:5");
    EXPECT_TRUE(text.details.buttons.isEmpty());
    const Notification& notice = shown->shown[1];
    EXPECT_EQ(notice.title, "Quilvaret · Ann at work");
    EXPECT_EQ(notice.body, "@bea asked to join Climbers.");
    EXPECT_EQ(notice.payload, "a:acc-ann:5");
    // The ids are moved by a hash of the account id that does not change from run to run.
    const qint64 shift = (text.id - 5) & 0x3FFFFFFF;
    EXPECT_EQ(notice.id, (800000 + 23456 + shift) & 0x3FFFFFFF);
    EXPECT_EQ(text.id, (5 + 1276964680LL) & 0x3FFFFFFF) << "FNV-1a of acc-ann";

    // Counted again, never shown again.
    const Peek again = look(seen, true);
    EXPECT_EQ(again.messages, 1);
    EXPECT_EQ(shown->shown.size(), 2);
}

TEST_F(BackgroundLookTest, ChannelPostsOnlyWhenNothingElseShowed) {
    // Only the first channel qualifies. Its post is 15 minutes old, the second one's 31 minutes is
    // too old, and the third has its notifications off although its post is the newest.
    channels = Json::array({Json{{"id", 100042}, {"name", "News"}, {"notify", true}, {"last_post_at", "2026-03-01T11:45:00Z"}},
                            Json{{"id", 8}, {"name", "Old"}, {"notify", true}, {"last_post_at", "2026-03-01T11:29:00Z"}},
                            Json{{"id", 9}, {"name", "Quiet"}, {"notify", false}, {"last_post_at", "2026-03-01T11:59:00Z"}}});
    QStringList seen;
    look(seen, false, {.channels = true});
    EXPECT_EQ(bodies(), QStringList{"New post in News"});
    // The channel number is reduced as well: 100042 contributes 42 to the base 700000.
    EXPECT_EQ(shown->shown[0].id, 700042);
    look(seen, false, {.channels = true});
    EXPECT_EQ(shown->shown.size(), 1) << "the same post once";

    message(5, Json{{"t", "text"}, {"b", "hello"}});
    // This post is a minute old and not yet in the seen list, so it would be shown if the channels
    // were looked at. The message alone holds it back.
    channels.push_back(Json{{"id", 10}, {"name", "Fresh"}, {"notify", true}, {"last_post_at", "2026-03-01T11:59:00Z"}});
    const int before = server.count("GET", "/api/v1/channels");
    look(seen, false, {.channels = true});
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), before) << "a message showed: no channels looked at";
}

// The inbox is handled before the events, so the message is already shown and noted when the
// events request fails and peek() throws.
TEST_F(BackgroundLookTest, AFailureMidwayKeepsWhatWasShown) {
    message(5, Json{{"t", "text"}, {"b", "hello"}});
    server.on("GET", "/api/v1/events", Reply::json(Json{{"message", "broken"}}, 500));
    QStringList seen;
    Api api(server.base(), ann.token());
    EXPECT_THROW(await(BackgroundSync::peek(secure, ann, api, true, false, seen, {})), ApiException);
    EXPECT_EQ(bodies(), QStringList{"hello"});
    // The list is filled through the reference while the look goes on, so the entry survives the
    // exception and a later run would not show the message again. The entry is the account id, a
    // slash, the letter m and the message_id, here "m1".
    EXPECT_EQ(seen, QStringList{"acc-ann/mm1"});
}

}  // namespace
