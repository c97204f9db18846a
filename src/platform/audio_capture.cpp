#include "platform/audio_capture.h"

#include <stdexcept>

#ifdef QUILVARET_HAVE_QT_MULTIMEDIA
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#endif

namespace {

#ifdef QUILVARET_HAVE_QT_MULTIMEDIA
// The default input through Qt Multimedia, in push mode: 16-bit PCM at 16 kHz, one channel. Qt's audio
// input gives no AAC, so pieces are WAV files. The desktop has no microphone permission of its own: the
// program may record when an input device exists.
class QtAudioCapture final : public AudioCapture {
public:
    ~QtAudioCapture() override { stop(); }

    bool permitted() override { return !QMediaDevices::defaultAudioInput().isNull(); }
    bool supportsAac() override { return false; }

    void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) override {
        stop();
        if (format != AudioStreamFormat::Pcm16) throw std::runtime_error("AAC is not available");
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) throw std::runtime_error("no audio input");
        QAudioFormat wanted;
        wanted.setSampleRate(16'000);
        wanted.setChannelCount(1);
        wanted.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(wanted)) throw std::runtime_error("the input cannot record 16 kHz mono");
        source_ = new QAudioSource(device, wanted);
        QIODevice* io = source_->start();
        if (!io || source_->error() != QAudio::NoError) {
            stop();
            throw std::runtime_error("the audio input did not open");
        }
        QPointer<QIODevice> stream = io;
        QObject::connect(io, &QIODevice::readyRead, source_, [stream, onChunk = std::move(onChunk)] {
            if (!stream) return;
            const QByteArray chunk = stream->readAll();
            if (!chunk.isEmpty()) onChunk(chunk);
        });
    }

    void stop() override {
        if (!source_) return;
        source_->stop();
        source_->deleteLater();
        source_ = nullptr;
    }

private:
    QPointer<QAudioSource> source_;
};
#else
// Built without Qt Multimedia: a microphone that never opens.
class NoAudioCapture final : public AudioCapture {
public:
    bool permitted() override { return true; }
    bool supportsAac() override { return false; }
    void open(AudioStreamFormat, std::function<void(QByteArray)>) override {
        throw std::runtime_error("built without audio input");
    }
    void stop() override {}
};
#endif

}  // namespace

std::unique_ptr<AudioCapture> AudioCapture::makeDefault() {
#ifdef QUILVARET_HAVE_QT_MULTIMEDIA
    return std::make_unique<QtAudioCapture>();
#else
    return std::make_unique<NoAudioCapture>();
#endif
}
