// The reading side: marking read with its receipts, read clocks, expiry through the pull, presence and
// wiping marked chats and rows.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

constexpr qint64 kChat = 5;
constexpr qint64 kBob = 8;
const QString kSync = QStringLiteral("/api/v1/sync");
const QString kRead = QStringLiteral("/api/v1/messages/read");

// Fixes the day to the one the stored rows use, so a test names just the time of day.
QDateTime utc(int h, int m, int s, int ms = 0) {
    return QDateTime(QDate(2026, 12, 17), QTime(h, m, s, ms), Qt::UTC);
}

class SessionReceiptsTest : public test::SessionHarness {
protected:
    void SetUp() override {
        // The answers are registered before the session opens, so requests made during opening
        // already find them.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        server.on("POST", kSync, Reply::json(Json{{"messages", Json::array()}, {"events", Json::array()}}));
        server.on("POST", kRead, Reply::json(Json::object()));
        server.on("POST", "/api/v1/me/wipe", Reply::json(Json::object()));
        openSession(QStringLiteral("msg_receipts"));
    }

    // Stores a group with me as member 7 and Bob as member 8. The update replaces whole top-level
    // keys, so a "members" in extra would drop both. The reload at the end is needed because the
    // store is written without the session's knowledge.
    void addChat(qint64 id, Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", id},
                  {"type", "group"},
                  {"members", Json::array({Json{{"member_id", 7}, {"you", true}, {"online", true}},
                                           Json{{"member_id", kBob}, {"username", "bob"}}})}};
        chat.update(extra);
        await(store->putChat(id, chat));
        if (!local.empty()) await(store->setLocal(id, local));
        await(session->loadCachedChats());
    }
    // The body repeats the id, so a list line such as "bob: kept" tells which row it was made
    // from.
    void putRow(const QString& id, const QString& at, Json extra = Json::object(), qint64 chat = kChat) {
        Json row{{"id", id}, {"chat_id", chat}, {"kind", "text"}, {"body", id}, {"at", at}};
        row.update(extra);
        await(store->putMessage(row));
    }
    // A row that is not there reads as null, on which contains() is simply false; use hasMessage()
    // where absence itself is the point.
    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    // The optional is dereferenced unchecked, so the chat must have been added first.
    Json local(qint64 id = kChat) { return ChatInfo(*await(store->chat(id))).local(); }
    Json member(qint64 memberId) {
        const Json chat = *await(store->chat(kChat));
        for (const Json& m : chat["members"])
            if (m["member_id"] == memberId) return m;
        return Json();
    }
};

// ---- Marking read ----

TEST_F(SessionReceiptsTest, MarkReadSendsReceiptsForTheNewestThirtyRowsOfOthersOnce) {
    addChat(kChat, Json::object(), Json{{"unread", 3}, {"marked_unread", true}});
    // Ids are padded to two digits, r00 to r31, at 11:00:00 to 11:00:31, so order by id and order
    // by time agree.
    for (int i = 0; i < 32; ++i)
        putRow(QString("r%1").arg(i, 2, 10, QChar('0')), utc(11, 0, i).toString(Qt::ISODateWithMs));
    // Three of the newest rows get one reason each to be left out: my own, one that could not be
    // decrypted, and one already reported.
    await(store->patchMessage("r31", Json{{"mine", true}}));
    await(store->patchMessage("r30", Json{{"kind", "locked"}}));
    await(store->patchMessage("r29", Json{{"read_sent", true}}));

    await(session->markRead(kChat));
    EXPECT_FALSE(local().contains("unread") || local().contains("marked_unread"));
    ASSERT_EQ(server.count("POST", kRead), 1);
    const Json ids = server.requests("POST", kRead)[0].json()["message_ids"];
    // The newest thirty rows are r02 to r31. Taking away r29, r30 and r31 leaves r02 to r28, which
    // is 27 ids, sent oldest first. The excluded rows use up places in the window and older rows
    // do not fill them.
    ASSERT_EQ(ids.size(), 27u) << "30 newest rows less mine, locked and already sent";
    EXPECT_EQ(ids.front(), "r02");
    EXPECT_EQ(ids.back(), "r28");
    EXPECT_EQ(row("r02")["read_sent"], true);
    // r01 lies just outside the window of thirty and stays unmarked.
    EXPECT_FALSE(row("r01").contains("read_sent"));

    // The second call must not reach back to r00 and r01 either, though they have never been
    // reported.
    await(session->markRead(kChat));
    EXPECT_EQ(server.count("POST", kRead), 1) << "nothing new to tell";
}

