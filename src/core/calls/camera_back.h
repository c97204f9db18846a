// Getting a stalled camera back during a call: the frame count a connection's statistics give for the
// camera's track, the judgement that the count stands still, the reopen that swaps a fresh camera track
// into the senders without renegotiating, and the retry that keeps trying every 3 s after a failed reopen.
// Shared by the call engines.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json.h"

class ClockTimer;

namespace rtc {
class MediaStream;
class MediaStreamTrack;
class RtpSender;
}  // namespace rtc

namespace camera_back {

// The frames the camera has produced for the track: the "frames" of the video "media-source" report whose
// "trackIdentifier" is the track's id (or of the only video source when it names no track); failing that,
// with `sentToo`, the largest "framesEncoded" of the "outbound-rtp" reports of that source. None when no
// source matches or no count is found.
std::optional<qint64> cameraFrames(const Json& reports, const QString& trackId, bool sentToo = true);

}  // namespace camera_back

// Judges from successive frame counts whether a camera stands still: it reports a stall after `need`
// stalled ticks with no live tick between them.
class CameraWatch {
public:
    explicit CameraWatch(int need = 2) : need(need) {}

    // True when the counts of this sample show the camera stalled (the watch then starts afresh). A key
    // whose count grew proves the camera alive; a smaller count (a counter that started again), an empty
    // sample and keys seen for the first time prove nothing.
    bool tick(const QMap<qint64, qint64>& sample);
    void reset();

    int need = 2;
    QMap<qint64, qint64> last;
    int stalls = 0;
};

// Retries an operation every `wait` once started, until stopped.
class CameraRetry : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kWait{3'000};

    explicit CameraRetry(std::function<void()> onRetry, QObject* parent = nullptr,
                         std::chrono::milliseconds wait = kWait);

    // Due `wait` after now; from then on every `wait` the retry fires and `onRetry` runs.
    void start(const QDateTime& now);
    // Running and either fired already or due at now.
    bool due(const QDateTime& now) const;
    void stop();
    bool running() const { return dueAt.has_value(); }

    const std::chrono::milliseconds wait;
    std::function<void()> onRetry;
    std::optional<QDateTime> dueAt;
    bool fired = false;

private:
    ClockTimer* m_timer = nullptr;
};

class CameraBack {
public:
    using Opener = std::function<QCoro::Task<std::shared_ptr<rtc::MediaStream>>()>;

    // Opens a fresh camera and puts its track in place of the local stream's video in every given sender
    // and in the stream. When the first open fails while the stream still holds its old camera, the old
    // camera is stopped (the device may be held by it) and the open is tried once more. Answers the new
    // track (enabled as asked), or none when no camera could be opened.
    static QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> reopen(bool enabled, Opener opener,
                                                                      std::vector<rtc::RtpSender*> senders,
                                                                      std::shared_ptr<rtc::MediaStream> local);
};
