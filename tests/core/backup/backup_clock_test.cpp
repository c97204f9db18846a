#include "core/backup/backup_clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroSignal>
#include <optional>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"

using namespace std::chrono_literals;

namespace {

class BackupClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        t0 = Clock::now();
    }
    void TearDown() override { ClockTimer::useManualTimeForTest(false); }

    // A clock whose action counts its starts and finishes at once.
    std::unique_ptr<BackupClock> counting() {
        return std::make_unique<BackupClock>(
            [this]() -> QCoro::Task<void> {
                runs << t0.secsTo(Clock::now());
                co_return;
            },
            [this] { return last; });
    }
    void advance(std::chrono::milliseconds by) { ClockTimer::advanceForTest(by); }

    QDateTime t0;
    std::optional<QDateTime> last;
    QList<qint64> runs;  // s after t0 of each start of the action
};

TEST_F(BackupClockTest, FirstFiringTable) {
    const struct {
        std::optional<qint64> lastAgo;  // s before start; none = never backed up
        qint64 firstAfter;              // s after start
    } cases[] = {
        {std::nullopt, 60},
        {10 * 60, 50 * 60},
        {59 * 60 + 30, 60},
        {3 * 3600, 60},
        {0, 3600},
    };
    for (const auto& c : cases) {
        ClockTimer::useManualTimeForTest(false);
        ClockTimer::useManualTimeForTest(true);
        t0 = Clock::now();
        runs.clear();
        last = c.lastAgo ? std::optional<QDateTime>(t0.addSecs(-*c.lastAgo)) : std::nullopt;
        auto clock = counting();
        clock->start();
        advance(std::chrono::seconds(c.firstAfter) - 1ms);
        EXPECT_TRUE(runs.isEmpty()) << c.firstAfter;
        advance(1ms);
        EXPECT_EQ(runs, QList<qint64>({c.firstAfter}));
        advance(2h);
        EXPECT_EQ(runs, QList<qint64>({c.firstAfter, c.firstAfter + 3600, c.firstAfter + 7200}));
        clock->stop();
    }
}

TEST_F(BackupClockTest, BackgroundStopsCountingAndTheFrontCountsFromTheLastFiring) {
    last = t0.addSecs(-2 * 3600);
    auto clock = counting();
    clock->start();
    advance(60s);
    ASSERT_EQ(runs, QList<qint64>({60}));
    advance(10min);
    clock->didChangeAppLifecycleState(Qt::ApplicationHidden);
    EXPECT_FALSE(clock->timerPending());
    advance(10min);
    // Back 20 minutes after the last firing: the next one comes 40 minutes later, counted from the firing
    // rather than from the older last backup.
    clock->didChangeAppLifecycleState(Qt::ApplicationActive);
    advance(40min - 1ms);
    EXPECT_EQ(runs.size(), 1);
    advance(1ms);
    EXPECT_EQ(runs, QList<qint64>({60, 60 + 3600}));

    // Nothing fires in the background, however long.
    clock->didChangeAppLifecycleState(Qt::ApplicationSuspended);
    advance(5h);
    EXPECT_EQ(runs.size(), 2);
}

// Emits the application's state change, as the platform does.
void appState(Qt::ApplicationState state) {
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "applicationStateChanged",
                                          Qt::DirectConnection, Q_ARG(Qt::ApplicationState, state)));
}

TEST_F(BackupClockTest, StartFollowsTheApplicationStateUntilStopped) {
    auto clock = counting();
    clock->start();
    appState(Qt::ApplicationHidden);
    EXPECT_FALSE(clock->foreground());
    EXPECT_FALSE(clock->timerPending());
    appState(Qt::ApplicationActive);
    EXPECT_TRUE(clock->timerPending());
    clock->stop();
    appState(Qt::ApplicationActive);
    EXPECT_FALSE(clock->foreground());
    EXPECT_FALSE(clock->timerPending());
    advance(3h);
    EXPECT_TRUE(runs.isEmpty());
}

TEST_F(BackupClockTest, InactiveNeitherCancelsNorArms) {
    auto clock = counting();
    clock->didChangeAppLifecycleState(Qt::ApplicationInactive);
    EXPECT_FALSE(clock->timerPending());
    EXPECT_FALSE(clock->foreground());
    clock->start();
    advance(30s);
    clock->didChangeAppLifecycleState(Qt::ApplicationInactive);
    EXPECT_TRUE(clock->timerPending());
    // Coming to the front while a timer is pending keeps that timer.
    clock->didChangeAppLifecycleState(Qt::ApplicationActive);
    advance(30s);
    EXPECT_EQ(runs, QList<qint64>({60}));
}

TEST_F(BackupClockTest, AFiringWhileTheActionRunsIsSkipped) {
    int started = 0;
    ClockTimer work;  // the action finishes when this fires
    BackupClock clock(
        [&]() -> QCoro::Task<void> {
            ++started;
            work.start(90min);
            co_await qCoro(&work, &ClockTimer::timeout);
            throw std::runtime_error("failed");  // a failure is swallowed
        },
        [] { return std::optional<QDateTime>(); });
    clock.start();
    advance(60s);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(clock.running());
    advance(1h);  // still running: skipped
    EXPECT_EQ(started, 1);
    advance(30min);  // the action finishes at 91 min
    QCoreApplication::processEvents();
    EXPECT_FALSE(clock.running());
    advance(30min);  // the firing at 121 min starts it again
    EXPECT_EQ(started, 2);
    clock.stop();
    advance(90min);  // the second run ends too
    QCoreApplication::processEvents();
    EXPECT_FALSE(clock.running());
    EXPECT_FALSE(clock.foreground());
    EXPECT_FALSE(clock.timerPending());
}

}  // namespace
