// Peer connections and data channels over webrtcbin, two peers in one process on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QUdpSocket>
#include <memory>

#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"

namespace {

using rtc::ConnectionState;
using rtc::DataChannel;
using rtc::PeerConnection;
using test::await;

const Json kNoServers = Json{{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}};

class PeerConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rtctest::useLoopbackOnly(); }
    void TearDown() override {
        a.reset();
        b.reset();
        EXPECT_EQ(PeerConnection::liveCount(), 0) << "a pipeline was left running";
    }

    // Connects a and b with one channel "file" opened by a; waits until both ends are open.
    void connectPair(const Json& configuration = kNoServers) {
        a = std::make_unique<PeerConnection>(configuration);
        b = std::make_unique<PeerConnection>(configuration);
        rtc::DataChannelOptions options;
        options.protocol = QStringLiteral("sctp");
        fromA = a->createDataChannel(QStringLiteral("file"), options);
        QObject::connect(b.get(), &PeerConnection::dataChannel, b.get(), [this](DataChannel* c) { atB = c; });
        exchange = await(rtctest::negotiate(a.get(), b.get()));
        ASSERT_TRUE(rtctest::waitFor([this] {
            return fromA->state() == DataChannel::State::open && atB && atB->state() == DataChannel::State::open;
        })) << "the channel did not open";
    }

    std::unique_ptr<PeerConnection> a;
    std::unique_ptr<PeerConnection> b;
    DataChannel* fromA = nullptr;
    QPointer<DataChannel> atB;
    rtctest::Exchange exchange;
};

}  // namespace

TEST(MaxMessageSize, LocalDescriptionsAdvertiseOurLimit) {
    const QString offer = QStringLiteral(
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n");
    const QString with = rtc::withMaxMessageSize(offer);
    EXPECT_EQ(with, offer + QStringLiteral("a=max-message-size:65544\r\n"));
    EXPECT_EQ(rtc::maxMessageSizeOf(with), 65544);
    // Only once, and an existing limit is left as it is.
    EXPECT_EQ(rtc::withMaxMessageSize(with), with);
    const QString theirs = offer + QStringLiteral("a=max-message-size:100000\r\n");
    EXPECT_EQ(rtc::withMaxMessageSize(theirs), theirs);

    // An application section in the middle gets it before the next section.
    const QString middle = QStringLiteral(
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\nm=video 9 RTP 96\r\n");
    EXPECT_EQ(rtc::withMaxMessageSize(middle),
              QStringLiteral("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
                             "a=max-message-size:65544\r\nm=video 9 RTP 96\r\n"));
}

TEST(MaxMessageSize, WhatAPeerAccepts) {
    struct Case {
        const char* sdp;
        qint64 limit;
    };
    const Case cases[] = {
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n", 65536},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:1073741823\r\n", 1073741823},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:0\r\n", 0},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:lots\r\n", 65536},
        {"v=0\r\nm=audio 9 RTP 96\r\na=max-message-size:9\r\nm=application 9 X\r\n", 65536},
        {"v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=max-message-size:70000\n", 70000},
    };
    for (const Case& c : cases) EXPECT_EQ(rtc::maxMessageSizeOf(QString::fromLatin1(c.sdp)), c.limit) << c.sdp;
}

TEST(TurnServerUri, CarriesTheCredentialsPercentEncoded) {
    struct Case {
        const char* url;
        const char* username;
        const char* credential;
        const char* uri;
    };
    const Case cases[] = {
        {"turn:relay.example:3478?transport=udp", "1700000000:u", "c2VjcmV0/+=",
         "turn://1700000000%3Au:c2VjcmV0%2F%2B%3D@relay.example:3478?transport=udp"},
        {"turns:relay.example:5349", "a b@c", "p:w", "turns://a%20b%40c:p%3Aw@relay.example:5349"},
        {"turn://relay.example", "u", "", "turn://u:@relay.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtc::turnServerUri(QString::fromUtf8(c.url), QString::fromUtf8(c.username),
                                     QString::fromUtf8(c.credential)),
                  QString::fromUtf8(c.uri))
            << c.url;
    }
}

