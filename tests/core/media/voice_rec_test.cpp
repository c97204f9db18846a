// The voice recorder over a scripted microphone on the program's hand-driven clock: plain and effect
// recordings, pauses, the hour limit, refusals and failures, and the private folder its files live in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/base/clock_timer.h"
#include "core/media/voice_files.h"
#include "core/media/voice_rec.h"
#include "core/media/voice_render_io.h"
#include "support/await.h"
#include "support/voice_doubles.h"

using namespace std::chrono;
using test::await;

namespace {

// Checks the recorder without real sound or waiting: a test starts it, moves the clock by hand or
// pushes chunks through the fake microphone, then stops it and looks at the returned clip and the
// folder. The fixture points the file root at a temporary folder and takes over the clock before a
// recorder exists, and gives both back afterwards because they are shared by the whole program.
// Results arrive through await, so start must finish before time is advanced. The last test leaves
// the recorder out and checks the folder cleaning against real process ids.
unsigned modeOf(const QString& path) {
    // Zeroed first, so a path that cannot be looked up gives mode 0, which matches neither 0600
    // nor 0700 and fails the comparison.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Drops the file type bits: a regular file with mode 0100600 comes out as 0600.
    return info.st_mode & 0777;
}

class VoiceRecTest : public ::testing::Test {
protected:
    // Declared before the microphone guard and so destroyed after it; the folder is still there
    // while the guard goes away.
    QTemporaryDir runtime;
    test::VoiceMicGuard fake;

