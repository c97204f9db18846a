// The session's start, bootstrap and disposal, and the chat list kept from the server's listing.
#include "core/session/session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include "core/net/api.h"
#include "core/safety/panic_copies.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/panic_reserve.h"
#include "core/safety/panic_vault.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::Reply;

// Also the id a user has in a chat until another reference is learned, and the value stored under
// "key_uploaded".
constexpr qint64 kDeviceId = 11;
const QString kAccountId = QStringLiteral("acc-1");

Json person(qint64 id, const std::string& username) {
    return Json{{"user_id", id}, {"username", username}};
}

Json direct(qint64 id, const std::string& role = "member", bool request = false) {
    return Json{{"id", id}, {"type", "direct"}, {"my_role", role}, {"request", request}};
}

Json group(qint64 id, const std::string& title) {
    return Json{{"id", id}, {"type", "group"}, {"title", title}, {"my_role", "owner"}};
}

// A listing with one person per direct chat.
Json listing(const std::vector<Json>& directs, const std::vector<Json>& groups = {},
             const std::vector<Json>& requests = {}) {
    Json people = Json::array();
    // Each chat gets a person of its own, derived from the chat id: direct(2) belongs to user 102,
    // named "user2".
    for (const Json& chat : directs)
        people.push_back(Json{{"user", person(100 + chat["id"].get<qint64>(), "user" + chat["id"].dump())},
                              {"threads", Json::array({chat})}});
    // All three lists are present even when empty, which makes the listing complete. A test that
    // needs an incomplete one erases a key afterwards.
    Json answer{{"people", people}, {"groups", Json::array()}, {"requests", Json::array()}};
    for (const Json& chat : groups) answer["groups"].push_back(chat);
    for (const Json& chat : requests) answer["requests"].push_back(chat);
    return answer;
}

class SessionTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;

    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_acc_1")));
        server.on("PUT", "/api/v1/devices/current/key", Reply::json(Json::object()));
        server.on("GET", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}, {"username", "alice"}}}}));
        server.on("GET", "/api/v1/chats", Reply::json(listing({})));
    }
    void TearDown() override {
        // The sessions are locals of the test bodies and are gone by now. The check is there
        // because gtest runs TearDown() after a failed SetUp() too, when the store may not exist.
        if (store) store->close();
        NotifyCache::setFolder({});
    }

    std::unique_ptr<Session> makeSession(qint64 deviceId = kDeviceId, QString base = {}) {
        // The same address has to go to both the account and the client, so the default is filled
        // in before either is built.
        if (base.isEmpty()) base = server.base();
        Account account(base, 1, QStringLiteral("alice"), std::nullopt, deviceId, QStringLiteral("tok"),
                        kAccountId);
        return std::make_unique<Session>(account, std::make_unique<Api>(base, QStringLiteral("tok")), *store,
                                         secure);
    }

    // Starts a session and waits until its bootstrap has fetched the chat listing `listings` times.
    std::unique_ptr<Session> started(int listings = 1) {
        auto session = makeSession();
        await(session->start());
        // The server counts over the whole test, not per session: a second session started in the
        // same test has to pass 2.
        EXPECT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/chats") >= listings; }));
        // A counted request does not mean the listing has been stored. The refresh time stays at
        // the epoch until then, so a value above zero marks the end.
        test::waitUntil([&] { return session->lastChatRefresh().toMSecsSinceEpoch() > 0; }, 2000);
        return session;
    }

    // Lets the answers to requests still in flight arrive, so that no request outlives its session.
    static void drain() {
        test::waitUntil([] { return false; }, 200);
    }

    std::optional<Json> meta(const char* name) { return await(store->meta(QString::fromLatin1(name))); }
    Json local(qint64 chatId) {
        const std::optional<Json> chat = await(store->chat(chatId));
        // A chat that is not stored gives a null value, and one without local data an empty
        // object. contains() is false for both, but value() throws on the null one.
        return chat ? chat->value("local", Json::object()) : Json();
    }
};