TEST_F(PeerConnectionTest, TwoPeersExchangeTextAndBinaryFramesWholeAndInOrder) {
    connectPair();
    EXPECT_EQ(a->connectionState(), ConnectionState::connected);
    EXPECT_EQ(atB->label(), QStringLiteral("file"));

    // Full SDP both ways: every candidate is in it, on the loopback address only, with our limit.
    for (const QString& sdp : {exchange.offer, exchange.answer}) {
        const QStringList found = rtctest::candidates(sdp);
        ASSERT_FALSE(found.isEmpty()) << sdp.toStdString();
        for (const QString& line : found) EXPECT_TRUE(line.contains(QLatin1String(" 127.0.0.1 "))) << line.toStdString();
        EXPECT_TRUE(sdp.contains(QLatin1String("a=max-message-size:65544"))) << sdp.toStdString();
    }
    EXPECT_EQ(fromA->maxMessageSize(), 65544);

    QStringList textsAtB;
    QStringList textsAtA;
    QList<QByteArray> framesAtB;
    QObject::connect(atB, &DataChannel::textMessage, [&](const QString& t) { textsAtB << t; });
    QObject::connect(fromA, &DataChannel::textMessage, [&](const QString& t) { textsAtA << t; });
    QObject::connect(atB, &DataChannel::binaryMessage, [&](const QByteArray& f) { framesAtB << f; });

    fromA->sendText(QStringLiteral("{\"k\":\"hello\"}"));
    // The stack cannot send an empty message (it breaks the channel): refused, and the channel lives on.
    EXPECT_THROW(fromA->sendText(QString()), rtc::RtcError);
    EXPECT_THROW(fromA->sendBytes(QByteArray()), rtc::RtcError);
    fromA->sendText(QStringLiteral("{}"));
    atB->sendText(QStringLiteral("grüße ✓"));
    // 1 MiB of data in frames of 8 + 65,536 bytes: more than the 64 KiB default of SCTP.
    const int frames = 16;
    QCryptographicHash sent(QCryptographicHash::Sha256);
    for (int i = 0; i < frames; ++i) {
        const QByteArray f = rtctest::frame(i, 65536);
        sent.addData(f);
        fromA->sendBytes(f);
    }
    ASSERT_TRUE(rtctest::waitFor([&] { return framesAtB.size() == frames && textsAtA.size() == 1; }));
    EXPECT_EQ(textsAtB, (QStringList{QStringLiteral("{\"k\":\"hello\"}"), QStringLiteral("{}")}));
    EXPECT_EQ(textsAtA, QStringList{QStringLiteral("grüße ✓")});
    QCryptographicHash received(QCryptographicHash::Sha256);
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(framesAtB[i], rtctest::frame(i, 65536)) << "frame " << i;
        received.addData(framesAtB[i]);
    }
    EXPECT_EQ(received.result(), sent.result());
}

TEST_F(PeerConnectionTest, APeerThatNamesNoLimitGetsNothingLargerThan64KiB) {
    a = std::make_unique<PeerConnection>(kNoServers);
    b = std::make_unique<PeerConnection>(kNoServers);
    fromA = a->createDataChannel(QStringLiteral("file"));
    QObject::connect(b.get(), &PeerConnection::dataChannel, b.get(), [this](DataChannel* c) { atB = c; });
    // b's answer reaches a without a limit, as from a stack that names none.
    await([](PeerConnection* a, PeerConnection* b) -> QCoro::Task<void> {
        rtc::SessionDescription offer = co_await a->createOffer();
        co_await a->setLocalDescription(offer);
        offer.sdp = co_await a->gatheredLocalSdp();
        co_await b->setRemoteDescription(offer);
        rtc::SessionDescription answer = co_await b->createAnswer();
        co_await b->setLocalDescription(answer);
        answer.sdp = co_await b->gatheredLocalSdp();
        answer.sdp.remove(QStringLiteral("a=max-message-size:65544\r\n"));
        co_await a->setRemoteDescription(answer);
    }(a.get(), b.get()));
    ASSERT_TRUE(rtctest::waitFor([this] { return fromA->state() == DataChannel::State::open && atB; }));
    EXPECT_EQ(fromA->maxMessageSize(), 65536);

    QList<QByteArray> got;
    QObject::connect(atB, &DataChannel::binaryMessage, [&](const QByteArray& f) { got << f; });
    EXPECT_THROW(fromA->sendBytes(rtctest::frame(0, 65536)), rtc::RtcError);
    fromA->sendBytes(rtctest::frame(1, 65528));
    // The other way the limit is ours: a message of that size passes, a longer one is refused.
    EXPECT_EQ(atB->maxMessageSize(), rtc::kLocalMaxMessageSize);
    QList<QByteArray> gotAtA;
    QObject::connect(fromA, &DataChannel::binaryMessage, [&](const QByteArray& f) { gotAtA << f; });
    EXPECT_THROW(atB->sendBytes(rtctest::frame(3, int(rtc::kLocalMaxMessageSize) - 7)), rtc::RtcError);
    atB->sendBytes(rtctest::frame(2, int(rtc::kLocalMaxMessageSize) - 8));
    ASSERT_TRUE(rtctest::waitFor([&] { return got.size() == 1 && gotAtA.size() == 1; }))
        << got.size() << " at b, " << gotAtA.size() << " at a, a is " << int(fromA->state());
    EXPECT_EQ(got[0], rtctest::frame(1, 65528));
    EXPECT_EQ(gotAtA[0], rtctest::frame(2, int(rtc::kLocalMaxMessageSize) - 8));
}

