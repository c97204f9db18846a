// A panic recording against the devserver: two minutes of scripted sound arrive whole and in order,
// and a server that is away for 40 s in the middle loses nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/crypto/pin_keys.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_recorder.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"

using namespace std::chrono_literals;

namespace {

// Runs a real PanicRecorder with a scripted microphone, clock and location against a devserver in
// the same process, then compares what the server holds with what was said. Sound goes in through
// the fake microphone and time moves by hand. The recorder's requests pass through two wrappers
// that can play a dead network and count what is under way. Each test starts the recorder,
// records, stops it, runs the clock until nothing is left to finish, and only then checks the
// pieces.
class PanicRecorderDevServerTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir dir;
    std::unique_ptr<Api> api;
    std::shared_ptr<test::FakePanicClock> clock = std::make_shared<test::FakePanicClock>();
    std::shared_ptr<test::FakeMic> mic = std::make_shared<test::FakeMic>();
    QByteArray key = QByteArray(32, '\x2a');
    bool down = false;
    // Raised and lowered by hand around each request. A path that skipped the decrement would
    // leave settle() waiting until it times out.
    int inFlight = 0;
    // Declared last so that it is destroyed first: its callbacks use the api, the flag and the
    // counter above.
    std::unique_ptr<PanicRecorder> recorder;

    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        PanicDisk::setFilesDirForTest(dir.path());
        auto where = std::make_shared<test::FakeLocationAccess>();
        where->fix = Position{48.2, 16.37, {}, 20};
        LocationAccess::replace(where);
        dev::User& user = server.state().addUser(QStringLiteral("ada"));
        const dev::Device& device = server.state().addDevice(user.id, QStringLiteral("PC"), QStringLiteral("linux"));
        api = std::make_unique<Api>(QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                                    QString::fromLatin1(device.token));

        PanicRecorder::Env env;
        env.post = [this](QString path, Json body) -> QCoro::Task<Json> {
            // Fails before the counter rises, so settle() does not wait for requests made during
            // an outage.
            if (down) throw ApiException(0, QStringLiteral("offline"));
            ++inFlight;
            std::optional<Json> sent = std::move(body);
            try {
                Json answer = co_await api->post(path, sent);
                --inFlight;
                co_return answer;
            } catch (...) {
                --inFlight;
                throw;
            }
        };
        env.putRaw = [this](QString path, QByteArray bytes, QString sha) -> QCoro::Task<Json> {
            if (down) throw ApiException(0, QStringLiteral("offline"));
            ++inFlight;
            Api::Headers headers{{"X-Content-Sha256", sha.toLatin1()}};
            try {
                Json answer = co_await api->putRaw(path, bytes, headers);
                --inFlight;
                co_return answer;
            } catch (...) {
                --inFlight;
                throw;
            }
        };
        const QByteArray k = key;
        // The coroutine reads k from the closure, not from its own frame, so the closure has to
        // outlive the call; it does, as the recorder owns env. The text "envelope" is what the
        // first test expects to find on the server as the sealed key.
        env.makeKey = [k]() -> QCoro::Task<std::pair<QByteArray, QString>> { co_return std::pair{k, QStringLiteral("envelope")}; };
        env.releaseReserve = [] {};
        env.resumeReserve = [] {};
        env.keepInVault = [](QString, std::optional<QByteArray>, std::optional<QString>, std::optional<QString>,
                              std::optional<QString>) {};
        auto m = mic;
        // Every capture made shares the one fake microphone, so the tests can speak without
        // holding the capture itself.
        env.makeAudio = [m] { return std::make_unique<test::FakeAudioCapture>(m); };
        env.clock = clock;
        recorder = std::make_unique<PanicRecorder>(std::move(env));
    }
    void TearDown() override {
        recorder->dispose();
        PanicDisk::setFilesDirForTest({});
    }

    // Lets every request the recorder has made reach the devserver and come back.
    void settle() { ASSERT_TRUE(test::waitUntil([this] { return inFlight == 0; })); }
    // Waits after each step, so that requests started by one step are answered before the clock
    // moves again.
    void tick(std::chrono::milliseconds step) {
        clock->advance(step);
        settle();
    }

    // Records `seconds` of sound in quarter-second chunks; `during` runs before each second.
    QByteArray record(int seconds, const std::function<void(int)>& during = {}) {
        QByteArray heard;
        for (int s = 0; s < seconds; ++s) {
            if (during) during(s);
            for (int q = 0; q < 4; ++q) {
                QByteArray chunk(8'000, Qt::Uninitialized);
                // Random bytes make a lost, repeated or swapped chunk show up when the whole sound
                // is compared.
                for (char& c : chunk) c = char(QRandomGenerator::global()->bounded(256));
                heard += chunk;
                mic->say(chunk);
                settle();
            }
            tick(1s);
        }
        return heard;
    }

    void finishAll() {
        // Gives up after 100 steps of 5 s, which is 500 s on the fake clock, so a recorder that
        // never finishes fails the test instead of hanging it.
        for (int i = 0; i < 100 && recorder->finishing() > 0; ++i) tick(5s);
        ASSERT_EQ(recorder->finishing(), 0);
    }

    // The recording as the devserver holds it.
    const dev::DevState::PanicRecording& kept() {
        // Exactly one recording may exist, so a start that is tried again after an outage must not
        // leave a second one.
        EXPECT_EQ(server.state().panicRecordings.size(), 1u);
        return server.state().panicRecordings.begin()->second;
    }

    void expectWhole(const QByteArray& heard, int pieces) {
        const auto& recording = kept();
        EXPECT_TRUE(recording.ended);
        ASSERT_EQ(static_cast<int>(recording.segments.size()), pieces);
        QList<qint64> order;
        for (qint64 n = 0; n < pieces; ++n) order << n;
        // The arrivals must read exactly 0, 1, 2 and so on, so a gap, a swap or a repeated entry
        // fails.
        EXPECT_EQ(recording.arrivals, order);
        QList<QByteArray> opened;
        for (const auto& [seq, segment] : recording.segments) {
            // Pieces last 5 s and lie end to end: piece 23 starts at 115000 ms and closes a
            // recording of 120 s.
            EXPECT_EQ(segment.offsetMs, seq * 5000);
            EXPECT_EQ(segment.durationMs, 5000);
            // The local copy must still be on disk after sending, byte for byte the sealed piece
            // the server holds.
            EXPECT_EQ(PanicDisk::get(recorder->folder(), seq), segment.bytes);
            opened << PinKeys::decryptBytes(key, segment.bytes);
        }
        const PanicAudio audio = joinPanicPieces(opened);
        EXPECT_EQ(audio.format, PanicFormat::wav);
        // Skips the 44-byte WAV header. A plain truth check keeps a mismatch from printing
        // megabytes: 120 s at 32,000 bytes a second is 3,840,000 bytes.
        EXPECT_TRUE(audio.bytes.mid(44) == heard);
        EXPECT_EQ(recorder->sentCount(), pieces);
        EXPECT_EQ(recorder->pendingCount(), 0);
    }
};