    void SetUp() override {
        // Must come before a recorder asks for its file, or the file would land in the real
        // folder.
        voice_files::setRootForTests(runtime.path());
        ClockTimer::useManualTimeForTest(true);
    }
    void TearDown() override {
        // Both settings outlive the fixture object. Left in place, they would give the next test a
        // stopped clock and a root that has been deleted.
        ClockTimer::useManualTimeForTest(false);
        voice_files::setRootForTests({});
    }
    QStringList filesInFolder() { return QDir(voice_files::folder()).entryList(QDir::Files); }
};

TEST_F(VoiceRecTest, PlainRecordingIsTheFileWithItsLengthWithoutPausesAndItsLevels) {
    VoiceRec rec;
    ASSERT_TRUE(await(rec.start()));
    EXPECT_TRUE(rec.live());
    // The recording goes to a private file of its own, never the shared temporary folder.
    const QString path = fake.mic->path;
    EXPECT_TRUE(path.startsWith(runtime.path()));
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("voice-")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".m4a")));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), 0700u);

    // One steady level for the whole recording, so the 40 digits of the waveform expected below
    // are all the same.
    fake.mic->level(-20);
    ClockTimer::advanceForTest(1500ms);
    rec.pause();
    EXPECT_TRUE(rec.paused());
    // Ten seconds that must show up neither in the length nor in the waveform.
    ClockTimer::advanceForTest(10s);
    rec.resume();
    EXPECT_FALSE(rec.paused());
    ClockTimer::advanceForTest(700ms);
    EXPECT_EQ(fake.mic->pauses, 1);
    EXPECT_EQ(fake.mic->resumes, 1);
    EXPECT_FALSE(rec.slowToStop());

    const std::optional<VoiceClip> clip = await(rec.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->name, "voice-note.m4a");
    EXPECT_EQ(clip->bytes, fake.mic->fileBytes);
    // 1500 ms before the pause plus 700 ms after it; the 10 s between are left out.
    EXPECT_EQ(clip->ms, 2200);
    EXPECT_EQ(clip->wf, QString(40, u'6'));
    EXPECT_EQ(clip->extra(), (Json{{"ms", 2200}, {"wf", std::string(40, '6')}}));
    EXPECT_TRUE(fake.mic->stopped);
    EXPECT_TRUE(fake.mic->disposed);
    // By the time stop has answered, the bytes live in the clip alone and the file is gone.
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(VoiceRecTest, PausedTimeDoesNotCountAndARefusedPauseChangesNothing) {
    VoiceRec rec;
    ASSERT_TRUE(await(rec.start()));
    ClockTimer::advanceForTest(10s);
    rec.pause();
    ClockTimer::advanceForTest(20s);
    rec.resume();
    ClockTimer::advanceForTest(5s);
    // The recorder refuses: the failure reaches the caller, the recording goes on counting.
    fake.mic->refusePause = true;
    // The exception must come before the recorder marks itself paused; otherwise it would stop
    // counting while the microphone still runs.
    EXPECT_THROW(rec.pause(), std::runtime_error);
    EXPECT_FALSE(rec.paused());
    fake.mic->refusePause = false;
    const std::optional<VoiceClip> clip = await(rec.stop());
    ASSERT_TRUE(clip);
    // 10 s and 5 s of recording; the 20 s of the accepted pause are left out.
    EXPECT_EQ(clip->ms, 15'000);
}

TEST_F(VoiceRecTest, DroppedOrEmptyPlainRecordingsGiveNothingAndLeaveNoFile) {
    {
        VoiceRec rec;
        ASSERT_TRUE(await(rec.start()));
        ClockTimer::advanceForTest(3s);
        // False means the recording is dropped, so there is no clip although three seconds were
        // recorded.
        EXPECT_FALSE(await(rec.stop(false)));
    }
    // Now the microphone delivers an empty file, so even a stop that wants the recording has
    // nothing to give.
    fake.mic->fileBytes.clear();
    {
        VoiceRec rec;
        ASSERT_TRUE(await(rec.start()));
        EXPECT_FALSE(await(rec.stop()));
    }
    // Covers both recorders above, the dropped one and the empty one.
    EXPECT_TRUE(filesInFolder().isEmpty());
}

TEST_F(VoiceRecTest, EffectRecordingCountsFromTheFirstChunkAndNeedsATenthOfASecond) {
    VoiceRec rec(VoiceEffect::robot);
    ASSERT_TRUE(await(rec.start()));
    EXPECT_FALSE(rec.live());
    ClockTimer::advanceForTest(2s);  // a slow microphone start does not count
    EXPECT_EQ(rec.elapsed(), microseconds(0));
    // 3200 bytes are 1600 samples of 16 bits, a tenth of a second at 16 kHz. Their arrival, not
    // the start, makes the recorder live and sets the zero of its clock.
    fake.mic->chunk(QByteArray(3200, '\0'));
    EXPECT_TRUE(rec.live());
    ClockTimer::advanceForTest(100ms);
    EXPECT_EQ(rec.elapsed(), milliseconds(100));
    const std::optional<VoiceClip> clip = await(rec.stop());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->name, "voice-note.wav");
    EXPECT_EQ(clip->ms, 100);
    // The WAV header takes 44 bytes, followed by the samples as they were counted.
    EXPECT_EQ(clip->bytes.size(), 44 + 3200);
    EXPECT_TRUE(readWav(clip->bytes));
    EXPECT_EQ(clip->wf.size(), 40);
    EXPECT_TRUE(filesInFolder().isEmpty());

    VoiceRec shortRec(VoiceEffect::deep);
    ASSERT_TRUE(await(shortRec.start()));
    // One byte under the minimum: 1599 whole samples are less than a tenth of a second, so a
    // normal stop gives no clip.
    fake.mic->chunk(QByteArray(3199, '\0'));
    EXPECT_FALSE(await(shortRec.stop()));
}

