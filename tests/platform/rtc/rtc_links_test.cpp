// Direct links over WebRTC: offer, answer and accept between two link factories in one process.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QUdpSocket>
#include <memory>

#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_links.h"
#include "platform/rtc/rtc_support.h"

namespace {

using test::await;

QCoro::Task<Json> noServers() { co_return Json::array(); }

// Both sides of one link, set up through the offer and answer SDPs as the signalling would carry them.
struct LinkPair {
    std::optional<PendingOffer> offer;
    std::optional<PendingAnswer> answer;
    std::shared_ptr<PeerLink> offerer;
    std::shared_ptr<PeerLink> answerer;
};

QCoro::Task<void> connectLinks(RtcLinks* links, LinkPair* pair) {
    PendingOffer offer = co_await links->offer();
    pair->offer = offer;
    PendingAnswer answer = co_await links->answer(offer.sdp);
    pair->answer = answer;
    co_await offer.accept(answer.sdp);
    pair->offerer = co_await offer.ready;
    pair->answerer = co_await answer.ready;
}

class RtcLinksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rtctest::useLoopbackOnly(); }
    void TearDown() override {
        for (auto& link : {pair.offerer, pair.answerer}) {
            if (link) await(link->close());
        }
        if (pair.offer) await(pair.offer->close());
        if (pair.answer) await(pair.answer->close());
        pair = {};
        // A closed link stops its connection once the channel's closing has gone out (at most 1 s).
        EXPECT_TRUE(rtctest::waitFor([] { return rtc::PeerConnection::liveCount() == 0; }, 3000))
            << "a pipeline was left running";
    }

    RtcLinks links{&noServers};
    LinkPair pair;
};

}  // namespace

TEST_F(RtcLinksTest, LinksCarryTextAndAMebibyteOfFramesWholeAndInOrder) {
    await(connectLinks(&links, &pair));
    ASSERT_TRUE(pair.offerer && pair.answerer);
    EXPECT_FALSE(rtctest::candidates(pair.offer->sdp).isEmpty());
    EXPECT_FALSE(rtctest::candidates(pair.answer->sdp).isEmpty());
    EXPECT_EQ(pair.offerer->maxMessageSize(), 65544);
    EXPECT_EQ(pair.answerer->maxMessageSize(), 65544);

    QStringList texts;
    QList<QByteArray> frames;
    QStringList replies;
    pair.answerer->onText = [&](QString t) { texts << t; };
    pair.answerer->onBytes = [&](QByteArray b) { frames << b; };
    pair.offerer->onText = [&](QString t) { replies << t; };

    await(pair.offerer->sendText(QStringLiteral("{\"k\":\"want\"}")));
    const int count = 16;
    for (int i = 0; i < count; ++i) {
        await(pair.offerer->sendBytes(rtctest::frame(i, 65536)));
        await(pair.offerer->drain(PeerLink::kDrainLimit));
    }
    await(pair.answerer->sendText(QStringLiteral("{\"k\":\"done\"}")));
    ASSERT_TRUE(rtctest::waitFor([&] { return frames.size() == count && !replies.isEmpty(); }));
    EXPECT_EQ(texts, QStringList{QStringLiteral("{\"k\":\"want\"}")});
    EXPECT_EQ(replies, QStringList{QStringLiteral("{\"k\":\"done\"}")});
    for (int i = 0; i < count; ++i) EXPECT_EQ(frames[i], rtctest::frame(i, 65536)) << "frame " << i;

    // A message longer than the other device accepts is refused before anything is sent.
    EXPECT_THROW(await(pair.offerer->sendBytes(rtctest::frame(99, 65537))), std::runtime_error);
    EXPECT_FALSE(pair.offerer->closed());
}