// ---- Device keys and the identity key upload ----

TEST_F(SessionTest, FirstStartStoresKeysAndUploadsTheIdentityKeyOnce) {
    {
        // The inner scope destroys the first session before the second one opens the same store
        // and keys.
        auto session = started();
        ASSERT_TRUE(secure->values().contains("keys:" + kAccountId));
        const DeviceKeys stored = DeviceKeys::fromStorage(secure->values().value("keys:" + kAccountId));
        ASSERT_TRUE(session->keys());
        // The keys in use must be the ones that were saved; otherwise the uploaded public key
        // would not match the private key found after a restart.
        EXPECT_EQ(*session->keys(), stored);
        ASSERT_EQ(server.count("PUT", "/api/v1/devices/current/key"), 1);
        EXPECT_EQ(server.requests("PUT", "/api/v1/devices/current/key")[0].json(),
                  (Json{{"identity_key", stored.publicB64()}}));
        // Holds the device id rather than a plain flag, so a stored value from another device can
        // be told apart.
        EXPECT_EQ(meta("key_uploaded"), Json(kDeviceId));
        ASSERT_TRUE(session->user());
        EXPECT_EQ(json::text((*session->user())["username"]), "alice");
        session->dispose();
    }
    const QString keyText = secure->values().value("keys:" + kAccountId);
    // The first session's listing is already counted, so 2 means that the second bootstrap has
    // reached its listing as well.
    auto again = started(2);
    EXPECT_EQ(server.count("PUT", "/api/v1/devices/current/key"), 1);
    EXPECT_EQ(secure->values().value("keys:" + kAccountId), keyText);
}

TEST_F(SessionTest, AnotherDeviceIdDropsTheMlsStateBeforeUploading) {
    // 5 differs from kDeviceId, 11, so the stored upload belongs to another device.
    await(store->setMeta("key_uploaded", 5));
    await(store->setMeta("mls_state", "old"));
    auto session = started();
    EXPECT_EQ(server.count("PUT", "/api/v1/devices/current/key"), 1);
    EXPECT_FALSE(meta("mls_state"));
    EXPECT_EQ(meta("key_uploaded"), Json(kDeviceId));
}

TEST_F(SessionTest, KeyAlreadyHeldCountsAsUploadedAndSkipsToThePull) {
    // This 422 names identity_key among its errors, and that is what makes it count as success;
    // the 503 in the next test does not.
    server.on("PUT", "/api/v1/devices/current/key",
              Reply::json(Json{{"message", "taken"}, {"errors", {{"identity_key", {"already held"}}}}}, 422));
    auto session = makeSession();
    await(session->start());
    ASSERT_TRUE(test::waitUntil([&] { return meta("key_uploaded") == Json(kDeviceId); }));
    // Gives requests that should not happen time to reach the server before their counts are
    // compared with zero.
    drain();
    // The profile and the listing come after the upload in a normal bootstrap, and this path
    // leaves both out.
    EXPECT_FALSE(session->user());
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 0);
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 0);
}

TEST_F(SessionTest, OtherUploadFailuresLeaveTheKeyNotUploaded) {
    server.on("PUT", "/api/v1/devices/current/key", Reply::json(Json{{"message", "busy"}}, 503));
    auto session = makeSession();
    await(session->start());
    // Waits for the request first and then drains, so the failed answer has been handled before
    // its effects are checked.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/devices/current/key") == 1; }));
    drain();
    // With nothing stored, the next start uploads the key as a first start does.
    EXPECT_FALSE(meta("key_uploaded"));
    EXPECT_EQ(server.count("GET", "/api/v1/me"), 0);
}

// ---- Start offline, services, dispose ----

