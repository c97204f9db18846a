// The desktop's microphone as voice notes and panic recordings find it: the inputs are asked for at each
// start, so one plugged in while the program runs is found, and the panic stream records from it.
#include <gtest/gtest.h>

#include "core/media/voice_in.h"
#include "platform/audio_capture.h"
#include "platform/rtc/media.h"
#include "support/fake_server.h"

namespace {

class InputDevicesTest : public ::testing::Test {
protected:
    void TearDown() override {
        rtc::MediaDevices::clearFakeDevices();
        VoiceIn::setSourceForTests({});
    }
};

TEST_F(InputDevicesTest, AMicrophonePluggedInAfterTheStartIsFoundByVoiceNotesAndPanicRecording) {
    rtc::MediaDevices::setFakeDevices({});  // no input at all when the program starts
    const std::unique_ptr<VoiceIn> voice = VoiceIn::makeDefault();
    const std::unique_ptr<AudioCapture> panic = AudioCapture::makeDefault();
    EXPECT_FALSE(voice->hasPermission());
    EXPECT_FALSE(panic->permitted());

    rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Headset"), {}}});
    EXPECT_TRUE(voice->hasPermission()) << "a voice note looks again when it starts";
    EXPECT_TRUE(panic->permitted()) << "so does a panic recording";

    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Camera"), {}}});
    EXPECT_FALSE(panic->permitted()) << "a camera is no microphone";
}

TEST_F(InputDevicesTest, ThePanicStreamRecordsSixteenBitMonoFromTheInputAndStopsForGood) {
    VoiceIn::setSourceForTests(QStringLiteral("audiotestsrc is-live=true wave=sine samplesperbuffer=1600"));
    const std::unique_ptr<AudioCapture> panic = AudioCapture::makeDefault();
    EXPECT_THROW(panic->open(AudioStreamFormat::AacLc, [](QByteArray) {}), std::runtime_error);
    qint64 heard = 0;
    panic->open(AudioStreamFormat::Pcm16, [&heard](QByteArray chunk) { heard += chunk.size(); });
    ASSERT_TRUE(test::waitUntil([&] { return heard >= 32'000; })) << "a second of 16 kHz 16-bit samples";
    EXPECT_EQ(heard % 2, 0);
    panic->stop();
    const qint64 atStop = heard;
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(heard, atStop) << "nothing arrives after stop";
    panic->open(AudioStreamFormat::Pcm16, [&heard](QByteArray chunk) { heard += chunk.size(); });
    ASSERT_TRUE(test::waitUntil([&] { return heard > atStop; })) << "and it opens again";
}

}  // namespace
