// Sending a second camera in a one-to-one video call: the second camera goes as an extra video track in
// a stream of its own on the same connection, which is renegotiated through "renew" and "renew_answer"
// call signals; "cam2" tells the peer that it stopped. The peer's second camera is kept for showing.
// Also the camera switch and the exchange of the two cameras' roles, which the group engine uses too.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json.h"

class CallManager;

namespace rtc {
class MediaStream;
class MediaStreamTrack;
class PeerConnection;
class RtpSender;
class VideoRenderer;
}  // namespace rtc

namespace both_cameras {

// Switches the camera that `track` captures to the next one and answers whether the camera now faces the
// user (on a desktop: whether it is the first camera listed). A switch that lands on a camera facing the
// same way as `front` says is followed by one more. The platform cannot move a running track to another
// device, so the new camera's track takes the old one's place in the senders and the stream, and the old
// one stops. Throws when no other camera opens; nothing changes then.
QCoro::Task<bool> flipCamera(std::shared_ptr<rtc::MediaStreamTrack> track, bool front,
                             std::vector<rtc::RtpSender*> senders, std::shared_ptr<rtc::MediaStream> stream);

// Exchanges the two cameras' tracks between the main stream with its senders and the second stream with
// its senders; the camera in the main role keeps the main track's enabled flag. False when either stream
// has no video or both hold the same track.
bool swapCameras(const std::shared_ptr<rtc::MediaStream>& main, const std::vector<rtc::RtpSender*>& mainSenders,
                 const std::shared_ptr<rtc::MediaStream>& second, const std::vector<rtc::RtpSender*>& secondSenders);

}  // namespace both_cameras

class BothCameras : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kGatherLimit{4'000};

    BothCameras(CallManager& engine, std::function<rtc::PeerConnection*()> peer);
    ~BothCameras() override;

    // Whether this build can send two cameras at once (desktops can).
    static bool supported();
    // Supported, and the computer lists more than one camera.
    static bool available();
    // Opens a camera other than the main one: the cameras are tried from the last listed to the first,
    // each by its exact id at 640 by 480 without sound. Throws the last failure, or "no second camera".
    static QCoro::Task<std::shared_ptr<rtc::MediaStream>> openSecond();

    bool on() const { return m_on; }
    const std::shared_ptr<rtc::MediaStream>& peerStream() const { return m_peerStream; }
    const std::shared_ptr<rtc::MediaStream>& myStream() const { return m_myStream; }
    rtc::RtpSender* sender() const;
    rtc::VideoRenderer* myRenderer() const { return m_myRenderer; }
    rtc::VideoRenderer* peerRenderer() const { return m_peerRenderer; }

    // Starts or stops my second camera; none on success, else the text to show.
    QCoro::Task<std::optional<QString>> toggle();
    // Stops my second camera; with `tell` the peer hears "cam2" and the connection is renegotiated.
    void stop(bool tell = true);
    // Stops my second camera without telling anyone and forgets the peer's (the call is over).
    void reset();
    // Exchanges the roles of my two cameras; whether it did.
    bool swap();
    // "renew", "renew_answer" or "cam2" of the current call.
    void onSignal(const QString& kind, const Json& body);
    // The peer's second camera arrived in this stream.
    void onRemote(std::shared_ptr<rtc::MediaStream> stream);

signals:
    void changed();

private:
    void initRenderers();
    QCoro::Task<void> renew(QPointer<rtc::PeerConnection> pc);
    QCoro::Task<void> answerRenew(QPointer<rtc::PeerConnection> pc, QString sdp);
    QCoro::Task<void> takeRenewAnswer(QPointer<rtc::PeerConnection> pc, QString sdp);
    QCoro::Task<void> tellStopped(QPointer<rtc::PeerConnection> pc);
    // Sends a call signal of the current call; throws when it fails or the chat is unknown.
    QCoro::Task<void> send(Json body);
    void forgetPeer();

    CallManager& m_engine;
    std::function<rtc::PeerConnection*()> m_peer;
    bool m_on = false;
    std::shared_ptr<rtc::MediaStream> m_peerStream;
    std::shared_ptr<rtc::MediaStream> m_myStream;
    QPointer<rtc::RtpSender> m_sender;
    rtc::VideoRenderer* m_myRenderer = nullptr;
    rtc::VideoRenderer* m_peerRenderer = nullptr;
    bool m_renderersReady = false;
};
