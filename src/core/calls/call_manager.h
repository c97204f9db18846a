// The engine of one-to-one voice and video calls, one per session. Every signal of a call travels as a
// "call" payload in the chat's end-to-end encrypted messages; the media flow peer to peer over a WebRTC
// connection, directly or through the relay the server lists. The engine keeps at most one call: a second
// incoming call while one runs is answered "busy". Finished, missed and refused calls become lines of the
// call log.
//
// An engine made without a session is inert: it runs no media and only follows its setters (screens and
// tests drive it that way).
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/calls/call_status.h"
#include "core/calls/camera_back.h"

class BothCameras;
class CallRecording;
class ClockTimer;
class Session;
enum class SoundRoute;

namespace rtc {
class MediaStream;
class MediaStreamTrack;
class PeerConnection;
class RtpSender;
class VideoRenderer;
struct TrackEvent;
enum class ConnectionState;
}  // namespace rtc

namespace calls {
// The route a connection's statistics show: whether the selected candidate pair goes through a relay
// (either side's candidate of type "relay"); none when no local candidate type can be found.
std::optional<bool> relayedIn(const Json& reports);
}  // namespace calls

class CallManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRingTime{45'000};
    static constexpr std::chrono::milliseconds kRouteRecheck{5'000};
    static constexpr std::chrono::milliseconds kEndedShown{2'000};
    static constexpr std::chrono::milliseconds kUnansweredShown{60'000};
    static constexpr std::chrono::milliseconds kGatherLimit{4'000};
    static constexpr std::chrono::milliseconds kCameraWatchEvery{5'000};

    // An inert engine (no media, no signals).
    explicit CallManager(QObject* parent = nullptr);
    // The session's engine, a child of the session.
    explicit CallManager(Session& session);
    ~CallManager() override;

    // The session the engine belongs to; none for an inert engine.
    Session* session() const;
    CallStatus status() const { return m_status; }
    const std::optional<QString>& callId() const { return m_callId; }
    std::optional<qint64> chatId() const { return m_chatId; }
    bool video() const { return m_video; }
    bool outgoing() const { return m_outgoing; }
    // The callee reported that it rings.
    bool ringing() const { return m_ringing; }
    // The server reported that the callee cannot be reached.
    bool unreachable() const { return m_unreachable; }
    bool muted() const { return m_muted; }
    bool cameraOff() const { return m_cameraOff; }
    bool speakerOn() const { return m_speakerOn; }
    bool sharingScreen() const { return m_sharingScreen; }
    bool peerSharing() const { return m_peerSharing; }
    // The first moment the connection was connected.
    const std::optional<QDateTime>& startedAt() const { return m_startedAt; }
    // The text shown after the call ended.
    const std::optional<QString>& endReason() const { return m_endReason; }
    // An outgoing call that ended without ever connecting because the other side did not take it.
    bool unanswered() const { return m_unanswered; }
    // "Direct" or "Via server" once known.
    const std::optional<QString>& routeLabel() const { return m_routeLabel; }
    bool relayOnly() const { return m_relayOnly; }
    bool relayed() const { return m_relayed; }
    bool peerRelayed() const { return m_peerRelayed; }
    // The incoming call arrived while a group call is active and the window is in front.
    bool waiting() const { return m_waiting; }
    // The incoming "offer" while it rings.
    const std::optional<Json>& offer() const { return m_offer; }
    // Idle or ended: no call runs.
    bool free() const { return m_status == CallStatus::idle || m_status == CallStatus::ended; }
    // An incoming call rings for the chat.
    bool ringingInFor(qint64 chatId) const { return m_status == CallStatus::ringingIn && m_chatId == chatId; }

    rtc::PeerConnection* peer() const;
    const std::shared_ptr<rtc::MediaStream>& localStream() const { return m_localStream; }
    const std::shared_ptr<rtc::MediaStream>& remoteStream() const { return m_remoteStream; }
    const std::optional<QString>& remoteVideoTrackId() const { return m_remoteVideoTrackId; }
    rtc::VideoRenderer* localRenderer() const { return m_localRenderer; }
    rtc::VideoRenderer* remoteRenderer() const { return m_remoteRenderer; }
    bool renderersReady() const { return m_renderersReady; }

    // ---- In-call media controls (call_media_controls.cpp) ----
    // The call screen is in the background: the camera pauses.
    bool background() const { return m_background; }
    // The main camera faces the user (on a desktop: it is the first camera listed).
    bool frontCamera() const { return m_frontCamera; }
    // The sender that waits for a camera reopen after the camera was lost; none otherwise.
    rtc::RtpSender* cameraSender() const;
    // A text for the screen to show once (see takeNotice); empty when there is none.
    const QString& notice() const { return m_notice; }
    const CameraWatch& cameraWatch() const { return m_camWatch; }
    const CameraRetry& cameraRetry() const { return *m_camRetry; }
    // The second-camera controller, made on first use; its changes are this engine's changes.
    BothCameras& both();
    BothCameras* bothIfAny() const { return m_both; }
    // Recording consent of the running call, made on first use; its changes are this engine's changes.
    CallRecording& rec();
    CallRecording* recIfAny() const { return m_rec; }

    // The microphone off or on again.
    void toggleMute();
    // The camera off or on again; while a lost camera waits to be reopened, a tap reopens it instead.
    QCoro::Task<void> toggleCamera();
    // Switches to the other camera, or exchanges the two cameras' roles while both are sent.
    QCoro::Task<void> switchCamera();
    void useSound(SoundRoute route);
    void toggleSpeaker();
    // Starts or stops sharing the first screen in place of the camera; none on success, else the text to
    // show.
    QCoro::Task<std::optional<QString>> toggleScreenShare();
    static bool canShareScreen() { return true; }
    // Set while the call screen is in the background; a video call pauses the camera meanwhile.
    void setBackground(bool background);
    // The notice to show once; it is cleared.
    QString takeNotice();

    // True while the session's group engine has a current group call; set by the session's lookup.
    std::function<bool()> groupCallActive;
    // Where the recording-consent signals ("rec", "rec_ok") go: to `rec` unless replaced. Where the
    // second-camera signals ("renew", "renew_answer", "cam2") and the peer's second camera go: to `both`
    // unless replaced.
    std::function<void(const QString& kind, const Json& payload)> recordingSignal;
    std::function<void(const QString& kind, const Json& payload)> secondCameraSignal;
    std::function<void(const rtc::TrackEvent& event)> secondCameraTrack;

    // Places a call when no call runs.
    virtual void start(qint64 chatId, bool video);
    // Answers the ringing call; without the flag the offer's video choice stays.
    virtual QCoro::Task<void> accept(std::optional<bool> withVideo = std::nullopt);
    // Hangs up with "Declined".
    virtual QCoro::Task<void> decline();
    // Declines, then sends the trimmed text to the call's chat when it is not empty.
    QCoro::Task<void> declineWith(QString text);
    // Ends the running call here and tells the other side "end" with the reason (a failure to tell is
    // ignored).
    QCoro::Task<void> hangUp(QString reason = QStringLiteral("Call ended"), bool unanswered = false);
    // Leaves the ended state for idle.
    void dismiss();
    // Every received "call" payload: the chat, the sender's member id, whether the sender is this user
    // (another device of the account), the payload with its "ts".
    void onSignal(qint64 chatId, std::optional<qint64> senderMemberId, bool mine, Json payload);
    // The group call is over: a call that waited behind it rings now.
    void otherCallOver();
    // Leaves the other call (its failure is ignored) and answers the ringing call.
    QCoro::Task<void> answerOverOtherCall(std::function<QCoro::Task<void>()> leaveOther);

    // The engine's state as screens and tests set it (for an inert engine); tells the listeners.
    void setState(CallStatus status, std::optional<qint64> chatId, bool video = false, bool waiting = false);
    // What an inert engine shows besides its status, as the tests of the call screens set it.
    struct Shown {
        bool ringing = false;
        bool unreachable = false;
        bool unanswered = false;
        bool sharingScreen = false;
        bool peerSharing = false;
        bool relayOnly = false;
        bool frontCamera = true;
        std::optional<QDateTime> startedAt;
        std::optional<QString> endReason;
        std::optional<QString> routeLabel;
    };
    void setShown(const Shown& shown);

signals:
    void changed();

private:
    friend class BothCameras;
    void setUp();
    QString newCallId();
    bool still(const QString& id, std::initializer_list<CallStatus> states) const;
    QCoro::Task<void> place(QString id);
    QCoro::Task<void> answer(QString id);
    QCoro::Task<void> incomingOffer(qint64 chatId, Json offer);
    QCoro::Task<Json> iceConfig(qint64 chatId);
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> openMedia(bool video);
    void useLocalStream(std::shared_ptr<rtc::MediaStream> stream);
    rtc::PeerConnection* makePeer(const Json& configuration);
    void connectionChanged(rtc::ConnectionState state);
    void remoteTrack(const rtc::TrackEvent& event);
    QCoro::Task<void> detectRoute();
    QCoro::Task<void> takeAnswer(QString id, QString sdp);
    void endSignal(const QString& reason);
    // Ends the call here (nothing is sent): releases media and the connection, logs the call.
    void end(const QString& reason, bool unanswered = false);
    void recomputeLabel();
    // Sends a signal without waiting; a failure is ignored.
    void sendQuietly(Json body);
    static QCoro::Task<void> sendTo(QPointer<Session> session, std::optional<qint64> chatId, Json body);
    static QCoro::Task<void> sendIgnoringFailure(QPointer<Session> session, qint64 chatId, Json body);
    static QCoro::Task<void> logQuietly(QPointer<Session> session, qint64 chatId, std::optional<QString> label,
                                        bool video, std::optional<bool> outgoing, std::optional<qint64> seconds);
    QString chatName(qint64 chatId) const;
    void releaseMedia();
    void startCameraWatch();
    void stopCameraWatch();
    QCoro::Task<void> watchCamera();
    void retryCamera();
    QCoro::Task<void> retryCameraNow();
    QCoro::Task<void> cameraAgain();
    QCoro::Task<bool> reopenCamera(QPointer<rtc::RtpSender> sender);
    QCoro::Task<std::optional<QString>> stopShare(QPointer<rtc::RtpSender> sender);
    void refreshLocalRenderer();

    QPointer<Session> m_session;
    CallStatus m_status = CallStatus::idle;
    std::optional<QString> m_callId;
    std::optional<qint64> m_chatId;
    bool m_video = false;
    bool m_outgoing = false;
    bool m_ringing = false;
    bool m_unreachable = false;
    bool m_muted = false;
    bool m_cameraOff = false;
    bool m_speakerOn = false;
    bool m_sharingScreen = false;
    bool m_peerSharing = false;
    std::shared_ptr<rtc::MediaStream> m_screenStream;
    std::optional<QDateTime> m_startedAt;
    std::optional<QString> m_endReason;
    bool m_unanswered = false;
    std::optional<QString> m_routeLabel;
    bool m_relayOnly = false;
    bool m_relayed = false;
    bool m_peerRelayed = false;
    std::optional<bool> m_sentRelay;
    bool m_waiting = false;
    std::optional<Json> m_offer;
    QPointer<rtc::PeerConnection> m_peer;
    std::shared_ptr<rtc::MediaStream> m_localStream;
    std::shared_ptr<rtc::MediaStream> m_remoteStream;
    std::optional<QString> m_remoteVideoTrackId;
    rtc::VideoRenderer* m_localRenderer = nullptr;
    rtc::VideoRenderer* m_remoteRenderer = nullptr;
    bool m_renderersReady = false;
    std::optional<Json> m_iceServers;
    std::optional<QDateTime> m_iceUntil;
    ClockTimer* m_ringTimer = nullptr;
    ClockTimer* m_routeTimer = nullptr;
    ClockTimer* m_dismissTimer = nullptr;
    qint64 m_lastMicros = 0;
    bool m_background = false;
    bool m_frontCamera = true;
    QPointer<rtc::RtpSender> m_cameraSender;
    QString m_notice;
    CameraWatch m_camWatch{2};
    ClockTimer* m_camWatchTimer = nullptr;
    bool m_camBusy = false;
    CameraRetry* m_camRetry = nullptr;
    BothCameras* m_both = nullptr;
    CallRecording* m_rec = nullptr;
};
