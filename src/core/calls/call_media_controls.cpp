// What the one-to-one engine does with the local media of a running call: the call screen's controls
// (microphone, camera, camera switch, sound, screen sharing), pausing the camera in the background, and
// getting the camera back when the frames it sends stand still.
#include <QPointer>
#include <exception>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_senders.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/video_renderer.h"

namespace {

// Shared by cameraAgain, stopShare and watchCamera. The advice to click Camera holds because a
// failed reopen leaves m_cameraSender set, and toggleCamera then tries the camera again instead of
// flipping it off.
const QString kCameraNotBack = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");

// Only the camera, facing as asked, at 640 by 480.
Json cameraConstraints(bool front) {
    Json constraints = Json::object();
    constraints["audio"] = false;
    constraints["video"] = Json{{"facingMode", front ? "user" : "environment"}, {"width", 640}, {"height", 480}};
    return constraints;
}

}  // namespace

// Non-null while the camera is missing: reopenCamera stores the sender it could not refill here
// and clears it on success.
rtc::RtpSender* CallManager::cameraSender() const {
    return m_cameraSender.data();
}

// Made on first use, so the rest of the file tests m_both for null before asking it anything. The
// callback looks the connection up at each call and holds the manager weakly, giving null once the
// manager is gone.
BothCameras& CallManager::both() {
    if (!m_both) {
        QPointer<CallManager> self(this);
        m_both = new BothCameras(*this, [self]() -> rtc::PeerConnection* { return self ? self->peer() : nullptr; });
        connect(m_both, &BothCameras::changed, this, &CallManager::changed);
    }
    return *m_both;
}

// ---- Controls ----

void CallManager::toggleMute() {
    m_muted = !m_muted;
    if (m_localStream)
        for (const auto& track : m_localStream->getAudioTracks()) track->setEnabled(!m_muted);
    emit changed();
}

// One control with two meanings. While m_cameraSender is set and no screen is shared, a press asks
// for the lost camera back; otherwise it flips m_cameraOff. During a share the flip touches the
// camera tracks in m_localStream, not the capture in m_screenStream, and stopShare applies the
// flag when it reopens the camera.
QCoro::Task<void> CallManager::toggleCamera() {
    if (m_cameraSender && !m_sharingScreen) {
        co_await cameraAgain();
        co_return;
    }
    m_cameraOff = !m_cameraOff;
    if (m_localStream)
        for (const auto& track : m_localStream->getVideoTracks()) track->setEnabled(!m_cameraOff);
    emit changed();
}

QCoro::Task<void> CallManager::cameraAgain() {
    QPointer<CallManager> self(this);
    // Cleared before reopenCamera, which derives the new track's enabled state from it; left true,
    // the camera would come back disabled.
    m_cameraOff = false;
    const bool back = co_await reopenCamera(m_cameraSender);
    if (!self) co_return;
    if (back)
        refreshLocalRenderer();
    else
        m_notice = kCameraNotBack;
    emit changed();
}

QCoro::Task<void> CallManager::switchCamera() {
    QPointer<CallManager> self(this);
    // With both cameras on, swap() does the whole switch. When it answers false, the facing flag
    // and the preview stay as they were.
    if (m_both && m_both->on()) {
        if (m_both->swap()) {
            m_frontCamera = !m_frontCamera;
            if (m_renderersReady) refreshLocalRenderer();
            emit changed();
        }
        co_return;
    }
    const std::shared_ptr<rtc::MediaStream> stream = m_localStream;
    if (!stream || stream->getVideoTracks().empty()) co_return;
    const std::shared_ptr<rtc::MediaStreamTrack> track = stream->getVideoTracks().front();
    // Only senders carrying this very track are passed on. During a screen share the main sender
    // carries the capture, so it is left out.
    std::vector<rtc::RtpSender*> senders;
    if (rtc::PeerConnection* pc = peer())
        for (rtc::RtpSender* sender : pc->getSenders())
            if (sender->track() == track) senders.push_back(sender);
    try {
        const bool front = co_await both_cameras::flipCamera(track, m_frontCamera, senders, stream);
        if (!self) co_return;
        m_frontCamera = front;
        // The local stream may have been replaced during the wait; the preview is refreshed only
        // if it still belongs to the stream that was flipped.
        if (m_renderersReady && m_localStream == stream) refreshLocalRenderer();
        emit changed();
    } catch (const std::exception& error) {
        // Nothing changed: the camera goes on as it was.
        consoleLine("call", QStringLiteral("camera not switched: ") + errorText(error));
    }
}

