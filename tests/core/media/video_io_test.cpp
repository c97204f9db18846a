// Playing a generated video from its private copy: the copy's name and place, the frames changing while it
// plays, its length, a file that is no video, and the copy gone once dropped.
#include "core/media/video_io.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/media/voice_files.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/test_video.h"

namespace {

class VideoIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        voice_files::setRootForTests(runtime.path());
        video_io::setAudioSinkForTests(QStringLiteral("fakesink sync=true"));
    }
    void TearDown() override {
        video_io::setAudioSinkForTests({});
        voice_files::setRootForTests({});
    }
    QTemporaryDir runtime;
};

TEST_F(VideoIoTest, PlaysFramesFromAPrivateCopyThatGoesWhenDropped) {
    const QByteArray clip = test::makeTestVideo(20);
    ASSERT_FALSE(clip.isEmpty()) << "the test video could not be made";

    std::unique_ptr<VideoPlayer> player = video_io::controllerFor(clip, QStringLiteral("status-a/../b c.mov"));
    const QString copy = player->copyPath();
    const QFileInfo info(copy);
    EXPECT_EQ(info.fileName(), "play-status-a_.._b_c.mov") << "outside characters become \"_\", nothing leaves the folder";
    EXPECT_EQ(info.absolutePath(), QFileInfo(voice_files::folder()).absoluteFilePath());
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    {
        QFile written(copy);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), clip);
    }
    // A second player of a video of the same name and size never shares or takes over the first one's copy.
    std::unique_ptr<VideoPlayer> other = video_io::controllerFor(clip, QStringLiteral("status-a/../b c.mov"));
    EXPECT_NE(other->copyPath(), copy);

    test::await(player->initialise());
    EXPECT_TRUE(player->initialised());
    EXPECT_NEAR(double(player->durationMs()), 2000, 150);
    player->play();
    EXPECT_TRUE(player->playing());
    ASSERT_TRUE(test::waitUntil([&] { return !player->frame().isNull(); }));
    const QImage first = player->frame();
    EXPECT_EQ(first.size(), QSize(160, 120));
    ASSERT_TRUE(test::waitUntil([&] { return player->frame() != first; })) << "the picture moves while it plays";
    player->pause();
    EXPECT_FALSE(player->playing());
    player->seekTo(0);
    ASSERT_TRUE(test::waitUntil([&] { return player->positionMs() < 500; }));

    player->dispose();
    test::await(video_io::dropCopy(copy));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(other->copyPath())) << "the other player's copy stays";
    const QString otherCopy = other->copyPath();
    other.reset();
    test::await(video_io::dropCopy(otherCopy));
    EXPECT_TRUE(QDir(voice_files::folder()).isEmpty());
}

TEST_F(VideoIoTest, BytesThatAreNoVideoFailToInitialise) {
    std::unique_ptr<VideoPlayer> player = video_io::controllerFor(QByteArray(4096, 'x'), QStringLiteral("bad.mp4"));
    EXPECT_THROW(test::await(player->initialise()), std::runtime_error);
    EXPECT_FALSE(player->initialised());
    const QString copy = player->copyPath();
    player.reset();
    test::await(video_io::dropCopy(copy));
    EXPECT_FALSE(QFileInfo::exists(copy));
}

}  // namespace
