// Sending the pieces of own recordings that never reached the server: which recordings, which pieces in
// which order, how refusals end a recording, and how the server's parts list is read.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/safety/panic_catch_up.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_vault.h"
#include "support/await.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

// One page of the server's parts list. The defaults describe a last page: nothing more to fetch,
// and a cursor at 0.
Json listing(Json parts, qint64 after = 0, bool more = false) {
    return Json{{"parts", std::move(parts)}, {"after", after}, {"more", more}};
}

class PanicCatchUpTest : public test::SessionHarness {
protected:
    // The files folder is redirected before the session opens and put back only after the session
    // has been torn down, so the session does not run against the real folder.
    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        openSession(QStringLiteral("msg_catch_up"));
    }
    void TearDown() override {
        SessionHarness::TearDown();
        PanicDisk::setFilesDirForTest({});
    }

    // An index entry of a recording started `hoursAgo` hours (and `extraSeconds`) before now.
    void keep(const QString& folder, std::optional<QString> id, std::optional<QString> at) {
        // Both values may be missing: without an id the entry says that the server has not created
        // the recording, and the time is stored as text, readable or not.
        await(session->panicVault().keep(folder, {.at = std::move(at), .id = std::move(id)}));
    }
    static QString ago(qint64 seconds) {
        return Clock::now().toUTC().addSecs(-seconds).toString(Qt::ISODateWithMs);
    }
    // The PUT requests in the order they arrived, with their queries, so that one comparison
    // checks choice, order and parameters together.
    QStringList uploads() const {
        QStringList sent;
        for (const auto& r : server.requests())
            if (r.method == "PUT") sent << QString::fromLatin1(r.rawTarget);
        return sent;
    }
};

}  // namespace

// Numbers are compared as numbers, so audio:10 follows audio:9. A kind outside the three known
// ones goes last, and names without a valid number from 0 up ("bad", "audio:x", "audio:-1") are
// dropped.
TEST(PanicCatchUpOrder, SoundFirstThenFrontThenBackEachByNumber) {
    EXPECT_EQ(PanicCatchUp::catchUpOrder({"back:0", "audio:10", "front:2", "audio:2", "odd:1", "front:1", "bad",
                                          "audio:x", "audio:-1", "audio:9"}),
              (QStringList{"audio:2", "audio:9", "audio:10", "front:1", "front:2", "back:0", "odd:1"}));
}

// Five recordings go through one pass, each with its own reason to be sent, cut short or passed
// over. The expected uploads further down show the combined result.
TEST_F(PanicCatchUpTest, UploadsOnlyThePiecesTheServerLacksOfRecentOwnRecordings) {
    const QString hour = ago(3600);
    keep("rec-1", QStringLiteral("r1"), hour);
    for (int n : {0, 1, 2}) PanicDisk::put("rec-1", n, QByteArray("sound") + char('0' + n));
    PanicDisk::put("rec-1", 3, QByteArray());
    PanicDisk::put(PanicFolder("rec-1", "front"), 0, "front0");
    PanicDisk::put(PanicFolder("rec-1", "back"), 1, "back1");
    // The name 07.bin would read as the number 7, but the leading zero makes it a stray file and
    // not a piece.
    QFile stray(PanicDisk::dir("rec-1") + "/07.bin");
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("x");
    stray.close();
    // A listed part without a kind counts as audio. Audio 1 is therefore not sent again, while
    // back 1 still is, because kind and number together identify a piece.
    server.on("GET", "/api/v1/panic/r1/parts", Reply::json(listing(Json::array({Json{{"seq", 1}}}))));

    keep("rec-2", QStringLiteral("r2"), ago(30 * 3600));  // exactly 30 h: still handled
    PanicDisk::put("rec-2", 0, "a");
    PanicDisk::put("rec-2", 1, "b");
    server.on("GET", "/api/v1/panic/r2/parts", Reply::json(listing(Json::array())));
    // The 403 for piece 0 ends this recording, so piece 1 is not tried.
    server.on("PUT", "/api/v1/panic/r2/segments/0", Reply::json(Json::object(), 403));

    keep("rec-3", QStringLiteral("r3"), ago(30 * 3600 + 1));  // too old
    PanicDisk::put("rec-3", 0, "a");
    keep("rec-4", std::nullopt, hour);  // never reached the server
    PanicDisk::put("rec-4", 0, "a");
    // An unreadable time does not rule a recording out. The server's front 0 says nothing about
    // audio 0, so the audio piece is still sent.
    keep("r5", QStringLiteral("r5"), QStringLiteral("whenever"));  // a copy made elsewhere, time unreadable
    PanicDisk::put("r5", 0, "copy");
    server.on("GET", "/api/v1/panic/r5/parts", Reply::json(listing(Json::array({Json{{"kind", "front"}, {"seq", 0}}}))));
    for (const char* route : {"/api/v1/panic/r1/segments/0", "/api/v1/panic/r1/segments/2",
                              "/api/v1/panic/r1/segments/1", "/api/v1/panic/r5/segments/0"})
        server.on("PUT", route, Reply::json(Json::object()));
    // Audio 0 and front 0 share this path and differ only in the query. The handler refuses the
    // first with a 500 and accepts the second, which shows that a 500 costs one piece and not the
    // whole recording.
    server.on("PUT", "/api/v1/panic/r1/segments/0", [](const test::Request& r) {
        return Reply::json(Json::object(), r.query.startsWith("kind=audio") ? 500 : 200);
    });

    // The result counts accepted pieces, not attempts: six uploads are made, and the 500 and the
    // 403 leave four.
    EXPECT_EQ(await(PanicCatchUp::run(*session)), 4);
    // Only audio carries times. The offset is the piece number times 5,000 ms, so piece 2 starts
    // at 10,000 even though piece 1 is not sent.
    EXPECT_EQ(uploads(), (QStringList{
                             "/api/v1/panic/r1/segments/0?kind=audio&offset_ms=0&duration_ms=5000",
                             "/api/v1/panic/r1/segments/2?kind=audio&offset_ms=10000&duration_ms=5000",
                             "/api/v1/panic/r1/segments/0?kind=front",
                             "/api/v1/panic/r1/segments/1?kind=back",
                             "/api/v1/panic/r2/segments/0?kind=audio&offset_ms=0&duration_ms=5000",
                             "/api/v1/panic/r5/segments/0?kind=audio&offset_ms=0&duration_ms=5000",
                         }))
        << "a refused piece is skipped, a 403 ends its recording, empty and stray files are never sent";
    // Index 1 is the front piece, since the refused audio piece reached the same path first.
    const test::Request front = server.requests("PUT", "/api/v1/panic/r1/segments/0").at(1);
    EXPECT_EQ(front.body, "front0");
    EXPECT_EQ(front.header("x-content-sha256"), sha256Hex("front0").toLatin1());
    // A recording that is too old is ruled out before the server is asked about its parts.
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r3/parts"), 0);
    EXPECT_FALSE(PanicCatchUp::running());
}