TEST_F(PanicRecorderDevServerTest, TwoMinutesArriveWholeAndInOrder) {
    ASSERT_EQ(test::await(recorder->start()), std::nullopt);
    settle();
    const QByteArray heard = record(120);
    test::await(recorder->stop());
    finishAll();
    // 120 s in pieces of 5 s makes 24.
    expectWhole(heard, 24);
    const auto& recording = kept();
    EXPECT_EQ(recording.sealedKey, "envelope");
    ASSERT_TRUE(recording.location);
    EXPECT_EQ(Json::parse(recording.location->toStdString())["lat"], 48.2);
    EXPECT_GE(recording.locations.size(), 4);  // the first fix and a post every 30 s
    // The last piece carries the total number of pieces.
    EXPECT_EQ(recording.segments.rbegin()->second.expected, 24);
}

TEST_F(PanicRecorderDevServerTest, FortySecondsWithoutTheServerLoseNothing) {
    ASSERT_EQ(test::await(recorder->start()), std::nullopt);
    settle();
    const QByteArray heard = record(120, [this](int s) {
        // Seconds 40 to 79 are offline, the time covered by pieces 8 to 15. They still have to
        // arrive before piece 16 for the order check to hold.
        if (s == 40) down = true;
        if (s == 80) down = false;
    });
    test::await(recorder->stop());
    finishAll();
    expectWhole(heard, 24);
}

TEST_F(PanicRecorderDevServerTest, AServerAwayFromTheStartCreatesOneRecordingWhenBack) {
    down = true;
    // Starting must succeed even though no request can get through.
    ASSERT_EQ(test::await(recorder->start()), std::nullopt);
    const QByteArray heard = record(40, [this](int s) {
        // The first 30 s, pieces 0 to 5, are recorded before the server has heard of the
        // recording; the last 10 s run with it back, which gives 8 pieces in all.
        if (s == 30) down = false;
    });
    test::await(recorder->stop());
    finishAll();
    expectWhole(heard, 8);
}

}  // namespace
