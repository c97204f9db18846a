// The panic recorder with a scripted microphone, a clock the test moves and a server double: the road
// of a recording, its creation and upload loops under failures, stop and finish, and two recordings
// that overlap.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGeoPositionInfoSource>
#include <QTemporaryDir>

#include "core/crypto/pin_keys.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_recorder.h"
#include "platform/qt_location_access.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"

using namespace std::chrono_literals;

namespace {

// The desktop's position source as Qt gives it: each fix asked for is answered at once with a place, or
// fails with the source's error.
class AnsweringSource final : public QGeoPositionInfoSource {
public:
    // NoError as the failure selects the answering source; another value makes each fix fail with
    // that error. The parent goes to the Qt base class, so the source is deleted along with it.
    AnsweringSource(QObject* parent, Error failure) : QGeoPositionInfoSource(parent), failure_(failure) {}
    QGeoPositionInfo lastKnownPosition(bool = false) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 0; }
    // Stays NoError until a fix has been asked for, so a caller that checks the error before its
    // first request sees a working source even in the failing cases.
    Error error() const override { return asked_ ? failure_ : NoError; }
    void startUpdates() override {}
    void stopUpdates() override {}
    // The signal goes out inside this call, so the caller must have connected its slots before
    // asking. The timeout argument is ignored.
    void requestUpdate(int) override {
        // Set before the signal, so that a slot reading error() while it handles the failure
        // already gets the real one.
        asked_ = true;
        if (failure_ != NoError) {
            emit errorOccurred(failure_);
            return;
        }
        QGeoPositionInfo info(QGeoCoordinate(59.25, 18.5), QDateTime::currentDateTimeUtc());
        info.setAttribute(QGeoPositionInfo::HorizontalAccuracy, 20);
        emit positionUpdated(info);
    }

private:
    Error failure_;
    bool asked_ = false;
};

// The server as the recorder sees it: every request noted; answers decided by the test.
struct FakeServer {
    // One noted request. The time is the fake clock's, not real time, and ok is set for uploads
    // alone: posts keep it false even when they are answered.
    struct Request {
        QString path;
        Json body;
        QByteArray bytes;
        QString sha;
        std::chrono::milliseconds at;
        bool ok = false;
    };
    QList<Request> posts, puts;
    int down = 0;           // status thrown for every request while non-zero (-1 throws 0: offline)
    int refusePieces = 0;   // status thrown for piece uploads while non-zero
    // Applies to the creation post alone; the location and end posts are answered at once.
    std::chrono::milliseconds createDelay{0};
    std::chrono::milliseconds putDelay{0};  // how long each piece upload takes
    // The maximum keeps the highest number of creations that waited at the same moment, so a value
    // of 1 proves that no two overlapped. The ids start at 1, hence the "/panic/1/..." paths in
    // the tests.
    int createsInFlight = 0, maxCreatesInFlight = 0, nextId = 1;

    // Gives the pieces the server accepted for one recording, in the order their uploads arrived
    // and without sorting or removing repeats, so comparing with {0, 1} also checks the order and
    // that nothing was accepted twice. For "/panic/1/segments/3?kind=audio" the part after the
    // fourth slash is "3?kind=audio", and cutting at the question mark leaves 3.
    QList<qint64> putSeqs(const QString& id) const {
        QList<qint64> seqs;
        for (const Request& r : puts)
            if (r.ok && r.path.startsWith("/panic/" + id + "/")) seqs << r.path.section('/', 4, 4).section('?', 0, 0).toLongLong();
        return seqs;
    }
    // Counts attempts, including those that failed. The path must match exactly, so "/panic" does
    // not count "/panic/1/end".
    int count(const QString& path) const {
        return static_cast<int>(std::count_if(posts.begin(), posts.end(), [&](const Request& r) { return r.path == path; }));
    }
};

// The server's answers, as free coroutines: the recorder may be gone (and its Env with it) while one
// waits, so nothing here lives in a lambda's captures.
QCoro::Task<Json> fakePost(std::shared_ptr<FakeServer> s, std::shared_ptr<test::FakePanicClock> c, QString path,
                           Json body) {
    // Noted before anything can throw, so that the back-off tests can read the times of the failed
    // attempts too.
    s->posts.append({path, body, {}, {}, c->elapsed()});
    if (s->down) throw ApiException(std::max(s->down, 0), QStringLiteral("down"));
    if (path != QLatin1String("/panic")) co_return Json::object();
    ++s->createsInFlight;
    s->maxCreatesInFlight = std::max(s->maxCreatesInFlight, s->createsInFlight);
    // A zero delay skips the wait, and the creation is then answered without the clock being
    // moved. Tests that look at the recording id right after start() depend on this.
    const std::chrono::milliseconds wait = s->createDelay;
    if (wait.count() > 0) co_await c->sleep(wait);
    --s->createsInFlight;
    // The id is drawn after the wait, so overlapping creations would be numbered in the order they
    // finish.
    const std::string id = std::to_string(s->nextId++);
    co_return Json{{"recording", {{"id", id}}}, {"contacts_alerted", 0}};
}

