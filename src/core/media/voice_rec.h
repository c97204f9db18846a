// One voice note from the microphone. Plain recordings are AAC files whose waveform comes from the
// input's level readings; recordings with a voice effect collect raw PCM in memory and are changed,
// wrapped as WAV and measured on a worker thread when they stop. A recorder records once.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/media/voice_fx.h"
#include "core/media/voice_in.h"

class ClockTimer;

// A finished recording, ready to send as a message of kind "voice".
struct VoiceClip {
    QByteArray bytes;  // an AAC file in an ".m4a" container, or a WAV file
    QString name;      // "voice-note.m4a" or "voice-note.wav"
    qint64 ms = 0;     // length in milliseconds
    QString wf;        // 40 digits, or empty when nothing was measured

    // The media map's voice fields: {"ms"} and "wf" when it is not empty.
    Json extra() const;
};

// Reads elapsed time from the program's clock, so tests move time on by hand.
class VoiceStopwatch {
public:
    void start();
    void stop();
    void reset();
    std::chrono::microseconds elapsed() const;
    bool running() const { return startedAt_.has_value(); }

private:
    std::chrono::microseconds before_{0};
    std::optional<qint64> startedAt_;  // ms since the epoch
};

class VoiceRec : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds maxLength{3600};
    static constexpr std::chrono::seconds slowStopAfter{60};

    explicit VoiceRec(VoiceEffect fx = VoiceEffect::none, QObject* parent = nullptr);
    ~VoiceRec() override;

    VoiceEffect fx() const { return fx_; }
    // True once recording has begun; false when the microphone may not be used. A failure of the input
    // passes on (the caller then stops with keep false, which cleans up).
    QCoro::Task<bool> start();
    // The clip, or none when nothing is kept. A failure to read the file or to render passes on.
    QCoro::Task<std::optional<VoiceClip>> stop(bool keep = true);
    void pause();
    void resume();
    bool paused() const { return paused_; }
    std::chrono::microseconds elapsed() const { return watch_.elapsed(); }
    // Stopping will take noticeable time: an effect recording of 60 s or more.
    bool slowToStop() const;
    // Sound flows (plain: once started; effect: from the first chunk).
    bool live() const { return live_; }

    // Runs once, at the first one-second tick at or after maxLength of recorded time.
    std::function<void()> onLimit;

signals:
    void liveChanged(bool live);

private:
    void setLive();
    void tick();

    VoiceEffect fx_;
    std::unique_ptr<VoiceIn> input_;
    QString path_;
    bool pcmSubscribed_ = false;
    bool levelSubscribed_ = false;
    QByteArray pcm_;
    std::vector<double> levels_;
    VoiceStopwatch watch_;
    bool started_ = false;
    bool paused_ = false;
    bool live_ = false;
    ClockTimer* limit_ = nullptr;
};
