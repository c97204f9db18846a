#include "platform/audio_capture.h"

#include <stdexcept>

#include "platform/multimedia.h"

namespace {

// The default input through the sound module, in push mode: 16-bit PCM at 16 kHz, one channel. The module's
// input gives no AAC, so pieces are WAV files. The desktop has no microphone permission of its own: the
// program may record when an input device exists, and none does without the module.
class ModuleAudioCapture final : public AudioCapture {
public:
    ~ModuleAudioCapture() override { stop(); }

    bool permitted() override {
        const QuilvaretMultimediaModule* sound = multimedia::module();
        return sound && sound->has_default_input();
    }
    bool supportsAac() override { return false; }

    void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) override {
        stop();
        if (format != AudioStreamFormat::Pcm16) throw std::runtime_error("AAC is not available");
        const QuilvaretMultimediaModule* sound = multimedia::module();
        if (!sound) throw std::runtime_error("no audio input");
        QString error;
        input_.reset(sound->open_input(16'000, std::move(onChunk), &error));
        if (!input_) throw std::runtime_error(error.toStdString());
    }

    void stop() override { input_.reset(); }

private:
    std::unique_ptr<multimedia::SoundIn> input_;
};

}  // namespace

std::unique_ptr<AudioCapture> AudioCapture::makeDefault() { return std::make_unique<ModuleAudioCapture>(); }
