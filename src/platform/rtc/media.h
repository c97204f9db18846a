// Local and remote media over GStreamer: capture devices, tracks and streams.
//
// A track is a source of raw frames (video as 32-bit BGRx pictures, audio as 48 kHz mono 16-bit
// samples) that any number of consumers take from: the senders of peer connections, renderers and the
// audio output. Local tracks run a small capture pipeline of their own; remote tracks are fed by the
// decoder of the peer connection that received them. Tracks and streams are shared between their users
// (std::shared_ptr); every call is made on the main thread.
#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "platform/rtc/peer_connection.h"

namespace rtc {

struct TrackSource;

// A capture failure with the name a caller classifies it by:
//   "NotFoundError"        no device of the kind, or none with the id asked for;
//   "NotReadableError"     the device exists but could not be started (in use by another app, broken);
//   "NotAllowedError"      the system refused access;
//   "OverconstrainedError" a constraint no device can meet.
// what() is "<name>: <message>", so a text match on either finds it.
class MediaError : public RtcError {
public:
    MediaError(const QString& name, const QString& message);
    QString name() const { return name_; }
    QString message() const { return message_; }

private:
    QString name_;
    QString message_;
};

// The error name for a GStreamer failure (a GError of a source element with its debug text).
QString mediaErrorName(quint32 domain, int code, const QString& debug);

struct MediaDeviceInfo {
    QString deviceId;
    QString kind;  // "videoinput", "audioinput" or "audiooutput"
    QString label;
    bool operator==(const MediaDeviceInfo&) const = default;
};

// One screen that can be captured.
struct ScreenInfo {
    QString id;  // "screen:<n>"
    QString name;
    QRect geometry;  // in device pixels of the X display; empty: the whole display
};

class MediaStreamTrack {
public:
    using Ptr = std::shared_ptr<MediaStreamTrack>;
    enum class Source { camera, microphone, screen, remote };

    ~MediaStreamTrack();
    MediaStreamTrack(const MediaStreamTrack&) = delete;
    MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

    QString id() const { return id_; }
    QString kind() const { return kind_; }  // "audio" or "video"
    QString label() const { return label_; }
    Source source() const { return source_; }
    // The capturing device; empty for remote tracks.
    QString deviceId() const { return deviceId_; }

    // A disabled video track delivers no frames, a disabled audio track delivers silence.
    bool enabled() const;
    void setEnabled(bool enabled);
    // Live until stopped, until its device fails or, for a remote track, until its connection closes.
    bool live() const;
    // Ends capture (or reception) for every user of the track; safe to call more than once.
    void stop();

    // Frames (video) or buffers (audio) produced so far, counted before the enabled switch.
    quint64 frames() const;
    // The size of the last video frame; empty before the first and for audio.
    QSize frameSize() const;
    // The frame rate the video is delivered at (frames a second); 0 before the first frame and for audio.
    double frameRate() const;

    // Internal: the frame source consumers attach to.
    const std::shared_ptr<TrackSource>& frameSource() const { return frames_; }
    static Ptr make(QString kind, QString label, Source source, QString deviceId,
                    std::shared_ptr<TrackSource> frames, QString id = {});

private:
    MediaStreamTrack() = default;
    QString id_;
    QString kind_;
    QString label_;
    Source source_ = Source::remote;
    QString deviceId_;
    std::shared_ptr<TrackSource> frames_;
};

class MediaStream : public QObject {
    Q_OBJECT
public:
    using Ptr = std::shared_ptr<MediaStream>;
    static Ptr make(QString id = {});

    QString id() const { return id_; }
    const std::vector<MediaStreamTrack::Ptr>& getTracks() const { return tracks_; }
    std::vector<MediaStreamTrack::Ptr> getAudioTracks() const;
    std::vector<MediaStreamTrack::Ptr> getVideoTracks() const;
    // Adding a track twice or removing one that is not here does nothing.
    void addTrack(const MediaStreamTrack::Ptr& track);
    void removeTrack(const MediaStreamTrack::Ptr& track);

signals:
    void trackAdded(const rtc::MediaStreamTrack::Ptr& track);
    void trackRemoved(const rtc::MediaStreamTrack::Ptr& track);

private:
    explicit MediaStream(QString id) : id_(std::move(id)) {}
    QString id_;
    std::vector<MediaStreamTrack::Ptr> tracks_;
};

// Stops every track of the stream; nothing without a stream.
void stopTracks(const MediaStream::Ptr& stream);
// The stream's first video track; none without one.
MediaStreamTrack::Ptr firstVideoTrack(const MediaStream::Ptr& stream);

// A device that exists only for tests: cameras and screens are test pictures, microphones a tone.
struct FakeDevice {
    QString kind;  // "videoinput", "audioinput" or "screen"
    QString label;
    // Optional: a GStreamer source description that replaces the test source (to make a device that
    // fails when it starts, for example).
    QString source;
};

class MediaDevices {
public:
    // Every device of the system by kind, cameras ("videoinput") first in the order the system lists
    // them; the fake devices instead while they are set.
    static std::vector<MediaDeviceInfo> enumerateDevices();
    static std::vector<MediaDeviceInfo> devicesOf(const QString& kind);

    // Capture with constraints in the usual form:
    //   "audio": true | {"echoCancellation", "noiseSuppression", "autoGainControl", "highPassFilter" (with any
    //                     of the first three), "deviceId"}
    //   "video": true | {"facingMode": "user"|"environment", "width", "height", "frameRate",
    //                     "deviceId": "<id>" | {"exact": "<id>"}}
    // Numbers may also be given as {"ideal": n} or {"exact": n}. A desktop camera has no facing: "user"
    // is the first camera and "environment" the next one (the first again when there is one). Fails with
    // a MediaError; tracks already opened for the call are stopped then.
    static QCoro::Task<MediaStream::Ptr> getUserMedia(Json constraints);
    // Screen capture at 15 frames a second unless asked otherwise:
    //   "video": true | {"deviceId": {"exact": "screen:<n>"}, "mandatory": {"frameRate": 15.0}}
    static QCoro::Task<MediaStream::Ptr> getDisplayMedia(Json constraints);
    // The screens of the X display; empty where there is none.
    static std::vector<ScreenInfo> screens();

    // A new camera track on the camera after the one the track captures (wrapping round); the old track
    // is left running. Fails with NotFoundError when the track is no camera track or no other camera
    // exists.
    static QCoro::Task<MediaStreamTrack::Ptr> nextCamera(MediaStreamTrack::Ptr track);

    // Tests: replace the system's devices with these (an empty list of no devices at all) until
    // clearFakeDevices. Screens among them replace the X display's screens.
    static void setFakeDevices(std::vector<FakeDevice> devices);
    static void clearFakeDevices();
    // The element that plays remote audio ("autoaudiosink" unless set; tests use "fakesink").
    static void setAudioSink(const QString& description);
    // How long a capture may take to deliver its first frame before it counts as failed.
    static void setStartTimeout(std::chrono::milliseconds limit);
    // Capture pipelines that run now in the whole process.
    static int liveCaptures();
};

}  // namespace rtc
