// What the group call engine does with this device's media in the joined call: opening it, the call
// screen's controls (microphone, camera, camera switch, both cameras, screen sharing, sound), pausing the
// camera in the background, and getting a camera back that stopped giving frames. In mesh mode they act
// through the mesh on the local streams and every peer's senders, in server mode on the room.
#include <QPointer>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_manager.h"
#include "core/calls/group_call_manager.h"
#include "core/session/payload.h"
#include "platform/rtc/media.h"

namespace {

// retryCameraNow compares m_note with this text to recognise the camera notice.
const QString kCameraNotice = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");
const QString kSoundOnly = QStringLiteral("Quilvaret can't use your camera, so you're in with sound only.");
const QString kOnlyOne = QStringLiteral("Only one person can share at a time: ");
// The server camera's frame counter in the camera watch, beside the mesh's device ids.
constexpr qint64 kServerKey = -1;

}  // namespace

// False without a call as well, so an else branch after this test covers both mesh mode and no
// call at all.
bool GroupCallManager::serverMode() const { return m_current && m_current->mode == group_calls::kServerMode; }

bool GroupCallManager::canShareScreen() const {
    return m_current && m_current->video && CallManager::canShareScreen();
}

// Mode and room are asked separately: a call still in mesh mode that already has a room does not
// qualify.
bool GroupCallManager::canBoth() const {
    return BothCameras::supported() && m_current && m_current->video && m_current->mode == group_calls::kMeshMode &&
           !m_server->hasRoom();
}

// ---- Opening the local media ----

QCoro::Task<void> GroupCallManager::openMedia(CallPtr call) {
    // The manager can be destroyed during any co_await. This guarded pointer then reads as null,
    // and members may be touched after a wait only once it has been checked; the other coroutines
    // here follow the same pattern.
    QPointer<GroupCallManager> self(this);
    if (!m_mesh->hasLocal()) {
        CallAudio::prepare();
        bool soundOnly = false;
        try {
            co_await m_mesh->openStream(call->video);
        } catch (const std::exception& error) {
            // A voice call without its microphone cannot be joined; a video call goes on with sound only.
            if (!call->video) throw;
            consoleLine("group call", QStringLiteral("camera not opened: ") + errorText(error));
            soundOnly = true;
        }
        // Left (or another call joined) meanwhile: the mesh released what opened too late.
        if (!self || !stillJoined(call)) co_return;
        // The second attempt stands outside the handler because co_await is not allowed inside a
        // catch block. If the microphone fails here too, the exception goes to the caller, as for
        // a voice call.
        if (soundOnly) {
            co_await m_mesh->openStream(false);
            if (!self || !stillJoined(call)) co_return;
            m_cameraOff = true;
            m_note = kSoundOnly;
        }
        // The wishes for microphone and camera can be older than the stream, so they are applied
        // as soon as it exists.
        m_mesh->enableAudio(!m_muted);
        m_mesh->enableVideo(!m_cameraOff);
        // Detached, so that opening the media does not wait for the sound route.
        runDetached(startAudio(call->video), nullptr);
    }
    co_await m_mesh->openLocal(*call);
}

QCoro::Task<void> GroupCallManager::startAudio(bool video) {
    QPointer<GroupCallManager> self(this);
    try {
        const bool speaker = co_await CallAudio::start(video);
        if (!self) co_return;
        m_speakerOn = speaker;
        notify();
    } catch (const std::exception&) {
        // The sound plays wherever it played.
    }
}

// ---- Microphone, camera, sound ----

QCoro::Task<void> GroupCallManager::toggleMute() {
    QPointer<GroupCallManager> self(this);
    // The flag and the local track change before the room is asked and are not taken back when the
    // room fails: muting takes effect on the local track in either case, and the failure is only
    // logged.
    m_muted = !m_muted;
    m_mesh->enableAudio(!m_muted);
    if (serverMode()) {
        try {
            co_await m_server->setMicrophone(!m_muted);
        } catch (const std::exception& error) {
            if (self) consoleLine("group call", QStringLiteral("microphone: ") + errorText(error));
        }
    }
    if (self) notify();
}