TEST_F(VoiceRecTest, OnlyEffectRecordingsOfAMinuteOrMoreAreSlowToStop) {
    VoiceRec plain;
    ASSERT_TRUE(await(plain.start()));
    ClockTimer::advanceForTest(90s);
    EXPECT_FALSE(plain.slowToStop());
    await(plain.stop(false));

    VoiceRec effect(VoiceEffect::high);
    ASSERT_TRUE(await(effect.start()));
    // The chunk is needed because an effect recording counts from its first one. It holds just 10
    // ms of sound, so what crosses the minute below is the clock and not the amount of data.
    fake.mic->chunk(QByteArray(320, '\0'));
    ClockTimer::advanceForTest(59'999ms);
    EXPECT_FALSE(effect.slowToStop());
    // Goes from 59,999 ms to 60,001 ms, across the minute.
    ClockTimer::advanceForTest(2ms);
    EXPECT_TRUE(effect.slowToStop());
    await(effect.stop(false));
}

TEST_F(VoiceRecTest, TheLimitIsNoticedOnceAtTheFirstTickAfterAnHourNotCountingPauses) {
    VoiceRec rec;
    int calls = 0;
    rec.onLimit = [&calls] { ++calls; };
    ASSERT_TRUE(await(rec.start()));
    ClockTimer::advanceForTest(1800s);
    rec.pause();
    // 3800 s have now passed on the clock, more than an hour, but just 1800 s of them were
    // recorded.
    ClockTimer::advanceForTest(2000s);
    EXPECT_EQ(calls, 0);
    rec.resume();
    // 1800 + 1799 = 3599 s recorded, one second short of the limit.
    ClockTimer::advanceForTest(1799s);
    EXPECT_EQ(calls, 0);
    ClockTimer::advanceForTest(1s);
    EXPECT_EQ(calls, 1);
    // A further minute over the limit must not report it again.
    ClockTimer::advanceForTest(60s);
    EXPECT_EQ(calls, 1);
    // The recorder does not stop itself.
    EXPECT_FALSE(fake.mic->stopped);
    await(rec.stop(false));
}

TEST_F(VoiceRecTest, RefusedMicrophoneStartsNothingAndAFailingStartCleansUpOnStop) {
    fake.mic->permitted = false;
    {
        VoiceRec rec;
        int calls = 0;
        rec.onLimit = [&calls] { ++calls; };
        // A refused permission is an answer of false, not an exception; the exception further down
        // is for a microphone that fails while starting.
        EXPECT_FALSE(await(rec.start()));
        EXPECT_TRUE(fake.mic->disposed);
        // Well past the hour, to show that no limit timer was left running by the refused start.
        ClockTimer::advanceForTest(4000s);
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(filesInFolder().isEmpty());
    }
    fake.mic->permitted = true;
    fake.mic->failStart = true;
    VoiceRec rec;
    EXPECT_THROW(await(rec.start()), std::runtime_error);
    // The file is made before the microphone starts, so a failed start leaves it behind and the
    // caller still has to call stop to remove it.
    EXPECT_EQ(filesInFolder().size(), 1);
    EXPECT_FALSE(await(rec.stop(false)));
    EXPECT_FALSE(fake.mic->stopped);  // it never started
    EXPECT_TRUE(fake.mic->disposed);
    EXPECT_TRUE(filesInFolder().isEmpty());
}

TEST_F(VoiceRecTest, ClipWithoutWaveformCarriesOnlyItsLength) {
    // With no waveform the key is left out altogether rather than sent as an empty string.
    EXPECT_EQ((VoiceClip{QByteArray("x"), QStringLiteral("voice-note.m4a"), 1234, QString()}).extra(),
              (Json{{"ms", 1234}}));
}

// Needs neither microphone nor clock, so it does without the fixture and has to set and reset the
// root itself.
TEST(VoiceFiles, StartRemovesWhatEndedProgramsLeftAndKeepsRunningOnes) {
    QTemporaryDir runtime;
    voice_files::setRootForTests(runtime.path());
    const QString root = runtime.path() + QStringLiteral("/quilvaret-media");
    const QString mine = voice_files::folder();
    ASSERT_FALSE(mine.isEmpty());
    // The same prefix and id twice must still give two files, so that one user of a file cannot
    // overwrite or delete that of another.
    const QString first = voice_files::newFile(QStringLiteral("play-"), QStringLiteral("1"), QStringLiteral("m4a"));
    const QString second = voice_files::newFile(QStringLiteral("play-"), QStringLiteral("1"), QStringLiteral("m4a"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFileInfo::exists(first) && QFileInfo::exists(second));
    EXPECT_EQ(modeOf(root), 0700u);

    // A program that ended (no such process), and one that runs (this test's parent).
    const QString ended = root + QStringLiteral("/999999999");
    // Subfolders are named after process ids. The parent is alive while this test runs, so its
    // folder must survive the cleaning.
    const QString running = root + u'/' + QString::number(::getppid());
    ASSERT_TRUE(QDir().mkpath(ended) && QDir().mkpath(running));
    // The temporary object closes the file at once. It is there so that the cleaning has to remove
    // a folder that is not empty.
    QFile(ended + QStringLiteral("/play-1.m4a")).open(QIODevice::WriteOnly);
    voice_files::cleanAtStart();
    EXPECT_FALSE(QFileInfo::exists(ended));
    EXPECT_FALSE(QFileInfo::exists(first));  // this program's own leftovers go too
    EXPECT_TRUE(QFileInfo::exists(running));
    voice_files::setRootForTests({});
}

}  // namespace