TEST_F(SessionTest, StartsOfflineFromTheCachedChatsNewestFirst) {
    await(store->putChat(1, group(1, "quiet")));
    await(store->putChat(2, group(2, "busy")));
    await(store->setLocal(2, Json{{"last_at", "2026-05-01T10:00:00Z"}}));
    await(store->putChat(3, group(3, "older")));
    await(store->setLocal(3, Json{{"last_at", "2024-05-01T10:00:00Z"}}));

    QString deadBase;
    {
        // Only its address is needed: the server is gone at the end of the scope, so connecting to
        // it fails.
        test::FakeServer gone;
        deadBase = gone.base();
    }
    auto session = makeSession(kDeviceId, deadBase);
    int changes = 0;
    QObject::connect(session.get(), &Session::changed, [&] { ++changes; });
    await(session->start());

    QStringList names;
    for (const ChatInfo& chat : session->chats()) names << chat.name();
    // The newest last_at comes first, 2026 before 2024, and the chat without any date comes last.
    EXPECT_EQ(names, (QStringList{"busy", "older", "quiet"}));
    EXPECT_TRUE(session->chatById(3));
    EXPECT_FALSE(session->chatById(4));
    test::waitUntil([&] { return changes > 0; }, 1000);
    // Loading three chats gives one notification, not one per chat.
    EXPECT_EQ(changes, 1);
    // Starting also fills the notification cache, and it does so with no server to ask.
    EXPECT_EQ(NotifyCache::chats(kAccountId).size(), 3u);
    test::waitUntil([] { return false; }, 300);  // the bootstrap fails offline without harm
    EXPECT_FALSE(meta("key_uploaded"));
}

TEST_F(SessionTest, ServicesAreMadeOnceAndDisposedInOrder) {
    auto session = started();
    // Compares addresses: each accessor must return the same object every time, or its state and
    // its signal connections would be split between two.
    EXPECT_EQ(&session->channels(), &session->channels());
    ASSERT_TRUE(session->channels().deviceKeys());
    EXPECT_EQ(*session->channels().deviceKeys(), *session->keys());
    EXPECT_EQ(&session->mls(), &session->mls());
    EXPECT_EQ(&session->scheduledSends(), &session->scheduledSends());
    EXPECT_EQ(&session->closedNotices(), &session->closedNotices());
    EXPECT_EQ(&session->stickers(), &session->stickers());
    EXPECT_EQ(&session->historyTransfer(), &session->historyTransfer());

    QStringList order;
    // Calling the accessors here makes sure that each of these services exists before dispose().
    // This test already asked for channels above, before webPush, yet channels is disposed after
    // it.
    const std::vector<std::pair<SessionService*, QString>> services{
        {&session->webPush(), "webPush"},
        {&session->channels(), "channels"},
        {&session->p2p(), "p2p"},
        {&session->panicCopies(), "panicCopies"},
        {&session->panicV2(), "panicV2"},
        {&session->panic(), "panic"},
        {&session->panicVault(), "panicVault"},
        {&session->panicReserve(), "panicReserve"}};
    // The name is copied into the lambda by an init-capture, because it is a structured binding
    // that ends with each round of the loop.
    for (const auto& [service, name] : services)
        QObject::connect(service, &SessionService::disposing, [&order, name = name] { order << name; });
    EXPECT_EQ(&session->p2p(), services[2].first);

    int changes = 0, banners = 0;
    QObject::connect(session.get(), &Session::changed, [&] { ++changes; });
    QObject::connect(session.get(), &Session::banner, [&] { ++banners; });
    session->showNotice("pending");  // queued, then dropped by the dispose below
    session->dispose();

    EXPECT_EQ(order, (QStringList{"webPush", "channels", "p2p", "panicCopies", "panicV2", "panic",
                                  "panicVault", "panicReserve"}));
    for (QTimer* timer : session->findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive());
    session->showNotice("after");
    session->setForeground(true);
    // Runs whatever was queued before and after the dispose. The second pass catches what the
    // first one may have queued.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(banners, 0);
    try {
        // A closed client reports an ApiException with status 0, as there was no HTTP answer. The
        // catch is written out so that the status can be checked too.
        await(session->api().get("/me"));
        ADD_FAILURE() << "the closed client still sent a request";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.status(), 0);
    }
}

