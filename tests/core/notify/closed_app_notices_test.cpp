// Closed-app notices with an injected clock and recorded platform operations: the plan's times, texts and
// ids, the sweep at start and on coming back, re-planning in the background, and the single-flight sync.
#include "core/notify/closed_app_notices.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/store/notify_cache.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

const QDateTime kNow(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Covers the three answers a lookup can give: chat 1 has a name, chat 2 exists but is hidden and
// has no name, and any other number is unknown.
ClosedAppNotices::ChatLookup lookup() {
    // The return type is spelled out because the branches return a pair and nullopt, from which a
    // lambda cannot deduce one common type.
    return [](qint64 chatId) -> std::optional<std::pair<std::optional<QString>, bool>> {
        if (chatId == 1) return std::make_pair(std::optional<QString>(QStringLiteral("Ann")), false);
        if (chatId == 2) return std::make_pair(std::optional<QString>(), true);  // hidden in the vault
        return std::nullopt;
    };
}

Json reminder(qint64 chat, const char* msg, const char* at) {
    return Json{{"chat", chat}, {"msg", msg}, {"text", "call back"}, {"at", at}};
}
// The chat is taken as Json rather than as a number, so that a test can also pass one of the wrong
// type, such as the string "1".
Json scheduledItem(const char* id, Json chat, const char* at) {
    return Json{{"id", id}, {"chat", chat}, {"text", "hi"}, {"at", at}};
}

// A gate the schedule operation waits on, so a test can call sync while a run is going on.
struct Gate {
    bool open = true;
};

// A free coroutine that takes everything by value: the shared pointers live in its own frame, so
// it can stay suspended at the gate whatever happens to the lambda that started it.
QCoro::Task<bool> recordSchedule(std::shared_ptr<QList<PlannedNotice>> into, std::shared_ptr<Gate> gate,
                                 std::shared_ptr<bool> answer, PlannedNotice notice) {
    while (!gate->open) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // The notice is noted before the answer is given, so the list holds every request that got
    // past the gate, including those the platform refuses.
    into->append(notice);
    co_return *answer;
}

QCoro::Task<void> recordCancel(std::shared_ptr<QList<qint64>> into, qint64 id) {
    into->append(id);
    co_return;
}

class ClosedAppNoticesTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setNowForTest(kNow); }
    void TearDown() override { Clock::setNowForTest(std::nullopt); }

    // Builds the object on recorded operations. The reminders, the scheduled items, the pending
    // ids and the lock are read from the fixture whenever they are asked for, so a test changes a
    // field and calls sync() again. The fixture has to outlive the object for that reason.
    std::unique_ptr<ClosedAppNotices> make() {
        ClosedAppNotices::Operations ops;
        auto scheduledInto = scheduledCalls;
        auto gateRef = gate;
        auto answerRef = answer;
        ops.schedule = [scheduledInto, gateRef, answerRef](PlannedNotice notice) {
            return recordSchedule(scheduledInto, gateRef, answerRef, std::move(notice));
        };
        auto cancelInto = cancels;
        ops.cancel = [cancelInto](qint64 id) { return recordCancel(cancelInto, id); };
        ops.pendingIds = [this] { return pending; };
        ops.appLockOn = [this] { return lockOn; };
        return std::make_unique<ClosedAppNotices>(lookup(), [this] { return reminders; }, [this] { return scheduled; },
                                                  ops);
    }

    QList<Json> reminders;
    QList<Json> scheduled;
    QList<qint64> pending;
    bool lockOn = false;
    std::shared_ptr<QList<PlannedNotice>> scheduledCalls = std::make_shared<QList<PlannedNotice>>();
    std::shared_ptr<QList<qint64>> cancels = std::make_shared<QList<qint64>>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<bool> answer = std::make_shared<bool>(true);
};