QCoro::Task<void> GroupCallManager::toggleCamera() {
    QPointer<GroupCallManager> self(this);
    // A tap on a lost camera means "bring it back", so the wish is set to on instead of being
    // flipped.
    if (m_cameraLost && serverMode()) {
        m_cameraOff = false;
        co_await serverCameraBack();
    } else if (m_cameraLost && m_current && m_current->mode == group_calls::kMeshMode && !m_sharing && m_mesh->hasLocal()) {
        // The camera is lost: Camera tries to get it back instead of turning it off.
        m_cameraOff = false;
        // m_cameraOff has to be cleared before this call, because cameraBack hands it on as the
        // enabled state of the new track.
        const bool back = co_await cameraBack();
        if (!self) co_return;
        if (back) m_mesh->refreshLocal();
    } else {
        // A lost camera also lands here in mesh mode while the screen is shared or no local stream
        // exists; then only the wish is flipped.
        m_cameraOff = !m_cameraOff;
        m_mesh->enableVideo(!m_cameraOff);
        if (serverMode()) {
            co_await serverCameraWanted(!m_cameraOff);
            if (!self) co_return;
        }
    }
    if (self) notify();
}

// The room's camera follows the wish: off (a failure leaves the room's camera as it is; the track is off
// here), or brought back, with the retry when that fails.
QCoro::Task<void> GroupCallManager::serverCameraWanted(bool wanted) {
    if (!wanted) {
        try {
            co_await m_server->cameraOff();
        } catch (const std::exception&) {
        }
        co_return;
    }
    QPointer<GroupCallManager> self(this);
    const bool back = co_await serverCameraBack();
    // serverCameraBack answers false for a missing room too, so the retry starts in that case as
    // well as after a failed reopening.
    if (self && !back) startCameraRetry();
}

QCoro::Task<void> GroupCallManager::switchCamera() {
    QPointer<GroupCallManager> self(this);
    if (m_bothOn && !serverMode() && m_mesh->hasLocal()) {
        // The facing flag is flipped only when the mesh reports a swap, so it does not drift from
        // the picture shown.
        if (m_mesh->swapCameras()) {
            m_frontCamera = !m_frontCamera;
            notify();
        }
        co_return;
    }
    try {
        std::optional<bool> front;
        if (serverMode()) {
            front = co_await m_server->flipCamera(m_frontCamera);
        } else {
            front = co_await m_mesh->flipCamera(m_frontCamera);
        }
        // None means that nothing was switched. m_frontCamera has to match the camera in use,
        // because cameraBack later passes it on as the side to reopen.
        if (!self || !front) co_return;
        m_frontCamera = *front;
        notify();
    } catch (const std::exception& error) {
        // Nothing changed: the camera goes on as it was.
        if (self) consoleLine("group call", QStringLiteral("camera not switched: ") + errorText(error));
    }
}

void GroupCallManager::useSound(SoundRoute route) {
    CallAudio::use(route);
    m_speakerOn = route == SoundRoute::speaker;
    m_server->setSpeaker(m_speakerOn);
    notify();
}

void GroupCallManager::toggleSpeaker() {
    // The real route decides when it is known: from any route but the speaker the toggle goes to
    // the speaker, and from the speaker it goes off. The remembered flag is flipped only when no
    // route is known.
    const std::optional<SoundRoute> current = CallAudio::current();
    if (!current)
        m_speakerOn = !m_speakerOn;
    else
        m_speakerOn = *current != SoundRoute::speaker;
    notify();
    m_server->setSpeaker(m_speakerOn);
    CallAudio::speakerOn(m_speakerOn);
    // The earlier notify shows the wish at once; this corrects it by what really happened. If the
    // speaker was asked for but another route is still current, m_speakerOn goes back to false.
    if (const std::optional<SoundRoute> now = CallAudio::current()) {
        m_speakerOn = *now == SoundRoute::speaker;
        notify();
    }
}

QCoro::Task<void> GroupCallManager::setBackground(bool background) {
    QPointer<GroupCallManager> self(this);
    // A repeated report of the same state must not stop or reopen the camera again.
    if (background == m_inBackground) co_return;
    m_inBackground = background;
    if (m_current && m_current->video) {
        // m_cameraOff itself is left alone, so coming back to the foreground restores the user's
        // choice: a camera turned off before stays off, one that was on is wanted again.
        const bool wanted = !m_inBackground && !m_cameraOff;
        m_mesh->enableVideo(wanted);
        if (serverMode()) {
            co_await serverCameraWanted(wanted);
            if (!self) co_return;
        }
    }
    if (self) notify();
}

// ---- Both cameras ----

