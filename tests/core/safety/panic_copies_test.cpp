// Copies of panic recordings kept on this device: verified pieces in their folders, the report to the
// server, when a pass asks anything at all, own recordings handed to the index, deletion that stays inside
// the panic folder, and the sound of a copy.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_copies.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "support/await.h"
#include "support/panic_doubles.h"
#include "support/session_harness.h"

using namespace std::chrono_literals;
using test::await;
using test::Reply;

namespace {

// One entry of a recording's segment list. A null kind leaves the key out altogether, and bytes
// other than those served produce a digest that does not match.
Json piece(qint64 seq, const QByteArray& bytes, const char* kind = "audio", bool onServer = true) {
    Json p{{"seq", seq}, {"on_server", onServer}, {"sha256", sha256Hex(bytes).toStdString()}};
    if (kind) p["kind"] = kind;
    return p;
}

// The copies service runs here on the session's api but with a fake clock, so timer passes happen
// only when a test advances it. What the service hands to the index is collected in kept.
class PanicCopiesTest : public test::SessionHarness {
protected:
    std::shared_ptr<test::FakePanicClock> clock = std::make_shared<test::FakePanicClock>();
    std::unique_ptr<PanicCopies> copies;
    QList<Json> kept;

    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        openSession(QStringLiteral("msg_copies"));
        // The callback stands in for the index of own recordings and just stores each copy it is
        // given, in order.
        copies = std::make_unique<PanicCopies>(
            session->api(), QStringLiteral("alice"),
            [this](Json copy) -> QCoro::Task<void> {
                kept.append(std::move(copy));
                co_return;
            },
            clock);
    }
    void TearDown() override {
        // The service was built on the session's api, so it is disposed of and destroyed before
        // the session goes.
        copies->dispose();
        copies.reset();
        SessionHarness::TearDown();
        PanicDisk::setFilesDirForTest({});
    }
    void listing(Json recordings) {
        server.on("GET", "/api/v1/panic/copies", Reply::json(Json{{"recordings", std::move(recordings)}}));
    }
    // Serves the recording's pieces by number and kind.
    void pieces(const QString& id, const QMap<QString, QByteArray>& bytes) {
        for (auto it = bytes.cbegin(); it != bytes.cend(); ++it) {
            const QString kind = it.key().section(':', 0, 0);
            const QString seq = it.key().section(':', 1);
            const QString path = QStringLiteral("/api/v1/panic/%1/segments/%2").arg(id, seq);
            // Pieces of different kinds with the same number share a path. Each handler therefore
            // holds the whole map and picks by the kind in the query, so it does not matter which
            // of them was registered last. A kind that is not in the map gets a 404.
            server.on("GET", path, [bytes, seq](const test::Request& r) {
                const QString kind = r.query.section('=', 1);
                const auto found = bytes.constFind(kind + ':' + seq);
                return found == bytes.cend() ? Reply::json(Json::object(), 404) : Reply::raw(*found);
            });
        }
    }
    // Counts every request under the panic path: listing, details, pieces and reports alike.
    int requests() const {
        int n = 0;
        for (const auto& r : server.requests())
            if (r.path.startsWith("/api/v1/panic")) ++n;
        return n;
    }
};

}  // namespace