void CallManager::useSound(SoundRoute route) {
    CallAudio::use(route);
    m_speakerOn = route == SoundRoute::speaker;
    emit changed();
}

void CallManager::toggleSpeaker() {
    const std::optional<SoundRoute> current = CallAudio::current();
    // The route reported by the system wins over the remembered flag. If m_speakerOn is false but
    // the current route is the speaker, on is true and this press turns the speaker off.
    const bool on = current ? *current == SoundRoute::speaker : m_speakerOn;
    m_speakerOn = !on;
    emit changed();
    CallAudio::speakerOn(m_speakerOn);
    // The request may not have taken effect, so the route is read back and the shown state
    // corrected. Without a reported route the requested state stands.
    if (const std::optional<SoundRoute> now = CallAudio::current()) {
        m_speakerOn = *now == SoundRoute::speaker;
        emit changed();
    }
}

// The flag is stored in audio calls too, but only video calls touch tracks. Returning to the
// foreground respects the user's choice: with m_cameraOff true, !false && !true is false and the
// camera stays disabled.
void CallManager::setBackground(bool background) {
    if (background == m_background) return;
    m_background = background;
    if (!m_video) return;
    if (m_localStream)
        for (const auto& track : m_localStream->getVideoTracks()) track->setEnabled(!m_background && !m_cameraOff);
    emit changed();
}

QString CallManager::takeNotice() {
    return std::exchange(m_notice, QString());
}

// The stream object is often the same one with a different track inside, so the renderer is
// detached first; the second call is then a real change from null to a stream.
void CallManager::refreshLocalRenderer() {
    if (!m_localRenderer) return;
    m_localRenderer->setStream(nullptr);
    m_localRenderer->setStream(m_localStream);
}

// ---- Screen sharing ----

QCoro::Task<std::optional<QString>> CallManager::toggleScreenShare() {
    QPointer<CallManager> self(this);
    QPointer<rtc::PeerConnection> pc = m_peer;
    if (!pc || !m_video || m_status != CallStatus::active)
        co_return QStringLiteral("Screen sharing works in a video call.");
    std::optional<QString> secondTrack;
    // With two cameras the connection has a second video sender; its track id lets mainVideoSender
    // tell the two apart.
    if (m_both && m_both->sender() && m_both->sender()->track()) secondTrack = m_both->sender()->track()->id();
    QPointer<rtc::RtpSender> main = call_senders::mainVideoSender(pc->getSenders(), secondTrack);
    if (!main) co_return QStringLiteral("This call has no video to share the screen in.");
    if (m_sharingScreen) {
        std::optional<QString> text = co_await stopShare(main);
        co_return text;
    }
    if (m_both && m_both->on()) co_return QStringLiteral("Switch back to one camera first.");
    // Remembered to recognise the call after the capture has started, since m_callId may by then
    // be empty or name another call.
    const std::optional<QString> id = m_callId;
    std::shared_ptr<rtc::MediaStream> capture;
    try {
        const std::vector<rtc::ScreenInfo> screens = rtc::MediaDevices::screens();
        if (screens.empty()) co_return QStringLiteral("There is no screen to share.");
        Json constraints = Json::object();
        constraints["video"] = Json{{"deviceId", {{"exact", screens.front().id}}}, {"mandatory", {{"frameRate", 15.0}}}};
        constraints["audio"] = false;
        capture = co_await rtc::MediaDevices::getDisplayMedia(std::move(constraints));
        const auto videos = capture ? capture->getVideoTracks() : std::vector<std::shared_ptr<rtc::MediaStreamTrack>>{};
        if (videos.empty()) {
            // A capture without video is of no use here, and nothing else holds it, so it must be
            // stopped before leaving.
            rtc::stopTracks(capture);
            co_return QStringLiteral("Couldn't share the screen.");
        }
        // The call may have ended, or sharing begun by another tap, while the capture started.
        if (!self || !pc || m_peer != pc || m_callId != id || m_status != CallStatus::active || !main ||
            m_sharingScreen) {
            rtc::stopTracks(capture);
            co_return std::nullopt;
        }
        // The capture takes the camera's place in the existing sender, which needs no new
        // negotiation. m_screenStream is assigned only afterwards, and the catch block relies on
        // that order.
        main->replaceTrack(videos.front());
        m_screenStream = capture;
        if (m_localRenderer) m_localRenderer->setStream(capture);
        m_sharingScreen = true;
        emit changed();
        Json body = Json{{"k", "screen"}, {"id", *m_callId}, {"on", true}};
        sendQuietly(std::move(body));
        co_return std::nullopt;
    } catch (const std::exception& error) {
        // If replaceTrack threw, m_screenStream does not hold this capture yet and it is stopped
        // here. Once m_screenStream holds it, stopShare is responsible for it.
        if (!self || m_screenStream != capture) rtc::stopTracks(capture);
        co_return QStringLiteral("Couldn't share the screen: ") + errorText(error);
    }
}