TEST_F(SessionReceiptsTest, AFailedReceiptRidesTheNextPullAndRequestsSendNone) {
    // Three kinds of chat with one row each: an ordinary one, a message request and one marked as
    // left behind. Just the first may send receipts.
    addChat(kChat);
    addChat(6, Json{{"request", true}}, Json{{"unread", 1}});
    addChat(7, Json{{"left_behind", true}});
    putRow("a", "2026-12-17T11:00:00.000Z");
    putRow("b", "2026-12-17T11:00:00.000Z", Json::object(), 6);
    putRow("c", "2026-12-17T11:00:00.000Z", Json::object(), 7);
    // From here the receipt request fails, which pushes the ids into the queue for the next pull.
    server.on("POST", kRead, Reply::json(Json{{"message", "busy"}}, 503));

    await(session->markRead(kChat));
    EXPECT_EQ(row("a")["read_sent"], true) << "queued counts as sent";
    await(session->markRead(6));
    await(session->markRead(7));
    // The one request is the failed attempt for the ordinary chat; the other two chats did not
    // try.
    EXPECT_EQ(server.count("POST", kRead), 1);
    EXPECT_FALSE(local(6).contains("unread")) << "a request is still marked read here";
    EXPECT_FALSE(row("b").contains("read_sent"));

    await(session->pull());
    const QList<test::Request> syncs = server.requests("POST", kSync);
    ASSERT_GE(syncs.size(), 1);
    // Braces around a single string build a JSON array with one element, which is the shape of the
    // "read" list.
    EXPECT_EQ(syncs[0].json()["read"], (Json{"a"}));
    await(session->pull());
    // The first pull delivered the queued id, so the second leaves the field out altogether
    // instead of sending an empty list.
    EXPECT_FALSE(server.requests("POST", kSync).last().json().contains("read"));
}

TEST_F(SessionReceiptsTest, PullingNeverSendsReceiptsOfItsOwn) {
    addChat(kChat, Json::object(), Json{{"unread", 1}});
    putRow("a", "2026-12-17T11:00:00.000Z");
    await(session->pull());
    // The second pull would carry whatever the first had queued, so both are needed to show that
    // nothing was.
    await(session->pull());
    EXPECT_EQ(server.count("POST", kRead), 0);
    for (const test::Request& sync : server.requests("POST", kSync)) EXPECT_FALSE(sync.json().contains("read"));
    EXPECT_FALSE(row("a").contains("read_sent"));
}

// ---- Read clocks and expiry ----

