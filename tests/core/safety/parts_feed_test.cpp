// One watcher's feed of a recording's parts: merging pages, the cursor, parts held on disk, paging in one
// poll, the 3-second timer while live, events and disposal.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/parts_feed.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"

using namespace std::chrono_literals;
using test::await;
using test::Reply;

namespace {

// A null kind leaves the key out altogether, which the feed reads as audio: part(nullptr, 0) ends
// up under "audio:0".
Json part(const char* kind, Json seq) {
    Json p{{"seq", std::move(seq)}, {"on_server", true}, {"sha256", "00"}};
    if (kind) p["kind"] = kind;
    return p;
}

// The recording is left out of the answer when none is given, as on the follow-up pages below, so
// a page can bring parts without repeating the status.
Json page(Json parts, qint64 after, bool more, Json recording = Json()) {
    Json answer{{"parts", std::move(parts)}, {"after", after}, {"more", more}};
    if (!recording.is_null()) answer["recording"] = std::move(recording);
    return answer;
}

class PartsFeedTest : public ::testing::Test {
protected:
    test::FakeServer server;
    Api api{server.base(), QStringLiteral("tok")};
    // Time moves when a test calls advance, so the three-second timer can be driven without real
    // waiting.
    std::shared_ptr<test::FakePanicClock> clock = std::make_shared<test::FakePanicClock>();
    const QString path = QStringLiteral("/api/v1/panic/r1/parts");

    // The query strings in the order the server received them, which shows the cursor each page
    // was asked with.
    QStringList cursors() const {
        QStringList list;
        for (const auto& r : server.requests("GET", path)) list << r.query;
        return list;
    }
};

}  // namespace

TEST_F(PartsFeedTest, TakeMergesPartsKeepsTheCursorFromGoingBackAndCountsNewKeys) {
    PartsFeed feed(api, QStringLiteral("r1"), clock);
    // The keys are kind and seq, so front:0 and audio:0 are two parts. With audio:1 that makes
    // three new keys.
    EXPECT_EQ(feed.take(page(Json::array({part(nullptr, 0), part("front", 0), part("audio", 1)}), 3, false,
                             Json{{"status", "recording"}, {"kinds", Json::array({"audio", "front", "back"})}})),
              3);
    EXPECT_TRUE(feed.live());
    EXPECT_EQ(feed.after(), 3);
    Json again = part("audio", 0);
    again["sha256"] = "ff";
    // This page's cursor is 1, behind the 3 already reached. Of its two parts only audio:2 is new,
    // which brings the total from three to four.
    EXPECT_EQ(feed.take(page(Json::array({again, part("audio", 2)}), 1, false)), 1) << "audio:0 is known";
    EXPECT_EQ(feed.after(), 3) << "the cursor never moves back";
    EXPECT_EQ(feed.parts()["audio:0"]["sha256"], "ff") << "the later description wins";
    EXPECT_EQ(feed.parts().size(), 4u);
    EXPECT_EQ(feed.kinds(), (QStringList{"audio", "front", "back"})) << "back is announced before any part";
    const QList<Json> audio = feed.ofKind(QStringLiteral("audio"));
    ASSERT_EQ(audio.size(), 3);
    EXPECT_EQ(audio[0]["seq"], 0);
    EXPECT_EQ(audio[2]["seq"], 2);

    // A page without parts still carries news: its status alone turns the feed from live to ended.
    feed.take(page(Json::array(), 2, false, Json{{"status", "ended"}}));
    EXPECT_TRUE(feed.ended());
    EXPECT_FALSE(feed.live());
    EXPECT_THROW(feed.take(Json::array()), std::runtime_error);
    // Entries are merged one by one in order, so the throw at the bare 3 comes after audio:7 is
    // stored and before audio:8 is looked at. A caller that catches it has to expect a partly
    // merged page.
    EXPECT_THROW(feed.take(page(Json::array({part("audio", 7), Json(3), part("audio", 8)}), 9, false)),
                 std::runtime_error);
    EXPECT_TRUE(feed.parts().contains("audio:7")) << "entries before the bad one stay";
    EXPECT_FALSE(feed.parts().contains("audio:8"));
}

