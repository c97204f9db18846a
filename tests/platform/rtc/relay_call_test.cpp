// Calls that must not show a person's address, through the relay that scripts/run starts beside the
// devserver (coturn on loopback, checking the devserver's time-limited credentials): each kind of relay-only
// call connects through it and only through it, fails in plain words without it, and the relay turns away
// credentials that are past their time or not made under its secret.
#include <gtest/gtest.h>

#include <QDateTime>
#include <chrono>
#include <functional>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_privacy.h"
#include "core/calls/calls.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "platform/rtc/call_pair.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/turn_relay.h"
#include "support/await.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

class RelayCallTest : public rtctest::CallPairTest {
protected:
    rtctest::TurnRelayProcess relay;

    std::vector<rtc::FakeDevice> devices() const override {
        return {{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}};
    }

    void SetUp() override {
        CallPairTest::SetUp();
        if (!rtctest::TurnRelayProcess::installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
        ASSERT_TRUE(relay.start()) << relay.log.toStdString();
    }

    // The offer or answer SDP the side received last.
    QString lastSdp(Side& side, const char* kind) {
        QString sdp;
        for (const Json& payload : received[&side])
            if (json::string(payload, "k") == QLatin1String(kind)) sdp = json::string(payload, "sdp");
        return sdp;
    }

    // Lets the ended calls leave and the engines forget the server's list (kept for half of its hour).
    void forgetCalls() {
        ClockTimer::advanceForTest(2s);
        ClockTimer::advanceForTest(1801s);
    }
};

struct RelayKind {
    const char* name;
    // Makes the chat a chat whose calls must be relayed, for the side that calls.
    std::function<void()> make;
    bool bobCalls;
};

// Each kind of one-to-one call that must be relayed: with the relay it rings, connects and carries sound,
// the caller offered relay candidates only and both sides' chosen pairs go through the relay; without it
// the call ends before any offer with the plain text.
TEST_F(RelayCallTest, EveryRelayOnlyCallGoesThroughTheRelayAndFailsPlainlyWithoutIt) {
    const RelayKind kinds[] = {
        {"Always relay calls", [this] { await(ann.session->setRelayCalls(true)); }, false},
        {"a message request",
         [this] {
             server.state().chat(chatId)->requestFor.insert(bob.userId);
             await(bob.session->refreshChats());
             ASSERT_TRUE(bob.session->chatById(chatId)->isRequest());
         },
         true},
    };
    const QString refused = calls::relayMissing().text();
    for (const RelayKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        kind.make();
        Side& caller = kind.bobCalls ? bob : ann;
        Side& callee = kind.bobCalls ? ann : bob;
        ASSERT_TRUE(call_privacy::relayOnlyFor(*caller.session, chatId));

        server.state().turn = relay.relay(3600);
        engine(caller).start(chatId, false);
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(callee).status() == CallStatus::ringingIn; }, 60000))
            << engine(caller).endReason().value_or("").toStdString();
        EXPECT_TRUE(engine(caller).relayOnly());
        const QStringList offered = rtctest::candidates(lastSdp(callee, "offer"));
        ASSERT_FALSE(offered.isEmpty());
        for (const QString& line : offered)
            EXPECT_TRUE(line.contains(QLatin1String(" typ relay"))) << line.toStdString();

        runDetached(engine(callee).accept(), "test");
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                return engine(caller).status() == CallStatus::active &&
                       engine(callee).status() == CallStatus::active;
            },
            60000))
            << engine(caller).endReason().value_or("").toStdString() << " / "
            << engine(callee).endReason().value_or("").toStdString();
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                return rtctest::tonesHeard(engine(caller).remoteStream()) > 10 &&
                       rtctest::tonesHeard(engine(callee).remoteStream()) > 10;
            },
            60000));
        // The route is checked on connecting and again 5 s later.
        ClockTimer::advanceForTest(5s);
        ASSERT_TRUE(
            rtctest::waitFor([&] { return engine(caller).relayed() && engine(callee).relayed(); }, 30000))
            << engine(caller).relayed() << " " << engine(callee).relayed();
        EXPECT_EQ(engine(caller).routeLabel(), QStringLiteral("Via server"));
        EXPECT_EQ(engine(callee).routeLabel(), QStringLiteral("Via server"));
        await(engine(caller).hangUp());
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(callee).status() == CallStatus::ended; }, 60000));
        forgetCalls();

        // No relay listed: the same call is refused before anything goes out.
        server.state().turn.reset();
        const size_t heard = received[&callee].size();
        engine(caller).start(chatId, false);
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(caller).status() == CallStatus::ended; }, 20000));
        EXPECT_EQ(engine(caller).endReason(), refused);
        QTest::qWait(500);
        EXPECT_EQ(received[&callee].size(), heard);
        forgetCalls();

        await(ann.session->setRelayCalls(false));
        server.state().chat(chatId)->requestFor.clear();
        await(bob.session->refreshChats());
    }
}

// The relay takes a credential only while it is good and only when it was made under the shared secret:
// a connection limited to relays gets a relay candidate from a fresh one and none from the others.
TEST_F(RelayCallTest, TheRelayRefusesCredentialsPastTheirTimeOrUnderAnotherSecret) {
    const auto serversFrom = [&](const dev::TurnRelay& turn) {
        server.state().turn = turn;
        return calls::iceServersFrom(await(ann.session->api().get(QStringLiteral("/calls/ice-servers"))));
    };
    dev::TurnRelay otherSecret = relay.relay(3600);
    otherSecret.secret = "not the relay's secret";
    const Json expired = serversFrom(relay.relay(1));
    const Json fresh = serversFrom(relay.relay(3600));
    const Json forged = serversFrom(otherSecret);
    // The username begins with the moment the credential expires.
    const qint64 expiry = json::string(expired[1], "username").section(u':', 0, 0).toLongLong();
    ASSERT_TRUE(rtctest::waitFor([&] { return QDateTime::currentSecsSinceEpoch() > expiry; }, 5000));

    struct Case {
        const char* name;
        const Json& servers;
        bool relayed;
    };
    const Case cases[] = {
        {"fresh", fresh, true}, {"expired", expired, false}, {"another secret", forged, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::PeerConnection connection(Json{
            {"iceServers", c.servers}, {"sdpSemantics", "unified-plan"}, {"iceTransportPolicy", "relay"}});
        connection.createDataChannel(QStringLiteral("probe"), {});
        const rtc::SessionDescription offer = await(connection.createOffer());
        await(connection.setLocalDescription(offer));
        const QStringList found = rtctest::candidates(await(connection.gatheredLocalSdp()));
        EXPECT_EQ(!found.isEmpty(), c.relayed) << found.join(u'\n').toStdString();
        for (const QString& line : found)
            EXPECT_TRUE(line.contains(QLatin1String(" typ relay"))) << line.toStdString();
    }
}

}  // namespace
