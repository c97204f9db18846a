// Voice notes end to end over GStreamer (beside the media tests, whose program runs GStreamer anyway): a
// test tone stands in for the microphone and a sink that only keeps time for the speaker. A note recorded
// with a pause, sent through the local server, plays on the other side with the length it was sent with;
// a recording with an effect comes out as WAV.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <optional>
#include <utility>

#include "core/media/voice_files.h"
#include "core/media/voice_player.h"
#include "core/media/voice_rec.h"
#include "core/media/voice_render_io.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"

using namespace std::chrono;
using test::await;
using test::Side;

namespace {

class VoiceDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    QTemporaryDir runtime;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        voice_files::setRootForTests(runtime.path());
        VoiceIn::setSourceForTests(QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.4"));
        AudioOut::setSinkForTests(QStringLiteral("fakesink sync=true"));
        VoicePlayer::instance().resetForTests();
        chatId = annAndBobInADirectChat(ann, bob);
    }
    void TearDown() override {
        VoicePlayer::instance().resetForTests();
        for (Side* side : {&ann, &bob}) closeSide(*side);
        VoiceIn::setSourceForTests({});
        AudioOut::setSinkForTests({});
        voice_files::setRootForTests({});
        DevServerPeopleTest::TearDown();
    }
    static void wait(milliseconds span) { test::waitUntil([] { return false; }, int(span.count())); }
    QStringList leftInFolder() { return QDir(voice_files::folder()).entryList(QDir::Files); }
};

TEST_F(VoiceDevServerTest, ARecordedNotePlaysOnTheOtherSideWithItsLength) {
    // The recording's own stopwatch says when enough has been recorded: on a busy machine the event loop
    // may come back long after a fixed wait would have ended.
    const auto recordedFor = [](VoiceRec& rec, milliseconds span) {
        return test::waitUntil([&] { return rec.elapsed() >= span; }, 30000);
    };
    VoiceRec rec;
    ASSERT_TRUE(await(rec.start()));
    ASSERT_TRUE(test::waitUntil([&] { return rec.live(); }, 30000));
    const auto began = steady_clock::now();
    ASSERT_TRUE(recordedFor(rec, 700ms));
    rec.pause();
    const microseconds beforePause = rec.elapsed();
    wait(500ms);  // time passes while paused; none of it is recorded
    EXPECT_EQ(rec.elapsed(), beforePause);
    rec.resume();
    ASSERT_TRUE(recordedFor(rec, 2500ms));
    const qint64 recorded = duration_cast<milliseconds>(rec.elapsed()).count();
    const std::optional<VoiceClip> clip = await(rec.stop());
    const qint64 wall = duration_cast<milliseconds>(steady_clock::now() - began).count();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->name, "voice-note.m4a");
    EXPECT_GE(clip->ms, recorded);
    EXPECT_LE(clip->ms, wall - 450);  // the pause is not counted
    ASSERT_EQ(clip->wf.size(), 40);
    for (QChar digit : clip->wf) EXPECT_GE(digit, u'7') << clip->wf.toStdString();
    EXPECT_TRUE(leftInFolder().isEmpty());

    Session::FileOptions options;
    options.extra = clip->extra();
    await(ann.session->sendFile(chatId, clip->bytes, clip->name, QStringLiteral("voice"), options));
    await(bob.session->pull());
    const std::vector<Json> rows = bob.rows(chatId);
    ASSERT_FALSE(rows.empty());
    const Json row = rows.back();
    EXPECT_EQ(row["kind"], "voice");
    EXPECT_EQ(json::optInt(row["media"], "ms"), clip->ms);

    VoicePlayer& player = VoicePlayer::instance();
    player.nextSpeed();
    player.nextSpeed();  // 2x, so the test waits half as long
    // At twice the speed the note's place runs ahead of the clock on the wall, which no playback at the
    // normal speed can do however busy the machine; the wall time itself is no measure under load. Both are
    // taken from the first place reported, since the note may be well under way before the start returns.
    std::optional<std::pair<steady_clock::time_point, microseconds>> first;
    microseconds ahead{0};
    QObject watch;
    QObject::connect(&player, &VoicePlayer::changed, &watch, [&] {
        if (!player.currentId() || player.position() <= microseconds(0)) return;
        const auto now = steady_clock::now();
        if (!first) {
            first.emplace(now, player.position());
            return;
        }
        const auto wall = duration_cast<microseconds>(now - first->first);
        ahead = std::max(ahead, player.position() - first->second - wall);
    });
    ASSERT_TRUE(await(player.toggle(bob.session.get(), Msg(row))));
    // The decrypted copy lives only in the private folder while it plays.
    EXPECT_EQ(leftInFolder().size(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return player.length() > microseconds(0); }, 30000));
    const qint64 played = duration_cast<milliseconds>(player.length()).count();
    EXPECT_NEAR(double(played), double(clip->ms), 100.0);
    ASSERT_TRUE(test::waitUntil([&] { return !player.currentId(); }, 60000));
    EXPECT_GT(ahead, microseconds(100'000)) << "the note did not play faster than the clock";
    EXPECT_TRUE(leftInFolder().isEmpty());
}

TEST_F(VoiceDevServerTest, AnEffectRecordingComesOutAsWav) {
    VoiceRec rec(VoiceEffect::deep);
    ASSERT_TRUE(await(rec.start()));
    ASSERT_TRUE(test::waitUntil([&] { return rec.live(); }, 5000));
    wait(600ms);
    const std::optional<VoiceClip> clip = await(rec.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->name, "voice-note.wav");
    const std::optional<WavAudio> wav = readWav(clip->bytes);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sampleRate, 16000);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_NEAR(double(clip->ms), 600.0, 150.0);
    EXPECT_EQ(clip->wf.size(), 40);
}

}  // namespace
