/*
 * Records along one of two paths chosen by the effect. Without one, the input writes a file and
 * reports levels; with one, its chunks gather in pcm_ and are rendered at the end. start() opens
 * the input, a repeating tick watches the length, and stop() takes the input, path and data out of
 * the object before building the clip. Both are coroutines during which the recorder may be
 * destroyed, so they check a guarded pointer after waiting.
 */
#include "core/media/voice_rec.h"

#include <QFile>
#include <QPointer>
#include <stdexcept>

#include "core/app/keep_alive.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/files/tmp_io.h"
#include "core/media/voice_files.h"
#include "core/media/voice_render.h"
#include "core/media/voice_wave.h"

using namespace std::chrono;

namespace {

constexpr milliseconds kTick{1000};
// 0.1 s of 16 kHz mono 16-bit sound.
constexpr qsizetype kShortestPcm = 3200;

qint64 nowMs() { return Clock::now().toMSecsSinceEpoch(); }

}  // namespace

Json VoiceClip::extra() const {
    Json map = Json::object();
    map["ms"] = ms;
    if (!wf.isEmpty()) map["wf"] = wf.toStdString();
    return map;
}

// ---- stopwatch ----

void VoiceStopwatch::start() {
    // A second start while running changes nothing, so the time already counted is kept.
    if (!startedAt_) startedAt_ = nowMs();
}

void VoiceStopwatch::stop() {
    if (!startedAt_) return;
    // The program's clock can be set back; the lower bound of 0 keeps the total from shrinking.
    before_ += milliseconds(std::max<qint64>(0, nowMs() - *startedAt_));
    startedAt_.reset();
}

// Clears the total but does not stop a running stopwatch; it counts on from now.
void VoiceStopwatch::reset() {
    before_ = microseconds(0);
    if (startedAt_) startedAt_ = nowMs();
}

microseconds VoiceStopwatch::elapsed() const {
    microseconds total = before_;
    if (startedAt_) total += milliseconds(std::max<qint64>(0, nowMs() - *startedAt_));
    return total;
}

// ---- recorder ----

VoiceRec::VoiceRec(VoiceEffect fx, QObject* parent) : QObject(parent), fx_(fx), input_(VoiceIn::make()) {}

// Covers a recorder dropped without stop(). After stop() has taken them, input_ and path_ are
// empty and nothing is left to do.
VoiceRec::~VoiceRec() {
    if (input_) input_->dispose();
    if (!path_.isEmpty()) QFile::remove(path_);
}

// Times are whole microseconds, so being above 59,999,999 is the same as having reached 60 s.
bool VoiceRec::slowToStop() const { return pcmSubscribed_ && elapsed() > microseconds(59'999'999); }

void VoiceRec::setLive() {
    if (live_) return;
    live_ = true;
    emit liveChanged(true);
}

QCoro::Task<bool> VoiceRec::start() {
    QPointer<VoiceRec> self = this;
    if (!input_->hasPermission()) {
        try {
            input_->dispose();
        } catch (...) {
        }
        co_return false;
    }
    if (fx_ == VoiceEffect::none) {
        const QString stamp = QString::number(nowMs());
        path_ = voice_files::newFile(QStringLiteral("voice-"), stamp, QStringLiteral("m4a"));
        if (path_.isEmpty()) throw std::runtime_error("there is no private folder to record into");
        levelSubscribed_ = true;
        // The listener holds a guarded pointer, so a reading that comes after the recorder is gone
        // is ignored.
        input_->setLevelListener([self](double level) {
            if (self) self->levels_.push_back(level);
        });
        input_->startFile(path_);
    } else {
        pcmSubscribed_ = true;
        input_->startPcm([self](const QByteArray& chunk) {
            if (!self) return;
            // The time counts from the first chunk, so a slow start of the microphone does not
            // lengthen the note.
            if (!self->live_) {
                self->watch_.reset();
                self->watch_.start();
                self->setLive();
            }
            self->pcm_.append(chunk);
        });
    }
    // Set only after the input has begun without throwing; stop() relies on it to decide whether
    // the input needs stopping.
    started_ = true;
    limit_ = new ClockTimer(this);
    connect(limit_, &ClockTimer::timeout, this, &VoiceRec::tick);
    limit_->start(kTick);
    const QString kind = QStringLiteral("voice-note");
    const QString hint = QStringLiteral("Click to go back to it.");
    const QString title = QStringLiteral("Recording a voice message");
    const KeepAliveFlags flags;
    co_await KeepAlive::start(kind, hint, title, flags);
    // The recorder was destroyed during the wait, so no member may be touched from here on.
    if (!self) co_return true;
    if (fx_ == VoiceEffect::none) {
        watch_.reset();
        watch_.start();
        setLive();
    }
    co_return true;
}

