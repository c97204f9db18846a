#include "platform/audio_capture.h"

#include <stdexcept>

#include "core/media/voice_in.h"

namespace {

// The default input over GStreamer, as voice notes record it: 16-bit PCM at 16 kHz, one channel, so pieces
// are WAV files. The desktop has no microphone permission of its own: the program may record when an input
// device exists, which is asked afresh at every start (a microphone plugged in later counts), and the
// stream opens on whatever input the sound server gives then.
class GstAudioCapture final : public AudioCapture {
public:
    ~GstAudioCapture() override { stop(); }

    bool permitted() override { return input().hasPermission(); }
    bool supportsAac() override { return false; }

    void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) override {
        stop();
        if (format != AudioStreamFormat::Pcm16) throw std::runtime_error("AAC is not available");
        input().startPcm(std::move(onChunk));
        open_ = true;
    }

    void stop() override {
        if (!open_ || !input_) return;
        open_ = false;
        input_->dispose();
    }

private:
    VoiceIn& input() {
        if (!input_) input_ = VoiceIn::make();
        return *input_;
    }

    std::unique_ptr<VoiceIn> input_;
    bool open_ = false;
};

}  // namespace

std::unique_ptr<AudioCapture> AudioCapture::makeDefault() { return std::make_unique<GstAudioCapture>(); }
