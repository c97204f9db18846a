// A room on the call server, as the group call engine uses it: every device of the call publishes its
// microphone, camera and screen there, and the server forwards each participant's tracks to the others.
// Frames are encrypted end to end with the call's media key, so the server forwards what it cannot read.
#pragma once

#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/calls/callserver/frame_crypto.h"

namespace rtc {
class MediaStreamTrack;
}

namespace callserver {

class KeyProvider;

// How a room captures and publishes.
struct RoomSettings {
    QSize cameraSize{1280, 720};
    int cameraFps = 30;
    int cameraBitrate = 1'700'000;
    bool frontCamera = true;
    QSize screenSize{1920, 1080};
    int screenFps = 15;
    int screenBitrate = 2'500'000;
    bool voiceProcessing = true;
    bool highPassFilter = false;
    bool typingNoiseDetection = true;
    bool dtx = true;
    // The shared key every frame is encrypted with; none sends media in the clear.
    std::shared_ptr<KeyProvider> keys;
};

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare };

struct LocalPublication {
    QString sid;  // the server's track id
    TrackSource source = TrackSource::Unknown;
    bool muted = false;
    std::shared_ptr<rtc::MediaStreamTrack> track;
};

struct RemotePublication {
    QString sid;
    TrackSource source = TrackSource::Unknown;
    QString kind;  // "audio" or "video"
    bool muted = false;
    std::shared_ptr<rtc::MediaStreamTrack> track;  // none until the track arrives
};

struct RemoteParticipant {
    QString sid;
    QString identity;
    QString name;
    // The member the server names the participant for ("m<member id>"); none for any other name.
    std::optional<qint64> member;
    QList<RemotePublication> tracks;
};

class CallRoom : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CallRoom() override = default;

    // Joins the room at the server's address with the server's token; throws when it cannot.
    virtual QCoro::Task<void> connect(QString url, QString token) = 0;
    virtual bool connected() const = 0;
    // Leaves the room and stops every local track; safe to call more than once. `disconnected` is not
    // emitted for it.
    virtual QCoro::Task<void> disconnect() = 0;

    // The local participant's microphone, camera and screen. Turning a device on throws when it cannot
    // be captured or published.
    virtual QCoro::Task<void> setMicrophone(bool on) = 0;
    virtual QCoro::Task<void> setCamera(bool on) = 0;
    // Answers the screen's publication, or none when switched off.
    virtual QCoro::Task<std::optional<LocalPublication>> setScreenShare(bool on, QString screenId = {}) = 0;
    virtual std::optional<LocalPublication> cameraPublication() const = 0;
    virtual QList<LocalPublication> localPublications() const = 0;
    // Captures the camera again into the same publication (a stalled camera).
    virtual QCoro::Task<void> restartCamera() = 0;
    // Moves the camera to the next one; answers whether it faces the user. Throws when no other opens.
    virtual QCoro::Task<bool> flipCamera(bool front) = 0;

    virtual QList<RemoteParticipant> remoteParticipants() const = 0;
    // The receiving statistics of a remote video track ("bytesReceived", "framesDecoded"); empty when the
    // track is not received.
    virtual QCoro::Task<Json> receiverStats(QString trackSid) = 0;
    // The statistics of the publishing connection, in the form `rtc::PeerConnection::stats` gives.
    virtual QCoro::Task<Json> senderStats() = 0;
    // There is no loudspeaker route on a desktop.
    virtual void setSpeakerphone(bool on) { (void)on; }

signals:
    // Participants, publications or mutes changed.
    void changed();
    // A track's frame encryption changed state; `remote` for tracks of other participants.
    void encryptionState(const QString& participantSid, const QString& trackSid, bool remote,
                         callserver::FrameCryptorState state);
    // The server closed the room or the connection was lost; once.
    void disconnected();
    // A local track stopped being published (for example a screen share ended from outside the call).
    void localTrackUnpublished(callserver::TrackSource source);
};

// The room of our call server with these settings, not connected yet.
std::unique_ptr<CallRoom> makeServerRoom(const RoomSettings& settings);

}  // namespace callserver