QCoro::Task<std::optional<QString>> GroupCallManager::toggleBoth() {
    // Answers a text to show when the request is refused, and none when it was carried out or
    // there is nothing to say.
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    if (!call || m_state != GroupCallState::active || !call->video)
        co_return QStringLiteral("Both cameras work in a video call.");
    // Turning off comes before the mode and sharing checks, so those cannot block it.
    if (m_bothOn) {
        co_await stopBoth(true);
        co_return std::nullopt;
    }
    if (call->mode != group_calls::kMeshMode || m_server->hasRoom())
        co_return QStringLiteral("Both cameras work in video calls of up to %1 people.").arg(m_limits.meshVideo);
    if (m_sharing) co_return QStringLiteral("Stop sharing your screen first.");
    // A second tap while the camera opens changes nothing.
    if (m_openingSecond) co_return std::nullopt;
    m_openingSecond = true;
    bool opened = false;
    try {
        opened = co_await m_mesh->openSecond();
    } catch (const std::exception& error) {
        if (self) consoleLine("group call", QStringLiteral("second camera: ") + errorText(error));
    }
    if (!self) co_return std::nullopt;
    // Reached after a failed opening too, since the handler above only logs; otherwise later taps
    // would be ignored for the rest of the call.
    m_openingSecond = false;
    if (!opened) co_return QStringLiteral("This device can't use both cameras at once.");
    if (m_current != call || call->mode != group_calls::kMeshMode || m_sharing) {
        // The call ended or moved, or sharing began, while the camera opened.
        co_await m_mesh->stopSecond(nullptr);
        co_return std::nullopt;
    }
    // Set before the wait below, so that meanwhile switchCamera already swaps the two cameras and
    // toggleScreenShare already refuses.
    m_bothOn = true;
    notify();
    co_await m_mesh->sendSecond(*call);
    co_return std::nullopt;
}

QCoro::Task<void> GroupCallManager::stopBoth(bool tell) {
    QPointer<GroupCallManager> self(this);
    // Cleared before the wait, so an overlapping call sees it off already and only the call that
    // changed it notifies.
    const bool wasOn = std::exchange(m_bothOn, false);
    // A copy of the call, because m_current may change while stopSecond is waiting and the pointer
    // passed to it must stay valid. A null pointer means that nobody is told.
    std::optional<GroupCall> tellIn;
    if (tell && m_current) tellIn = *m_current;
    try {
        const GroupCall* telling = tellIn ? &*tellIn : nullptr;
        co_await m_mesh->stopSecond(telling);
    } catch (const std::exception& error) {
        if (self) consoleLine("group call", QStringLiteral("second camera not stopped: ") + errorText(error));
    }
    if (self && wasOn) notify();
}

// ---- Screen sharing ----

