// Scheduled messages over the session's 20-second tick against the local server hosted in-process, with
// the clock and the session's timers driven by the test: a message scheduled for noon goes out at the
// first tick at or after noon and reaches the other person, and an item the server keeps refusing holds
// back nothing of another chat and is given up after a few tries.
#include <gtest/gtest.h>

#include <map>

#include "core/base/clock.h"
#include "core/chat/scheduled_sends.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"

// Starts the session's tick as its start does.
class ScheduledSendsProbe {
public:
    static void startTick(Session& session) { session.planTick(); }
};

namespace {

using test::await;
using test::Side;

// Planned calls run when the test moves the pinned clock past them.
class ManualTime {
public:
    explicit ManualTime(QDateTime start) : now_(std::move(start)) { Clock::setNowForTest(now_); }
    ~ManualTime() { Clock::setNowForTest(std::nullopt); }

    Session::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
            const int id = ++lastId_;
            calls_[id] = {now_.addMSecs(delay.count()), std::move(fn)};
            return std::function<void()>([this, id] { calls_.erase(id); });
        };
    }
    // Runs every planned call up to the time, earliest first, with the clock at each call's time.
    void advanceTo(const QDateTime& until) {
        for (;;) {
            auto next = calls_.end();
            for (auto it = calls_.begin(); it != calls_.end(); ++it)
                if (it->second.first <= until && (next == calls_.end() || it->second.first < next->second.first))
                    next = it;
            if (next == calls_.end()) break;
            now_ = next->second.first;
            Clock::setNowForTest(now_);
            std::function<void()> fn = std::move(next->second.second);
            calls_.erase(next);
            fn();
        }
        now_ = until;
        Clock::setNowForTest(now_);
    }

private:
    QDateTime now_;
    std::map<int, std::pair<QDateTime, std::function<void()>>> calls_;
    int lastId_ = 0;
};

const QDate kDay(2026, 12, 17);

class ScheduledSendsDevServerTest : public test::DevServerPeopleTest {
protected:
    ManualTime time{QDateTime(kDay, QTime(11, 59, 30))};  // outlives the sessions that plan through it
    Side ann;
    Side bob;
    qint64 direct = 0;
    qint64 group = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        Clock::setNowForTest(QDateTime(kDay, QTime(11, 59, 30)));
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        direct = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        group = server.state().addChat(QStringLiteral("group"), QStringLiteral("Old club"), bob.userId, {ann.userId}).id;
        openSession(ann);
        openSession(bob);
        ann.session->setScheduler(time.scheduler());
        await(ann.session->scheduledSends().load());
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    ScheduledSends& queue() { return ann.session->scheduledSends(); }
    // One firing of the 20 s timer, and the tick it started run to its end.
    void tickAt(const QTime& clock) {
        time.advanceTo(QDateTime(kDay, clock));
        ASSERT_TRUE(test::waitUntil([&] { return !queue().busy(); }, 20000));
    }
    int rowsWithBody(Side& side, qint64 chatId, const QString& body) {
        int count = 0;
        for (const QString& one : side.bodies(chatId)) count += one == body ? 1 : 0;
        return count;
    }
};

TEST_F(ScheduledSendsDevServerTest, ANoonMessageGoesAtTheFirstTickFromNoonPastARefusedOne) {
    const QString noon = QStringLiteral("Lunch at noon?");
    const QString refused = QStringLiteral("Still in the club?");
    await(queue().add(direct, noon, QDateTime(kDay, QTime(12, 0))));
    // Ann was taken out of the group on the server; her device still lists it, so every send is refused.
    await(queue().add(group, refused, QDateTime(kDay, QTime(11, 0))));
    dev::Chat* club = server.state().chat(group);
    ASSERT_NE(club, nullptr);
    std::erase_if(club->members, [&](const dev::ChatMember& member) { return member.userId == ann.userId; });
    ScheduledSendsProbe::startTick(*ann.session);

    tickAt(QTime(11, 59, 50));
    await(bob.session->pull());
    EXPECT_EQ(rowsWithBody(bob, direct, noon), 0);
    ASSERT_EQ(queue().items().size(), 2);

    tickAt(QTime(12, 0, 10));
    await(bob.session->pull());
    EXPECT_EQ(rowsWithBody(bob, direct, noon), 1);
    ASSERT_EQ(queue().items().size(), 1);
    EXPECT_EQ(json::string(queue().items()[0], "text"), refused);

    // The refused item is given up after its tries: no failed row on every further tick.
    for (const QTime& clock : {QTime(12, 0, 30), QTime(12, 0, 50), QTime(12, 1, 10), QTime(12, 1, 30)})
        tickAt(clock);
    ASSERT_EQ(queue().items().size(), 1);
    EXPECT_TRUE(ScheduledSends::failed(queue().items()[0]));
    EXPECT_EQ(rowsWithBody(ann, group, refused), ScheduledSends::kMaxTries);
    EXPECT_EQ(rowsWithBody(bob, group, refused), 0);
}

}  // namespace