TEST_F(PanicCopiesTest, KeepsOnlyVerifiedPiecesInTheirFoldersAndReportsWhatIsHeld) {
    // Only the first entry is usable: a numeric id is not text, and ".." is not a plain name and
    // would lead out of the panic folder.
    listing(Json::array({Json{{"id", "r1"}, {"segment_count", 3}, {"my_copy", nullptr}, {"status", "recording"},
                              {"owner", "bob"}},
                         Json{{"id", 7}}, Json{{"id", ".."}, {"status", "ended"}}}));
    const QByteArray a0 = "sound-0", a1 = "sound-1", f0 = "front-0", b1 = "back-1";
    server.on("GET", "/api/v1/panic/r1",
              Reply::json(Json{{"recording", {{"status", "ended"}}},
                               {"segments", Json::array({piece(0, a0), piece(1, "what the server says"), piece(0, f0, "front"),
                                                         piece(1, b1, "back", false), piece(0, a0, nullptr),
                                                         piece(2, a0, "../x"), Json{{"seq", "3"}}})}}));
    // Bytes are served even for the pieces that must not be kept, so a missing file means that the
    // service refused the piece and not that the server lacked it.
    pieces("r1", {{"audio:0", a0}, {"audio:1", a1}, {"front:0", f0}, {"back:1", b1}, {"../x:2", a0}});
    server.on("POST", "/api/v1/panic/r1/copy", Reply::json(Json::object()));
    QSignalSpy told(copies.get(), &SessionService::changed);

    await(copies->sync());
    EXPECT_EQ(PanicDisk::get("r1", 0), a0);
    EXPECT_EQ(PanicDisk::get(PanicFolder("r1", "front"), 0), f0);
    // The digest in the list was made from other bytes than those served for audio 1.
    EXPECT_EQ(PanicDisk::get("r1", 1), std::nullopt) << "a piece whose digest differs is dropped";
    EXPECT_EQ(PanicDisk::get(PanicFolder("r1", "back"), 1), std::nullopt) << "the server no longer holds it";
    // The kind becomes part of a folder name, so "../x" must not be used as one.
    EXPECT_FALSE(QDir(PanicDisk::root() + "/x").exists());
    // The two requests are audio 0 and front 0, which share the path. The later entry without a
    // kind means audio 0 again and is not fetched twice.
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r1/segments/0"), 2) << "the second audio 0 is known by then";
    const auto reports = server.requests("POST", "/api/v1/panic/r1/copy");
    ASSERT_EQ(reports.size(), 1);
    // Two pieces are held, audio 0 and front 0. The copy is not complete although the recording
    // has ended, because audio 1 was dropped.
    EXPECT_EQ(reports[0].json(), (Json{{"segments", 2}, {"complete", false}}));
    ASSERT_TRUE(copies->copies().contains("r1"));
    EXPECT_EQ(copies->copies()["r1"]["_done"], false);
    EXPECT_EQ(copies->copies().size(), 1u) << "entries without a plain text id are skipped";
    EXPECT_EQ(told.count(), 1);
    EXPECT_TRUE(kept.isEmpty()) << "not the account's own recording";

    // The next pass that works on the recording fetches the dropped piece again, and only that one.
    await(copies->sync());
    // One request comes from each pass, both for audio 1. Back 1 shares the path but is not asked
    // for, since the server no longer holds it.
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r1/segments/1"), 2);
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r1/segments/0"), 2);
}

TEST_F(PanicCopiesTest, AnUpToDateCopyCostsOnlyTheListingAndTheTimerAsksOnlyWhileACopyIsUnfinished) {
    // The two pieces on disk, one of sound and one of the front camera, match the segment count of
    // 2 and the server's record of this copy, so there is nothing to fetch or report.
    PanicDisk::put("r2", 0, "a");
    PanicDisk::put(PanicFolder("r2", "front"), 0, "f");
    listing(Json::array({Json{{"id", "r2"}, {"segment_count", 2}, {"my_copy", {{"segments", 2}, {"complete", true}}},
                              {"status", "ended"}, {"owner", "alice"}}}));
    QSignalSpy told(copies.get(), &SessionService::changed);
    await(copies->start());
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(copies->copies()["r2"]["_done"], true);
    ASSERT_EQ(kept.size(), 1) << "own recordings go to the index on every pass";
    EXPECT_EQ(kept[0]["id"], "r2");
    clock->advance(180s);
    // The condition cannot come true, so this simply lets 50 ms of events run, in which an
    // unwanted request would show up. The clock has just moved by three timer intervals.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(requests(), 1) << "everything is done: the timer asks nothing";
    await(copies->start());
    EXPECT_EQ(requests(), 1) << "a second start does nothing";

    // A live recording whose copy is up to date is not done: the timer passes over it every 60 s.
    listing(Json::array({Json{{"id", "r2"}, {"segment_count", 2}, {"my_copy", {{"segments", 2}, {"complete", false}}},
                              {"status", "recording"}, {"owner", "alice"}}}));
    await(copies->sync());
    // The copy holds everything so far, but the recording is still live and may grow, so it must
    // stay on the timer's list.
    EXPECT_EQ(copies->copies()["r2"]["_done"], false);
    clock->advance(60s);
    // The third request is the timer's listing, after those of start and sync. The own recording
    // is handed over once in each of these passes.
    ASSERT_TRUE(test::waitUntil([&] { return requests() == 3 && kept.size() == 3; }));
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r2"), 0);
}

