#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "core/app/bug_log.h"
#include "core/base/clock.h"
#include "support/await.h"

namespace {

class BugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        BugLog::clearForTests();
        Clock::setNowForTest(QDateTime(QDate(2026, 3, 1), QTime(9, 5, 3)));
    }
    void TearDown() override {
        Clock::setNowForTest(std::nullopt);
        BugLog::clearForTests();
    }
};

QCoro::Task<void> failing() {
    co_await std::suspend_never{};
    throw std::runtime_error("disk on fire");
}

}  // namespace

TEST_F(BugLogTest, LinesCarryTheTimeOfDayAndLongTextsAreCut) {
    const QString exact(400, u'a');
    BugLog::add(exact);
    BugLog::add(exact + u'b');
    BugLog::add(QStringLiteral("two\nlines"));
    const QStringList lines = BugLog::recent();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("09:05:03 ") + exact);
    EXPECT_EQ(lines[1], QStringLiteral("09:05:03 ") + exact + QChar(0x2026));
    EXPECT_EQ(lines[2], QStringLiteral("09:05:03 two\nlines"));
}

TEST_F(BugLogTest, TheFortyFirstLinePushesTheFirstOut) {
    for (int i = 1; i <= 41; ++i) BugLog::add(QString::number(i));
    const QStringList lines = BugLog::recent();
    ASSERT_EQ(lines.size(), 40);
    EXPECT_EQ(lines.first(), QStringLiteral("09:05:03 2"));
    EXPECT_EQ(lines.last(), QStringLiteral("09:05:03 41"));
}

TEST_F(BugLogTest, AFailureNobodyAwaitsBecomesAnUncaughtLine) {
    test::await(BugLog::runUncaught(failing()));
    EXPECT_EQ(BugLog::recent(), QStringList{QStringLiteral("09:05:03 Uncaught: disk on fire")});
}