TEST_F(SessionReceiptsTest, ReadClocksStartFromTheMomentOfReading) {
    addChat(kChat);
    struct Case {
        const char* id;
        // These fields are laid over the row that putRow() makes.
        Json row;
        Json expected;  // the fields after marking read; null: untouched
    };
    // The clock stands at 12:00:00 and "rd" counts seconds, so 30 gives an expiry of 12:00:30. An
    // expiry already set is never pushed back: 12:00:10 stays and 13:00:00 is brought forward to
    // 12:00:30. A kept row notes the reading but gets no expiry. A zero "rd", my own row and a row
    // already read start no clock.
    const Case cases[] = {
        {"plain", Json{{"rd", 30}},
         Json{{"read_at", "2026-12-17T12:00:00.000Z"}, {"expires", "2026-12-17T12:00:30.000Z"}}},
        {"kept", Json{{"rd", 30}, {"kept", true}}, Json{{"read_at", "2026-12-17T12:00:00.000Z"}}},
        {"earlier", Json{{"rd", 30}, {"expires", "2026-12-17T12:00:10.000Z"}},
         Json{{"read_at", "2026-12-17T12:00:00.000Z"}, {"expires", "2026-12-17T12:00:10.000Z"}}},
        {"later", Json{{"rd", 30}, {"expires", "2026-12-17T13:00:00.000Z"}},
         Json{{"read_at", "2026-12-17T12:00:00.000Z"}, {"expires", "2026-12-17T12:00:30.000Z"}}},
        {"zero", Json{{"rd", 0}}, Json()},
        {"mine", Json{{"rd", 30}, {"mine", true}}, Json()},
        {"running", Json{{"rd", 30}, {"read_at", "2026-12-17T11:00:00.000Z"}}, Json()},
    };
    for (const Case& c : cases) putRow(c.id, "2026-12-17T11:00:00.000Z", c.row);
    // One call reads all the rows together, so the cases must not influence each other.
    await(session->markRead(kChat));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Json stored = row(c.id);
        if (c.expected.is_null()) {
            // This fails when a read time appears on a row that had none. The "running" case
            // brings its own and therefore passes this check.
            EXPECT_EQ(stored.contains("read_at") && !c.row.contains("read_at"), false);
            // Null stands for a missing field on both sides, so an expiry that newly appears is
            // caught too, as it would be for "running" with its "rd" of 30.
            EXPECT_EQ(stored.value("expires", Json()), c.row.value("expires", Json()));
            continue;
        }
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(stored[key], value) << key;
        // Covers the kept row, where the loop above cannot notice a field that should be absent.
        if (!c.expected.contains("expires")) {
            EXPECT_FALSE(stored.contains("expires"));
        }
    }
}

TEST_F(SessionReceiptsTest, ExpiredRowsGoAtThePullAfterTheirTimeAndTheLastLineFollows) {
    addChat(kChat, Json::object(), Json{{"last_text", "gone"}});
    // The second chat is a hidden one; its placeholder line must survive the refresh of last lines
    // that the expiry sets off.
    addChat(6, Json::object(), Json{{"last_text", "Hidden"}, {"vault", true}});
    // By time the rows run old 11:00, kept 11:10, gone 11:30. Once "gone" has left, "kept" is the
    // newest and supplies the last line.
    putRow("old", "2026-12-17T11:00:00.000Z");
    putRow("gone", "2026-12-17T11:30:00.000Z", Json{{"rd", 30}});
    putRow("kept", "2026-12-17T11:10:00.000Z", Json{{"rd", 30}, {"kept", true}, {"from", kBob}});
    // Reading at 12:00:00 sets the expiry of "gone" to 12:00:30.000, since its "rd" is 30.
    await(session->markRead(kChat));  // 12:00:00

    // One millisecond before the expiry a pull leaves the row in place; one millisecond after it,
    // the next pull removes it.
    Clock::setNowForTest(utc(12, 0, 29, 999));
    await(session->pull());
    EXPECT_TRUE(await(store->hasMessage("gone")));
    Clock::setNowForTest(utc(12, 0, 30, 1));
    await(session->pull());
    EXPECT_FALSE(await(store->hasMessage("gone")));
    EXPECT_TRUE(await(store->hasMessage("kept")));
    // The line is built anew from the remaining row, with the sender's name in front because this
    // is a group.
    EXPECT_EQ(local()["last_text"], "bob: kept");
    EXPECT_EQ(local(6)["last_text"], "Hidden");
}

// ---- Presence ----

