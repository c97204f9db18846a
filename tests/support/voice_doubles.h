// Stand-ins for the microphone and the sound output of voice notes: a scripted input whose chunks and
// levels the test sends, and an output that notes what it was asked to do and reports what the test says.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/media/voice_in.h"
#include "core/media/voice_player.h"

namespace test {

// State shared between a test and the recorder under test: the test sets the behaviour beforehand,
// and ScriptedVoiceIn writes down what was asked of it. It sits outside the recorder so that it
// can still be read after the recorder is gone.
struct VoiceMicScript {
    bool permitted = true;
    bool failStart = false;
    // The length is given because the text starts with zero bytes, where a plain C string would
    // end; 21 is the 20 characters written plus the literal's closing zero.
    QByteArray fileBytes = QByteArray("\0\0\0 ftypM4A fake aac", 21);  // what a plain recording leaves
    QString path;
    bool started = false;
    bool pcm = false;
    bool stopped = false;
    bool disposed = false;
    int pauses = 0;
    int resumes = 0;
    bool refusePause = false;  // pausing and resuming throw
    std::function<void(QByteArray)> onChunk;
    std::function<void(double)> onLevel;

    // Does nothing before startPcm has set a receiver, or after dispose has cleared it.
    void chunk(const QByteArray& bytes) {
        if (onChunk) onChunk(bytes);
    }
    void level(double db) {
        if (onLevel) onLevel(db);
    }
};

class ScriptedVoiceIn final : public VoiceIn {
public:
    explicit ScriptedVoiceIn(std::shared_ptr<VoiceMicScript> mic) : mic_(std::move(mic)) {}
    bool hasPermission() override { return mic_->permitted; }
    void startFile(const QString& path) override {
        // Noted before the possible throw, so a test can see which path was asked for even when
        // the start fails.
        mic_->path = path;
        if (mic_->failStart) throw std::runtime_error("the device is busy");
        mic_->started = true;
    }
    void startPcm(std::function<void(QByteArray)> onChunk) override {
        if (mic_->failStart) throw std::runtime_error("the device is busy");
        mic_->started = true;
        mic_->pcm = true;
        mic_->onChunk = std::move(onChunk);
    }
    void setLevelListener(std::function<void(double)> onLevel) override { mic_->onLevel = std::move(onLevel); }
    QCoro::Task<void> stop() override {
        mic_->stopped = true;
        // Only a plain recording leaves a file, and it appears at the stop, not at the start; in
        // PCM mode the chunks are the whole result.
        if (!mic_->pcm && !mic_->path.isEmpty()) {
            QFile file(mic_->path);
            if (file.open(QIODevice::WriteOnly)) file.write(mic_->fileBytes);
        }
        co_return;
    }
    void pause() override {
        if (mic_->refusePause) throw std::runtime_error("this device can't pause");
        ++mic_->pauses;
    }
    void resume() override {
        if (mic_->refusePause) throw std::runtime_error("this device can't pause");
        ++mic_->resumes;
    }
    void dispose() override {
        mic_->disposed = true;
        mic_->onChunk = nullptr;
    }

private:
    std::shared_ptr<VoiceMicScript> mic_;
};

// Puts a fresh VoiceMicScript behind VoiceIn::make for the life of the guard.
struct VoiceMicGuard {
    std::shared_ptr<VoiceMicScript> mic = std::make_shared<VoiceMicScript>();
    // Member initialisers run before the constructor's body, so this saves the factory that was in
    // place before the guard replaces it.
    std::function<std::unique_ptr<VoiceIn>()> before = VoiceIn::make;
    VoiceMicGuard() {
        auto shared = mic;
        // The permission, failure settings, file bytes and pause counts are not reset, so they
        // carry over from one recorder to the next.
        VoiceIn::make = [shared] {
            // Each recorder gets the same script, reset for its recording.
            shared->started = shared->stopped = shared->disposed = shared->pcm = false;
            shared->path.clear();
            return std::make_unique<ScriptedVoiceIn>(shared);
        };
    }
    ~VoiceMicGuard() { VoiceIn::make = before; }
};

// Each list keeps the order of its own calls, but the order between different kinds, such as a
// seek and a pause, is not recorded.
struct VoiceOutLog {
    struct Played {
        QByteArray bytes;
        QString extension;
    };
    std::vector<Played> played;
    std::vector<std::chrono::microseconds> seeks;
    std::vector<double> rates;
    int stops = 0;
    int pauses = 0;
    int resumes = 0;
    bool failPlay = false;
};

// Emits nothing by itself: playback seems to move or finish only when the test calls
// reportPosition, reportLength or end.
class ScriptedVoiceOut final : public AudioOut {
public:
    explicit ScriptedVoiceOut(std::shared_ptr<VoiceOutLog> log) : log_(std::move(log)) {}
    void play(QByteArray bytes, QString extension) override {
        // A refused play throws before it is logged, so played holds only the accepted ones.
        if (log_->failPlay) throw std::runtime_error("no sound output");
        log_->played.push_back({bytes, extension});
    }
    void stop() override { ++log_->stops; }
    void pause() override { ++log_->pauses; }
    void resume() override { ++log_->resumes; }
    void seek(std::chrono::microseconds position) override { log_->seeks.push_back(position); }
    void rate(double rate) override { log_->rates.push_back(rate); }

    void reportPosition(std::chrono::microseconds at) { emit positionChanged(at); }
    void reportLength(std::chrono::microseconds length) { emit lengthChanged(length); }
    void end() { emit completed(); }

private:
    std::shared_ptr<VoiceOutLog> log_;
};

// A fresh player over a ScriptedVoiceOut for the life of the guard.
struct VoiceOutGuard {
    std::shared_ptr<VoiceOutLog> log = std::make_shared<VoiceOutLog>();
    // Not owned: null until the factory first runs, then the latest output made, and valid only as
    // long as whoever received it keeps it.
    ScriptedVoiceOut* out = nullptr;
    VoiceOutGuard() {
        // The player is one instance for the whole process, so what an earlier test left in it is
        // reset before the new factory goes in.
        VoicePlayer::instance().resetForTests();
        auto shared = log;
        // The factory writes to out through this, so it must not be called once the guard is gone;
        // the destructor replaces it.
        VoicePlayer::makeOut = [this, shared] {
            auto made = std::make_unique<ScriptedVoiceOut>(shared);
            out = made.get();
            return made;
        };
    }
    // Puts in the default output, not the factory found at the start as VoiceMicGuard does, so an
    // inner guard would not bring back an outer one's.
    ~VoiceOutGuard() {
        VoicePlayer::instance().resetForTests();
        VoicePlayer::makeOut = [] { return AudioOut::makeDefault(); };
    }
};

}  // namespace test