TEST_F(PanicCopiesTest, CallsDuringAPassLeadToExactlyOneMorePassAndFailuresKeepTheLastList) {
    Reply slow = Reply::json(Json{{"recordings", Json::array()}});
    // The delay keeps the first pass open while the three calls below come in.
    slow.delayMs = 200;
    server.on("GET", "/api/v1/panic/copies", slow);
    auto first = copies->sync();
    // These calls return without running a pass of their own. Together they leave one request for
    // another pass, which follows the first.
    for (int i = 0; i < 3; ++i) await(copies->sync());
    await(std::move(first));
    ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/panic/copies") == 2; }));
    // The wait is longer than the 200 ms delay, so a third pass would have been counted by now.
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(server.count("GET", "/api/v1/panic/copies"), 2);

    listing(Json::array({Json{{"id", "r3"}, {"status", "ended"}}}));
    server.on("GET", "/api/v1/panic/r3", Reply::json(Json::object(), 500));
    QSignalSpy told(copies.get(), &SessionService::changed);
    await(copies->sync());
    // The new list is taken over only when the whole pass succeeds, so the empty list from before
    // stays and no listener is told.
    EXPECT_TRUE(copies->copies().empty()) << "a failed recording request ends the pass";
    EXPECT_EQ(told.count(), 0);
}

TEST_F(PanicCopiesTest, ForgettingDeletesOnlyThatRecordingsFolderInsideThePanicFolder) {
    PanicDisk::put("r1", 0, "a");
    PanicDisk::put(PanicFolder("r1", "back"), 0, "b");
    PanicDisk::put("r2", 0, "c");
    // This file lies in the files folder but outside the panic folder, where an id such as ".."
    // could lead.
    QFile outside(PanicDisk::filesDir() + "/keep.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    QSignalSpy told(copies.get(), &SessionService::changed);
    // Each of these ids would reach something other than one recording's folder: the panic folder
    // itself, a folder above it, or r2 by way of r1. They are refused without touching the disk.
    for (const char* id : {"..", "../..", ".", "", "/", "r1/../r2"}) copies->forget(QString::fromUtf8(id));
    EXPECT_TRUE(QFile::exists(outside.fileName()));
    EXPECT_EQ(PanicDisk::get("r2", 0), QByteArray("c"));
    EXPECT_EQ(PanicDisk::get("r1", 0), QByteArray("a"));
    copies->forget(QStringLiteral("r1"));
    EXPECT_FALSE(QDir(PanicDisk::dir("r1")).exists());
    EXPECT_EQ(PanicDisk::get("r2", 0), QByteArray("c"));
    // Six refused ids and the one real deletion make seven signals.
    EXPECT_EQ(told.count(), 7) << "a forget without a copy still tells the listeners";
}

TEST_F(PanicCopiesTest, TheSoundOfACopyIsItsAudioOpenedAndAKeyThatDoesNotOpenSaysSo) {
    server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
    // The session must be started first, because the envelope below is sealed to its public key.
    await(session->start());
    ASSERT_TRUE(session->keys());
    const QByteArray key = crypto::randomBytes(32);
    // The recording key is wrapped for this device, and the pieces are encrypted with that key, so
    // the envelope has to be opened before any sound can be read.
    const QString envelope =
        Sealed::seal(Json{{"k", encoding::base64(key)}}, {{kMyDevice, session->keys()->publicB64()}});
    // Audio 0 exists only on disk and audio 1 only on the server, so the sound has to be put
    // together from both places.
    PanicDisk::put("r9", 0, PinKeys::encryptBytes(key, wavFromPcm("ab", 16'000)));
    PanicDisk::put(PanicFolder("r9", "front"), 1, PinKeys::encryptBytes(key, "camera"));
    server.on("GET", "/api/v1/panic/r9/segments/1", Reply::raw(PinKeys::encryptBytes(key, wavFromPcm("cd", 16'000))));
    const Json segments = Json::array({Json{{"seq", 1}, {"on_server", true}}, Json{{"seq", 0}, {"kind", "audio"}},
                                       Json{{"seq", 1}, {"kind", "front"}, {"on_server", true}}});
    server.on("GET", "/api/v1/panic/r9",
              Reply::json(Json{{"recording", {{"sealed_key", envelope.toStdString()}}}, {"segments", segments}}));
    // The pieces follow the order of the segment list, which names 1 before 0, hence "cd" before
    // "ab". The front piece is left out, and the two WAV headers become one.
    EXPECT_EQ(await(PanicCopies::assemble(*session, QStringLiteral("r9"))).bytes, wavFromPcm("cdab", 16'000));

    // The public key is the same but the envelope is addressed to device 99, so this device finds
    // no entry that it can open.
    const QString notMine = Sealed::seal(Json{{"k", encoding::base64(key)}}, {{99, session->keys()->publicB64()}});
    server.on("GET", "/api/v1/panic/r9",
              Reply::json(Json{{"recording", {{"sealed_key", notMine.toStdString()}}}, {"segments", segments}}));
    try {
        await(PanicCopies::assemble(*session, QStringLiteral("r9")));
        // Reached only if nothing was thrown. Without it, a call that returned normally would let
        // the test pass.
        ADD_FAILURE() << "a copy no key here opens is not sound";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), PanicCopies::kUnreadableText);
    }
}