QCoro::Task<std::optional<QString>> CallManager::stopShare(QPointer<rtc::RtpSender> sender) {
    QPointer<CallManager> self(this);
    if (!m_sharingScreen) co_return std::nullopt;
    // Cleared before the first suspension, so a second call during the reopening leaves at the
    // check above.
    m_sharingScreen = false;
    try {
        rtc::stopTracks(std::exchange(m_screenStream, nullptr));
    } catch (const std::exception&) {
        // The capture is gone either way.
    }
    const bool back = co_await reopenCamera(sender);
    if (!self) co_return std::nullopt;
    // The share has ended even if the camera did not return; the retry is armed and watchCamera
    // takes it from there.
    if (!back) m_camRetry->start(Clock::now());
    if (m_localRenderer) m_localRenderer->setStream(m_localStream);
    emit changed();
    // The call may have ended while the camera was opening; without an id there is nobody to tell.
    if (m_callId) {
        Json body = Json{{"k", "screen"}, {"id", *m_callId}, {"on", false}};
        sendQuietly(std::move(body));
    }
    co_return back ? std::nullopt : std::optional<QString>(kCameraNotBack);
}

// ---- Camera recovery ----

void CallManager::startCameraWatch() {
    m_camWatch.reset();
    m_camWatchTimer->stop();
    if (m_video) m_camWatchTimer->start(kCameraWatchEvery);
}

void CallManager::stopCameraWatch() {
    m_camWatchTimer->stop();
    m_camWatch.reset();
    m_camRetry->stop();
}