TEST_F(PartsFeedTest, PartsHeldOnDiskJoinUnlessKnownAndBadKeysAreIgnored) {
    QTemporaryDir dir;
    PanicDisk::setFilesDirForTest(dir.path());
    // Part 4 is written before part 2 and under the bare id. The list below shows both as audio
    // and sorted by seq, with the kinds in the order audio, front, back.
    PanicDisk::put(QStringLiteral("r1"), 4, "a");
    PanicDisk::put(QStringLiteral("r1"), 2, "a");
    PanicDisk::put(PanicFolder(QStringLiteral("r1"), QStringLiteral("back")), 0, "b");
    PanicDisk::put(PanicFolder(QStringLiteral("r1"), QStringLiteral("front")), 1, "f");
    EXPECT_EQ(partsHeld(QStringLiteral("r1")), (QStringList{"audio:2", "audio:4", "front:1", "back:0"}));
    EXPECT_TRUE(partsHeld(QStringLiteral("nothing")).isEmpty());
    // Takes the override back before the temporary folder goes. The rest of the test needs no
    // files, since addHeld works from the key texts alone.
    PanicDisk::setFilesDirForTest({});

    PartsFeed feed(api, QStringLiteral("r1"), clock);
    feed.take(page(Json::array({part("audio", 2)}), 1, false));
    // Of the six keys audio:2 is known already, three have no usable number after a colon, and
    // audio:4 and front:1 remain, so two are added.
    EXPECT_EQ(feed.addHeld({"audio:2", "audio:4", "nocolon", "audio:x", "audio:", "front:1"}), 2);
    EXPECT_EQ(feed.parts()["audio:4"], (Json{{"kind", "audio"}, {"seq", 4}, {"here", true}}));
    EXPECT_EQ(feed.parts()["audio:2"]["on_server"], true) << "the server's description stays";
    feed.take(page(Json::array({part("audio", 4)}), 2, false));
    EXPECT_FALSE(feed.parts()["audio:4"].contains("here")) << "the server's description replaces the disk's";
}

TEST_F(PartsFeedTest, OnePollFollowsMoreFromTheCursorAndTellsListenersOnce) {
    // The first page says there is more and gives the cursor 2, so the same poll asks again with
    // after=2. Both pages together cause one signal.
    server.onSequence("GET", path,
                      {Reply::json(page(Json::array({part("audio", 0), part("audio", 1)}), 2, true,
                                        Json{{"status", "recording"}})),
                       Reply::json(page(Json::array({part("audio", 2)}), 3, false))});
    PartsFeed feed(api, QStringLiteral("r1"), clock);
    QSignalSpy told(&feed, &PartsFeed::changed);
    await(feed.poll());
    EXPECT_EQ(cursors(), (QStringList{"after=0", "after=2"}));
    EXPECT_EQ(feed.parts().size(), 3u);
    EXPECT_EQ(told.count(), 1);

    // A failed page keeps what came before it and tells nobody; the next poll starts at the same cursor.
    server.onSequence("GET", path,
                      {Reply::json(page(Json::array({part("audio", 3)}), 4, true)), Reply::json(Json::object(), 500)});
    // The 500 on the second page does not reach the caller: poll finishes normally, with audio:3
    // merged and the cursor at 4.
    await(feed.poll());
    EXPECT_EQ(feed.parts().size(), 4u);
    EXPECT_EQ(feed.after(), 4);
    EXPECT_EQ(told.count(), 1);
    // The flag has to be cleared after a failure too, because a poll started while it is set is
    // dropped and the feed would stay silent from then on.
    EXPECT_FALSE(feed.busy());
}

