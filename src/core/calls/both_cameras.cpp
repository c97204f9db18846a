/*
 * Adds a second camera to a running one-to-one video call, and holds the helpers that switch a
 * camera or exchange two. Starting opens a camera, puts its track on the connection and sends a
 * fresh offer; the other side answers it, and that answer is set on the connection that offered.
 * Stopping takes the track off, tells the peer and then negotiates again. The connection and the
 * controller can both be deleted while a coroutine waits, so the longer ones hold them in
 * QPointers and test them again before going on.
 */
#include "core/calls/both_cameras.h"

#include <exception>

#include "core/base/console.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_senders.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/video_renderer.h"

namespace {

const QString kOnlyInVideo = QStringLiteral("Both cameras work in a video call.");
const QString kStopSharing = QStringLiteral("Stop sharing your screen first.");
const QString kCannot = QStringLiteral("This device can't use both cameras at once.");

// Whether the camera of the track counts as facing the user: on a desktop, the first camera listed.
bool facesUser(const rtc::MediaStreamTrack& track) {
    const std::vector<rtc::MediaDeviceInfo> cameras = rtc::MediaDevices::devicesOf(QStringLiteral("videoinput"));
    // An empty list answers false, and that test must come first, since front() of an empty vector
    // is undefined.
    return !cameras.empty() && cameras.front().deviceId == track.deviceId();
}

}  // namespace

namespace both_cameras {

QCoro::Task<bool> flipCamera(std::shared_ptr<rtc::MediaStreamTrack> track, bool front,
                             std::vector<rtc::RtpSender*> senders, std::shared_ptr<rtc::MediaStream> stream) {
    // The raw pointers may go stale while a camera opens. A QPointer turns null when its sender is
    // deleted, so the loop below can skip it.
    std::vector<QPointer<rtc::RtpSender>> targets;
    for (rtc::RtpSender* sender : senders) targets.emplace_back(sender);
    std::shared_ptr<rtc::MediaStreamTrack> next = co_await rtc::MediaDevices::nextCamera(track);
    bool user = facesUser(*next);
    // With cameras A, B, C and B in use, `front` is false. A step to C gives false again, so one
    // more step is taken; if that one lands on A, the answer is true.
    if (user == front) {
        // Landed on a camera facing the same way: one more.
        try {
            std::shared_ptr<rtc::MediaStreamTrack> again = co_await rtc::MediaDevices::nextCamera(next);
            // The camera in between is let go only once another one has opened.
            next->stop();
            next = again;
            // No third step follows: if this camera faces the same way too, it is kept and the
            // answer says so.
            user = facesUser(*next);
        } catch (...) {
            // The caller's track has not been touched yet, so the call goes on with the old camera
            // while the error travels up.
            next->stop();
            throw;
        }
    }
    // Carried over before a sender gets the track, so a camera the user turned off does not start
    // sending.
    next->setEnabled(track->enabled());
    for (const QPointer<rtc::RtpSender>& sender : targets) {
        if (!sender) continue;
        try {
            sender->replaceTrack(next);
        } catch (const std::exception&) {
            // That sender keeps the old camera until it stops.
        }
    }
    if (stream) {
        // Added before the old one is removed, so the stream has a video track throughout.
        stream->addTrack(next);
        stream->removeTrack(track);
    }
    // The old camera stops last; stopped earlier, its track would end while the senders still
    // carried it.
    track->stop();
    co_return user;
}

bool swapCameras(const std::shared_ptr<rtc::MediaStream>& main, const std::vector<rtc::RtpSender*>& mainSenders,
                 const std::shared_ptr<rtc::MediaStream>& second, const std::vector<rtc::RtpSender*>& secondSenders) {
    const std::shared_ptr<rtc::MediaStreamTrack> mainTrack = rtc::firstVideoTrack(main);
    const std::shared_ptr<rtc::MediaStreamTrack> secondTrack = rtc::firstVideoTrack(second);
    // Tested before anything moves, so a false answer means that streams and senders are as they
    // were.
    if (!mainTrack || !secondTrack || mainTrack == secondTrack) return false;
    // Both flags are read before the exchange and applied crosswise after it: with main on and
    // second off, the former second track ends up on and the former main track off.
    const bool mainEnabled = mainTrack->enabled();
    const bool secondEnabled = secondTrack->enabled();
    // replaceTrack changes what a sender carries without a new offer, which is why an exchange of
    // roles needs no call signal.
    for (rtc::RtpSender* sender : mainSenders) {
        try {
            if (sender) sender->replaceTrack(secondTrack);
        } catch (const std::exception&) {
        }
    }
    for (rtc::RtpSender* sender : secondSenders) {
        try {
            if (sender) sender->replaceTrack(mainTrack);
        } catch (const std::exception&) {
        }
    }
    // Both tracks are added before either is removed, so neither stream is without video on the
    // way.
    main->addTrack(secondTrack);
    second->addTrack(mainTrack);
    main->removeTrack(mainTrack);
    second->removeTrack(secondTrack);
    // A camera turned off stays off in the main role.
    secondTrack->setEnabled(mainEnabled);
    mainTrack->setEnabled(secondEnabled);
    return true;
}

}  // namespace both_cameras