void VoiceRec::tick() {
    // Compares recorded time: during a pause elapsed() stands still while the ticks go on.
    if (elapsed() > microseconds(3'599'999'999)) {
        delete limit_;
        limit_ = nullptr;
        if (onLimit) onLimit();
        return;
    }
    limit_->start(kTick);
}

void VoiceRec::pause() {
    if (!started_ || !input_) return;
    input_->pause();
    watch_.stop();
    paused_ = true;
}

void VoiceRec::resume() {
    if (!started_ || !input_) return;
    input_->resume();
    // An effect recording's stopwatch waits for the first chunk.
    if (fx_ == VoiceEffect::none || live_) watch_.start();
    paused_ = false;
}

QCoro::Task<std::optional<VoiceClip>> VoiceRec::stop(bool keep) {
    QPointer<VoiceRec> self = this;
    // Stopped before any wait, so the time spent closing the input is not counted in the clip.
    watch_.stop();
    delete limit_;
    limit_ = nullptr;
    const qint64 ms = duration_cast<milliseconds>(watch_.elapsed()).count();
    if (levelSubscribed_) {
        input_->setLevelListener(nullptr);
        levelSubscribed_ = false;
    }
    // The local owner keeps the input alive through the wait even if the recorder goes, and the
    // empty member turns pause() and resume() into no-ops.
    std::unique_ptr<VoiceIn> input = std::move(input_);
    if (input && started_) {
        try {
            co_await input->stop();
        } catch (...) {
        }
    }
    // The destructor has already removed the file, so only the input is left to release.
    if (!self) {
        if (input) input->dispose();
        co_return std::nullopt;
    }
    pcmSubscribed_ = false;
    if (input) {
        try {
            input->dispose();
        } catch (...) {
        }
    }
    input.reset();
    // Taking the path means the destructor no longer deletes the file; the code below does so
    // itself.
    const QString path = std::exchange(path_, QString());

    // Only plain recordings have a path, so an empty one means the sound is in pcm_.
    if (path.isEmpty()) {
        // Taken after the input has stopped, so chunks delivered during the wait are included.
        QByteArray pcm = std::exchange(pcm_, QByteArray());
        // 3,200 bytes are 1,600 samples, or 0.1 s; anything shorter gives no clip.
        if (!keep || pcm.size() < kShortestPcm) co_return std::nullopt;
        const VoiceEffect fx = fx_;
        VoiceRender rendered = co_await renderOffThread(std::move(pcm), fx);
        co_return VoiceClip{std::move(rendered.bytes), QStringLiteral("voice-note.wav"), rendered.ms,
                            std::move(rendered.wf)};
    }
    const std::vector<double> levels = std::exchange(levels_, {});
    QByteArray bytes;
    if (keep) bytes = co_await tmp_io::readFileBytes(path);
    // The file goes whether the note is kept or not, since a kept one is now in memory.
    co_await tmp_io::deleteFile(path);
    if (bytes.isEmpty()) co_return std::nullopt;
    co_return VoiceClip{std::move(bytes), QStringLiteral("voice-note.m4a"), ms, waveFromLevels(levels)};
}