TEST_F(PartsFeedTest, TheTimerPollsEveryThreeSecondsUntilKnownAndWhileLiveOnly) {
    // With 503 answers the feed learns no status, and an unknown recording has to be asked for
    // again just like a live one.
    server.on("GET", path, Reply::json(Json::object(), 503));
    PartsFeed feed(api, QStringLiteral("r1"), clock);
    feed.start();
    EXPECT_TRUE(PartsFeed::open().contains(&feed));
    // The first request comes from start itself, before the clock moves. Waiting for busy to clear
    // matters as well: a tick that falls into a running poll is dropped, and the next count would
    // not be reached.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 1 && !feed.busy(); }));
    clock->advance(3s);
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 2 && !feed.busy(); }))
        << "still polled while the recording is not known";

    server.on("GET", path, Reply::json(page(Json::array(), 0, false, Json{{"status", "recording"}})));
    clock->advance(3s);
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 3 && !feed.busy(); }));
    server.on("GET", path, Reply::json(page(Json::array(), 0, false, Json{{"status", "ended"}})));
    clock->advance(3s);
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 4 && !feed.busy(); }));
    // Nine seconds are three timer periods, so a timer still running would have asked again.
    clock->advance(9s);
    // The condition is never true, so this just lets events run for 50 ms and gives an unwanted
    // request time to reach the server before the count is checked.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.count("GET", path), 4) << "an ended recording is not polled by the timer";

    // The server's announcement still reaches it; a feed of another recording is left alone.
    PartsFeed other(api, QStringLiteral("r2"), clock);
    // An announcement names its recording and is followed even though this feed has ended and its
    // timer no longer asks.
    PartsFeed::pollOpen(QStringLiteral("r1"));
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 5; }));
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r2/parts"), 0);

    // Disposing takes the feed off the open list, so neither the announcement nor the clock below
    // leads to a sixth request.
    feed.dispose();
    EXPECT_FALSE(PartsFeed::open().contains(&feed));
    PartsFeed::pollOpen(QStringLiteral("r1"));
    clock->advance(3s);
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.count("GET", path), 5);
}

TEST_F(PartsFeedTest, AFeedDisposedDuringAPollStopsAfterThePageInHandAndTellsNobody) {
    // The page says there is more, so a feed that was not disposed would ask again. The delay
    // keeps the first request under way while the second poll and dispose are called.
    Reply slow = Reply::json(page(Json::array({part("audio", 0)}), 1, true, Json{{"status", "recording"}}));
    slow.delayMs = 200;
    server.on("GET", path, slow);
    PartsFeed feed(api, QStringLiteral("r1"), clock);
    QSignalSpy told(&feed, &PartsFeed::changed);
    auto polling = feed.poll();
    EXPECT_TRUE(feed.busy());
    await(feed.poll());  // dropped while one runs
    feed.dispose();
    // The poll that was running still has to be awaited. Its page is merged, hence one part, but
    // no second request and no signal follow.
    await(std::move(polling));
    EXPECT_EQ(server.count("GET", path), 1);
    EXPECT_EQ(feed.parts().size(), 1u);
    EXPECT_EQ(told.count(), 0);
}

TEST_F(PartsFeedTest, TheRecordingIdIsOnePathSegment) {
    // The route is registered with a plain slash, so the decoded path alone could not show the
    // difference. The raw target does: the slash in the id is sent as %2F and does not split the
    // path.
    server.on("GET", QStringLiteral("/api/v1/panic/a/b/parts"), Reply::json(page(Json::array(), 0, false)));
    PartsFeed feed(api, QStringLiteral("a/b"), clock);
    await(feed.poll());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].rawTarget.startsWith("/api/v1/panic/a%2Fb/parts?after=0"));
}

// A feed outliving the client it asks through (its session ended) disposes itself: neither its timer nor
// the server's announcements reach for the client again.
TEST_F(PartsFeedTest, AFeedWhoseClientIsGoneStopsAsking) {
    server.on("GET", path, Reply::json(page(Json::array(), 0, false, Json{{"status", "recording"}})));
    // The client is held by pointer so that the test can destroy it while the feed, which was
    // given a reference to it, is still there.
    auto owned = std::make_unique<Api>(server.base(), QStringLiteral("tok"));
    PartsFeed feed(*owned, QStringLiteral("r1"), clock);
    feed.start();
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", path) == 1 && !feed.busy(); }));
    ASSERT_TRUE(feed.live());

    owned.reset();
    EXPECT_TRUE(feed.disposed());
    EXPECT_FALSE(PartsFeed::open().contains(&feed));
    clock->advance(3s);
    PartsFeed::pollOpen(QStringLiteral("r1"));
    // Even a direct poll must return without asking, since the reference would lead to a destroyed
    // object. The count of 1 covers the timer, the announcement and this call.
    await(feed.poll());
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.count("GET", path), 1);
}