TEST_F(SessionTest, TheTickRunsEveryTwentySecondsUntilDisposed) {
    auto session = started();
    const QList<QTimer*> timers = session->findChildren<QTimer*>();
    // The tick is expected to be the session's only QTimer child; another one would make the index
    // below ambiguous.
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers[0]->isActive());
    // No scripted scheduler is set here, so the timer is a real one. Reading its interval avoids
    // waiting 20 s.
    EXPECT_EQ(timers[0]->interval(), 20'000);
    session->dispose();
    EXPECT_FALSE(timers[0]->isActive());
}

TEST_F(SessionTest, NoticeAndShownAgainNotifyOnlyWhenThereIsSomethingToShow) {
    auto session = started();
    // Delivers the notifications left from the bootstrap, so that they are not counted below.
    QCoreApplication::processEvents();
    int changes = 0;
    QObject::connect(session.get(), &Session::changed, [&] { ++changes; });
    QList<qint64> cleared;
    // A static hook shared by all sessions. It refers to the local list, so it has to be removed
    // before the test ends.
    Session::clearChatNotifications = [&](qint64 id) { cleared << id; };

    session->chatShownAgain();  // no open chat
    session->setOpenChat(7);
    Session::appLocked = [] { return true; };
    session->chatShownAgain();  // the lock shows
    Session::appLocked = [] { return false; };
    session->chatShownAgain();
    QCoreApplication::processEvents();
    // One 7 comes from opening the chat and one from the last chatShownAgain(). The calls without
    // an open chat and behind the lock clear nothing.
    EXPECT_EQ(cleared, (QList<qint64>{7, 7}));
    EXPECT_EQ(changes, 1);

    session->showNotice("Hello");
    // Both calls happen before the event loop runs, so they add one notification together: 1 + 1 =
    // 2.
    session->clearNotice();  // one burst, one notification
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(session->notice());
    Session::clearChatNotifications = nullptr;
}

// ---- Chat list refresh ----

TEST_F(SessionTest, OnlyNewDirectChatsThatOthersStartedAreMarkedUnread) {
    server.on("GET", "/api/v1/chats", Reply::json(listing({direct(1)}, {group(9, "team")})));
    auto session = started();
    // The first listing marks nothing, or a fresh login would show every old chat as unread.
    EXPECT_FALSE(local(1).contains("marked_unread"));
    // Records that a complete listing was seen; from then on a chat not known before counts as
    // new.
    EXPECT_EQ(meta("chats_listed"), Json(true));

    // Each added chat tests one condition: 2 is new and started by someone else, 3 is mine, 4 is a
    // request and 10 is a group. Only 2 gets the mark.
    server.on("GET", "/api/v1/chats",
              Reply::json(listing({direct(1), direct(2), direct(3, "owner"), direct(4, "member", true)},
                                  {group(9, "team"), group(10, "new group")})));
    await(session->refreshChats());
    EXPECT_FALSE(local(1).contains("marked_unread"));
    EXPECT_EQ(local(2).value("marked_unread", false), true);
    EXPECT_FALSE(local(3).contains("marked_unread"));
    EXPECT_FALSE(local(4).contains("marked_unread"));
    EXPECT_FALSE(local(10).contains("marked_unread"));
    // Four direct chats and two groups; the mark does not affect what is listed.
    EXPECT_EQ(session->chats().size(), 6);
}

TEST_F(SessionTest, TheListingKeepsTheLocalMapAndSetsTheOtherPersonOnEachThread) {
    await(store->putChat(1, direct(1)));
    await(store->setLocal(1, Json{{"muted", true}, {"draft", "hi"}}));
    Json answer = listing({});
    Json thread1 = direct(1);
    // The local map belongs to this device, so one sent by the server must not replace the stored
    // one.
    thread1["local"] = Json{{"muted", false}};
    answer["people"].push_back(
        Json{{"user", person(5, "bob")}, {"threads", Json::array({thread1, direct(2)})}});
    server.on("GET", "/api/v1/chats", Reply::json(answer));
    auto session = started();

    EXPECT_EQ(local(1), (Json{{"muted", true}, {"draft", "hi"}}));
    for (qint64 id : {1, 2}) {
        const std::optional<ChatInfo> chat = session->chatById(id);
        ASSERT_TRUE(chat);
        // The listing names the person once for both threads, so the session has to copy them onto
        // each chat. Without a title, the name shown is "@" and the username.
        EXPECT_EQ(chat->other(), person(5, "bob"));
        EXPECT_EQ(chat->name(), "@bob");
    }
}