// The connection is asked for through `peer` at each use instead of being kept, since it changes
// from call to call.
BothCameras::BothCameras(CallManager& engine, std::function<rtc::PeerConnection*()> peer)
    : QObject(&engine), m_engine(engine), m_peer(std::move(peer)) {
    m_myRenderer = new rtc::VideoRenderer(this);
    m_peerRenderer = new rtc::VideoRenderer(this);
}

BothCameras::~BothCameras() {
    // The engine is going too: only the camera is let go here.
    rtc::stopTracks(m_myStream);
}

bool BothCameras::supported() {
    return true;
}

bool BothCameras::available() {
    if (!supported()) return false;
    try {
        // One camera is taken by the main role, so a list of one answers false and a list of two
        // answers true.
        return rtc::MediaDevices::devicesOf(QStringLiteral("videoinput")).size() > 1;
    } catch (const std::exception&) {
        return false;
    }
}

QCoro::Task<std::shared_ptr<rtc::MediaStream>> BothCameras::openSecond() {
    const std::vector<rtc::MediaDeviceInfo> cameras = rtc::MediaDevices::devicesOf(QStringLiteral("videoinput"));
    std::exception_ptr last;
    // With A, B, C listed, C is tried first, then B, then A; a camera that does not open only
    // moves the loop on.
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        Json constraints = Json::object();
        constraints["audio"] = false;
        // "exact" makes the request fail when this device can't be had, instead of falling back to
        // another one, which could be the main camera.
        constraints["video"] = Json{{"deviceId", {{"exact", it->deviceId}}}, {"width", 640}, {"height", 480}};
        try {
            std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
            co_return stream;
        } catch (...) {
            last = std::current_exception();
        }
    }
    if (last) std::rethrow_exception(last);
    // Reached only when no camera is listed, since each failed attempt leaves `last` set.
    throw rtc::MediaError(QStringLiteral("NotFoundError"), QStringLiteral("no second camera"));
}

void BothCameras::initRenderers() {
    // The renderers exist with the controller; they count as ready once a camera was shown.
    m_renderersReady = true;
}

