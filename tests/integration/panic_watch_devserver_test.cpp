// Watching a panic recording through the local server hosted in-process: Ann records while Bob, whom she
// chose as a safe person, accepts only after the recording began. Ann's session seals the recording key
// once more for Bob's device, and Bob's feed plays the pieces that arrive while Ann still records. Cleo,
// who watches nobody, gets nothing she can open. Bob's device keeps a verified copy that outlives the
// server's own pieces until Ann deletes the recording for good.
#include <gtest/gtest.h>

#include "core/crypto/pin_keys.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_copies.h"
#include "core/safety/panic_key_share.h"
#include "core/safety/parts_feed.h"
#include "support/fake_server.h"
#include "support/panic_people.h"

using namespace std::chrono_literals;
using test::await;
using test::Side;

namespace {

class PanicWatchDevServerTest : public test::PanicPeopleTest {
protected:
    // What a feed holds, downloaded, checked and opened with the key the device can open: the sound so far.
    QByteArray play(Side& side, const PartsFeed& feed) {
        const std::optional<QByteArray> key = PanicKey::openAny(*side.session, feed.recording());
        if (!key) return {};
        QList<QByteArray> pieces;
        for (const Json& part : feed.ofKind(QStringLiteral("audio"))) {
            const QByteArray sealed = await(side.session->api().download(
                QStringLiteral("/panic/%1/segments/%2?kind=audio").arg(feed.id()).arg(part["seq"].get<qint64>())));
            EXPECT_EQ(sha256Hex(sealed), QString::fromStdString(part["sha256"].get<std::string>()));
            pieces << PinKeys::decryptBytes(*key, sealed);
        }
        return joinPanicPieces(pieces).bytes.mid(44);
    }
};

}  // namespace

TEST_F(PanicWatchDevServerTest, ASafePersonWhoAcceptsLateGetsTheKeyAndPlaysThePartsWhileTheRecordingRuns) {
    const Json added = await(ann.session->api().post(QStringLiteral("/trusted-contacts"), Json{{"username", "bob"}}));
    ASSERT_EQ(await(recorder->start()), std::nullopt);
    speak(10);
    const QString id = *recorder->recordingId();
    EXPECT_EQ(PanicKey::countOf(Json{{"sealed_key", recording().sealedKey.toStdString()}}), 1);

    // Before Bob accepts, the recording is not his to see.
    PartsFeed early(bob.session->api(), id);
    await(early.poll());
    EXPECT_TRUE(early.parts().empty());

    await(bob.session->api().post(QStringLiteral("/trusted-contacts/%1/accept").arg(added["id"].get<qint64>())));
    await(ann.session->pull());  // "trusted_contact_accepted": a key share 5 + 4 x (device mod 4) s on
    jobsClock->advance(PanicKeyShare::soonDelay(ann.deviceId));
    ASSERT_TRUE(test::waitUntil([&] { return recording().addedKeys.size() == 1 && !PanicKeyShare::running(); }));

    PartsFeed feed(bob.session->api(), id);
    feed.start();
    ASSERT_TRUE(test::waitUntil([&] { return feed.parts().size() == 2 && !feed.busy(); }));
    EXPECT_TRUE(feed.live());
    EXPECT_EQ(play(bob, feed), heard);

    // More sound: the server announces each new part, and Bob's feed fetches it while Ann records.
    speak(5);
    await(bob.session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return feed.parts().size() == 3 && !feed.busy(); }));
    EXPECT_EQ(play(bob, feed), heard);
    EXPECT_TRUE(recorder->recording());

    // A second pass finds nothing missing.
    EXPECT_EQ(await(PanicKeyShare::run(*ann.session)), 0);

    // Cleo sees no parts, no pieces and no envelope of hers.
    EXPECT_THROW(await(cleo.session->api().get(QStringLiteral("/panic/%1/parts").arg(id))), ApiException);
    EXPECT_THROW(await(cleo.session->api().download(QStringLiteral("/panic/%1/segments/0?kind=audio").arg(id))),
                 ApiException);
    QList<Json> envelopes{Json(recording().sealedKey.toStdString())};
    for (const QString& more : recording().addedKeys) envelopes << Json(more.toStdString());
    EXPECT_FALSE(PanicKey::openWith(envelopes, cleo.deviceId, *cleo.session->keys()));
    EXPECT_TRUE(PanicKey::openWith(envelopes, bob.deviceId, *bob.session->keys()));
    await(recorder->stop());
}

TEST_F(PanicWatchDevServerTest, AWatchersVerifiedCopyOutlivesTheServersPiecesUntilTheRecordingIsDeleted) {
    annTrustsBob();
    ASSERT_EQ(await(recorder->start()), std::nullopt);
    speak(10);
    const QString id = *recorder->recordingId();

    // "panic_copy" reaches Bob's device: it fetches, checks and keeps both pieces as they were sent.
    await(bob.session->pull());
    ASSERT_TRUE(test::waitUntil([&] {
        const auto report = recording().copies.find(bob.deviceId);
        return report != recording().copies.end() && report->second == std::make_pair(qint64(2), false);
    }));
    for (const auto& [seq, segment] : recording().segments) EXPECT_EQ(PanicDisk::get(id, seq), segment.bytes);

    stopAndEnd();
    PanicCopies& copies = bob.session->panicCopies();
    await(copies.sync());  // or one more pass after the one the events started
    ASSERT_TRUE(test::waitUntil([&] { return json::flag(copies.copies().value(id.toStdString(), Json()), "_done"); }));
    const qint64 pieces = static_cast<qint64>(recording().segments.size());
    EXPECT_EQ(recording().copies.at(bob.deviceId), std::make_pair(pieces, true));

    // The server lets its own bytes go: the copy here stays and still plays.
    server.state().panicRecordings.begin()->second.piecesDropped = true;
    await(copies.sync());
    EXPECT_EQ(copies.copies()[id.toStdString()]["_done"], true);
    const QByteArray sound = await(PanicCopies::assemble(*bob.session, id)).bytes.mid(44);
    EXPECT_EQ(sound, heard.left(sound.size()));
    EXPECT_GE(sound.size(), 2 * PanicRecorder::kPcmPieceBytes);

    // Ann deletes it, here without the grace of a day: "panic_delete" removes Bob's copy, and only that.
    PanicDisk::put(QStringLiteral("other"), 0, "keep");
    server.state().panicDeleteGraceSecs = 0;
    await(ann.session->api().post(QStringLiteral("/panic/%1/delete").arg(id)));
    await(bob.session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return !PanicDisk::get(id, 0).has_value(); }));
    EXPECT_FALSE(copies.copies().contains(id.toStdString()));
    EXPECT_EQ(PanicDisk::get(QStringLiteral("other"), 0), QByteArray("keep"));
}
