// A peer that goes away without a word: the far side runs in a process of its own (quilvaret-rtc-peer),
// which the test kills or freezes once the connection is up. The connection here must then fail, and a
// direct link close, within the silence limit (shortened for the test).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <memory>

#include "core/files/peer_link.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_links.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 2000ms;
// Time for the timer's step, the event loop and a loaded machine on top of the limit.
constexpr auto kSlack = 3000ms;

enum class Gone { killed, frozen };

// The far side, started with the offer and read for its answer.
class FarPeer {
public:
    explicit FarPeer(const char* mode) {
        process_.setProgram(QStringLiteral(QUILVARET_RTC_PEER));
        process_.setArguments({QString::fromLatin1(mode), QString::number(kLimit.count())});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~FarPeer() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() { return process_.waitForStarted(10000); }
    // Sends the offer and answers the far side's answer SDP (empty when none came).
    QString answer(const QString& offer) {
        process_.write(offer.toUtf8().toBase64() + '\n');
        const QByteArray line = nextLine(20000);
        return QString::fromUtf8(QByteArray::fromBase64(line));
    }
    QByteArray nextLine(int timeoutMs) {
        rtctest::waitFor([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, timeoutMs);
        return process_.canReadLine() ? process_.readLine().trimmed() : QByteArray();
    }
    void end(Gone how) {
        if (how == Gone::killed) {
            process_.kill();
            process_.waitForFinished(5000);
        } else {
            ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
        }
    }

private:
    QProcess process_;
};

class PeerSilenceTest : public ::testing::TestWithParam<Gone> {
protected:
    static void SetUpTestSuite() { rtctest::useLoopbackOnly(); }
    void SetUp() override {
        rtc::PeerConnection::setSilenceLimits(kLimit, kLimit);
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }
    void TearDown() override {
        rtc::PeerConnection::setSilenceLimits(rtc::PeerConnection::kMediaSilenceLimit,
                                              rtc::PeerConnection::kDataSilenceLimit);
        rtctest::expectMediaEnded();
    }
};

// A call's connection: connected, then the far side is gone; "failed" comes within the limit, after
// "disconnected" at half of it.
TEST_P(PeerSilenceTest, ACallsConnectionFailsWhenThePeerGoesSilent) {
    FarPeer far("media");
    ASSERT_TRUE(far.started());
    auto peer = std::make_unique<rtc::PeerConnection>(Json{{"iceServers", Json::array()}});
    rtc::MediaStream::Ptr mic = test::await(rtc::MediaDevices::getUserMedia(Json{{"audio", true}, {"video", false}}));
    peer->addTrack(mic->getAudioTracks().front(), mic);
    std::vector<rtc::ConnectionState> states;
    QObject::connect(peer.get(), &rtc::PeerConnection::connectionStateChanged,
                     [&](rtc::ConnectionState state) { states.push_back(state); });
    rtc::SessionDescription offer = test::await(peer->createOffer());
    test::await(peer->setLocalDescription(offer));
    const QString answer = far.answer(test::await(peer->gatheredLocalSdp()));
    ASSERT_FALSE(answer.isEmpty());
    test::await(peer->setRemoteDescription(rtc::SessionDescription{QStringLiteral("answer"), answer}));
    ASSERT_TRUE(rtctest::waitFor([&] { return peer->connectionState() == rtc::ConnectionState::connected; }, 20000));
    // Still connected a while later: a live peer is heard.
    QTest::qWait(static_cast<int>(kLimit.count() * 3 / 2));
    ASSERT_EQ(peer->connectionState(), rtc::ConnectionState::connected);

    far.end(GetParam());
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(rtctest::waitFor([&] { return peer->connectionState() == rtc::ConnectionState::failed; },
                                 static_cast<int>((kLimit + kSlack).count())));
    EXPECT_GE(waited.elapsed(), kLimit.count() / 2);
    EXPECT_NE(std::find(states.begin(), states.end(), rtc::ConnectionState::disconnected), states.end());
    peer.reset();
    rtc::stopTracks(mic);
}

// A direct link: open, echoing; then the far side is gone and the link closes within the limit.
TEST_P(PeerSilenceTest, ADirectLinkClosesWhenThePeerGoesSilent) {
    FarPeer far("link");
    ASSERT_TRUE(far.started());
    RtcLinks links([]() -> QCoro::Task<Json> { co_return Json::array(); });
    PendingOffer pending = test::await(links.offer());
    const QString answer = far.answer(pending.sdp);
    ASSERT_FALSE(answer.isEmpty());
    test::await(pending.accept(answer));
    std::shared_ptr<PeerLink> link = test::await(pending.ready.task(), 20000);
    ASSERT_EQ(far.nextLine(20000), "connected");
    bool closed = false;
    QStringList heard;
    link->onClose = [&] { closed = true; };
    link->onText = [&](QString text) { heard << text; };
    test::await(link->sendText(QStringLiteral("ping")));
    ASSERT_TRUE(rtctest::waitFor([&] { return heard == QStringList{QStringLiteral("ping")}; }, 10000));

    far.end(GetParam());
    ASSERT_TRUE(rtctest::waitFor([&] { return closed; }, static_cast<int>((kLimit + kSlack).count())));
    EXPECT_TRUE(link->closed());
    link.reset();
}

INSTANTIATE_TEST_SUITE_P(KilledOrFrozen, PeerSilenceTest, ::testing::Values(Gone::killed, Gone::frozen),
                         [](const ::testing::TestParamInfo<Gone>& info) {
                             return info.param == Gone::killed ? std::string("Killed") : std::string("Frozen");
                         });

}  // namespace
