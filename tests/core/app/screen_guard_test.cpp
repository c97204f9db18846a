/*
 * Checks the counter behind temporary screen protection and the lasting switch next to it. Holds
 * and releases move one process-wide count that announces its changes through a signal, while
 * apply sets a separate flag. Both outlive a test, so the fixture resets them before and after.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/app/screen_guard.h"
#include "support/await.h"

namespace {

class ScreenGuardTest : public ::testing::Test {
protected:
    void SetUp() override { ScreenGuard::resetForTests(); }
    void TearDown() override { ScreenGuard::resetForTests(); }
};

TEST_F(ScreenGuardTest, HoldsAddUpAndReleaseNeverGoesBelowZero) {
    QSignalSpy changes(ScreenGuard::notifier(), &ScreenGuard::heldChanged);
    ScreenGuard::release();  // without a matching hold
    EXPECT_EQ(ScreenGuard::held(), 0);
    EXPECT_EQ(changes.count(), 0);

    ScreenGuard::hold();
    ScreenGuard::hold();
    EXPECT_EQ(ScreenGuard::held(), 2);
    ScreenGuard::release();
    EXPECT_EQ(ScreenGuard::held(), 1);
    ScreenGuard::release();
    ScreenGuard::release();
    EXPECT_EQ(ScreenGuard::held(), 0);
    ASSERT_EQ(changes.count(), 4);  // 1, 2, 1, 0: the last release changed nothing
    // The signal carries the new count as its argument.
    EXPECT_EQ(changes.at(3).at(0).toInt(), 0);

    ScreenGuard::hold();  // a release below zero left no debt behind
    EXPECT_EQ(ScreenGuard::held(), 1);
}

TEST_F(ScreenGuardTest, TheLastingGuardTakesNoHold) {
    test::await(ScreenGuard::apply(true));
    EXPECT_TRUE(ScreenGuard::always());
    // Had the switch been counted as a hold, a stray release could have ended it.
    EXPECT_EQ(ScreenGuard::held(), 0);
    test::await(ScreenGuard::apply(false));
    EXPECT_FALSE(ScreenGuard::always());
}

}  // namespace
