// The feature modules: each feature finds its module beside the program or in the build's folder, and a
// module that is missing, not a library or of another version gives the feature's usual failure, once told
// (for sound: the failures of a desktop without an audio device).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <qrencode.h>
#include <stdexcept>

#include "core/assistant/apertium_engine.h"
#include "core/base/feature_module.h"
#include "core/calls/tones.h"
#include "core/media/qr_decode.h"
#include "core/media/speech_sphinx.h"
#include "core/media/status_video.h"
#include "core/media/voice_in.h"
#include "core/media/voice_render_io.h"
#include "modules/langid_module.h"
#include "modules/multimedia_module.h"
#include "modules/qr_module.h"
#include "modules/speech_module.h"
#include "platform/audio_capture.h"
#include "support/await.h"
#include "support/test_video.h"

namespace {

// A PNG of the text's QR code, four modules of quiet zone around it, eight pixels a module.
QByteArray codePng(const QByteArray& text) {
    QRcode* code = QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_M);
    if (!code) return {};
    const int scale = 8;
    const int side = (code->width + 8) * scale;
    QImage picture(side, side, QImage::Format_RGB32);
    picture.fill(Qt::white);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        picture.setPixel((x + 4) * scale + dx, (y + 4) * scale + dy, qRgb(0, 0, 0));
    QRcode_free(code);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

// A model folder with the files the speech engine looks for (empty: the engine must never get to read them).
void makeModelFolder(const QString& folder) {
    QDir().mkpath(folder + QStringLiteral("/en-us/en-us"));
    for (const char* name : {"/en-us/en-us.lm.bin", "/en-us/cmudict-en-us.dict"}) {
        QFile file(folder + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
}

// A second of quiet 16 kHz mono samples.
void writeQuietWav(const QString& path) {
    const uint32_t dataLength = 16'000 * 2;
    QByteArray bytes(qsizetype(kWavHeaderSize + dataLength), '\0');
    writeWavHeader(std::span<char, kWavHeaderSize>(bytes.data(), kWavHeaderSize), dataLength);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class FeatureModuleTest : public ::testing::Test {
protected:
    void TearDown() override { FeatureModule::setFolderForTests({}); }
};

TEST_F(FeatureModuleTest, AMissingUnloadableOrOtherVersionModuleGivesTheFeaturesUsualFailureToldOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString model = dir.filePath(QStringLiteral("model"));
    makeModelFolder(model);
    const QString wav = dir.filePath(QStringLiteral("quiet.wav"));
    writeQuietWav(wav);
    const QByteArray code = codePng("hello from the code");
    ASSERT_FALSE(code.isEmpty());
    const SphinxEngine speech(model);
    // Two seconds of video, which the sound module's player measures.
    const QByteArray video = test::makeTestVideo(20);
    ASSERT_FALSE(video.isEmpty());

    struct Case {
        const char* file;
        // Whether the feature gives its usual answer, which needs its module.
        std::function<bool()> answers;
    };
    const std::array cases = {
        Case{QUILVARET_QR_MODULE_FILE,
             [&] { return qr::decodeQr(code) == std::optional<QString>(QStringLiteral("hello from the code")); }},
        Case{QUILVARET_LANGID_MODULE_FILE,
             [] {
                 return ApertiumEngine::identify(QStringLiteral(
                            "I will meet you at the station tomorrow morning, and we can take the train together.")) ==
                        std::optional<QString>(QStringLiteral("en"));
             }},
        Case{QUILVARET_SPEECH_MODULE_FILE, [&] { return speech.installed(); }},
        Case{QUILVARET_MULTIMEDIA_MODULE_FILE,
             [&] {
                 const std::optional<qint64> length =
                     test::await(status_video::lengthOf(video, QStringLiteral("clip.webm")));
                 return length && *length >= 1500 && *length <= 2500;
             }},
    };

    for (const Case& c : cases) EXPECT_TRUE(c.answers()) << c.file << " from the build's folder";

    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString junk = dir.filePath(QStringLiteral("junk"));
    const QString other = dir.filePath(QStringLiteral("other"));
    for (const QString& folder : {empty, junk, other}) ASSERT_TRUE(QDir().mkpath(folder));
    for (const Case& c : cases) {
        QFile file(QDir(junk).filePath(QString::fromLatin1(c.file)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x5a'));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUILVARET_OLD_FEATURE_MODULE),
                                QDir(other).filePath(QString::fromLatin1(c.file))));
    }

    const struct {
        const QString& folder;
        const char* why;  // what the line says besides, if anything
        bool filePresent;
    } broken[] = {
        {empty, "not found in", false},
        {junk, nullptr, true},
        {other, "this program reads version 1", true},
    };
    for (const auto& b : broken) {
        FeatureModule::setFolderForTests(b.folder);
        for (const Case& c : cases) {
            const std::string name = c.file;
            testing::internal::CaptureStderr();
            if (name == QUILVARET_SPEECH_MODULE_FILE) {
                // The engine is installed only with its module's file; writing out fails clearly when the
                // module cannot be loaded.
                EXPECT_EQ(c.answers(), b.filePresent) << name << " in " << b.folder.toStdString();
                EXPECT_THROW(speech.run(wav), std::runtime_error) << name << " in " << b.folder.toStdString();
                EXPECT_THROW(speech.run(wav), std::runtime_error) << name << " in " << b.folder.toStdString();
            } else if (name == QUILVARET_MULTIMEDIA_MODULE_FILE) {
                // Without the sound module there is no video's length, no microphone and no sound, as on a
                // desktop without an audio device.
                EXPECT_FALSE(c.answers()) << name << " in " << b.folder.toStdString();
                const std::unique_ptr<AudioCapture> microphone = AudioCapture::makeDefault();
                EXPECT_FALSE(microphone->permitted()) << name << " in " << b.folder.toStdString();
                EXPECT_THROW(microphone->open(AudioStreamFormat::Pcm16, [](QByteArray) {}), std::runtime_error)
                    << name << " in " << b.folder.toStdString();
                EXPECT_FALSE(VoiceIn::makeDefault()->hasPermission()) << name << " in " << b.folder.toStdString();
                Tones::useSoundOutput();
                Tones::play(QStringLiteral("chime"));
                QObject parent;
                EXPECT_NE(Tones::loop(QStringLiteral("sounds/ring.wav"), &parent), nullptr);
                Tones::player = nullptr;
            } else {
                EXPECT_FALSE(c.answers()) << name << " in " << b.folder.toStdString();
                EXPECT_FALSE(c.answers()) << name << " in " << b.folder.toStdString();
            }
            const std::string told = testing::internal::GetCapturedStderr();
            const std::string line = "modules: " + name + " could not be loaded: ";
            size_t count = 0;
            for (size_t at = told.find(line); at != std::string::npos; at = told.find(line, at + 1)) ++count;
            EXPECT_EQ(count, 1u) << name << " in " << b.folder.toStdString() << ":\n" << told;
            if (b.why) {
                EXPECT_NE(told.find(b.why), std::string::npos) << told;
            }
        }
    }

    FeatureModule::setFolderForTests({});
    for (const Case& c : cases) EXPECT_TRUE(c.answers()) << c.file << " once the folders are the usual ones again";
}

}  // namespace