QCoro::Task<std::optional<QString>> GroupCallManager::toggleScreenShare() {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    if (!call || m_state != GroupCallState::active)
        co_return QStringLiteral("Screen sharing works once you're in the call.");
    if (!call->video) co_return QStringLiteral("Screen sharing works in a video call.");
    if (m_sharing) {
        co_await stopShare();
        co_return std::nullopt;
    }
    const qint64 mine = me();
    // A sharer whose device is no longer among the call's devices does not block a new share, and
    // neither does this device's own entry.
    if (call->sharer && *call->sharer != mine && call->devices.contains(*call->sharer))
        co_return kOnlyOne + who(*call, *call->sharer) + QStringLiteral(" is sharing now.");
    if (!CallManager::canShareScreen())
        co_return QStringLiteral("Screen sharing works in the web app, on Android and on computers.");
    if (m_bothOn) co_return QStringLiteral("Switch back to one camera first.");
    if (m_switching) co_return QStringLiteral("The call is moving: try again in a moment.");
    // Copied now so that a move between mesh and server during the wait can be noticed afterwards
    // by comparing with the call's current mode.
    const QString mode = call->mode;
    std::optional<QString> failure;
    try {
        const std::vector<rtc::ScreenInfo> screens = rtc::MediaDevices::screens();
        if (screens.empty()) co_return QStringLiteral("There is no screen to share.");
        const QString screenId = screens.front().id;
        const std::optional<QString> meshScreen = screenId;
        bool shared = false;
        if (mode == group_calls::kMeshMode) {
            shared = co_await m_mesh->shareScreen(meshScreen);
        } else {
            shared = co_await m_server->shareScreen(screenId);
        }
        if (!self) co_return std::nullopt;
        if (!shared) co_return QStringLiteral("Couldn't share the screen.");
        // Must be set before the claim: stopShare returns at once while m_sharing is false, so the
        // two undo paths below would otherwise leave the capture running.
        m_sharing = true;
        if (m_current == call && call->mode == mode) {
            // The check for another sharer above was made before the wait, and someone may have
            // claimed the screen since, so the claim can still be lost here.
            if (call->claimScreen(me(), Clock::now().toUTC())) {
                notify();
                sayScreen(call, true);
                co_return std::nullopt;
            }
            // The name is read before stopShare waits, since the call's sharer can change during
            // that time.
            const QString holder = call->sharer ? who(*call, *call->sharer) : QStringLiteral("Someone else");
            co_await stopShare();
            co_return kOnlyOne + holder + QStringLiteral(" started first.");
        }
        // The call ended or moved while the screen was being picked.
        co_await stopShare();
        if (!self || m_current != call) co_return std::nullopt;
        co_return QStringLiteral("The call moved while you were choosing: share your screen again if you like.");
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    co_return QStringLiteral("Couldn't share the screen: ") + failure.value_or(QString());
}

QCoro::Task<void> GroupCallManager::stopShare(std::optional<QString> note) {
    QPointer<GroupCallManager> self(this);
    if (!m_sharing) co_return;
    // Cleared before any wait, so a second stopShare running meanwhile returns at once.
    m_sharing = false;
    if (note) m_note = note;
    // Read once, because the call may move during the waits below and the cleanup must fit the
    // mode in which it began.
    const bool server = serverMode();
    if (m_current && !server && m_mesh->hasLocal()) {
        m_mesh->dropScreen();
        const bool back = co_await cameraBack();
        if (!self) co_return;
        if (!back) startCameraRetry();
    } else {
        m_mesh->restoreCamera();
    }
    if (server) {
        try {
            co_await m_server->stopScreen();
        } catch (const std::exception&) {
            // The room's share ends with the room at the latest.
        }
        if (!self) co_return;
    }
    // Also serves the paths that skipped the drop above: server mode and a mesh without a local
    // stream.
    m_mesh->dropScreen();
    // The picture shows the camera again, the one just reopened included.
    if (!serverMode()) m_mesh->refreshLocal();
    // Without a current call there is nobody to tell.
    if (m_current) {
        m_current->dropScreen(me());
        sayScreen(m_current, false);
    }
    notify();
}

void GroupCallManager::sayScreen(const CallPtr& call, bool on) {
    if (!call || !m_host) return;
    Json body{{"k", "screen"}, {"id", call->id}, {"dev", me()}, {"on", on}};
    // Only a start carries "since": the time the call recorded for the claim, or the present when
    // it holds none.
    if (on) body["since"] = payload::isoUtc(call->sharingSince.value_or(Clock::now().toUTC()));
    runDetached(m_host->sendGroupCall(call->chatId, std::move(body)), nullptr);
}

void GroupCallManager::dropScreen() {
    try {
        m_mesh->dropScreen();
    } catch (const std::exception&) {
        // The capture is gone either way.
    }
}

// The flags are reset at once, without waiting for the second camera to stop. The wishes m_muted
// and m_cameraOff are not touched.
void GroupCallManager::clearLocalMedia() {
    m_camRetry->stop();
    m_camWatch.reset();
    m_sharing = false;
    m_cameraLost = false;
    m_openingSecond = false;
    // Without telling anyone, the second camera stops at once.
    m_bothOn = false;
    runDetached(m_mesh->stopSecond(nullptr), nullptr);
    dropScreen();
}

// ---- Getting the camera back ----

QCoro::Task<bool> GroupCallManager::cameraBack() {
    QPointer<GroupCallManager> self(this);
    const bool back = co_await m_mesh->cameraBack(!m_cameraOff, m_frontCamera);
    if (!self) co_return false;
    // This flag decides what watchCamera does next: watch the frame counts, or retry. Starting the
    // retry after a failure is left to the caller.
    m_cameraLost = !back;
    if (m_cameraLost) setCameraNotice();
    co_return back;
}

QCoro::Task<bool> GroupCallManager::serverCameraBack() {
    QPointer<GroupCallManager> self(this);
    // Leaves before m_cameraLost is written, so a missing room alone does not mark the camera as
    // lost.
    if (!m_server->hasRoom()) co_return false;
    bool back = false;
    try {
        back = co_await m_server->cameraBack();
    } catch (const std::exception& error) {
        if (self) consoleLine("group call", QStringLiteral("camera not back: ") + errorText(error));
    }
    if (!self) co_return false;
    m_cameraLost = !back;
    if (m_cameraLost) setCameraNotice();
    co_return back;
}

void GroupCallManager::retryCamera() {
    if (!m_cameraLost) {
        m_camRetry->stop();
        return;
    }
    // These conditions only postpone the retry. Its timer is not stopped, and once it has fired it
    // stays due, so the first call after the obstacle is gone makes the attempt.
    if (m_inBackground || m_leaving || !m_current || !(m_server->hasRoom() || m_mesh->hasLocal()) || m_sharing ||
        m_cameraOff || m_switching || m_cameraBusy || !m_camRetry->due(Clock::now()))
        return;
    runDetached(retryCameraNow(), "group call");
}

QCoro::Task<void> GroupCallManager::retryCameraNow() {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    // Keeps the periodic check and further retries out while the camera is being opened, since two
    // openings could compete for one device.
    m_cameraBusy = true;
    // Tells a note that was already waiting from one this attempt adds. With none before, a
    // failure's camera notice is removed again; a note from before stays.
    const bool notePending = m_note.has_value();
    try {
        const bool server = serverMode();
        bool back = false;
        if (server) {
            back = co_await serverCameraBack();
        } else {
            back = co_await cameraBack();
        }
        if (!self) co_return;
        if (!back) {
            // A failing retry shows nothing new: the notice of the first failure said it all.
            if (!notePending && m_note == kCameraNotice) m_note.reset();
            startCameraRetry();
        } else {
            m_camRetry->stop();
            if (!server && m_current == call && m_mesh->rendererReady()) m_mesh->refreshLocal();
            notify();
        }
    } catch (const std::exception&) {
        if (!self) co_return;
        startCameraRetry();
    }
    // Reached after success, failure and exception alike; the earlier returns happen only when the
    // object, and the flag with it, is gone.
    m_cameraBusy = false;
}

QCoro::Task<void> GroupCallManager::watchCamera() {
    QPointer<GroupCallManager> self(this);
    if (m_inBackground) {
        // Frames rightly stand still while the camera is paused, so counts from before the pause
        // must not be compared with later ones.
        m_camWatch.reset();
        co_return;
    }
    // A lost camera has no frames worth judging, so each check becomes a chance to retry instead.
    if (m_cameraLost) {
        m_camWatch.reset();
        retryCamera();
        co_return;
    }
    const CallPtr call = m_current;
    if (call && call->mode == group_calls::kServerMode && m_server->hasRoom()) {
        co_await watchServerCamera();
        co_return;
    }
    if (!call || !call->video || call->mode != group_calls::kMeshMode || m_server->hasRoom() || !m_mesh->hasLocal() ||
        !m_mesh->rendererReady() || m_sharing || m_cameraOff || m_cameraLost || m_switching) {
        m_camWatch.reset();
        co_return;
    }
    // The check is merely skipped here and the watch keeps its counts, because another operation
    // is still at work on the camera.
    if (m_cameraBusy) co_return;
    m_cameraBusy = true;
    try {
        const QMap<qint64, qint64> frames = co_await m_mesh->cameraFrames();
        if (!self) co_return;
        // tick stands first so that the sample is recorded whatever the other conditions say. They
        // are asked again because the call, the share or the camera wish may have changed while
        // the statistics were fetched.
        if (m_camWatch.tick(frames) && m_current == call && !m_sharing && !m_cameraOff) {
            consoleLine("group call", QStringLiteral("the camera stalled: reopening it"));
            const bool back = co_await cameraBack();
            if (!self) co_return;
            if (!back)
                startCameraRetry();
            else
                m_mesh->refreshLocal();
            notify();
        }
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleLine("group call", QStringLiteral("camera check: ") + errorText(error));
    }
    m_cameraBusy = false;
}

QCoro::Task<void> GroupCallManager::watchServerCamera() {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    if (!call || !call->video || m_sharing || m_cameraOff || m_switching || !m_server->roomConnected()) {
        m_camWatch.reset();
        co_return;
    }
    if (m_cameraBusy) co_return;
    m_cameraBusy = true;
    try {
        const std::optional<qint64> frames = co_await m_server->cameraFramesSent();
        if (!self) co_return;
        QMap<qint64, qint64> sample;
        // Without a count the sample stays empty, which tick takes as no evidence either way;
        // inserting 0 instead could pass for a camera standing still.
        if (frames) sample.insert(kServerKey, *frames);
        if (m_camWatch.tick(sample) && m_current == call && call->mode == group_calls::kServerMode && m_server->hasRoom() &&
            !m_sharing && !m_cameraOff) {
            consoleLine("group call", QStringLiteral("the camera stalled: bringing it back"));
            const bool back = co_await serverCameraBack();
            if (!self) co_return;
            // serverCameraBack has already set m_cameraLost by now, so the following checks go to
            // the retry instead of the frame counts.
            if (!back) startCameraRetry();
            notify();
        }
    } catch (const std::exception& error) {
        if (!self) co_return;
        consoleLine("group call", QStringLiteral("camera check: ") + errorText(error));
    }
    m_cameraBusy = false;
}
