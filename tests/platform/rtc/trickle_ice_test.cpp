// Trickle ICE between two connections on the loopback address: descriptions go without candidates,
// every candidate travels on its own, and those that come before the peer's description wait for it.
#include <gtest/gtest.h>

#include <QList>

#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"

namespace {

QCoro::Task<void> offerAndAnswer(rtc::PeerConnection* a, rtc::PeerConnection* b) {
    rtc::SessionDescription offer = co_await a->createOffer();
    co_await a->setLocalDescription(offer);
    co_await b->setRemoteDescription(offer);
    rtc::SessionDescription answer = co_await b->createAnswer();
    co_await b->setLocalDescription(answer);
    co_await a->setRemoteDescription(answer);
}

TEST(TrickleIce, CandidatesTrickledBothWaysConnectAndEarlyOnesWaitForTheDescription) {
    rtctest::useLoopbackOnly();
    {
        rtc::PeerConnection a(Json{{"iceServers", Json::array()}});
        rtc::PeerConnection b(Json{{"iceServers", Json::array()}});
        a.createDataChannel(QStringLiteral("chat"));
        QList<rtc::IceCandidate> fromA;
        QList<rtc::IceCandidate> fromB;
        // a's candidates reach b at once, before b has any description (they must wait there).
        QObject::connect(&a, &rtc::PeerConnection::iceCandidate, [&](const rtc::IceCandidate& c) {
            fromA << c;
            b.addIceCandidate(c);
        });
        QObject::connect(&b, &rtc::PeerConnection::iceCandidate, [&](const rtc::IceCandidate& c) {
            fromB << c;
            a.addIceCandidate(c);
        });
        test::await(offerAndAnswer(&a, &b));
        // The descriptions went before gathering, with no candidate: only trickling can connect them.
        EXPECT_TRUE(rtctest::candidates(b.remoteDescription()->sdp).isEmpty());
        ASSERT_TRUE(rtctest::waitFor([&] {
            return a.connectionState() == rtc::ConnectionState::connected &&
                   b.connectionState() == rtc::ConnectionState::connected;
        })) << "a: " << rtc::toText(a.connectionState()).toStdString()
            << " b: " << rtc::toText(b.connectionState()).toStdString();
        ASSERT_FALSE(fromA.isEmpty());
        ASSERT_FALSE(fromB.isEmpty());
        // Each names the media section it belongs to, by index and by the id in the description.
        const QString mid = b.localDescription()->sdp.section(QStringLiteral("a=mid:"), 1).section(QLatin1Char('\r'), 0, 0);
        ASSERT_FALSE(mid.isEmpty());
        for (const rtc::IceCandidate& c : fromA + fromB) {
            if (c.candidate.isEmpty()) continue;
            EXPECT_TRUE(c.candidate.startsWith(QLatin1String("candidate:"))) << c.candidate.toStdString();
            EXPECT_EQ(c.sdpMid, mid);
            EXPECT_EQ(c.sdpMLineIndex, 0);
        }
        a.close();
        EXPECT_THROW(a.addIceCandidate(fromB.first()), rtc::RtcError);
    }
    rtctest::expectMediaEnded();
}

}  // namespace