TEST_F(SessionReceiptsTest, PresenceAppliesOnlyNewerEventsForOtherStoredMembers) {
    addChat(kChat);
    struct Step {
        const char* name;
        qint64 chat;
        Json payload;
        QString at;
        // The value applyPresence() must return, telling whether the event changed anything.
        bool applied;
        Json online;       // the member's "online" afterwards; null: absent
        Json lastSeen;     // the member's "last_seen_at" afterwards
    };
    // The steps build on each other and cannot be reordered. The second event is newer than the
    // first (10:04:30 after 10:04:00) but is refused because its last-seen time of 10:00 lies
    // before the stored 10:05. The fourth is refused because 10:05:59 comes before the event
    // applied at 10:06:00.
    const Step steps[] = {
        {"seen at 10:05", kChat, Json{{"member_id", kBob}, {"online", true}, {"last_seen_at", "2026-12-17T10:05:00Z"}},
         "2026-12-17T10:04:00Z", true, true, "2026-12-17T10:05:00Z"},
        {"offline at 10:00 is older than last seen", kChat,
         Json{{"member_id", kBob}, {"online", false}, {"last_seen_at", "2026-12-17T10:00:00Z"}},
         "2026-12-17T10:04:30Z", false, true, "2026-12-17T10:05:00Z"},
        {"offline at 10:06", kChat, Json{{"member_id", kBob}, {"online", false}, {"last_seen_at", "2026-12-17T10:06:00Z"}},
         "2026-12-17T10:06:00Z", true, false, "2026-12-17T10:06:00Z"},
        {"before the last applied event", kChat, Json{{"member_id", kBob}, {"online", true}},
         "2026-12-17T10:05:59Z", false, false, "2026-12-17T10:06:00Z"},
        {"my own member", kChat, Json{{"member_id", 7}, {"online", false}}, "2026-12-17T10:07:00Z", false, false,
         "2026-12-17T10:06:00Z"},
        {"no member id", kChat, Json{{"online", true}}, "2026-12-17T10:07:00Z", false, false, "2026-12-17T10:06:00Z"},
        {"unknown chat", 404, Json{{"member_id", kBob}, {"online", true}}, "2026-12-17T10:07:00Z", false, false,
         "2026-12-17T10:06:00Z"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(await(session->applyPresence(step.chat, step.payload, step.at)), step.applied);
        // Bob is read after each step, also when the event names someone else or another chat, so
        // the refused steps repeat the values left by the third.
        const Json bob = member(kBob);
        EXPECT_EQ(bob.value("online", Json()), step.online);
        EXPECT_EQ(bob.value("last_seen_at", Json()), step.lastSeen);
    }
    // This holds the time of the last event applied; the refused events of 10:07 did not move it.
    EXPECT_EQ(member(kBob)["presence_at"], "2026-12-17T10:06:00Z");
    // Member 7 was stored as online and the offline event for my own member left it so.
    EXPECT_EQ(member(7)["online"], true);
}

// ---- Wiping ----

TEST_F(SessionReceiptsTest, WipingEmptiesMarkedChatsKeepsTheirMarkAndDeletesMarkedRows) {
    // Chat 5 is marked as a whole. In chat 6 row b alone is marked, so c must stay.
    addChat(kChat, Json::object(), Json{{"wipe", true}, {"last_text", "x"}, {"unread", 2}});
    addChat(6);
    putRow("a", "2026-12-17T11:00:00.000Z");
    putRow("b", "2026-12-17T11:00:00.000Z", Json{{"wipe", true}}, 6);
    putRow("c", "2026-12-17T11:00:00.000Z", Json::object(), 6);
    // The pair is the number of chats emptied and the number of marked rows deleted. Row a went
    // with its chat and is not counted among the rows, so the result is 1 and 1.
    EXPECT_EQ(await(session->wipeMarked(true)), (std::pair<int, int>{1, 1}));
    EXPECT_FALSE(await(store->hasMessage("a")) || await(store->hasMessage("b")));
    EXPECT_TRUE(await(store->hasMessage("c")));
    // The last line and the unread count go with the messages; the mark stays, so the chat is
    // wiped again next time.
    EXPECT_EQ(local(), (Json{{"wipe", true}}));
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe")[0].json(),
              (Json{{"scope", "all_devices"}, {"chat_ids", {kChat}}}));

    // With no chat marked the marked rows still go, and the request still names the scope.
    await(store->setLocal(kChat, Json{{"wipe", nullptr}}));
    await(session->loadCachedChats());
    putRow("d", "2026-12-17T11:00:00.000Z", Json{{"wipe", true}}, 6);
    // The server now refuses the request, yet the call does not throw and the local deletion still
    // counts.
    server.on("POST", "/api/v1/me/wipe", Reply::json(Json::object(), 500));
    EXPECT_EQ(await(session->wipeMarked(false)), (std::pair<int, int>{0, 1}));
    // Requests are recorded in order over the whole test, so index 1 is the second wipe.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe")[1].json(),
              (Json{{"scope", "this_device"}, {"chat_ids", Json::array()}}));
}

}  // namespace
