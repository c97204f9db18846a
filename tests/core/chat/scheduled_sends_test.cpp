// The queue of messages to send later: item format, storage, due order and the tick with a pinned clock
// and a scripted send, including items whose send keeps failing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoroTimer>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/chat/scheduled_sends.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

using test::await;

namespace {

// The pinned time for the whole file. Due times on 17 December at or before noon are past, and
// those on the 18th lie in the future.
const QDateTime kNow(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Builds an item in the stored form without going through add(), so a test can also give it an
// empty text, a chat that is gone or an unreadable time.
Json item(const char* id, qint64 chat, const char* text, const char* at) {
    return Json{{"id", id}, {"chat", chat}, {"text", text}, {"at", at}};
}

class ScheduledSendsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    MemoryKeyValue secure;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<ScheduledSends> queue;
    // The chats that exist for the queue. Items for 9 or 0 therefore belong to no chat.
    QSet<qint64> chats{1, 2, 3};
    QList<std::pair<qint64, QString>> sent;
    QSet<QString> refused;  // texts whose send throws
    std::optional<QString> holdText;  // a send of this text waits until released
    // Set by send() when it reaches the held text, so a test can tell that the tick is now waiting
    // inside a send.
    bool held = false;
    bool release = false;

    void SetUp() override {
        Clock::setNowForTest(kNow);
        store = await(LocalStore::open(secure, dir.path(), QStringLiteral("msg_1")));
        // The queue reaches the chats and the sending through these two callbacks, and holds on to
        // the store. Both callbacks use the fixture, so the queue must not outlive it.
        queue = std::make_unique<ScheduledSends>([this](qint64 chat) { return chats.contains(chat); },
                                                 [this](qint64 chat, QString text) { return send(chat, text); },
                                                 *store);
    }
    void TearDown() override {
        // The queue goes first because it works on the store that is closed next.
        queue.reset();
        store->close();
        // The clock is shared by the whole process, so the pin is taken off for the tests that
        // follow.
        Clock::setNowForTest(std::nullopt);
    }

    // The text is taken by value because the coroutine can be suspended while its caller moves on.
    QCoro::Task<void> send(qint64 chat, QString text) {
        // With no held text this comparison is false for any text, the empty one included.
        if (holdText == text) {
            held = true;
            while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        // A refused text throws before it is noted, so "sent" lists successful sends alone.
        if (refused.contains(text)) throw std::runtime_error("refused");
        sent.append({chat, text});
    }

    // Writes the list past the queue and then loads it, so the items enter as they would from an
    // earlier run.
    void seed(const QList<Json>& items) {
        Json list = Json::array();
        for (const Json& one : items) list.push_back(one);
        await(store->setMeta(QStringLiteral("scheduled_sends"), list));
        await(queue->load());
    }
    // Reads from the store, not from the queue's memory, so it shows what would survive a restart.
    // No value means that the key is gone.
    std::optional<Json> stored() { return await(store->meta(QStringLiteral("scheduled_sends"))); }
    QStringList ids() const {
        QStringList out;
        for (const Json& one : queue->items()) out << json::string(one, "id");
        return out;
    }
    QStringList sentTexts() const {
        QStringList out;
        for (const auto& one : sent) out << one.second;
        return out;
    }
};

TEST_F(ScheduledSendsTest, AddWritesTheItemInItsStoredForm) {
    // Passed in as local time on purpose: the stored form below must be UTC with milliseconds and
    // a Z, whatever the zone of the machine.
    const QDateTime at = QDateTime(QDate(2026, 12, 18), QTime(8, 0), Qt::UTC).toLocalTime();
    await(queue->add(7, QStringLiteral("Hello"), at));
    const std::optional<Json> list = stored();
    ASSERT_TRUE(list && list->is_array() && list->size() == 1);
    const Json& one = (*list)[0];
    std::vector<std::string> keys;
    for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the stored form. Sorted by name they would be at, chat, id,
    // text.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "chat", "text", "at"}));
    EXPECT_EQ(one["chat"], 7);
    EXPECT_EQ(one["text"], "Hello");
    EXPECT_EQ(one["at"], "2026-12-18T08:00:00.000Z");
    const QStringList id = json::string(one, "id").split(u'-');
    ASSERT_EQ(id.size(), 2);
    // The first half of the id is the time of adding in microseconds, made from a clock in
    // milliseconds, hence the factor 1000. The random half keeps items added in the same
    // millisecond apart.
    EXPECT_EQ(id[0].toLongLong(), kNow.toMSecsSinceEpoch() * 1000);
    bool ok = false;
    const qint64 random = id[1].toLongLong(&ok);
    EXPECT_TRUE(ok && random >= 0 && random < (qint64(1) << 30));
    EXPECT_EQ(ScheduledSends::atOf(one), at);
}

TEST_F(ScheduledSendsTest, StorageKeepsObjectsOnlyAndAnEmptyQueueDeletesTheKey) {
    await(store->setMeta(QStringLiteral("scheduled_sends"),
                         Json::array({item("a", 1, "x", "2026-12-18T08:00:00.000Z"), 5, "text", nullptr})));
    QSignalSpy told(queue.get(), &ScheduledSends::changed);
    await(queue->load());
    // The number, the string and the null in the array are dropped on load; the one object stays.
    EXPECT_EQ(ids(), QStringList{"a"});
    EXPECT_EQ(told.count(), 1);
    // A change of an unknown id still writes and tells.
    await(queue->change(QStringLiteral("nope"), std::nullopt, QStringLiteral("y")));
    EXPECT_EQ(told.count(), 2);
    // Send-now of an unknown id writes nothing.
    await(queue->sendNow(QStringLiteral("nope")));
    EXPECT_EQ(told.count(), 2);
    EXPECT_TRUE(sent.isEmpty());
    // This takes the last item away, so the key is deleted and no empty array is left behind.
    await(queue->remove(QStringLiteral("a")));
    EXPECT_FALSE(stored().has_value());
}

TEST_F(ScheduledSendsTest, DueOrderComparesTheStoredTexts) {
    // Comparing texts puts "micro" before "late" although it is 123 microseconds later: after the
    // shared "12:00:00.000" comes a 1 in one and a Z in the other, and digits sort before letters.
    // Equal texts keep their order, as "first" and "second" show.
    QList<Json> items{item("late", 1, "", "2026-12-17T12:00:00.000Z"), item("micro", 1, "", "2026-12-17T12:00:00.000123Z"),
                      item("first", 1, "", "2026-12-17T11:00:00.000Z"), item("second", 1, "", "2026-12-17T11:00:00.000Z")};
    ScheduledSends::sortDue(items);
    QStringList order;
    for (const Json& one : items) order << json::string(one, "id");
    EXPECT_EQ(order, (QStringList{"first", "second", "micro", "late"}));
    // Microseconds still read as a time.
    EXPECT_TRUE(ScheduledSends::atOf(items[2]).has_value());
    // A text that can't be read as a time gives no value, and the caller has to allow for that.
    EXPECT_FALSE(ScheduledSends::atOf(item("x", 1, "", "soon")).has_value());
}

TEST_F(ScheduledSendsTest, TickSendsWhatIsDueWithinASecondAndDropsItemsOfGoneChats) {
    // A chat that is not an integer is dropped unsent.
    Json notInteger = item("text-chat", 1, "text chat", "2026-12-17T11:00:00.000Z");
    // Chat 1 exists, but here it is the text "1", which isn't converted.
    notInteger["chat"] = "1";
    seed({item("now", 1, "at now", "2026-12-17T12:00:00.000Z"),
          item("half", 1, "half a second on", "2026-12-17T12:00:00.500Z"),
          item("second", 1, "a second on", "2026-12-17T12:00:01.000Z"),
          item("gone", 9, "chat gone", "2026-12-17T11:00:00.000Z"),
          item("nochat", 0, "no chat", "2026-12-17T11:00:00.000Z"),
          item("broken", 2, "broken time", "whenever"),
          item("past", 2, "closed meanwhile", "2026-12-16T08:00:00.000Z"), notInteger});
    QSignalSpy told(queue.get(), &ScheduledSends::changed);
    await(queue->tick());
    // Four of the eight items go, three are dropped and one stays. Half a second ahead is due
    // already, exactly one second isn't. A time that can't be read is due at once, so its item
    // doesn't stay for ever; "whenever" sorts after the digits, which puts it last.
    EXPECT_EQ(sentTexts(), (QStringList{"closed meanwhile", "at now", "half a second on", "broken time"}));
    EXPECT_EQ(ids(), QStringList{"second"});
    // One signal covers the whole tick, however many items it sent or dropped.
    EXPECT_EQ(told.count(), 1);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->size(), 1u);
    // Only future items: the tick writes and tells, and sends nothing.
    await(queue->tick());
    EXPECT_EQ(told.count(), 2);
    EXPECT_EQ(sent.size(), 4);
}

TEST_F(ScheduledSendsTest, AnEmptyQueueTickDoesNothing) {
    QSignalSpy told(queue.get(), &ScheduledSends::changed);
    await(queue->tick());
    // With nothing queued the tick ends before it writes or signals, unlike a tick with future
    // items.
    EXPECT_EQ(told.count(), 0);
    EXPECT_FALSE(stored().has_value());
}

TEST_F(ScheduledSendsTest, AFailedSendHoldsOnlyItsOwnChatAndIsTriedABoundedNumberOfTimes) {
    refused.insert(QStringLiteral("refused"));
    // Chat 1 has an item before and one after the refused text, and chat 2 is due last, so the
    // hold can be seen to reach one chat and not the other.
    seed({item("a1", 1, "first", "2026-12-17T11:00:00.000Z"), item("a2", 1, "refused", "2026-12-17T11:01:00.000Z"),
          item("a3", 1, "after it", "2026-12-17T11:02:00.000Z"), item("b1", 2, "other chat", "2026-12-17T11:03:00.000Z")});
    await(queue->tick());
    // The first went, the second failed and holds the third of its chat; the other chat went.
    EXPECT_EQ(sentTexts(), (QStringList{"first", "other chat"}));
    EXPECT_EQ(ids(), (QStringList{"a2", "a3"}));
    EXPECT_EQ(stored()->size(), 2u);
    // The count of failed tries is kept in the item itself and so is stored along with it.
    EXPECT_EQ(queue->items()[0]["tries"], 1);
    EXPECT_FALSE(ScheduledSends::failed(queue->items()[0]));

    // The second try fails as well, and "after it" still waits, so the messages of a chat don't
    // overtake each other while tries are left.
    await(queue->tick());
    EXPECT_EQ(sent.size(), 2);
    await(queue->tick());
    // The last try marks it failed; from then on it is skipped and the chat's next item goes.
    EXPECT_TRUE(ScheduledSends::failed(queue->items()[0]));
    EXPECT_EQ(queue->items()[0]["tries"], ScheduledSends::kMaxTries);
    await(queue->tick());
    EXPECT_EQ(sentTexts(), (QStringList{"first", "other chat", "after it"}));
    EXPECT_EQ(ids(), QStringList{"a2"});
    // More ticks neither try the failed item again nor raise its count. It stays listed, so the
    // user can still change it.
    for (int k = 0; k < 5; ++k) await(queue->tick());
    EXPECT_EQ(sent.size(), 3);
    EXPECT_EQ(queue->items()[0]["tries"], ScheduledSends::kMaxTries);
    EXPECT_TRUE(ScheduledSends::failed((*stored())[0]));

    // Changing it starts afresh.
    refused.clear();
    // Without a new time the old one stays, so the item is due at the next tick. A change removes
    // the count; if it were kept, the item would go on being skipped.
    await(queue->change(QStringLiteral("a2"), std::nullopt, QStringLiteral("fixed")));
    EXPECT_FALSE(queue->items()[0].contains("tries"));
    EXPECT_FALSE(ScheduledSends::failed(queue->items()[0]));
    await(queue->tick());
    EXPECT_EQ(sentTexts().last(), QStringLiteral("fixed"));
    EXPECT_FALSE(stored().has_value());
}

TEST_F(ScheduledSendsTest, AFailedSendNowGoesToTheEndAndThrows) {
    refused.insert(QStringLiteral("one"));
    // Both are due at the same time on the next day, so neither would go in a tick, and their
    // place in the queue alone decides their order.
    seed({item("x", 1, "one", "2026-12-18T09:00:00.000Z"), item("y", 1, "two", "2026-12-18T09:00:00.000Z")});
    // Unlike a tick, a send-now passes the error on to its caller. The item is put back first, at
    // the end and with its time unchanged, so the message isn't lost.
    EXPECT_THROW(await(queue->sendNow(QStringLiteral("x"))), std::runtime_error);
    EXPECT_EQ(ids(), (QStringList{"y", "x"}));
    EXPECT_EQ(json::string((*stored())[1], "id"), QStringLiteral("x"));
    EXPECT_EQ(json::string(queue->forChat(1)[0], "id"), QStringLiteral("y"));
    EXPECT_EQ(queue->items()[1]["at"], "2026-12-18T09:00:00.000Z");
    await(queue->sendNow(QStringLiteral("y")));
    EXPECT_EQ(sentTexts(), QStringList{"two"});
    EXPECT_EQ(ids(), QStringList{"x"});
}

TEST_F(ScheduledSendsTest, ChangesDuringATickAreRespectedAndTicksNeverOverlap) {
    holdText = QStringLiteral("slow");
    seed({item("s", 1, "slow", "2026-12-17T11:00:00.000Z"), item("d", 2, "deleted meanwhile", "2026-12-17T11:01:00.000Z"),
          item("n", 3, "sent now meanwhile", "2026-12-17T11:02:00.000Z")});
    // The tick runs up to the held send and returns here unfinished, so the rest of the test acts
    // in the middle of it.
    QCoro::Task<void> running = queue->tick();
    ASSERT_TRUE(held);
    EXPECT_TRUE(queue->busy());
    // Were this tick to wait for the running one, the test would hang, as the release comes
    // further down.
    await(queue->tick());  // returns at once
    // The item being sent is still listed; a send-now of it is left to the tick.
    EXPECT_EQ(ids().first(), QStringLiteral("s"));
    // Returns without sending, or "slow" would go out twice.
    await(queue->sendNow(QStringLiteral("s")));
    await(queue->remove(QStringLiteral("d")));
    // Another item can be sent while the tick is held, which is why its text comes before "slow"
    // in the list of sent ones.
    await(queue->sendNow(QStringLiteral("n")));
    release = true;
    // Once released, the tick must look at the queue again before each further item. Working from
    // the list it began with, it would send the removed "d" and send "n" a second time.
    await(std::move(running));
    EXPECT_EQ(sentTexts(), (QStringList{"sent now meanwhile", "slow"}));
    EXPECT_TRUE(queue->items().isEmpty());
    EXPECT_FALSE(queue->busy());
}

}  // namespace
