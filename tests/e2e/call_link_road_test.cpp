// A call through its link, as two people use it with the program itself, relayed by a real TURN server:
// Ann makes a call link on the Calls tab, sends it to Bob in their chat and starts the call in the link's
// chat; Bob, who has no camera, comes in through the link after her call began, meets her in it and sees
// her camera through the relay; each leaves with one click.
#include <gtest/gtest.h>

#include "platform/rtc/turn_relay.h"
#include "road_people.h"

namespace {

using road::Person;
using road::RoadTest;

using CallLinkRoadTest = RoadTest;

TEST_F(CallLinkRoadTest, BobComesInThroughTheLinkAfterAnnsCallBeganAndMeetsHer) {
    nameRoad(QStringLiteral("road-call-link"));
    if (!rtctest::TurnRelayProcess::installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    rtctest::TurnRelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.log.toStdString();
    // The devserver reads the relay's secret from the relay's own file, as scripts/run gives it.
    serve({QStringLiteral("--turn"), QStringLiteral("127.0.0.1:%1").arg(relay.port()), QStringLiteral("--turn-secret-file"),
           relay.secretFile()},
          false);
    const QString list = QStringLiteral("message-list");
    ann->start();
    signUp(*ann, "ann.lee");
    qputenv("QUILVARET_ROAD_NO_CAMERA", "1");
    bob->start();
    qunsetenv("QUILVARET_ROAD_NO_CAMERA");
    signUp(*bob, "bob.ray");
    startChat(*ann, "bob.ray", "Bob", QStringLiteral("Hi Bob, a call later?"));
    bob->step(click("chats-list", "Ann"));
    bob->step(wait(list, QStringLiteral("a call later"), {}, 30000));

    ann->step(click("home-tab-calls"));
    ann->step(click("calls-link-tile"));
    ann->step(wait("call-link-name"));
    ann->step(click("call-link-create-go"));
    ann->step(wait("call-link-sheet-content", {}, {}, 30000));
    ann->step(click("call-link-copy"));
    ann->step(key("call-link-sheet-content", "Escape"));
    ann->step(gone("call-link-sheet-content"));
    ann->step(click("home-tab-chats"));
    ann->step(click("chats-list", "Bob"));
    ann->step(key("composer", "Ctrl+V"));
    ann->step(click("send"));
    ann->step(wait(list, QStringLiteral("/call/"), {}, 30000));
    shoot("link-sent");
    // Ann starts the call in the link's chat.
    ann->step(click("chats-list", "Call"));
    ann->step(click("call-link-start"));
    ann->step(wait("group-call-leave", {}, {}, 30000));
    shoot("ann-in-call");

    bob->step(wait(list, QStringLiteral("/call/"), {}, 30000));
    bob->step(click(list, QStringLiteral("/call/")));
    bob->step(wait("confirm", {}, {}, 30000));
    shoot("join-ask");
    bob->step(click({}, "Join call", "confirm"));
    bob->step(wait("group-call-screen", {}, {}, 30000));
    bob->step(wait("group-call-tile-name", "Ann", {}, 60000));
    ann->step(wait("group-call-tile-name", "Bob", {}, 60000));
    bob->step({{"do", "video"}, {"name", "group-call-video"}, {"changes", 5}, {"timeout", 90000}});
    shoot("both-in-call");
    bob->step(click("group-call-leave", {}, {}));
    bob->step(gone("group-call-screen", {}, 10000));
    ann->step(click("group-call-leave", {}, {}));
    ann->step(gone("group-call-screen", {}, 10000));
    shoot("both-left");
}

}  // namespace