QCoro::Task<Json> fakePut(std::shared_ptr<FakeServer> s, std::shared_ptr<test::FakePanicClock> c, QString path,
                          QByteArray bytes, QString sha) {
    s->puts.append({path, {}, bytes, sha, c->elapsed()});
    // An index and not a reference, because other uploads may be appended during the wait and move
    // the list's storage. The list must not be cleared while an upload waits, or the index points
    // to the wrong entry or past the end.
    const qsizetype at = s->puts.size() - 1;
    const std::chrono::milliseconds wait = s->putDelay;
    if (wait.count() > 0) co_await c->sleep(wait);
    // Read after the wait, unlike in fakePost: the server's state at the end of the upload decides
    // its outcome. Being down takes precedence over refusing pieces.
    if (s->down) throw ApiException(std::max(s->down, 0), QStringLiteral("down"));
    if (s->refusePieces) throw ApiException(s->refusePieces, QStringLiteral("refused"));
    s->puts[at].ok = true;
    co_return Json::object();
}

class PanicRecorderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<test::FakePanicClock> clock = std::make_shared<test::FakePanicClock>();
    std::shared_ptr<test::FakeMic> mic = std::make_shared<test::FakeMic>();
    std::shared_ptr<test::FakeLocationAccess> where = std::make_shared<test::FakeLocationAccess>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    QByteArray key = QByteArray(32, '\x07');
    int released = 0, resumed = 0;
    QList<std::pair<QString, std::optional<QString>>> vault;
    QStringList sealedKeys;
    // Declared last, so it is destroyed first: its callbacks hold a plain pointer to the fixture
    // and write to the members above.
    std::unique_ptr<PanicRecorder> recorder;

    // The disk folder and the location access are static settings, so they are in place before the
    // recorder is made. Location starts undetermined; a test that wants a place grants the
    // permission itself.
    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.path());
        where->permission = LocationPermission::Undetermined;
        LocationAccess::replace(where);
        recorder = std::make_unique<PanicRecorder>(env());
    }
    void TearDown() override {
        // A test may have reset the recorder already. Disposing comes before the clock moves, so
        // that the jump does not set off more recording work.
        if (recorder) recorder->dispose();
        // Lets coroutines that still sleep on the fake clock run to their end while the fixture's
        // members and the temporary folder exist.
        clock->advance(1h);
        PanicDisk::setFilesDirForTest({});
    }

    // Builds a fresh environment for each recorder, with the same server, clock and microphone
    // behind it. A test can therefore replace the recorder and keep its script and the noted
    // requests.
    PanicRecorder::Env env() {
        PanicRecorder::Env e;
        auto s = server;
        auto c = clock;
        // The shared pointers are passed on as arguments, which the coroutine copies into its own
        // frame, so they outlive this lambda if the recorder and its Env are destroyed during a
        // wait.
        e.post = [s, c](QString path, Json body) { return fakePost(s, c, std::move(path), std::move(body)); };
        e.putRaw = [s, c](QString path, QByteArray bytes, QString sha) {
            return fakePut(s, c, std::move(path), std::move(bytes), std::move(sha));
        };
        const QByteArray k = key;
        // This lambda is itself a coroutine and reads its capture, which works because a QCoro
        // task starts at once and this one never suspends: the key is copied before the call
        // returns.
        e.makeKey = [k]() -> QCoro::Task<std::pair<QByteArray, QString>> { co_return std::pair{k, QStringLiteral("envelope")}; };
        e.releaseReserve = [this] { ++released; };
        e.resumeReserve = [this] { ++resumed; };
        // Notes the folder and the id for each call, but the sealed key just when one is passed,
        // so the length of sealedKeys tells how many calls carried it.
        e.keepInVault = [this](QString folder, std::optional<QByteArray>, std::optional<QString> sealedKey,
                               std::optional<QString>, std::optional<QString> id) {
            vault.append({folder, id});
            if (sealedKey) sealedKeys.append(*sealedKey);
        };
        auto m = mic;
        // Each capture the recorder makes is driven by the same FakeMic, so the test speaks to
        // whichever one is open.
        e.makeAudio = [m] { return std::make_unique<test::FakeAudioCapture>(m); };
        e.clock = clock;
        return e;
    }

    // An empty result means the start was accepted. It does not mean the server has the recording
    // yet: with a slow location fix the creation goes out later.
    std::optional<QString> start() { return test::await(recorder->start()); }
    void stop() { test::await(recorder->stop()); }
    // One second of 16 kHz mono PCM, every sample `value`.
    static QByteArray second(char value) { return QByteArray(32'000, value); }
    QByteArray opened(const QByteArray& sealed) const { return PinKeys::decryptBytes(key, sealed); }
};

TEST_F(PanicRecorderTest, RecordsSealsKeepsAndUploadsEveryPieceThenEnds) {
    where->permission = LocationPermission::WhileInUse;
    where->fix = Position{52.5, 13.25, {}, 12.5};
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_TRUE(recorder->recording());
    EXPECT_EQ(released, 1);
    ASSERT_EQ(server->posts.size(), 1);
    // This refers into the request list, so it is read before the clock moves and further requests
    // are appended.
    const Json& create = server->posts[0].body;
    EXPECT_EQ(create["mode"], "audio");
    EXPECT_EQ(create["sealed_key"], "envelope");
    ASSERT_TRUE(create["location"].is_string());  // the JSON text, not a nested object
    const Json place = Json::parse(create["location"].get<std::string>());
    EXPECT_DOUBLE_EQ(place["lat"].get<double>(), 52.5);
    EXPECT_DOUBLE_EQ(place["acc"].get<double>(), 12.5);
    ASSERT_EQ(recorder->recordingId(), QString("1"));

    QByteArray heard;
    // Each second has its own byte value, so a lost, repeated or swapped second shows up when the
    // joined pieces are compared with what was said.
    for (int s = 0; s < 12; ++s) {
        heard += second(char(s));
        mic->say(second(char(s)));
        clock->advance(1s);
    }
    EXPECT_EQ(recorder->sentCount(), 2);  // two whole pieces of five seconds
    // Ten of the twelve seconds are in pieces 0 and 1; the stop cuts the remaining two into piece
    // 2.
    stop();
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(resumed, 1);
    clock->advance(10s);

    ASSERT_EQ(server->puts.size(), 3);
    QByteArray pcm;
    for (int n = 0; n < 3; ++n) {
        const auto& put = server->puts[n];
        // Pieces 0 and 1 go out during the recording and announce the number cut so far, 1 and 2;
        // the last goes out after the stop and announces the total, 3. Its duration_ms is 5000
        // like the others although it holds two seconds.
        const int expected = n < 2 ? n + 1 : 3;
        EXPECT_EQ(put.path, QString("/panic/1/segments/%1?kind=audio&offset_ms=%2&duration_ms=5000&expected=%3")
                                .arg(n).arg(n * 5000).arg(expected));
        EXPECT_EQ(put.sha, sha256Hex(put.bytes));
        EXPECT_EQ(PanicDisk::get(recorder->folder(), n), put.bytes);  // the file stays on disk
        // An opened PCM piece has 44 bytes in front of its samples; they are cut off so that the
        // samples of the three pieces join without a gap.
        pcm += opened(put.bytes).mid(44);
    }
    EXPECT_EQ(pcm, heard);
    EXPECT_EQ(server->count("/panic/1/end"), 1);
    EXPECT_EQ(recorder->finishing(), 0);
    EXPECT_EQ(recorder->pendingCount(), 0);
    EXPECT_TRUE(recorder->folder().startsWith("rec-1800000000000"));
    ASSERT_GE(vault.size(), 2);
    // The last entry kept carries the server's id, which ties the folder on disk to the recording
    // on the server.
    EXPECT_EQ(vault.back().second, QString("1"));
    EXPECT_EQ(sealedKeys, QStringList{"envelope"}) << "the index keeps the key's envelope from the start";
}

TEST_F(PanicRecorderTest, StopReturnsOnceTheLastPieceIsKeptWhileUploadsGoOnAndASecondStopDoesNothing) {
    server->putDelay = 20s;
    ASSERT_EQ(start(), std::nullopt);
    for (int s = 0; s < 3; ++s) mic->say(second(1));  // the stop cuts piece 0 and its upload starts
    QCoro::Task<void> first = recorder->stop();
    // The clock has not moved since the stop was called, so a task that waited for the 20-second
    // upload could not be ready here.
    EXPECT_TRUE(first.isReady()) << "stop does not wait for the upload";
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(recorder->pendingCount(), 1);
    EXPECT_EQ(PanicDisk::seqs(recorder->folder()).size(), 1);
    QCoro::Task<void> second = recorder->stop();
    EXPECT_TRUE(second.isReady());
    clock->advance(2min);
    EXPECT_EQ(server->putSeqs("1"), (QList<qint64>{0}));
    EXPECT_EQ(server->count("/panic/1/end"), 1);
    // Two stops, but the reserve is resumed once.
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(recorder->finishing(), 0);
}

TEST_F(PanicRecorderTest, ASlowLocationFixHoldsTheRecordingForFiveSecondsAtMost) {
    where->permission = LocationPermission::WhileInUse;
    where->fix = Position{1.5, 2.5, {}, 3};
    where->clock = clock;
    where->fixTakes = 20s;
    // The start returns while the fix is still awaited; the next lines walk up to the limit, 4.9 s
    // with no creation and then exactly 5 s.
    ASSERT_EQ(start(), std::nullopt);
    clock->advance(4900ms);
    EXPECT_EQ(server->count("/panic"), 0);
    clock->advance(100ms);
    ASSERT_EQ(server->count("/panic"), 1) << "the alert goes out after five seconds without a fix";
    EXPECT_FALSE(server->posts[0].body.contains("location"));
    ASSERT_FALSE(where->limits.empty());
    EXPECT_EQ(where->limits.front(), 5s) << "the provider is told the limit too";
    // The clock now stands at 25 s, past the arrival of the late fix at 20 s but before the first
    // location post. The next ten seconds bring it to 35 s.
    clock->advance(20s);  // the late fix is dropped
    where->fixTakes = 0s;
    clock->advance(10s);  // the 30 s location post takes a fresh fix
    EXPECT_EQ(server->count("/panic/1/location"), 1);
}

TEST_F(PanicRecorderTest, TheDesktopsPositionSourceGivesTheFirstAlertItsPlaceOrSaysItGaveNone) {
    struct Case {
        const char* name;
        QGeoPositionInfoSource::Error failure;
        bool placed;
    };
    const std::vector<Case> cases = {
        {"a working source, never used before", QGeoPositionInfoSource::NoError, true},
        {"a source that refuses the fix", QGeoPositionInfoSource::AccessError, false},
        {"a source that closes", QGeoPositionInfoSource::ClosedError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = c.failure;
        LocationAccess::replace(std::make_shared<QtLocationAccess>(
            [failure](QObject* parent) { return new AnsweringSource(parent, failure); }));
        // The previous case left its own posts, including its end; without clearing them posts[0]
        // would not be this case's creation.
        server->posts.clear();
        ASSERT_EQ(start(), std::nullopt);
        // The start may return before the creation is posted, so the test waits for the request
        // itself.
        ASSERT_TRUE(test::waitUntil([&] { return !server->posts.empty(); }));
        const Json& create = server->posts[0].body;
        EXPECT_EQ(create.contains("location"), c.placed);
        if (c.placed) {
            EXPECT_DOUBLE_EQ(Json::parse(create["location"].get<std::string>())["lat"].get<double>(), 59.25);
        }
        EXPECT_EQ(recorder->withoutPlace(), !c.placed);
        stop();
        // Ends the finish rounds of this case before its recorder is replaced.
        clock->advance(1h);
        recorder->dispose();
        recorder = std::make_unique<PanicRecorder>(env());
    }
    // The access was replaced through a static call, so the fixture's scripted one is put back.
    LocationAccess::replace(where);
}

// An account switch disposes the session and deletes it, and its recorder with it, while the recorder's
// tasks still wait: for a location fix, for the server, for an upload or between finish rounds. None of
// them may touch the freed recorder when it resumes.
TEST_F(PanicRecorderTest, AnAccountSwitchMidRecordingLeavesNoTaskOnTheFreedRecorder) {
    // Each case picks the wait in which the recorder's tasks are caught when it is freed;
    // stopFirst moves that point from the recording into the finish rounds.
    struct Case {
        const char* name;
        bool slowFix;
        int down;
        std::chrono::milliseconds putDelay;
        bool stopFirst;
    };
    const Case cases[] = {
        {"waiting for the first fix", true, 0, 0ms, false},
        {"creation backing off", false, 503, 0ms, false},
        {"a piece uploading", false, 0, 20s, false},
        {"finish rounds waiting", false, 503, 0ms, true},
        {"finish rounds uploading", false, 0, 20s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        where->permission = c.slowFix ? LocationPermission::Always : LocationPermission::Undetermined;
        where->fix = Position{1, 2, {}, 3};
        where->clock = clock;
        where->fixTakes = c.slowFix ? 20s : 0s;
        server->down = c.down;
        server->putDelay = c.putDelay;
        recorder = std::make_unique<PanicRecorder>(env());
        ASSERT_EQ(start(), std::nullopt);
        // Six seconds make one whole piece and one second over, so in each case at least one piece
        // is on disk when the recorder goes.
        for (int s = 0; s < 6; ++s) {
            mic->say(second(1));
            clock->advance(1s);
        }
        if (c.stopFirst) stop();
        const QString folder = recorder->folder();
        recorder->dispose();
        recorder.reset();
        // The server answers again, so a task left behind would get on with its work and be
        // noticed, not merely back off.
        server->down = 0;
        // Taken after the recorder is freed: a later request could only come from a task that
        // outlived it.
        const auto before = server->posts.size() + server->puts.size();
        // Longer than the hour the finish rounds may last and than the delays in the table, so
        // each wait runs out and its task resumes.
        clock->advance(2h);
        QCoreApplication::processEvents();
        EXPECT_EQ(server->posts.size() + server->puts.size(), before) << "nothing more is asked of the server";
        EXPECT_FALSE(PanicDisk::seqs(folder).isEmpty()) << "the pieces stay for the catch-up";
        PanicDisk::remove(folder);
    }
}

TEST_F(PanicRecorderTest, LocationPostsEveryThirtySecondsCarryTheJsonText) {
    where->permission = LocationPermission::Always;
    where->fix = Position{1.5, 2.5, {}, 3};
    ASSERT_EQ(start(), std::nullopt);
    clock->advance(30s);
    where->fix.reset();  // a failed fix sends the previous place again
    clock->advance(30s);
    ASSERT_EQ(server->count("/panic/1/location"), 2);
    for (const auto& post : server->posts)
        if (post.path.endsWith("/location")) {
            ASSERT_TRUE(post.body["location"].is_string());
            EXPECT_EQ(Json::parse(post.body["location"].get<std::string>())["lng"], 2.5);
        }
    EXPECT_EQ(where->asked, 0);  // never asks the user
}

TEST_F(PanicRecorderTest, WithoutPermittedLocationNoneIsSent) {
    where->permission = LocationPermission::Denied;
    where->fix = Position{1, 2, {}, 3};
    ASSERT_EQ(start(), std::nullopt);
    // Long enough for two location posts at thirty-second intervals, had a place been allowed.
    clock->advance(60s);
    EXPECT_FALSE(server->posts[0].body.contains("location"));
    EXPECT_EQ(server->count("/panic/1/location"), 0);
}

TEST_F(PanicRecorderTest, ServerDownForTheWholeRecordingBacksOffThenSendsAllInOrder) {
    server->down = 503;
    ASSERT_EQ(start(), std::nullopt);
    // Sixty seconds of sound make twelve pieces of five seconds, and with no recording on the
    // server they all stay pending.
    for (int s = 0; s < 60; ++s) {
        mic->say(second(1));
        clock->advance(1s);
    }
    EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kNoConnectionText));
    EXPECT_EQ(recorder->pendingCount(), 12);
    EXPECT_EQ(PanicDisk::seqs(recorder->folder()).size(), 12);
    // attempts at 0, 3, 9, 18, 30, 45 s: waits of 3, 6, 9, 12, 15 s
    QList<qint64> at;
    for (const auto& p : server->posts) at << std::chrono::duration_cast<std::chrono::seconds>(p.at).count();
    EXPECT_EQ(at.mid(0, 6), (QList<qint64>{0, 3, 9, 18, 30, 45}));
    clock->advance(10min);  // the waits stop growing at 30 s
    at.clear();
    for (const auto& p : server->posts) at << std::chrono::duration_cast<std::chrono::seconds>(p.at).count();
    // The waits grow by 3 s, so they reach 30 s after 3 + 6 + ... + 30 = 165 s, well within the
    // eleven minutes that have passed; the last two attempts are therefore 30 s apart.
    EXPECT_EQ(at.back() - at[at.size() - 2], 30);

    server->down = 0;
    clock->advance(30s);
    // One more creation than the failed ones: the first attempt that gets through ends the
    // retries, and the pieces follow within the same thirty seconds.
    EXPECT_EQ(server->count("/panic"), static_cast<int>(at.size()) + 1);
    EXPECT_EQ(server->putSeqs("1"), (QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(recorder->sentCount(), 12);
    EXPECT_EQ(recorder->statusLine(), std::nullopt);
    EXPECT_EQ(server->maxCreatesInFlight, 1);
}

TEST_F(PanicRecorderTest, FailedUploadsPauseAndRetryRefusedOnesAreCountedApart) {
    ASSERT_EQ(start(), std::nullopt);
    // Being offline (status 0) and a server error must be handled alike: pause, keep the piece and
    // try again.
    for (const int status : {-1, 500}) {
        server->puts.clear();
        server->down = status;
        // The clock stands still, yet five seconds of sound close a piece and its first upload
        // fails at once, so the pause text is already there on the next line.
        for (int s = 0; s < 5; ++s) mic->say(second(2));
        EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kPausedText)) << status;
        clock->advance(4s);
        EXPECT_EQ(server->puts.size(), 1) << status;
        clock->advance(1s);  // the retry after 5 s
        EXPECT_EQ(server->puts.size(), 2) << status;
        server->down = 0;
        // The second retry, ten seconds after the first attempt, finds the server up and clears
        // the piece.
        clock->advance(5s);
        EXPECT_EQ(recorder->pendingCount(), 0) << status;
        EXPECT_EQ(recorder->statusLine(), std::nullopt);
    }
    EXPECT_EQ(recorder->sentCount(), 2);
    for (const int status : {409, 410, 413, 422}) {
        server->puts.clear();
        server->refusePieces = status;
        for (int s = 0; s < 5; ++s) mic->say(second(3));
        // Six times the five-second retry interval, so a piece that was retried would show more
        // than one upload.
        clock->advance(30s);
        EXPECT_EQ(server->puts.size(), 1) << status;  // never retried
    }
    EXPECT_EQ(recorder->rejectedCount(), 4);
    EXPECT_EQ(recorder->sentCount(), 2);  // refused pieces are not counted as sent
    EXPECT_EQ(recorder->pendingCount(), 0);
}

TEST_F(PanicRecorderTest, APieceThatCannotBeWrittenIsUploadedFromMemoryAndAMissingOneIsDropped) {
    // Keeps both pieces pending while the test changes the disk beneath them; the clock does not
    // move until the server is back.
    server->down = 503;
    ASSERT_EQ(start(), std::nullopt);
    for (int s = 0; s < 5; ++s) mic->say(second(4));  // piece 0 on disk
    ASSERT_TRUE(PanicDisk::get(recorder->folder(), 0));
    PanicDisk::remove(recorder->folder());  // piece 0 gone
    // the recording folder cannot be made: piece 1 stays in memory
    QFile blocker(PanicDisk::dir(recorder->folder()));
    ASSERT_TRUE(PanicDisk::get(recorder->folder(), 0) == std::nullopt);
    // A plain file now occupies the folder's path, so no directory can be created there and
    // writing piece 1 fails.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (int s = 0; s < 5; ++s) mic->say(second(5));
    EXPECT_EQ(recorder->pendingCount(), 2);
    server->down = 0;
    clock->advance(30s);
    // Piece 0 has neither a file nor a copy in memory, so it leaves the queue without being sent
    // and does not block piece 1. That is why the sent count below is 1 and nothing is pending.
    EXPECT_EQ(server->putSeqs("1"), (QList<qint64>{1}));
    EXPECT_EQ(opened(server->puts.back().bytes).mid(44), QByteArray(160'000, 5));
    EXPECT_EQ(recorder->sentCount(), 1);
    EXPECT_EQ(recorder->pendingCount(), 0);
}

TEST_F(PanicRecorderTest, AnEarlyStopKeepsThePartialPieceAndAnEmptyOneNone) {
    ASSERT_EQ(start(), std::nullopt);
    mic->say(second(6));
    stop();
    clock->advance(10s);
    ASSERT_EQ(server->putSeqs("1"), (QList<qint64>{0}));
    EXPECT_EQ(opened(server->puts[0].bytes).mid(44), second(6));
    EXPECT_EQ(server->count("/panic/1/end"), 1);

    ASSERT_EQ(start(), std::nullopt);
    // No sound has arrived, so there is no piece to cut, but the recording exists on the server
    // and must still be ended.
    stop();
    clock->advance(10s);
    EXPECT_TRUE(server->putSeqs("2").isEmpty());
    EXPECT_EQ(server->count("/panic/2/end"), 1);
}

TEST_F(PanicRecorderTest, StopsItselfAfterSixHours) {
    ASSERT_EQ(start(), std::nullopt);
    // Exactly at the limit the recording still runs; one second more ends it. The event loop is
    // run on both sides, so that a queued stop would be noticed too.
    clock->advance(std::chrono::seconds(PanicRecorder::kMaxSeconds));
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder->recording());
    clock->advance(1s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(resumed, 1);
    clock->advance(10s);
    EXPECT_EQ(server->count("/panic/1/end"), 1);
}

TEST_F(PanicRecorderTest, UnreachableServerEndsTheFinishRoundsAfterAnHourWithoutEnd) {
    server->down = 503;
    ASSERT_EQ(start(), std::nullopt);
    mic->say(second(1));
    stop();
    // The clock reads 59 minutes here and 61 after the next step, on either side of the one-hour
    // limit.
    clock->advance(59min);
    EXPECT_EQ(recorder->finishing(), 1);
    clock->advance(2min);
    EXPECT_EQ(recorder->finishing(), 0);
    // The count includes failed attempts, so zero means that an end was not even tried.
    EXPECT_EQ(server->count("/panic/1/end"), 0);
    EXPECT_EQ(PanicDisk::seqs(recorder->folder()).size(), 1);  // kept for the catch-up
}

TEST_F(PanicRecorderTest, OverlappingCreationsNeverMakeTwoRecordings) {
    server->createDelay = 40s;
    ASSERT_EQ(start(), std::nullopt);
    for (int s = 0; s < 5; ++s) mic->say(second(1));
    stop();  // the finish rounds ask for a creation while the first one still waits
    // The first creation is answered after 40 s; the finish rounds must use its id for the piece
    // and the end, and not create a recording of their own.
    clock->advance(2min);
    EXPECT_EQ(server->count("/panic"), 1);
    EXPECT_EQ(server->maxCreatesInFlight, 1);
    EXPECT_EQ(server->putSeqs("1"), (QList<qint64>{0}));
    EXPECT_EQ(server->count("/panic/1/end"), 1);
}

TEST_F(PanicRecorderTest, ANewStartDuringOldFinishRoundsKeepsTheRecordingsApart) {
    ASSERT_EQ(start(), std::nullopt);
    // Piece 0 is closed and uploaded while the server is still up; the second of sound said after
    // it goes down becomes piece 1 at the stop.
    for (int s = 0; s < 5; ++s) mic->say(second(1));
    server->refusePieces = 0;
    server->down = 503;
    mic->say(second(2));
    stop();  // recording 1 finishes in the background with piece 1 unsent
    const QString oldFolder = recorder->folder();
    server->down = 0;
    server->createDelay = 0s;
    clock->advance(1s);
    ASSERT_EQ(start(), std::nullopt);  // may come before the old rounds are done
    for (int s = 0; s < 5; ++s) mic->say(second(3));
    clock->advance(1min);
    stop();
    clock->advance(1min);
    EXPECT_EQ(server->putSeqs("1"), (QList<qint64>{0, 1}));
    EXPECT_EQ(server->putSeqs("2"), (QList<qint64>{0}));
    for (const auto& put : server->puts)
        if (put.ok && put.path.startsWith("/panic/2/")) {
            // Recording 1 was filled with the bytes 1 and 2, so finding nothing but 3 shows that
            // no sound crossed from one recording to the other.
            EXPECT_EQ(opened(put.bytes).mid(44), QByteArray(160'000, 3));
        }
    EXPECT_EQ(server->count("/panic/1/end"), 1);
    EXPECT_EQ(server->count("/panic/2/end"), 1);
    EXPECT_NE(oldFolder, recorder->folder());
}

TEST_F(PanicRecorderTest, AStartWhileRecordingChangesNothing) {
    ASSERT_EQ(start(), std::nullopt);
    const QString folder = recorder->folder();
    clock->advance(1s);
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_EQ(recorder->folder(), folder);
    EXPECT_EQ(mic->opens, 1);
    EXPECT_EQ(server->count("/panic"), 1);
}

// Without a usable microphone the alarm still alerts: the server recording (which tells the trusted
// contacts) is made with the place, the place is posted on, and the sound joins once a microphone opens.
TEST_F(PanicRecorderTest, WithoutAMicrophoneTheAlertAndThePlaceStillGoOutAndTheSoundJoinsLater) {
    struct Case {
        const char* name;
        // Makes the microphone usable or not in the way the case is about, so the same steps can
        // break it and later repair it.
        std::function<void(test::FakeMic&, bool usable)> set;
    };
    const std::vector<Case> cases = {
        {"no microphone", [](test::FakeMic& m, bool usable) { m.permitted = usable; }},
        {"the microphone does not open", [](test::FakeMic& m, bool usable) { m.pcmOpenFails = !usable; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old recorder is disposed first, because the doubles it shares are then reset in
        // place. Resetting the server also restarts its ids, so each case's recording is 1 again.
        recorder->dispose();
        *mic = test::FakeMic{};
        *server = FakeServer{};
        recorder = std::make_unique<PanicRecorder>(env());
        where->permission = LocationPermission::WhileInUse;
        where->fix = Position{52.5, 13.25, {}, 12.5};
        // Comes after the microphone was reset, which would undo it, and before the start, which
        // must already find it unusable.
        c.set(*mic, false);

        EXPECT_EQ(start(), std::nullopt);
        EXPECT_TRUE(recorder->recording());
        EXPECT_EQ(mic->opens, 0);
        ASSERT_EQ(server->count("/panic"), 1) << "the trusted contacts are alerted";
        ASSERT_TRUE(server->posts[0].body.contains("location"));
        EXPECT_EQ(Json::parse(server->posts[0].body["location"].get<std::string>())["lat"], 52.5);
        EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kAlertedWithoutSoundText));
        clock->advance(30s);
        EXPECT_EQ(server->count("/panic/1/location"), 1) << "the place goes on being posted";
        EXPECT_TRUE(server->puts.isEmpty());
        EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kAlertedWithoutSoundText));

        c.set(*mic, true);  // a microphone is plugged in
        clock->advance(PanicRecorder::kMicRetry);
        EXPECT_EQ(mic->opens, 1);
        EXPECT_EQ(recorder->statusLine(), std::nullopt);
        for (int i = 0; i < 5; ++i) mic->say(second(4));
        clock->advance(1s);
        ASSERT_EQ(server->putSeqs("1"), QList<qint64>{0}) << "the sound joins the same recording";
        EXPECT_EQ(server->count("/panic"), 1);
        // Three more retry intervals, in which a search that had not ended would open the
        // microphone again.
        clock->advance(PanicRecorder::kMicRetry * 3);
        EXPECT_EQ(mic->opens, 1) << "an open microphone is not opened again";
        stop();
        clock->advance(10s);
        EXPECT_EQ(server->count("/panic/1/end"), 1);
    }
}

TEST_F(PanicRecorderTest, AnAlarmWithoutSoundWaitsForTheServerAndStopsLookingForAMicrophoneAtStop) {
    mic->permitted = false;
    server->down = -1;
    EXPECT_EQ(start(), std::nullopt);
    // While the server has not been reached, the missing connection is shown in preference to the
    // missing sound, because nobody has been alerted yet.
    EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kNoConnectionText));
    server->down = 0;
    clock->advance(3s);
    // The failed attempt at 0 s and the one after the first back-off of 3 s, which succeeds.
    ASSERT_EQ(server->count("/panic"), 2);
    EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kAlertedWithoutSoundText));
    stop();
    EXPECT_EQ(recorder->statusLine(), std::nullopt);
    // The microphone becomes usable after the stop, so a search still running would open it during
    // the next minute.
    mic->permitted = true;
    clock->advance(1min);
    EXPECT_EQ(mic->opens, 0) << "a stopped alarm opens no microphone";
    EXPECT_EQ(server->count("/panic/1/end"), 1);
}