// Which stored chats a listing removes: only those a complete listing leaves out while naming others.
TEST_F(SessionTest, ALeftOutChatIsRemovedOnlyWhenTheListingIsCompleteAndNamesOtherChats) {
    struct Case {
        const char* name;
        Json answer;
        bool chat2Kept;
        bool marksListed;
    };
    // Without "requests" the session cannot tell whether chat 2 was removed or merely not
    // mentioned, so it has to keep it.
    Json noRequests = listing({direct(1)});
    noRequests.erase("requests");
    // Chats 1 and 2 are stored before each case. The two cases without any chats keep both, so an
    // empty answer cannot wipe the list.
    const std::vector<Case> cases{
        {"complete listing without chat 2", listing({direct(1)}), false, true},
        {"listing lacking requests", noRequests, true, false},
        {"all three lists empty", listing({}), true, false},
        {"no lists at all", Json::object(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the mark left by the case before, so that marksListed shows what this listing
        // did.
        await(store->setMeta("chats_listed", nullptr));
        // Stored anew in every round, as the first case removes chat 2 with its message and file.
        for (qint64 id : {1, 2}) {
            await(store->putChat(id, direct(id)));
            await(store->putMessage(
                Json{{"id", "m" + std::to_string(id)}, {"chat_id", id}, {"at", "2026-01-01"}}));
            await(store->putFile("f" + QString::number(id), id, QByteArray("bytes")));
        }
        server.on("GET", "/api/v1/chats", Reply::json(c.answer));
        auto session = makeSession();
        await(session->start());
        // The refresh time is set in all four cases, even where the listing removes nothing.
        ASSERT_TRUE(test::waitUntil([&] { return session->lastChatRefresh().toMSecsSinceEpoch() > 0; }));

        EXPECT_TRUE(await(store->chat(1)));
        EXPECT_EQ(await(store->chat(2)).has_value(), c.chat2Kept);
        // The messages and files of a chat go with it, so none are left behind without an owner.
        EXPECT_EQ(await(store->messagesOf(2)).size(), c.chat2Kept ? 1u : 0u);
        EXPECT_EQ(await(store->file("f2")).has_value(), c.chat2Kept);
        EXPECT_EQ(meta("chats_listed") == Json(true), c.marksListed);
        EXPECT_EQ(session->chats().size(), c.chat2Kept ? 2 : 1);
        session->dispose();
        QCoreApplication::processEvents();
    }
}

TEST_F(SessionTest, AFailedListingThrowsAndChangesNothing) {
    await(store->putChat(1, direct(1)));
    server.on("GET", "/api/v1/chats", Reply::json(Json{{"message", "down"}}, 500));
    auto session = makeSession();
    await(session->start());
    // A direct caller gets the exception, while start() above ended normally against the same
    // failing server.
    EXPECT_THROW(await(session->refreshChats()), ApiException);
    drain();
    EXPECT_TRUE(await(store->chat(1)));
    // Still at the epoch: a failed listing does not count as a refresh.
    EXPECT_EQ(session->lastChatRefresh().toMSecsSinceEpoch(), 0);
}

// ---- My identity in a chat ----

TEST_F(SessionTest, LearnedReferencesAreKeptAndStoredOnlyWhenAnonymous) {
    server.on("GET", "/api/v1/chats", Reply::json(listing({direct(1), direct(2)})));
    auto session = started();
    EXPECT_EQ(session->myIdIn(1), kDeviceId);

    // The learned id equals the device id, so it says nothing new and is not stored.
    await(session->learnRef(1, kDeviceId));
    EXPECT_FALSE(local(1).contains("my_ref"));
    // 99 is put in behind the session's back as a marker: a repeated write, or a removal, would
    // show as a change of this value.
    await(store->setLocal(1, Json{{"my_ref", 99}}));  // a second call with the same id writes nothing
    await(session->learnRef(1, kDeviceId));
    EXPECT_EQ(local(1).value("my_ref", 0), 99);

    // 77 differs from the device id, so it is used at once and also stored in the chat's local
    // map.
    await(session->learnRef(2, 77));
    EXPECT_EQ(session->myIdIn(2), 77);
    EXPECT_EQ(local(2).value("my_ref", 0), 77);
    session->dispose();

    auto restarted = makeSession();
    await(restarted->start());
    // This is a new session, so the reference can only have come from the store.
    EXPECT_EQ(restarted->myIdIn(2), 77);
    // A chat nobody has learned a reference for falls back to the device id.
    EXPECT_EQ(restarted->myIdIn(3), kDeviceId);
    drain();
}

}  // namespace

namespace {

// A free coroutine function: its arguments are copied into the coroutine frame. A capturing lambda
// that was itself the coroutine would lose its captures if it ended before the task did.
QCoro::Task<void> recordSend(QList<QPair<qint64, QString>>* sent, bool* fail, qint64 chatId, QString text) {
    // Thrown inside the coroutine, so it surfaces where the task is awaited, as a failed send
    // would.
    if (*fail) throw std::runtime_error("no connection");
    sent->append({chatId, text});
    co_return;
}

TEST_F(SessionTest, ScheduledSendsSendDueItemsOldestFirstAndStopAtAFailure) {
    // Stored out of order on purpose, with one entry that is not an object. By time the due ones
    // are "gone", "a" and "b"; "late" is not due.
    await(store->setMeta(
        ScheduledSends::kMetaKey,
        Json::array({Json{{"id", "late"}, {"chat", 1}, {"text", "later"}, {"at", "2999-01-01T00:00:00Z"}},
                     Json{{"id", "b"}, {"chat", 1}, {"text", "second"}, {"at", "2020-01-02T00:00:00Z"}}, 7,
                     Json{{"id", "gone"}, {"chat", 9}, {"text", "x"}, {"at", "2020-01-01T00:00:00Z"}},
                     Json{{"id", "a"}, {"chat", 1}, {"text", "first"}, {"at", "2020-01-01T12:00:00Z"}}})));
    QList<QPair<qint64, QString>> sent;
    bool fail = true;
    // Only chat 1 exists here, so the item for chat 9 has nowhere to go.
    ScheduledSends sends([](qint64 chatId) { return chatId == 1; },
                         [&sent, &fail](qint64 chatId, QString text) {
                             return recordSend(&sent, &fail, chatId, std::move(text));
                         },
                         *store);
    await(sends.load());
    EXPECT_EQ(sends.items().size(), 4);  // the entry that is not a map is left out

    await(sends.tick());  // the first send fails: only the item of the missing chat is dropped
    EXPECT_TRUE(sent.isEmpty());
    // "gone" comes first and is dropped, then "a" fails and ends the run before "b" is tried: 4 -
    // 1 = 3 remain, with "a" kept for the next tick.
    EXPECT_EQ(sends.items().size(), 3);

    fail = false;
    await(sends.tick());
    // The failed item is tried again and goes first, so the order within the chat holds.
    EXPECT_EQ(sent, (QList<QPair<qint64, QString>>{{1, "first"}, {1, "second"}}));
    ASSERT_EQ(sends.items().size(), 1);
    // The stored list must match the one in memory, or a restart would send "first" and "second"
    // again.
    EXPECT_EQ(meta(ScheduledSends::kMetaKey), Json::array({sends.items()[0]}));
}

}  // namespace