TEST_F(PanicCatchUpTest, TheServersListIsFollowedWhileItsCursorGrowsForAtMostTwoHundredPages) {
    int pages = 0;
    // The server always promises more and its cursor grows each time, so only the client's own
    // limit of 200 pages can end the loop.
    server.on("GET", "/api/v1/panic/r1/parts", [&pages](const test::Request&) {
        ++pages;
        return Reply::json(listing(Json::array({Json{{"kind", "audio"}, {"seq", pages}}}), pages, true));
    });
    const QSet<QString> all = await(PanicCatchUp::listed(session->api(), QStringLiteral("r1")));
    EXPECT_EQ(pages, 200);
    EXPECT_EQ(all.size(), 200);
    // The second request carries the cursor from the first reply.
    EXPECT_EQ(server.requests("GET", "/api/v1/panic/r1/parts")[1].query, "after=1");

    // The reply claims more but its cursor stays at 0. Following it would fetch the same page
    // again, so the part is kept and the loop stops after one request.
    server.on("GET", "/api/v1/panic/r2/parts", Reply::json(listing(Json::array({Json{{"seq", 4}}}), 0, true)));
    EXPECT_EQ(await(PanicCatchUp::listed(session->api(), QStringLiteral("r2"))), (QSet<QString>{"audio:4"}));
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r2/parts"), 1) << "a cursor that does not grow ends the list";
}

// A recording made while the server was never reached: the index kept its key's envelope, so the next
// session creates it on the server and sends every piece; without the envelope it cannot be created.
TEST_F(PanicCatchUpTest, ARecordingThatNeverReachedTheServerIsCreatedThenSent) {
    const QString envelope = QStringLiteral("{\"v\":1}");
    // No id is given, only the envelope, and that is what marks the recording as one still to be
    // created.
    await(session->panicVault().keep("rec-9", {.at = ago(600), .sealedKey = envelope}));
    for (int n : {0, 1}) PanicDisk::put("rec-9", n, QByteArray("piece") + char('0' + n));
    await(session->panicVault().keep("rec-10", {.at = ago(600), .sealedKey = envelope}));  // nothing on disk
    server.on("POST", "/api/v1/panic", Reply::json(Json{{"recording", {{"id", "r9"}}}, {"contacts_alerted", 1}}));
    server.on("GET", "/api/v1/panic/r9/parts", Reply::json(listing(Json::array())));
    for (const char* route : {"/api/v1/panic/r9/segments/0", "/api/v1/panic/r9/segments/1"})
        server.on("PUT", route, Reply::json(Json::object()));

    EXPECT_EQ(await(PanicCatchUp::run(*session)), 2);
    ASSERT_EQ(server.count("POST", "/api/v1/panic"), 1) << "an empty folder needs no recording";
    const Json body = server.requests("POST", "/api/v1/panic").front().json();
    // The envelope goes out as the text that was stored, not as a nested object.
    EXPECT_EQ(body, (Json{{"mode", "audio"}, {"sealed_key", envelope}}));
    EXPECT_EQ(uploads(), (QStringList{"/api/v1/panic/r9/segments/0?kind=audio&offset_ms=0&duration_ms=5000",
                                      "/api/v1/panic/r9/segments/1?kind=audio&offset_ms=5000&duration_ms=5000"}));
    // The new id is written into the entry, which stays under its local folder name. Later passes
    // need it to find the recording on the server.
    EXPECT_EQ(session->panicVault().entries()["rec-9"]["id"], "r9");

    // Offline: nothing is created and the pass ends.
    await(session->panicVault().keep("rec-11", {.at = ago(60), .sealedKey = envelope}));
    PanicDisk::put("rec-11", 0, "x");
    // Being offline is played by a reply of status 200 whose body is not JSON, so a good status
    // alone must not count as a created recording.
    server.on("POST", "/api/v1/panic", Reply::raw("not json", 200, "text/plain"));
    await(PanicCatchUp::run(*session));
    EXPECT_FALSE(session->panicVault().entries()["rec-11"].contains("id"));
}
