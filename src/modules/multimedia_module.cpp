// Qt Multimedia behind the sound module's table.
#include "modules/multimedia_module.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QBuffer>
#include <QIODevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace {

// Signed 16-bit mono takes 2 bytes per sample, so a rate of 16000 means 32000 bytes a second.
QAudioFormat monoFormat(int rate) {
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Plays PCM held in memory. The sink goes idle when the buffer runs out, and that signal starts
// the sound again while repeat_ is set.
class QtSoundOut final : public multimedia::SoundOut {
public:
    explicit QtSoundOut(int rate) : sink_(QMediaDevices::defaultAudioOutput(), monoFormat(rate)) {
        QObject::connect(&sink_, &QAudioSink::stateChanged, &sink_, [this](QAudio::State state) {
            if (state == QAudio::IdleState && repeat_) again();
        });
    }
    ~QtSoundOut() override { stop(); }

    void play(const QByteArray& pcm, bool repeat) override {
        pcm_ = pcm;
        repeat_ = repeat;
        again();
    }

    void stop() override {
        // Cleared before the sink stops, so that a state change cannot restart the sound.
        repeat_ = false;
        sink_.stop();
    }

private:
    void again() {
        // The sink must let go of the old buffer before the next line destroys it. The new buffer
        // starts reading at the beginning.
        sink_.stop();
        buffer_ = std::make_unique<QBuffer>();
        buffer_->setData(pcm_);
        buffer_->open(QIODevice::ReadOnly);
        sink_.start(buffer_.get());
    }

    QAudioSink sink_;
    QByteArray pcm_;
    bool repeat_ = false;
    std::unique_ptr<QBuffer> buffer_;
};

// In push mode: the source's device says when samples are ready.
class QtSoundIn final : public multimedia::SoundIn {
public:
    explicit QtSoundIn(QAudioSource* source) : source_(source) {}
    ~QtSoundIn() override {
        // Disconnected first, so no further chunk reaches the callback while the source stops. A
        // default connection, left by a failed open, is harmless here.
        QObject::disconnect(reading_);
        if (!source_) return;
        source_->stop();
        // The source may be the one whose signal runs now: it goes once that is over.
        source_->deleteLater();
    }

    QMetaObject::Connection reading_;

private:
    // Becomes null if the source is destroyed elsewhere, which the destructor checks.
    QPointer<QAudioSource> source_;
};

// Loads a local file to learn its duration in milliseconds. Status changes, errors, the deadline
// and one queued check all lead to finish().
class QtLengthProbe final : public multimedia::LengthProbe {
public:
    QtLengthProbe(const QString& path, int waitMs, std::function<void(qint64)> done) : done_(std::move(done)) {
        deadline_.setSingleShot(true);
        QObject::connect(&deadline_, &QTimer::timeout, &deadline_, [this] { finish(); });
        QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &player_, [this] { check(); });
        QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_, [this] { check(); });
        deadline_.start(waitMs);
        player_.setSource(QUrl::fromLocalFile(path));
        // A source that settled at once is told from the event loop like any other.
        QTimer::singleShot(0, &player_, [this] { check(); });
    }
    ~QtLengthProbe() override {
        // Emptied before stopping the player, so that signals raised by the stop report nothing.
        done_ = nullptr;
        player_.stop();
    }

private:
    // Failure counts as settled too, so an unreadable file is reported without waiting for the
    // deadline.
    bool settled() const {
        const QMediaPlayer::MediaStatus status = player_.mediaStatus();
        return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
               status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::EndOfMedia ||
               status == QMediaPlayer::InvalidMedia || player_.error() != QMediaPlayer::NoError;
    }
    void check() {
        if (settled()) finish();
    }
    void finish() {
        // An empty done_ marks a probe that has already reported or is being destroyed.
        if (!done_) return;
        deadline_.stop();
        // Errors and unknown durations both give 0. At the deadline, a duration that is already
        // known is still reported.
        const qint64 length =
            player_.error() == QMediaPlayer::NoError && player_.duration() > 0 ? player_.duration() : 0;
        player_.stop();
        // Moved to a local and called as the last step, so the callback may delete this probe. The
        // explicit reset is needed because a moved-from std::function is not guaranteed to be
        // empty.
        const std::function<void(qint64)> done = std::move(done_);
        done_ = nullptr;
        done(length);
    }

    std::function<void(qint64)> done_;
    QTimer deadline_;
    QMediaPlayer player_;
};

bool hasDefaultInput() { return !QMediaDevices::defaultAudioInput().isNull(); }

bool hasAnyInput() { return !QMediaDevices::audioInputs().isEmpty(); }

multimedia::SoundOut* newOutput(int rate) { return new QtSoundOut(rate); }

// Opens the default input and returns an object the caller owns, or null with the reason in *error
// when error is given. Samples reach onChunk as they arrive, in chunks of varying size.
multimedia::SoundIn* openInput(int rate, std::function<void(QByteArray)> onChunk, QString* error) {
    auto fail = [error](const QString& why) -> multimedia::SoundIn* {
        if (error) *error = why;
        return nullptr;
    };
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) return fail(QStringLiteral("no audio input"));
    const QAudioFormat wanted = monoFormat(rate);
    if (!device.isFormatSupported(wanted)) return fail(QStringLiteral("the input cannot record %1 Hz mono").arg(rate));
    auto* source = new QAudioSource(device, wanted);
    // Takes charge of the source before it starts, so the failure return below also stops it and
    // schedules its deletion.
    auto input = std::make_unique<QtSoundIn>(source);
    QIODevice* io = source->start();
    if (!io || source->error() != QAudio::NoError) return fail(QStringLiteral("the audio input did not open"));
    QPointer<QIODevice> stream = io;
    // The source is the connection's context, so the connection ends with it. The connection is
    // also stored in the input, whose destructor cuts it earlier.
    input->reading_ = QObject::connect(io, &QIODevice::readyRead, source, [stream, onChunk = std::move(onChunk)] {
        if (!stream) return;
        const QByteArray chunk = stream->readAll();
        if (!chunk.isEmpty()) onChunk(chunk);
    });
    return input.release();
}

multimedia::LengthProbe* probeLength(const QString& path, int waitMs, std::function<void(qint64)> done) {
    return new QtLengthProbe(path, waitMs, std::move(done));
}

// Filled by position, so the order must follow the fields of the table's struct.
const QuilvaretMultimediaModule kTable = {QUILVARET_MULTIMEDIA_MODULE_VERSION, &hasDefaultInput, &hasAnyInput,
                                          &newOutput, &openInput, &probeLength};

}  // namespace

extern "C" const QuilvaretMultimediaModule* quilvaret_multimedia_module(void) { return &kTable; }
