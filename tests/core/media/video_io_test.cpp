// Playing a generated video from its private copy: the copy's name and place, the frames changing while it
// plays, its length, a file that is no video, and the copy gone once dropped.
#include "core/media/video_io.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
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

// The mean difference of two pictures of one size, per channel, from 0 to 255.
double difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// Cutting a generated 40 s video with a tone: the part asked for comes out as a new MP4 of that length with
// its sound, the whole of a small file goes as it is, and a file that is no video is never replaced.
TEST_F(VideoIoTest, CutsAPartIntoANewFileAndMeasuresAndPicturesTheVideo) {
    if (!video_io::canCut()) GTEST_SKIP() << "no H.264 or AAC encoder here";
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("beach.webm"));
    ASSERT_TRUE(test::writeTestVideo(source, 40, true));

    const std::optional<qint64> length = test::await(video_io::lengthMs(source));
    ASSERT_TRUE(length);
    EXPECT_NEAR(double(*length), 40'000, 150);
    const std::optional<QByteArray> still = test::await(video_io::still(source));
    ASSERT_TRUE(still);
    EXPECT_EQ(QImage::fromData(*still, "JPEG").size(), QSize(160, 120));

    EXPECT_EQ(test::await(video_io::shrink(source, std::nullopt, std::nullopt)), source) << "nothing to do";
    const QString part = test::await(video_io::shrink(source, 5'000, 35'000));
    ASSERT_NE(part, source);
    EXPECT_TRUE(part.endsWith(QStringLiteral(".mp4")));
    EXPECT_EQ(QFileInfo(part).absolutePath(), QFileInfo(voice_files::folder()).absoluteFilePath());
    const std::optional<test::Found> cut = test::discover(part);
    ASSERT_TRUE(cut);
    EXPECT_NEAR(double(cut->ms), 30'000, 250);
    EXPECT_TRUE(cut->sound);
    const QString tail = test::await(video_io::shrink(source, 38'000, std::nullopt));
    const std::optional<test::Found> end = test::discover(tail);
    ASSERT_TRUE(end);
    EXPECT_NEAR(double(end->ms), 2'000, 250);

    // A part far into the video is reached by a seek, a part near its start by decoding up to it: both
    // begin on the same picture.
    const QString near = test::await(video_io::shrink(source, 4'000, 12'000));
    const QString fromNear = test::await(video_io::shrink(near, 1'000, std::nullopt));
    const QImage sought = QImage::fromData(*test::await(video_io::still(part)), "JPEG");
    const QImage decodedTo = QImage::fromData(*test::await(video_io::still(fromNear)), "JPEG");
    const QImage secondEarlier = QImage::fromData(*test::await(video_io::still(near)), "JPEG");
    EXPECT_LT(difference(sought, decodedTo), 2.0);
    EXPECT_GT(difference(sought, secondEarlier), 4.0) << "a second apart shows";

    const QString junk = dir.filePath(QStringLiteral("junk.mp4"));
    {
        QFile out(junk);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(4096, 'x'));
    }
    EXPECT_EQ(test::await(video_io::shrink(junk, 0, 1'000)), junk) << "no video: the caller is told it did not cut";
    EXPECT_FALSE(test::await(video_io::lengthMs(junk)));
    EXPECT_FALSE(test::await(video_io::still(junk)));
    for (const QString& made : {part, tail, near, fromNear}) QFile::remove(made);
    EXPECT_TRUE(QDir(voice_files::folder()).isEmpty()) << "a failed cut leaves no file behind";
}

TEST(VideoIoNames, AReplacedFileGoesUnderItsStemWithMp4) {
    EXPECT_EQ(video_io::sentName(QStringLiteral("clip.mov"), QStringLiteral("/a/clip.mov"), QStringLiteral("/a/clip.mov")),
              "clip.mov");
    EXPECT_EQ(video_io::sentName(QStringLiteral("clip.mov"), QStringLiteral("/a/clip.mov"), QStringLiteral("/b/cut-1.mp4")),
              "clip.mp4");
    EXPECT_EQ(video_io::sentName(QStringLiteral("clip"), QStringLiteral("/a/clip"), QStringLiteral("/b/cut.mp4")), "clip.mp4");
}

}  // namespace