TEST(ClosedAppNoticeIds, KeysHashIntoTheirOwnRange) {
    // The value is pinned because an id must come out the same in every run: the sweep at start
    // works out the ids of notices it has no record of. This one is 0x40000000 + 112362.
    EXPECT_EQ(ClosedAppNotices::idFor(QStringLiteral("s:1")), 1'073'854'186);
    EXPECT_FALSE(ClosedAppNotices::isOurs(0x3FFFFFFF));
    EXPECT_TRUE(ClosedAppNotices::isOurs(0x40000000));
    EXPECT_TRUE(ClosedAppNotices::isOurs(0x4FFFFFFF));
    EXPECT_FALSE(ClosedAppNotices::isOurs(0x50000000));
    EXPECT_FALSE(ClosedAppNotices::isOurs(7302));
    // A long key must still land between 0x40000000 and 0x4FFFFFFF, the range by which the sweep
    // tells these notices from others.
    const qint64 longKey = ClosedAppNotices::idFor(QString(500, u'z'));
    EXPECT_TRUE(ClosedAppNotices::isOurs(longKey));
    // The time is part of a reminder's key, so a reminder that moves gets a new id. A scheduled
    // message is keyed by its own id alone and keeps the same notice id when it moves.
    EXPECT_EQ(ClosedAppNotices::reminderKey(reminder(1, "m7", "2026-12-17T13:00:00.000Z")),
              "r:1:m7:2026-12-17T13:00:00.000Z");
}

// Six items go in and three come out, scheduled messages before reminders. The unknown chat 9, the
// unreadable time "soon" and the chat given as the string "1" are dropped.
TEST(ClosedAppNoticePlan, TimesTextsAndPayloads) {
    const QList<Json> reminders{reminder(1, "m1", "2026-12-17T13:00:00.000Z"),  // in an hour
                                reminder(2, "m2", "2026-12-17T13:00:00.000Z"),  // a vault chat
                                reminder(9, "m3", "2026-12-17T13:00:00.000Z"),  // unknown chat
                                reminder(1, "m4", "soon")};
    const QList<Json> scheduled{scheduledItem("a", Json(1), "2026-12-17T11:00:00.000Z"),  // passed already
                                scheduledItem("b", Json("1"), "2026-12-17T13:00:00.000Z")};
    const QList<PlannedNotice> plan = ClosedAppNotices::plan(lookup(), false, kNow, reminders, scheduled);
    ASSERT_EQ(plan.size(), 3);

    EXPECT_EQ(plan[0].title, "Scheduled message");
    EXPECT_EQ(plan[0].body, "A message you scheduled for Ann is waiting. Click to send it.");
    // A notice is due two minutes after its item, here 11:02. That has passed at noon, so it is
    // set for two minutes from now, 12:02, while due keeps the original time.
    EXPECT_EQ(plan[0].at, kNow.addSecs(120));
    EXPECT_EQ(plan[0].due, QDateTime(QDate(2026, 12, 17), QTime(11, 2), Qt::UTC));
    EXPECT_EQ(plan[0].payload, "1");
    EXPECT_EQ(plan[0].id, ClosedAppNotices::idFor("s:a"));

    EXPECT_EQ(plan[1].title, "Reminder");
    EXPECT_EQ(plan[1].body, "You have a reminder in Ann. Click to see it.");
    EXPECT_EQ(plan[1].at, QDateTime(QDate(2026, 12, 17), QTime(13, 2), Qt::UTC));
    EXPECT_EQ(plan[1].due, plan[1].at);

    // The reminder in the hidden chat is still planned, but with neither the name in its text nor
    // the chat in its payload.
    EXPECT_EQ(plan[2].body, "You have a reminder. Click to see it.");
    EXPECT_EQ(plan[2].payload, "") << "a vault chat is not named in the payload";

    // With the app lock on the same three notices are planned, and only the wording changes: chat
    // 1 is no longer named.
    const QList<PlannedNotice> locked = ClosedAppNotices::plan(lookup(), true, kNow, reminders, scheduled);
    ASSERT_EQ(locked.size(), 3);
    EXPECT_EQ(locked[0].title, "Scheduled message");
    EXPECT_EQ(locked[0].body, "A message you scheduled is waiting. Click to send it.");
    EXPECT_EQ(locked[1].title, "Reminder");
    EXPECT_EQ(locked[1].body, "You have a reminder. Click to see it.");
}

TEST_F(ClosedAppNoticesTest, TheFirstRunSweepsEverythingThatCouldBeLeft) {
    reminders = {reminder(1, "m1", "2026-12-17T13:00:00.000Z")};
    scheduled = {scheduledItem("1", Json(1), "2026-12-17T13:00:00.000Z")};
    // Only the two middle ids lie in the notices' own range. 7302 and 0x50000000 are just outside
    // what the sweep may touch and must be left alone.
    pending = {7302, 0x40000001, 0x4FFFFFFF, 0x50000000};
    auto notices = make();
    await(notices->sync());
    // The ids worked out from the current lists come first, even though pending does not name
    // them, and then the pending ids in range.
    EXPECT_EQ(*cancels, (QList<qint64>{1'073'854'186, ClosedAppNotices::idFor(ClosedAppNotices::reminderKey(reminders[0])),
                                       0x40000001, 0x4FFFFFFF}));
    EXPECT_TRUE(scheduledCalls->isEmpty()) << "in the front nothing is planned";
    cancels->clear();
    await(notices->sync());
    EXPECT_TRUE(cancels->isEmpty()) << "the sweep runs once";
}

TEST_F(ClosedAppNoticesTest, TheBackgroundPlansChangesAndTheFrontWithdraws) {
    scheduled = {scheduledItem("1", Json(1), "2026-12-17T13:00:00.000Z")};
    reminders = {reminder(1, "m1", "2026-12-17T14:00:00.000Z")};
    auto notices = make();
    // This run in the front uses up the one-time sweep, so the cancels recorded after the clear
    // come from changes to the plan.
    await(notices->sync());
    cancels->clear();

    await(notices->setBackground(true));
    ASSERT_EQ(scheduledCalls->size(), 2);
    EXPECT_EQ(notices->scheduled().size(), 2);
    await(notices->sync());
    EXPECT_EQ(scheduledCalls->size(), 2) << "what is planned already is left alone";
    EXPECT_TRUE(cancels->isEmpty());

    // The scheduled message moves: its old notice goes and the new time is planned under the same id.
    scheduled = {scheduledItem("1", Json(1), "2026-12-17T15:00:00.000Z")};
    await(notices->sync());
    EXPECT_EQ(*cancels, QList<qint64>{1'073'854'186});
    // Two notices from before and one new: only the moved message is scheduled again, not the
    // unchanged reminder.
    ASSERT_EQ(scheduledCalls->size(), 3);
    EXPECT_EQ(scheduledCalls->last().id, 1'073'854'186);
    EXPECT_EQ(notices->scheduled().value(1'073'854'186), QDateTime(QDate(2026, 12, 17), QTime(15, 2), Qt::UTC));

    // The reminder went out of the list.
    cancels->clear();
    // The id is worked out while the reminder is still in the list, since the next line empties
    // it.
    const qint64 reminderId = ClosedAppNotices::idFor(ClosedAppNotices::reminderKey(reminders[0]));
    reminders.clear();
    await(notices->sync());
    EXPECT_EQ(*cancels, QList<qint64>{reminderId});

    // Back in the front: everything planned is cancelled and forgotten (the sweep finds the rest).
    cancels->clear();
    await(notices->setBackground(false));
    EXPECT_TRUE(notices->scheduled().isEmpty());
    // Only this id is looked for, not the exact list, because other cancels may be recorded beside
    // it.
    EXPECT_TRUE(cancels->contains(1'073'854'186));
}

TEST_F(ClosedAppNoticesTest, RefusedSchedulingIsTriedAgainAndUnreadablePrefsHideNames) {
    *answer = false;
    scheduled = {scheduledItem("1", Json(1), "2026-12-17T13:00:00.000Z")};
    auto notices = make();
    await(notices->setBackground(true));
    EXPECT_EQ(scheduledCalls->size(), 1);
    // A refused notice is not kept as planned, which is why the next sync() sees it as new and
    // asks again.
    EXPECT_TRUE(notices->scheduled().isEmpty());
    await(notices->sync());
    EXPECT_EQ(scheduledCalls->size(), 2) << "a notice the platform refused is asked for again";

    // The platform's own operations: the desktop schedules nothing.
    QTemporaryDir files;
    NotifyCache::setFolder(files.filePath("files"));
    // Built without operations, so it uses those of the platform the test runs on.
    ClosedAppNotices desktop(lookup(), [this] { return reminders; }, [this] { return scheduled; });
    await(desktop.setBackground(true));
    EXPECT_TRUE(desktop.scheduled().isEmpty());

    // Without readable cached preferences the app lock counts as on, so no chat is named.
    *answer = true;
    scheduledCalls->clear();
    // Only schedule is filled in. With no appLockOn given, the lock is taken from the cached
    // preferences, which do not exist yet in this folder.
    ClosedAppNotices::Operations ops;
    auto into = scheduledCalls;
    auto gateRef = gate;
    auto answerRef = answer;
    ops.schedule = [into, gateRef, answerRef](PlannedNotice notice) {
        return recordSchedule(into, gateRef, answerRef, std::move(notice));
    };
    EXPECT_EQ(NotifyCache::readPrefs(), std::nullopt);
    ClosedAppNotices cached(lookup(), [this] { return reminders; }, [this] { return scheduled; }, ops);
    await(cached.setBackground(true));
    ASSERT_EQ(scheduledCalls->size(), 1);
    EXPECT_EQ(scheduledCalls->at(0).body, "A message you scheduled is waiting. Click to send it.");
    // The app lock is now stored as off, so names may be shown again.
    NotifyCache::savePrefs(false, true);
    ASSERT_TRUE(NotifyCache::readPrefs().has_value());
    // The item gets a new id so that a fresh notice is scheduled. An unchanged item is already
    // planned and would keep its old wording.
    scheduled = {scheduledItem("2", Json(1), "2026-12-17T13:00:00.000Z")};
    await(cached.sync());
    ASSERT_EQ(scheduledCalls->size(), 2);
    EXPECT_EQ(scheduledCalls->at(1).body, "A message you scheduled for Ann is waiting. Click to send it.");
    NotifyCache::setFolder({});
}

TEST_F(ClosedAppNoticesTest, CallsDuringARunMakeItRunOnceMore) {
    scheduled = {scheduledItem("1", Json(1), "2026-12-17T13:00:00.000Z")};
    auto notices = make();
    await(notices->sync());
    gate->open = false;
    // A QCoro task starts running when it is called, so the run is already waiting at the closed
    // gate when this line returns. The task is kept in order to be awaited later.
    QCoro::Task<void> first = notices->setBackground(true);
    EXPECT_TRUE(notices->running());
    // Three calls while the run waits on the platform: one more run, not three.
    scheduled.append(scheduledItem("2", Json(1), "2026-12-17T13:30:00.000Z"));
    // These calls come back although the gate is closed: they do not wait for the run in progress,
    // they only leave word that another is needed.
    for (int i = 0; i < 3; ++i) await(notices->sync());
    // The gate has to open before the first task is awaited, or the schedule operation would wait
    // for ever.
    gate->open = true;
    await(std::move(first));
    EXPECT_FALSE(notices->running());
    ASSERT_EQ(scheduledCalls->size(), 2);
    // The second message was added after the first run had begun, so its notice comes from the
    // extra run, which leaves the first notice as it is.
    EXPECT_EQ(scheduledCalls->at(1).id, ClosedAppNotices::idFor("s:2"));
    EXPECT_EQ(notices->scheduled().size(), 2);
}

}  // namespace