QCoro::Task<std::optional<QString>> BothCameras::toggle() {
    QPointer<BothCameras> self(this);
    QPointer<rtc::PeerConnection> pc = m_peer ? m_peer() : nullptr;
    if (!pc || !m_engine.video() || m_engine.status() != CallStatus::active) co_return kOnlyInVideo;
    if (m_engine.sharingScreen()) co_return kStopSharing;
    if (m_on) {
        stop();
        co_return std::nullopt;
    }
    // Kept to recognise the call after the wait: a new call could be active by then, and the
    // camera was not opened for it.
    const std::optional<QString> callId = m_engine.callId();
    std::shared_ptr<rtc::MediaStream> stream;
    try {
        stream = co_await openSecond();
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("second camera: ") + errorText(error));
        co_return kCannot;
    }
    const std::shared_ptr<rtc::MediaStreamTrack> track = rtc::firstVideoTrack(stream);
    if (!track) {
        rtc::stopTracks(stream);
        co_return kCannot;
    }
    // The call may have ended, or the camera come on by another tap, while the camera opened.
    if (!self || !pc || m_peer() != pc || m_engine.callId() != callId || m_engine.status() != CallStatus::active ||
        m_on || m_engine.sharingScreen()) {
        // No member holds this stream yet, so stop() would not find it and the camera would stay
        // open.
        rtc::stopTracks(stream);
        // If another tap has already turned the second camera on, the wish is met and there is no
        // text to show.
        co_return self && m_on ? std::nullopt : std::optional<QString>(kOnlyInVideo);
    }
    try {
        initRenderers();
        // The members are filled before the negotiation starts, so that stop() can undo the whole
        // step if renew throws.
        m_sender = pc->addTrack(track, stream);
        m_myStream = stream;
        m_myRenderer->setStream(stream);
        m_on = true;
        emit changed();
        co_await renew(pc);
        co_return std::nullopt;
    } catch (const std::exception& error) {
        const QString text = QStringLiteral("Couldn't start the second camera: ") + errorText(error);
        if (!self) {
            // With the controller gone its members must not be touched; the local stream is all
            // that can still be cleaned up.
            rtc::stopTracks(stream);
            co_return text;
        }
        // When the failure came before m_myStream was set, stop() would not reach this stream.
        if (m_myStream != stream) rtc::stopTracks(stream);
        stop();
        co_return text;
    }
}

void BothCameras::stop(bool tell) {
    // The members are emptied before anything else runs, so a second call finds nothing to stop
    // and, with wasOn false, sends no second "cam2".
    QPointer<rtc::RtpSender> sender = std::exchange(m_sender, nullptr);
    const std::shared_ptr<rtc::MediaStream> stream = std::exchange(m_myStream, nullptr);
    const bool wasOn = std::exchange(m_on, false);
    if (m_renderersReady) m_myRenderer->setStream(nullptr);
    QPointer<rtc::PeerConnection> pc = m_peer ? m_peer() : nullptr;
    try {
        if (sender && pc && !pc->isClosed()) pc->removeTrack(sender);
        rtc::stopTracks(stream);
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("second camera not stopped: ") + errorText(error));
    }
    emit changed();
    // The telling runs detached because stop() cannot wait. It is left out when the camera never
    // was on, as after a failed start.
    if (wasOn && tell && pc) runDetached(tellStopped(pc), nullptr);
}

QCoro::Task<void> BothCameras::tellStopped(QPointer<rtc::PeerConnection> pc) {
    QPointer<BothCameras> self(this);
    try {
        Json body = Json::object();
        body["k"] = "cam2";
        body["on"] = false;
        co_await send(std::move(body));
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("cam2 not sent: ") + errorText(error));
    }
    // A failed "cam2" is only logged, so the renegotiation that drops the track still runs.
    if (!self || !pc) co_return;
    try {
        co_await renew(pc);
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("renegotiation failed: ") + errorText(error));
    }
}

void BothCameras::forgetPeer() {
    m_peerStream.reset();
    if (m_renderersReady) m_peerRenderer->setStream(nullptr);
}

void BothCameras::reset() {
    stop(false);
    forgetPeer();
    emit changed();
}

bool BothCameras::swap() {
    rtc::PeerConnection* pc = m_peer ? m_peer() : nullptr;
    const std::shared_ptr<rtc::MediaStream> local = m_engine.localStream();
    if (!m_on || !pc || !m_myStream || !m_sender || !local) return false;
    const std::shared_ptr<rtc::MediaStreamTrack> secondTrack = m_sender->track();
    // The connection has two video senders now; the id of the second camera's track is handed over
    // to tell them apart.
    rtc::RtpSender* main = call_senders::mainVideoSender(
        pc->getSenders(), secondTrack ? std::optional<QString>(secondTrack->id()) : std::nullopt);
    std::vector<rtc::RtpSender*> mainSenders;
    if (main) mainSenders.push_back(main);
    if (!both_cameras::swapCameras(local, mainSenders, m_myStream, {m_sender.data()})) return false;
    // The stream object stays the same while its track has changed, so it is set anew by way of
    // null.
    m_myRenderer->setStream(nullptr);
    m_myRenderer->setStream(m_myStream);
    return true;
}

