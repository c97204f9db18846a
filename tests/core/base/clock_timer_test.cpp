/*
 * Checks timers that run on a clock the tests move by hand, so nothing waits for real time. Each
 * test starts its timers and then advances the time; due timers fire during that call, in order of
 * due time, and their handlers read the clock to record when they ran. Manual time is a static
 * switch, so the fixture turns it on before each test and off after it.
 */
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"

using namespace std::chrono_literals;

namespace {

class ClockTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ClockTimer::useManualTimeForTest(true); }
    void TearDown() override { ClockTimer::useManualTimeForTest(false); }
};

TEST_F(ClockTimerTest, FiresInOrderWhenTheTimeComes) {
    ClockTimer first, second, restarted, stopped;
    QStringList fired;
    const QDateTime start = Clock::now();
    QObject::connect(&first, &ClockTimer::timeout, [&] { fired << "first@" + QString::number(start.msecsTo(Clock::now())); });
    QObject::connect(&second, &ClockTimer::timeout, [&] { fired << "second@" + QString::number(start.msecsTo(Clock::now())); });
    QObject::connect(&restarted, &ClockTimer::timeout, [&] { fired << "restarted@" + QString::number(start.msecsTo(Clock::now())); });
    QObject::connect(&stopped, &ClockTimer::timeout, [&] { fired << "stopped"; });
    second.start(6s);
    first.start(4s);
    restarted.start(1s);
    stopped.start(2s);
    ClockTimer::advanceForTest(500ms);
    restarted.start(5s);  // from 0.5 s: due at 5.5 s
    stopped.stop();
    // 0.5 s and 3.499 s make 3.999 s, one millisecond before the first timer is due.
    ClockTimer::advanceForTest(3499ms);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_TRUE(first.isActive());
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(fired, QStringList({"first@4000"}));
    EXPECT_FALSE(first.isActive());
    ClockTimer::advanceForTest(10s);
    // One leap from 4 s to 14 s, yet each handler saw the clock at its own due time and not at the
    // end of the leap.
    EXPECT_EQ(fired, QStringList({"first@4000", "restarted@5500", "second@6000"}));
    EXPECT_EQ(start.msecsTo(Clock::now()), 14000);
}

TEST_F(ClockTimerTest, ATimerGoneBeforeItsTimeNeverFires) {
    int fired = 0;
    {
        ClockTimer timer;
        QObject::connect(&timer, &ClockTimer::timeout, [&] { ++fired; });
        timer.start(1s);
    }
    ClockTimer::advanceForTest(2s);
    EXPECT_EQ(fired, 0);
}

}  // namespace