// ADTS frames of 44.1 kHz: 216 frames close a piece.
QByteArray adtsFrame(char fill) {
    QByteArray frame(20, fill);
    const int length = frame.size();
    frame[0] = char(0xFF);
    // Ends the sync word and marks the frame as having no checksum, which makes the ADTS header 7
    // bytes long.
    frame[1] = char(0xF1);
    frame[2] = char(4 << 2);  // 44,100 Hz
    // The 13-bit length counts the whole frame, header included, and is spread over three bytes.
    // For 20 they get 20 >> 11 = 0, 20 >> 3 = 2 and (20 & 7) << 5 = 128. A wrong length would make
    // a parser look for the next frame in the wrong place.
    frame[3] = char((length >> 11) & 0x03);
    frame[4] = char((length >> 3) & 0xFF);
    frame[5] = char((length & 0x07) << 5);
    return frame;
}

TEST_F(PanicRecorderTest, AacPiecesAndTheSilentFallbackToPcm) {
    mic->aac = true;
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(mic->open, AudioStreamFormat::AacLc);
    QByteArray frames;
    // A frame holds 1024 samples, so 215 frames last 4.99 s and 216 last 5.02 s: the first piece
    // closes at 216 and four frames are left for the stop.
    for (int i = 0; i < 220; ++i) frames += adtsFrame(char(i));
    mic->say(frames);
    clock->advance(5s);  // sound arrived: no fallback
    EXPECT_EQ(mic->open, AudioStreamFormat::AacLc);
    stop();
    clock->advance(10s);
    ASSERT_EQ(server->puts.size(), 2);
    // AAC pieces hold the bare frames, so their whole size is compared and nothing is cut from the
    // front as with PCM.
    EXPECT_EQ(opened(server->puts[0].bytes).size(), 216 * 20);
    EXPECT_EQ(opened(server->puts[1].bytes).size(), 4 * 20);  // the flushed frames at stop

    ASSERT_EQ(start(), std::nullopt);  // silent for 4 s: PCM
    clock->advance(4s);
    EXPECT_EQ(mic->open, AudioStreamFormat::Pcm16);
    stop();

    // Now the fallback fails as well: the silent AAC stream is given up and PCM does not open. The
    // recording stays on and the status line tells of the lost sound.
    mic->pcmOpenFails = true;
    ASSERT_EQ(start(), std::nullopt);
    clock->advance(4s);
    EXPECT_EQ(recorder->statusLine(), QString(PanicRecorder::kMicStoppedText));
    EXPECT_TRUE(recorder->recording());
}

TEST_F(PanicRecorderTest, DisposeWhileRecordingStopsTimersAndKeepsPieces) {
    ASSERT_EQ(start(), std::nullopt);
    // Set after the start, so the recording already exists on the server and it is the upload of
    // the piece that fails and waits for a retry.
    server->down = 503;
    for (int s = 0; s < 5; ++s) mic->say(second(1));
    const QString folder = recorder->folder();
    recorder->dispose();
    EXPECT_FALSE(recorder->recording());
    // Counted after the dispose, so neither a retry, a location post nor an end may follow in the
    // next hour.
    const auto before = server->posts.size() + server->puts.size();
    clock->advance(1h);
    EXPECT_EQ(server->posts.size() + server->puts.size(), before);
    EXPECT_EQ(PanicDisk::seqs(folder).size(), 1);
}

}  // namespace