TEST_F(PeerConnectionTest, SendingOnAChannelThatIsNotOpenFails) {
    a = std::make_unique<PeerConnection>(kNoServers);
    DataChannel* channel = a->createDataChannel(QStringLiteral("file"));
    EXPECT_EQ(channel->state(), DataChannel::State::connecting);
    EXPECT_THROW(channel->sendText(QStringLiteral("x")), rtc::RtcError);
    EXPECT_THROW(channel->sendBytes(QByteArray("x")), rtc::RtcError);
    a->close();
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(a->connectionState(), ConnectionState::closed);
    EXPECT_THROW(a->createDataChannel(QStringLiteral("late")), rtc::RtcError);
    EXPECT_THROW(await(a->createOffer()), rtc::RtcError);
    EXPECT_EQ(await(a->gatheredLocalSdp()), QString());
}

TEST_F(PeerConnectionTest, GatheringThatDoesNotCompleteGivesTheCandidatesFoundWithinTheWait) {
    // A STUN server that never answers keeps gathering open for far longer than the wait.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    a = std::make_unique<PeerConnection>(
        Json{{"iceServers", {{{"urls", {QStringLiteral("stun:127.0.0.1:%1").arg(silent.localPort())}}}}}});
    a->createDataChannel(QStringLiteral("file"));
    await(a->setLocalDescription(await(a->createOffer())));
    QElapsedTimer clock;
    clock.start();
    const QString sdp = await(a->gatheredLocalSdp(std::chrono::milliseconds(1500)));
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_NE(a->iceGatheringState(), rtc::IceGatheringState::complete);
    EXPECT_FALSE(rtctest::candidates(sdp).isEmpty()) << sdp.toStdString();
}

TEST_F(PeerConnectionTest, DestroyingAConnectionWithWorkPendingDoesNotCrash) {
    // Every kind of pending work at once, then the connection goes away before any of it comes back.
    for (int round = 0; round < 5; ++round) {
        auto pc = std::make_unique<PeerConnection>(kNoServers);
        DataChannel* channel = pc->createDataChannel(QStringLiteral("file"));
        QPointer<DataChannel> guard(channel);
        auto offer = pc->createOffer();
        auto stats = pc->stats();
        auto gathered = pc->gatheredLocalSdp();
        if (round % 2) QTest::qWait(round * 3);  // let some of the stack's callbacks be queued already
        pc.reset();
        EXPECT_TRUE(guard.isNull());
        EXPECT_EQ(PeerConnection::liveCount(), 0);
        EXPECT_THROW(await(std::move(offer), 5000), rtc::RtcError);
        EXPECT_THROW(await(std::move(stats), 5000), rtc::RtcError);
        EXPECT_EQ(await(std::move(gathered), 5000), QString());
    }
    QTest::qWait(100);
}

TEST_F(PeerConnectionTest, DestroyingAConnectedPeerWhileMessagesArriveDoesNotCrash) {
    connectPair();
    int atBCount = 0;
    QObject::connect(atB, &DataChannel::binaryMessage, [&](const QByteArray&) { ++atBCount; });
    for (int i = 0; i < 64; ++i) fromA->sendBytes(rtctest::frame(i, 60000));
    for (int i = 0; i < 64; ++i) atB->sendBytes(rtctest::frame(i, 60000));
    // b goes while both directions are busy, then a while its sender waits for a peer that has gone
    // silent (which must not hold the teardown until SCTP gives up, minutes later).
    ASSERT_TRUE(rtctest::waitFor([&] { return atBCount > 0; }));
    b.reset();
    EXPECT_TRUE(atB.isNull());
    for (int i = 0; i < 64 && fromA->state() == DataChannel::State::open; ++i) {
        fromA->sendBytes(rtctest::frame(i, 60000));
    }
    QTest::qWait(200);
    a.reset();
    QTest::qWait(100);
}

TEST_F(PeerConnectionTest, WithARelayAndTheRelayPolicyOnlyRelayCandidatesAreUsed) {
    if (rtctest::Coturn::binary().isEmpty()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    rtctest::Coturn turn;
    ASSERT_TRUE(turn.start()) << turn.log.toStdString();
    connectPair(turn.relayConfiguration());
    for (const QString& sdp : {exchange.offer, exchange.answer}) {
        const QStringList found = rtctest::candidates(sdp);
        ASSERT_FALSE(found.isEmpty()) << sdp.toStdString();
        for (const QString& line : found) EXPECT_TRUE(line.contains(QLatin1String(" typ relay"))) << line.toStdString();
    }
    QByteArray got;
    QObject::connect(atB, &DataChannel::binaryMessage, [&](const QByteArray& f) { got = f; });
    fromA->sendBytes(rtctest::frame(7, 65536));
    ASSERT_TRUE(rtctest::waitFor([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got, rtctest::frame(7, 65536));
}