// One round of the check. A camera already known to be missing goes to retryCamera; otherwise the
// sent frame count is sampled and a stall leads to reopenCamera. Wherever frames are expected to
// stand still, as in the background, during a share or with the camera off, the samples are reset
// so that the pause does not count as a stall.
QCoro::Task<void> CallManager::watchCamera() {
    QPointer<CallManager> self(this);
    if (m_background) {
        m_camWatch.reset();
        co_return;
    }
    if (m_cameraSender) {
        m_camWatch.reset();
        retryCamera();
        co_return;
    }
    QPointer<rtc::PeerConnection> pc = m_peer;
    if (!pc || !m_video || m_status != CallStatus::active || !m_localStream || m_sharingScreen || m_cameraOff) {
        m_camWatch.reset();
        co_return;
    }
    // Rounds suspend on the statistics and the reopening, so a later tick can arrive before an
    // earlier round is done. The flag is shared with retryCameraNow, so the two do not open the
    // camera at the same time.
    if (m_camBusy) co_return;
    m_camBusy = true;
    try {
        QPointer<rtc::RtpSender> sender = call_senders::mainVideoSender(pc->getSenders());
        const std::shared_ptr<rtc::MediaStreamTrack> track = sender ? sender->track() : nullptr;
        if (track) {
            const Json reports = co_await pc->stats();
            if (!self) co_return;
            // The watch takes counts by key; with a single camera, key 0 is enough. The sample
            // stays empty when the reports hold no count for this track.
            QMap<qint64, qint64> sample;
            if (const std::optional<qint64> frames = camera_back::cameraFrames(reports, track->id()))
                sample.insert(0, *frames);
            const bool stalled = m_camWatch.tick(sample);
            // Everything is checked again because the connection, the share or the camera switch
            // may have changed while the statistics were fetched.
            if (stalled && pc && m_peer == pc && !m_sharingScreen && !m_cameraOff) {
                consoleLine("call", QStringLiteral("the camera stalled: reopening it"));
                const bool back = co_await reopenCamera(sender);
                if (!self) co_return;
                if (!back) {
                    m_camRetry->start(Clock::now());
                    // A notice that has not been taken yet is kept rather than overwritten.
                    if (m_notice.isEmpty()) m_notice = kCameraNotBack;
                } else {
                    refreshLocalRenderer();
                }
                emit changed();
            }
        }
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleLine("call", QStringLiteral("camera check: ") + errorText(error));
    }
    m_camBusy = false;
}

// Starts an attempt only when the retry is running, its time has come and the call can use a
// camera. While one of the other conditions fails, the retry stays armed for a later tick.
void CallManager::retryCamera() {
    if (!m_camRetry->running()) return;
    if (!m_cameraSender) {
        m_camRetry->stop();
        return;
    }
    if (m_background || !m_peer || m_status != CallStatus::active || m_sharingScreen || m_cameraOff || m_camBusy ||
        !m_camRetry->due(Clock::now()))
        return;
    runDetached(retryCameraNow(), nullptr);
}

// QCoro tasks start at once, so m_camBusy is set before runDetached returns to the caller. A
// failure or an exception arms the next attempt from the present time.
QCoro::Task<void> CallManager::retryCameraNow() {
    QPointer<CallManager> self(this);
    m_camBusy = true;
    try {
        const bool back = co_await reopenCamera(m_cameraSender);
        if (!self) co_return;
        if (!back) {
            m_camRetry->start(Clock::now());
        } else {
            m_camRetry->stop();
            refreshLocalRenderer();
            emit changed();
        }
    } catch (const std::exception&) {
        if (!self) co_return;
        m_camRetry->start(Clock::now());
    }
    m_camBusy = false;
}

// Opens a new camera track for the sender and reports whether the call now uses it. A missing
// stream or sender gives false without touching m_cameraSender.
QCoro::Task<bool> CallManager::reopenCamera(QPointer<rtc::RtpSender> sender) {
    QPointer<CallManager> self(this);
    const std::shared_ptr<rtc::MediaStream> stream = m_localStream;
    if (!stream || !sender) co_return false;
    const std::optional<QString> id = m_callId;
    const bool enabled = !m_cameraOff && !m_background;
    const bool front = m_frontCamera;
    // The facing is copied into the opener, so a switch during the wait does not alter this
    // request.
    CameraBack::Opener opener = [front]() { return rtc::MediaDevices::getUserMedia(cameraConstraints(front)); };
    std::vector<rtc::RtpSender*> senders{sender.data()};
    QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> reopening = CameraBack::reopen(enabled, opener, senders, stream);
    const std::shared_ptr<rtc::MediaStreamTrack> track = co_await reopening;
    // Without a track there is nothing to discard, so the sender is remembered for a retry. A new
    // track is accepted only for the same stream and call: if call "a" asked and m_callId is now
    // "b", the track is stopped below, or the camera would stay open unused.
    if (self && (!track || (m_localStream == stream && m_callId == id && !free()))) {
        m_cameraSender = track ? nullptr : sender;
        co_return track != nullptr;
    }
    // The call ended or its media changed meanwhile: the new camera is not wanted.
    if (track) track->stop();
    co_return false;
}
