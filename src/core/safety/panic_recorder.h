// The engine of a panic alarm: records the microphone in pieces of about five seconds, seals and keeps
// every piece on disk, creates the recording on the server, uploads the pieces into it as they come,
// posts the location every 30 s, and after a stop keeps uploading for up to an hour before it ends the
// recording on the server.
//
// Each start makes a new run that holds everything of its recording (key, folder, server id, pieces);
// loops and timers work on the run they were started for, so the finishing of an old recording never
// touches a newer one, and each run has at most one creation request and one upload loop at a time.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "core/base/json.h"
#include "core/session/session_services.h"
#include "platform/audio_capture.h"

class AdtsPieces;

// Time as the recorder sees it: now, waits and timers. Tests drive a clock of their own.
class PanicClock {
public:
    // A running timer; destroying it cancels it.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~PanicClock() = default;
    virtual QDateTime now() = 0;
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds wait) = 0;
    virtual std::unique_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fire) = 0;
    virtual std::unique_ptr<Timer> once(std::chrono::milliseconds wait, std::function<void()> fire) = 0;

    // The program's clock and the event loop's timers.
    static std::shared_ptr<PanicClock> system();
};

class PanicRecorder : public SessionService {
    Q_OBJECT
public:
    // The alarm without a microphone: the alert and the place still go out, the sound joins later.
    static constexpr const char* kAlertingWithoutSoundText =
        "No microphone: your trusted contacts are being alerted without sound.";
    static constexpr const char* kAlertedWithoutSoundText =
        "The alert went out without sound. Recording starts as soon as a microphone can be opened.";
    static constexpr const char* kMicStoppedText = "The microphone stopped.";
    static constexpr const char* kNoConnectionText =
        "No connection yet: recording on this computer, it sends as soon as it can.";
    static constexpr const char* kPausedText = "Sending paused (no connection). The pieces are safe on this computer.";
    static constexpr qint64 kPcmPieceBytes = 160'000;
    static constexpr qint64 kMaxSeconds = 21'600;
    static constexpr int kFinishRounds = 720;
    // How long a location fix may take before the recording goes on without it.
    static constexpr std::chrono::seconds kFixLimit{5};
    // How often a recording without a microphone tries to open one.
    static constexpr std::chrono::seconds kMicRetry{5};

    // What the recorder uses of its neighbours; the session fills it in, tests give doubles.
    struct Env {
        // POST with a JSON body (25 s); throws ApiException.
        std::function<QCoro::Task<Json>(QString path, Json body)> post;
        // The raw piece PUT with its "X-Content-Sha256" (25 s); throws ApiException.
        std::function<QCoro::Task<Json>(QString path, QByteArray bytes, QString sha256)> putRaw;
        // A fresh recording key and its envelope.
        std::function<QCoro::Task<std::pair<QByteArray, QString>>()> makeKey;
        // The space reserve, released while recording; both not awaited, failures ignored.
        std::function<void()> releaseReserve;
        std::function<void()> resumeReserve;
        // The vault index entry of a folder: its key, the key's envelope and the start time, later its
        // server id.
        std::function<void(QString folder, std::optional<QByteArray> key, std::optional<QString> sealedKey,
                           std::optional<QString> at, std::optional<QString> id)>
            keepInVault;
        std::function<std::unique_ptr<AudioCapture>()> makeAudio;
        std::shared_ptr<PanicClock> clock;
    };

    // The body of POST /panic and the recording id of its answer (nothing when it has none).
    static Json createBody(const QString& sealedKey, const std::optional<QString>& location);
    static std::optional<QString> createdId(const Json& answer);

    explicit PanicRecorder(Env env);
    // The recorder of a session, with the session's API, keys, reserve, vault and the real microphone.
    static std::unique_ptr<PanicRecorder> forSession(Session& session);
    // What forSession gives its recorder.
    static Env envFor(Session& session);
    ~PanicRecorder() override;

    // Starts a recording: the text to show when it cannot start, else nothing. Nothing at once, changing
    // nothing, while a recording runs or starts. Without a usable microphone the alarm still starts (the
    // server recording, which alerts the trusted contacts, and the location posts); the status line says
    // so, and the microphone is tried again every few seconds until it opens.
    QCoro::Task<std::optional<QString>> start();
    // Stops the recording once its last piece is kept; the remaining uploads and the end go on in the
    // background. Nothing when not recording.
    QCoro::Task<void> stop();
    void dispose() override;

    bool recording() const { return startedAt_.has_value(); }
    bool starting() const { return starting_; }
    std::chrono::seconds elapsed() const;
    // Of the current (or last) recording.
    qsizetype pendingCount() const;
    QList<qint64> pending() const;
    int sentCount() const;
    // Pieces the server refused for good (409, 410, 413, 422): done with, never retried, not sent.
    int rejectedCount() const;
    const std::optional<QString>& statusLine() const { return statusLine_; }
    std::optional<QString> recordingId() const;
    QString folder() const;
    // The recording's first location fix has been tried and none has come since: it goes without a place.
    bool withoutPlace() const;
    static constexpr const char* kNoPlaceText = "No location: this computer's location service gave none.";
    // Runs whose finish rounds have not ended yet.
    int finishing() const { return static_cast<int>(finishing_.size()); }
    // Whether the folder belongs to the running recording or to one whose finish rounds still run: the
    // recorder itself creates and uploads it.
    bool busyWith(const QString& folder) const;

private:
    struct Run;

    QCoro::Task<std::optional<QString>> doStart();
    bool listen(bool quiet = false);
    void tryMicAgain();
    // The status line of a run without a microphone, when nothing else is to be said.
    std::optional<QString> withoutSoundLine(const std::shared_ptr<Run>& run) const;
    void openPcm();
    void fallBack();
    void onAudio(const std::shared_ptr<Run>& run, const QByteArray& chunk);
    void cut(const std::shared_ptr<Run>& run);
    void keep(const std::shared_ptr<Run>& run, const QByteArray& piece);
    QCoro::Task<void> firstFix(std::shared_ptr<Run> run);
    QCoro::Task<void> where(std::shared_ptr<Run> run);
    QCoro::Task<void> create(std::shared_ptr<Run> run);
    QCoro::Task<void> createOnce(std::shared_ptr<Run> run);
    QCoro::Task<void> upload(std::shared_ptr<Run> run);
    QCoro::Task<void> sendWhere(std::shared_ptr<Run> run);
    QCoro::Task<void> finish(std::shared_ptr<Run> run);
    void setStatus(const std::shared_ptr<Run>& run, std::optional<QString> line);
    void notify();
    void stopTimers();

    Env env_;
    std::unique_ptr<AudioCapture> audio_;
    std::shared_ptr<Run> run_;
    std::optional<QDateTime> startedAt_;
    std::optional<QString> statusLine_;
    bool starting_ = false;
    QStringList finishing_;  // folders of runs in their finish rounds
    std::unique_ptr<PanicClock::Timer> tick_, whereTimer_, fallbackTimer_, micTimer_;
};