void BothCameras::onSignal(const QString& kind, const Json& body) {
    QPointer<rtc::PeerConnection> pc = m_peer ? m_peer() : nullptr;
    if (!pc) return;
    const Json* sdp = json::find(body, "sdp");
    if (kind == u"renew") {
        // The SDP is copied out here because `body` is a reference and the detached coroutine can
        // outlast this call.
        if (sdp && sdp->is_string()) runDetached(answerRenew(pc, json::text(*sdp)), "call");
    } else if (kind == u"renew_answer") {
        if (sdp && sdp->is_string()) runDetached(takeRenewAnswer(pc, json::text(*sdp)), "call");
    } else if (kind == u"cam2") {
        const Json* on = json::find(body, "on");
        // A start needs no action, since the stream itself arrives through onRemote. A missing or
        // non-boolean "on" counts as off.
        if (on && on->is_boolean() && on->get<bool>()) return;
        forgetPeer();
        emit changed();
    }
}

void BothCameras::onRemote(std::shared_ptr<rtc::MediaStream> stream) {
    try {
        initRenderers();
        m_peerStream = std::move(stream);
        m_peerRenderer->setStream(m_peerStream);
        emit changed();
    } catch (const std::exception&) {
        // The tile stays as it was.
    }
}

QCoro::Task<void> BothCameras::renew(QPointer<rtc::PeerConnection> pc) {
    QPointer<BothCameras> self(this);
    if (!pc) co_return;
    rtc::SessionDescription offer = co_await pc->createOffer();
    if (!pc) co_return;
    co_await pc->setLocalDescription(offer);
    if (!pc) co_return;
    // Waits up to kGatherLimit, 4 seconds, so that the ICE candidates travel inside the SDP; no
    // signal kind here brings them separately.
    const QString sdp = co_await pc->gatheredLocalSdp(kGatherLimit);
    if (!self || !pc) co_return;
    Json body = Json::object();
    body["k"] = "renew";
    body["sdp"] = sdp;
    co_await send(std::move(body));
}

QCoro::Task<void> BothCameras::answerRenew(QPointer<rtc::PeerConnection> pc, QString sdp) {
    QPointer<BothCameras> self(this);
    rtc::SessionDescription remote{QStringLiteral("offer"), sdp};
    // An answer is built from the offer it replies to, so the remote description has to be set
    // before createAnswer.
    co_await pc->setRemoteDescription(remote);
    if (!pc) co_return;
    rtc::SessionDescription answer = co_await pc->createAnswer();
    if (!pc) co_return;
    co_await pc->setLocalDescription(answer);
    if (!pc) co_return;
    const QString local = co_await pc->gatheredLocalSdp(kGatherLimit);
    if (!self || !pc) co_return;
    Json body = Json::object();
    body["k"] = "renew_answer";
    body["sdp"] = local;
    co_await send(std::move(body));
}

QCoro::Task<void> BothCameras::takeRenewAnswer(QPointer<rtc::PeerConnection> pc, QString sdp) {
    rtc::SessionDescription remote{QStringLiteral("answer"), sdp};
    // Completes the exchange that renew began on this side; until the answer is set, the new offer
    // has no effect on what is sent.
    co_await pc->setRemoteDescription(remote);
}

QCoro::Task<void> BothCameras::send(Json body) {
    QPointer<Session> session = m_engine.m_session;
    const std::optional<qint64> chatId = m_engine.chatId();
    const std::optional<QString> callId = m_engine.callId();
    // Without a chat there is nobody to tell.
    if (!session || !chatId || !callId) co_return;
    Json signal = Json::object();
    signal["k"] = body["k"];
    signal["id"] = *callId;
    // The kind and call id are written above and the other fields are copied:
    // {"k":"cam2","on":false} goes out with the current call's "id" added.
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "k") signal[it.key()] = it.value();
    co_await session->sendCallSignal(*chatId, std::move(signal));
}

rtc::RtpSender* BothCameras::sender() const {
    return m_sender.data();
}