TEST_F(RtcLinksTest, ClosingEndsBothSidesOnceAndSendingThenFails) {
    await(connectLinks(&links, &pair));
    int offererClosed = 0;
    int answererClosed = 0;
    pair.offerer->onClose = [&] { ++offererClosed; };
    pair.answerer->onClose = [&] { ++answererClosed; };

    await(pair.offerer->close());
    await(pair.offerer->close());
    EXPECT_TRUE(pair.offerer->closed());
    EXPECT_EQ(offererClosed, 1);
    try {
        await(pair.offerer->sendText(QStringLiteral("late")));
        ADD_FAILURE() << "sent on a closed link";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "closed");
    }
    EXPECT_THROW(await(pair.offerer->sendBytes(QByteArray("x"))), std::runtime_error);
    // The other device learns of it when its channel closes.
    ASSERT_TRUE(rtctest::waitFor([&] { return answererClosed == 1; }));
    EXPECT_TRUE(pair.answerer->closed());
}

TEST_F(RtcLinksTest, ALinkThatClosesBeforeItOpensFailsReady) {
    PendingOffer offer = await(links.offer());
    pair.offer = offer;
    // Closed before any answer came: ready fails, and the failure is a value, never a crash.
    await(offer.close());
    try {
        await(offer.ready.task(), 5000);
        ADD_FAILURE() << "ready completed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No direct connection.");
    }
    EXPECT_THROW(await(offer.accept(QStringLiteral("v=0\r\n"))), std::runtime_error);
}

TEST_F(RtcLinksTest, AnOfferWithoutAChannelGivesALinkThatNeverOpensAndClosesCleanly) {
    // The stack reads any text as an (empty) description: the answer names nothing to connect, and
    // its user closes the link when it does not open in time.
    PendingAnswer answer = await(links.answer(QStringLiteral("not an offer")));
    pair.answer = answer;
    EXPECT_TRUE(rtctest::candidates(answer.sdp).isEmpty());
    EXPECT_FALSE(answer.ready.done());
    await(answer.close());
    try {
        await(answer.ready.task(), 5000);
        ADD_FAILURE() << "ready completed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No direct connection.");
    }
}

TEST_F(RtcLinksTest, DrainLooksAtTheQueueOnlyAfterAMebibyte) {
    await(connectLinks(&links, &pair));
    // A limit of 0 is one no queue is ever under: a drain that looked would wait its full 30 s.
    // Under 1 MiB since the last look, it does not look.
    for (int i = 0; i < 14; ++i) await(pair.offerer->sendBytes(rtctest::frame(i, 65536)));
    await(pair.offerer->drain(0), 5000);
    // Past 1 MiB it waits until the queue is below the limit, then counts afresh.
    for (int i = 14; i < 20; ++i) await(pair.offerer->sendBytes(rtctest::frame(i, 65536)));
    await(pair.offerer->drain(1), 20000);
    await(pair.offerer->drain(0), 5000);
}

TEST_F(RtcLinksTest, AConnectionThatFailsBeforeTheChannelOpensFailsReady) {
    PendingOffer offer = await(links.offer());
    pair.offer = offer;
    PendingAnswer answer = await(links.answer(offer.sdp));
    pair.answer = answer;
    // The answer reaches the offerer pointing at a port where nobody listens.
    QUdpSocket gone;
    ASSERT_TRUE(gone.bind(QHostAddress::LocalHost, 0));
    const quint16 deadPort = gone.localPort();
    gone.close();
    QStringList lines = answer.sdp.split(QStringLiteral("\r\n"));
    for (QString& line : lines) {
        if (!line.startsWith(QLatin1String("a=candidate:"))) continue;
        QStringList parts = line.split(QLatin1Char(' '));
        parts[5] = QString::number(deadPort);
        line = parts.join(QLatin1Char(' '));
    }
    await(answer.close());
    // ICE gives up after some seconds of unanswered checks.
    await(offer.accept(lines.join(QStringLiteral("\r\n"))));
    try {
        await(offer.ready.task(), 60000);
        ADD_FAILURE() << "ready completed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No direct connection.");
    }
}
