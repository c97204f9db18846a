// The gate in front of the home shell: it always shows the home shell here, and keeps whether the
// permissions page was seen, the last status, and when a call made the page step aside.
#include "ui/notify/permissions_gate.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/calls/call_engines.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

const QDateTime kStart(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

class PermissionsGateTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setNowForTest(kStart); }
    void TearDown() override { Clock::setNowForTest(std::nullopt); }

    PermissionsGate::Ringer ringer() {
        PermissionsGate::Ringer ring;
        ring.waiting = [this] { return waiting; };
        ring.listen = [this] { ++listens; };
        ring.stopListening = [this] { ++stops; };
        return ring;
    }

    MemoryKeyValue secure;
    int waiting = 0;
    int listens = 0;
    int stops = 0;
};

TEST_F(PermissionsGateTest, ShowsTheHomeShellAndListensWhileItLives) {
    secure.values()[QString::fromLatin1(PermissionsGate::kSeenKey)] = QStringLiteral("1");
    auto* home = new QWidget;
    {
        PermissionsGate gate(secure, home, ringer());
        EXPECT_EQ(gate.home(), home);
        EXPECT_EQ(home->parentWidget(), &gate);
        EXPECT_EQ(listens, 1);
        ASSERT_TRUE(test::waitUntil([&] { return gate.pageSeen(); }));
        EXPECT_TRUE(gate.lastStatus().isEmpty()) << "the desktop has no permissions to ask for";
        EXPECT_EQ(gate.steppedAsideAt(), std::nullopt);
    }
    EXPECT_EQ(stops, 1);

    secure.values()[QString::fromLatin1(PermissionsGate::kSeenKey)] = QStringLiteral("yes");
    PermissionsGate other(secure, new QWidget, ringer());
    test::waitUntil([] { return false; }, 20);
    EXPECT_FALSE(other.pageSeen()) << "only \"1\" means seen";
}

TEST_F(PermissionsGateTest, ACallMakesThePageStepAsideUntilHalfAnHourAfterIt) {
    PermissionsGate gate(secure, new QWidget, ringer());
    CallManager engine;
    gate.setCallEngine(&engine);
    engine.setState(CallStatus::ringingIn, 5);
    EXPECT_EQ(gate.steppedAsideAt(), kStart);

    // Later changes keep the first time.
    Clock::setNowForTest(kStart.addSecs(60));
    engine.setState(CallStatus::active, 5);
    EXPECT_EQ(gate.steppedAsideAt(), kStart);

    // Coming back while the call runs, or within 30 minutes of it, keeps it.
    Clock::setNowForTest(kStart.addSecs(31 * 60));
    test::await(gate.cameToFront());
    EXPECT_EQ(gate.steppedAsideAt(), kStart);
    engine.setState(CallStatus::ended, 5);
    Clock::setNowForTest(kStart.addSecs(20 * 60));
    test::await(gate.cameToFront());
    EXPECT_EQ(gate.steppedAsideAt(), kStart);
    Clock::setNowForTest(kStart.addSecs(31 * 60));
    test::await(gate.cameToFront());
    EXPECT_EQ(gate.steppedAsideAt(), std::nullopt);

    // A call waiting at the ringer counts too.
    waiting = 1;
    gate.callsChanged();
    EXPECT_EQ(gate.steppedAsideAt(), kStart.addSecs(31 * 60));
}

}  // namespace
