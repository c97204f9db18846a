/*
 * Runs a one-to-one call as a state machine over m_status: idle, ringing out or in, connecting,
 * active, ended and idle again. A call placed here and a call answered here take the same path:
 * open the media, fetch the ICE servers, build the connection, exchange one SDP each way. After
 * that the connection's own events move the state. Set-up waits many times, and the call can end
 * during a wait, so it keeps asking still() whether the same call is in a fitting state. Hang-ups,
 * timeouts, failures and the peer's "end" all meet in end().
 */
#include "core/calls/call_manager.h"

#include <QTimer>
#include <exception>
#include <utility>

#include "core/app/keep_alive.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_privacy.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/call_ring.h"
#include "core/calls/calls.h"
#include "core/calls/track_route.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/video_renderer.h"

namespace {

const QString kCallEnded = QStringLiteral("Call ended");
const QString kMissed = QStringLiteral("Missed call");
const QString kSilenced = QStringLiteral("Silenced call (not accepted yet)");
// Seconds assumed when the server names no lifetime; iceConfig uses half, so the servers are kept
// for 1800 seconds.
constexpr qint64 kDefaultIceTtl = 3600;

QString callText(const char* text) {
    return QString::fromUtf8(text);
}

std::optional<QString> textOf(const Json& payload, const char* key) {
    const Json* value = json::find(payload, key);
    // A missing field and an explicit null both count as none.
    if (!value || value->is_null()) return std::nullopt;
    return json::text(*value);
}

// The two fields onSignal demands of a signal; callers add what their kind needs besides.
Json signal(const char* kind, const QString& id) {
    Json body = Json::object();
    body["k"] = kind;
    body["id"] = id;
    return body;
}

// The microphone with its clean-up on; in video calls the camera facing the user at 640 by 480.
Json mediaConstraints(bool video) {
    Json constraints = Json::object();
    constraints["audio"] = Json{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
    if (video) constraints["video"] = Json{{"facingMode", "user"}, {"width", 640}, {"height", 480}};
    return constraints;
}

QCoro::Task<void> keepAlive(bool video) {
    KeepAliveFlags flags;
    flags.camera = video;
    co_await KeepAlive::start(QStringLiteral("call"), QStringLiteral("Click to go back to the call."),
                              video ? QStringLiteral("Video call") : QStringLiteral("Voice call"), flags);
}

}  // namespace

namespace calls {

// Goes from the transport to its selected candidate pair and from the pair to its two candidates.
// If the transport names P1, and P1 joins L1 of type "host" with R1 of type "relay", the answer is
// true: one relayed end is enough.
std::optional<bool> relayedIn(const Json& reports) {
    const std::vector<const Json*> all = calls::statReports(reports);
    const auto typeIs = [](const Json* report, const char* type) { return json::string(*report, "type") == QLatin1String(type); };
    std::optional<QString> selected;
    for (const Json* report : all)
        if (typeIs(report, "transport"))
            if (auto id = textOf(*report, "selectedCandidatePairId")) selected = id;
    const Json* pair = nullptr;
    for (const Json* report : all) {
        if (!typeIs(report, "candidate-pair")) continue;
        // The pair named by the transport is the one in use. Only when no transport names one does
        // a pair that succeeded and was nominated stand in for it.
        if (selected) {
            if (textOf(*report, "id") == selected) pair = report;
        } else if (json::string(*report, "state") == u"succeeded" && json::flag(*report, "nominated")) {
            pair = report;
        }
    }
    if (!pair) return std::nullopt;
    const std::optional<QString> localId = textOf(*pair, "localCandidateId");
    const std::optional<QString> remoteId = textOf(*pair, "remoteCandidateId");
    std::optional<QString> localType, remoteType;
    for (const Json* report : all) {
        if (typeIs(report, "local-candidate") && localId && textOf(*report, "id") == localId)
            localType = textOf(*report, "candidateType");
        if (typeIs(report, "remote-candidate") && remoteId && textOf(*report, "id") == remoteId)
            remoteType = textOf(*report, "candidateType");
    }
    // Without the local type the answer is none, and detectRoute then leaves the label alone. An
    // unknown remote type merely counts as not relayed.
    if (!localType) return std::nullopt;
    return *localType == u"relay" || remoteType == QStringLiteral("relay");
}

}  // namespace calls

CallManager::CallManager(QObject* parent) : QObject(parent) {
    setUp();
}

CallManager::CallManager(Session& session) : QObject(&session), m_session(&session) {
    setUp();
}

void CallManager::setUp() {
    m_localRenderer = new rtc::VideoRenderer(this);
    m_remoteRenderer = new rtc::VideoRenderer(this);
    m_ringTimer = new ClockTimer(this);
    m_routeTimer = new ClockTimer(this);
    m_dismissTimer = new ClockTimer(this);
    connect(m_ringTimer, &ClockTimer::timeout, this, [this] {
        // One timer serves both directions. The caller hangs up, which also sends "end"; the
        // called side only ends as missed and sends nothing.
        if (m_status == CallStatus::ringingOut) {
            runDetached(hangUp(callText("No answer"), true), nullptr);
        } else if (m_status == CallStatus::ringingIn) {
            end(kMissed);
        }
    });
    connect(m_routeTimer, &ClockTimer::timeout, this, [this] { runDetached(detectRoute(), nullptr); });
    connect(m_dismissTimer, &ClockTimer::timeout, this, [this] {
        if (m_status == CallStatus::ended) dismiss();
    });
    m_camWatchTimer = new ClockTimer(this);
    connect(m_camWatchTimer, &ClockTimer::timeout, this, [this] {
        if (free()) return;
        // Each tick starts the timer for the next one; a tick that finds no call running does not.
        m_camWatchTimer->start(kCameraWatchEvery);
        runDetached(watchCamera(), nullptr);
    });
    m_camRetry = new CameraRetry([this] { retryCamera(); }, this);
    secondCameraSignal = [this](const QString& kind, const Json& payload) { both().onSignal(kind, payload); };
    // Going through rec() means the recording controller is made when the first recording signal
    // comes, if nothing made it before.
    recordingSignal = [this](const QString& kind, const Json& payload) { rec().onSignal(kind, payload); };
    secondCameraTrack = [this](const rtc::TrackEvent& event) {
        if (!event.streams.empty()) both().onRemote(event.streams.front());
    };
}

CallManager::~CallManager() {
    // The session goes: whatever runs stops without telling anyone.
    blockSignals(true);
    releaseMedia();
}

rtc::PeerConnection* CallManager::peer() const {
    return m_peer.data();
}

// Moves the state alone, without media, timers or signals. start, accept and decline use it when
// the engine has no session.
void CallManager::setState(CallStatus status, std::optional<qint64> chatId, bool video, bool waiting) {
    m_status = status;
    m_chatId = chatId;
    m_video = video;
    m_waiting = waiting;
    // A call that rings has an id, so what acts on "this call" (answering over another call) sees it.
    if (status == CallStatus::idle)
        m_callId.reset();
    else if (!m_callId)
        m_callId = newCallId();
    emit changed();
}

Session* CallManager::session() const {
    return m_session;
}

// Replaces these fields as a set, so one left at its default in `shown` clears the value held
// before.
void CallManager::setShown(const Shown& shown) {
    m_ringing = shown.ringing;
    m_unreachable = shown.unreachable;
    m_unanswered = shown.unanswered;
    m_sharingScreen = shown.sharingScreen;
    m_peerSharing = shown.peerSharing;
    m_relayOnly = shown.relayOnly;
    m_frontCamera = shown.frontCamera;
    m_startedAt = shown.startedAt;
    m_endReason = shown.endReason;
    m_routeLabel = shown.routeLabel;
    emit changed();
}

QString CallManager::newCallId() {
    // Keeps ids rising even if two calls begin in the same millisecond or the clock steps back:
    // with m_lastMicros at 5000000 and the clock at 5000 ms, both give 5000000 and the result is
    // 5000001. The device id behind the hyphen tells apart two devices that hit the same number.
    const qint64 micros = std::max(Clock::now().toMSecsSinceEpoch() * 1000, m_lastMicros + 1);
    m_lastMicros = micros;
    const qint64 device = m_session ? m_session->account().deviceId() : 0;
    return QStringLiteral("%1-%2").arg(micros).arg(device);
}

bool CallManager::still(const QString& id, std::initializer_list<CallStatus> states) const {
    // The id is compared as well as the state, because a newer call may be in the very state the
    // waiting coroutine expects.
    if (m_callId != id) return false;
    for (CallStatus state : states)
        if (m_status == state) return true;
    return false;
}

CallRecording& CallManager::rec() {
    if (m_rec) return *m_rec;
    QPointer<CallManager> self(this);
    // The three closures read the engine's members when they are called, not when they are made,
    // so one recording object serves call after call. Once the engine is gone they give none or
    // null.
    const auto snapshot = [self]() -> std::optional<RecCall> {
        if (!self || !self->m_callId) return std::nullopt;
        RecCall call;
        call.callId = *self->m_callId;
        call.chatId = self->m_chatId;
        const std::optional<ChatInfo> chat =
            self->m_session && self->m_chatId ? self->m_session->chatById(*self->m_chatId) : std::nullopt;
        call.name = chat ? chat->name() : QString();
        call.video = self->m_video;
        if (self->m_video) {
            call.localTrack = rtc::firstVideoTrack(self->m_localStream);
            call.remoteTrack = rtc::firstVideoTrack(self->m_remoteStream);
        }
        return call;
    };
    const auto store = [self]() -> CallRecordings* {
        return self && self->m_session ? &CallRecordings::of(*self->m_session) : nullptr;
    };
    const auto send = [self](Json body) -> QCoro::Task<void> {
        // This closure is no coroutine itself. sendTo takes what it needs by value, so the task
        // does not depend on the closure staying alive.
        return sendTo(self ? self->m_session : nullptr, self ? self->m_chatId : std::nullopt, std::move(body));
    };
    m_rec = new CallRecording(snapshot, store, send, this);
    connect(m_rec, &CallRecording::changed, this, &CallManager::changed);
    return *m_rec;
}

QCoro::Task<void> CallManager::sendTo(QPointer<Session> session, std::optional<qint64> chatId, Json body) {
    if (!session || !chatId) co_return;
    co_await session->sendCallSignal(*chatId, std::move(body));
}

QString CallManager::chatName(qint64 chatId) const {
    const std::optional<ChatInfo> chat = m_session ? m_session->chatById(chatId) : std::nullopt;
    return chat ? chat->name() : QStringLiteral("Call");
}

// ---- Placing a call ----

void CallManager::start(qint64 chatId, bool video) {
    if (!free()) return;
    if (!m_session) {
        setState(CallStatus::ringingOut, chatId, video);
        return;
    }
    m_callId = newCallId();
    m_chatId = chatId;
    m_video = video;
    m_outgoing = true;
    m_ringing = m_unreachable = m_muted = m_cameraOff = m_unanswered = false;
    m_endReason.reset();
    // Set before place() runs, since each check there asks for ringingOut and would otherwise give
    // up at the first one.
    m_status = CallStatus::ringingOut;
    // It may still be running for the previous call's end screen, whose place this call takes.
    m_dismissTimer->stop();
    emit changed();
    runDetached(place(*m_callId), "call");
}

QCoro::Task<void> CallManager::place(QString id) {
    QPointer<CallManager> self(this);
    // The chat must be set already. It is copied with the video choice because the members can
    // belong to another call after a wait.
    const qint64 chatId = *m_chatId;
    const bool video = m_video;
    std::shared_ptr<rtc::MediaStream> opened;
    try {
        // The ICE servers are asked for while the media open.
        QCoro::Task<Json> config = iceConfig(chatId);
        CallAudio::prepare();
        m_renderersReady = true;
        opened = co_await openMedia(video);
        if (!self || !still(id, {CallStatus::ringingOut})) {
            // The call ended while the devices were opening. end() could not know this stream, so
            // it has to be stopped here or the microphone would stay open.
            rtc::stopTracks(opened);
            co_return;
        }
        // Ownership moves to m_localStream, which releaseMedia stops. Emptying `opened` leaves the
        // catch block only a stream that was never handed over.
        useLocalStream(std::exchange(opened, nullptr));
        const bool speaker = co_await CallAudio::start(video);
        if (!self || !still(id, {CallStatus::ringingOut})) co_return;
        m_speakerOn = speaker;
        // A failure of the request started above surfaces here, such as a call that must be
        // relayed when no relay is known, and goes to the catch block.
        const Json configuration = co_await config;
        if (!self || !still(id, {CallStatus::ringingOut})) co_return;
        QPointer<rtc::PeerConnection> pc = makePeer(configuration);
        rtc::SessionDescription offer = co_await pc->createOffer();
        if (!self || !pc || !still(id, {CallStatus::ringingOut})) co_return;
        co_await pc->setLocalDescription(offer);
        if (!self || !pc || !still(id, {CallStatus::ringingOut})) co_return;
        // The offer goes out once, with the ICE candidates gathered within kGatherLimit inside it;
        // onSignal has no kind that would add later ones.
        const QString sdp = co_await pc->gatheredLocalSdp(kGatherLimit);
        if (!self || !pc || !still(id, {CallStatus::ringingOut})) co_return;
        Json body = signal("offer", id);
        body["sdp"] = sdp;
        body["video"] = video;
        std::function<void(const Json&)> onAnswer = [self, id](const Json& answer) {
            if (!self || !self->still(id, {CallStatus::ringingOut})) return;
            const Json* reachable = json::find(answer, "reachable");
            // Only an explicit false counts. If "ringing" has come in already, a device of the
            // peer was reached, whatever this answer says.
            if (reachable && reachable->is_boolean() && !reachable->get<bool>() && !self->m_ringing) {
                self->m_unreachable = true;
                emit self->changed();
            }
        };
        QPointer<Session> session = m_session;
        if (!session) co_return;
        co_await session->sendCallSignal(chatId, std::move(body), std::move(onAnswer));
        if (!self || !still(id, {CallStatus::ringingOut})) co_return;
        // The ring time counts from the sent offer, so slow devices or a slow network do not
        // shorten it.
        m_ringTimer->start(kRingTime);
    } catch (const std::exception& error) {
        rtc::stopTracks(opened);
        if (self && still(id, {CallStatus::ringingOut})) {
            consoleLine("call", QStringLiteral("calling failed: ") + errorText(error));
            self->end(calls::plainCallError(error));
        }
    }
}

// ---- Answering ----

QCoro::Task<void> CallManager::accept(std::optional<bool> withVideo) {
    if (m_status != CallStatus::ringingIn) co_return;
    if (!m_session) {
        setState(CallStatus::connecting, m_chatId, withVideo.value_or(m_video));
        co_return;
    }
    // Without the stored offer there is nothing to answer; end() drops it along with the call.
    if (!m_offer || !m_callId) co_return;
    m_ringTimer->stop();
    m_waiting = false;
    CallRing::instance().stop(false);
    if (withVideo) m_video = *withVideo;
    // Set before the first wait, so a second tap no longer finds a ringing call and returns at the
    // top.
    m_status = CallStatus::connecting;
    emit changed();
    co_await answer(*m_callId);
}

QCoro::Task<void> CallManager::answer(QString id) {
    QPointer<CallManager> self(this);
    const qint64 chatId = *m_chatId;
    const bool video = m_video;
    // Copied before the first wait, because end() clears m_offer.
    const QString offerSdp = json::string(*m_offer, "sdp");
    // Two states fit here, unlike in place(): the connection's own event can make the call active
    // while this coroutine is still waiting for the send.
    const std::initializer_list<CallStatus> answering{CallStatus::connecting, CallStatus::active};
    std::shared_ptr<rtc::MediaStream> opened;
    try {
        QCoro::Task<Json> config = iceConfig(chatId);
        CallAudio::prepare();
        m_renderersReady = true;
        opened = co_await openMedia(video);
        if (!self || !still(id, answering)) {
            rtc::stopTracks(opened);
            co_return;
        }
        useLocalStream(std::exchange(opened, nullptr));
        const bool speaker = co_await CallAudio::start(video);
        if (!self || !still(id, answering)) co_return;
        m_speakerOn = speaker;
        const Json configuration = co_await config;
        if (!self || !still(id, answering)) co_return;
        QPointer<rtc::PeerConnection> pc = makePeer(configuration);
        rtc::SessionDescription remote{QStringLiteral("offer"), offerSdp};
        // createAnswer replies to the remote offer, so that one must be set first. The tracks are
        // on the connection by now, since makePeer added them.
        co_await pc->setRemoteDescription(remote);
        if (!self || !pc || !still(id, answering)) co_return;
        rtc::SessionDescription local = co_await pc->createAnswer();
        if (!self || !pc || !still(id, answering)) co_return;
        co_await pc->setLocalDescription(local);
        if (!self || !pc || !still(id, answering)) co_return;
        const QString sdp = co_await pc->gatheredLocalSdp(kGatherLimit);
        if (!self || !pc || !still(id, answering)) co_return;
        Json body = signal("answer", id);
        body["sdp"] = sdp;
        QPointer<Session> session = m_session;
        if (!session) co_return;
        co_await session->sendCallSignal(chatId, std::move(body));
    } catch (const std::exception& error) {
        rtc::stopTracks(opened);
        if (self && still(id, answering)) {
            consoleLine("call", QStringLiteral("answering failed: ") + errorText(error));
            // Tells the caller, whose endSignal turns "failed" into "Couldn't connect". Otherwise
            // it would go on ringing until its own timer ran out.
            Json failed = signal("end", id);
            failed["reason"] = "failed";
            self->sendQuietly(std::move(failed));
            self->end(calls::plainCallError(error));
        }
    }
}

QCoro::Task<void> CallManager::decline() {
    if (!m_session) {
        if (m_status == CallStatus::ringingIn || m_status == CallStatus::ringingOut)
            setState(CallStatus::ended, m_chatId, m_video);
        co_return;
    }
    // More than a label: the text travels as the reason of "end", and endSignal on the caller's
    // side compares it with "Declined", so both must change together.
    co_await hangUp(callText("Declined"));
}

QCoro::Task<void> CallManager::declineWith(QString text) {
    QPointer<CallManager> self(this);
    QPointer<Session> session = m_session;
    // Copied because dismiss() clears m_chatId and may run while the "end" is being sent.
    const std::optional<qint64> chatId = m_chatId;
    co_await decline();
    const QString trimmed = text.trimmed();
    if (!self || !session || !chatId || trimmed.isEmpty()) co_return;
    co_await session->sendText(*chatId, trimmed);
}

QCoro::Task<void> CallManager::hangUp(QString reason, bool unanswered) {
    if (free()) co_return;
    // Copied before end(), which emits changed: a handler may dismiss the call, and that clears
    // both ids.
    const std::optional<qint64> chatId = m_chatId;
    const std::optional<QString> id = m_callId;
    QPointer<Session> session = m_session;
    // The call ends here before "end" goes out, so that a set-up still under way stops at its next step
    // and never sends an offer after the "end".
    end(reason, unanswered);
    if (!session || !chatId || !id) co_return;
    Json body = signal("end", *id);
    body["reason"] = reason;
    co_await sendIgnoringFailure(session, *chatId, std::move(body));
}

void CallManager::dismiss() {
    if (m_status != CallStatus::ended) return;
    // Only an ended call goes back to idle. The end reason stays until the next call starts or
    // rings.
    m_status = CallStatus::idle;
    m_callId.reset();
    m_chatId.reset();
    m_unanswered = false;
    emit changed();
}

// ---- Signals ----

void CallManager::onSignal(qint64 chatId, std::optional<qint64> senderMemberId, bool mine, Json payload) {
    Q_UNUSED(senderMemberId);
    if (!m_session) return;
    const std::optional<QString> kind = textOf(payload, "k");
    const std::optional<QString> id = textOf(payload, "id");
    if (!kind || !id) return;
    if (mine) {
        // Another device of mine took or refused the call that rings here.
        if ((*kind == u"answer" || *kind == u"end") && m_status == CallStatus::ringingIn && m_callId == id)
            end(callText("Answered on another device"));
        return;
    }
    // Handled ahead of the id check below, since an offer brings the id of a call this engine does
    // not know yet.
    if (*kind == u"offer") {
        runDetached(incomingOffer(chatId, std::move(payload)), "call");
        return;
    }
    // Other signals must name the current call and its chat, which drops late ones that belong to
    // a call already replaced.
    if (m_callId != id || m_chatId != chatId) return;
    const bool running = !free();
    if (*kind == u"ringing") {
        if (m_status == CallStatus::ringingOut && !m_ringing) {
            m_ringing = true;
            m_unreachable = false;
            emit changed();
        }
    } else if (*kind == u"answer") {
        // Only the first answer is taken: it moves the state to connecting, so a second one no
        // longer finds ringingOut.
        if (m_status != CallStatus::ringingOut || !m_peer) return;
        m_ringTimer->stop();
        m_status = CallStatus::connecting;
        emit changed();
        runDetached(takeAnswer(*id, json::string(payload, "sdp")), "call");
    } else if (*kind == u"end") {
        if (running) endSignal(json::string(payload, "reason"));
    } else if (*kind == u"route") {
        if (!running) return;
        m_peerRelayed = json::flag(payload, "relay");
        // A peer that reports a direct route before this side knows its own leaves the label
        // empty, since "Direct" would be premature. A relayed peer settles it at once.
        if (m_peerRelayed || m_routeLabel) recomputeLabel();
    } else if (*kind == u"screen") {
        m_peerSharing = json::flag(payload, "on");
        emit changed();
    } else if (*kind == u"rec" || *kind == u"rec_ok") {
        if (running && recordingSignal) recordingSignal(*kind, payload);
    } else if (*kind == u"renew" || *kind == u"renew_answer" || *kind == u"cam2") {
        if (secondCameraSignal) secondCameraSignal(*kind, payload);
    }
}

QCoro::Task<void> CallManager::takeAnswer(QString id, QString sdp) {
    QPointer<CallManager> self(this);
    QPointer<rtc::PeerConnection> pc = m_peer;
    if (!pc) co_return;
    try {
        rtc::SessionDescription remote{QStringLiteral("answer"), sdp};
        // Nothing more happens here on success; connectionChanged makes the call active once the
        // connection stands.
        co_await pc->setRemoteDescription(remote);
    } catch (const std::exception& error) {
        if (self && still(id, {CallStatus::connecting})) self->end(calls::plainCallError(error));
    }
}

void CallManager::endSignal(const QString& reason) {
    // The peer's reason is matched, not shown. While ringing out "Declined" stays "Declined"; in a
    // running call the same word gives "Call ended"; while ringing in, a reason other than "busy"
    // or "failed" gives "Missed call".
    QString text = kCallEnded;
    if (reason == u"busy")
        text = callText("Busy");
    else if (reason == u"failed")
        text = callText("Couldn't connect");
    else if (m_status == CallStatus::ringingIn)
        text = kMissed;
    else if (m_status == CallStatus::ringingOut && reason == u"Declined")
        text = callText("Declined");
    // An end that comes while still ringing out counts as unanswered whatever its reason, which
    // chooses how long the end stays on show.
    end(text, m_status == CallStatus::ringingOut);
}

QCoro::Task<void> CallManager::incomingOffer(qint64 chatId, Json offer) {
    QPointer<CallManager> self(this);
    QPointer<Session> session = m_session;
    // The find() result can be used without a test because onSignal drops signals that have no
    // "id".
    const QString id = json::text(*json::find(offer, "id"));
    const bool video = json::flag(offer, "video");
    std::optional<QDateTime> sent;
    if (const std::optional<QString> ts = json::optString(offer, "ts")) sent = parseUtcTime(*ts);
    const std::optional<ChatInfo> chat = session->chatById(chatId);
    const bool request = chat && chat->isRequest();
    const QString name = chat ? chat->name() : QStringLiteral("Call");

    // Judged before looking at the running call, so a stale offer is logged as missed and never
    // answered with "busy".
    if (!CallRing::fresh(sent)) {
        runDetached(logQuietly(session, chatId, request ? kSilenced : kMissed, video, false, std::nullopt), nullptr);
        if (request || Notifier::inFront()) co_return;
        CallRing::instance().missed(chatId, name, video);
        co_return;
    }
    if (!free()) {
        Json busy = signal("end", id);
        busy["reason"] = "busy";
        co_await sendIgnoringFailure(session, chatId, std::move(busy));
        if (!self || request) co_return;
        runDetached(logQuietly(session, chatId, kMissed, video, false, std::nullopt), nullptr);
        CallRing::instance().missed(chatId, name, video);
        co_return;
    }
    if (request) {
        // Nothing rings and nothing goes back: the caller's own timer ends the attempt.
        runDetached(logQuietly(session, chatId, kSilenced, video, std::nullopt, std::nullopt), nullptr);
        co_return;
    }
    m_outgoing = false;
    m_callId = id;
    m_chatId = chatId;
    m_video = video;
    // Kept whole until the user accepts; answer() reads the SDP from it.
    m_offer = offer;
    m_status = CallStatus::ringingIn;
    m_endReason.reset();
    m_unanswered = m_muted = m_cameraOff = false;
    // With the program in front and a group call running, this call does not ring aloud.
    // otherCallOver starts the ring when the group call is over, unless answerOverOtherCall takes
    // the call first.
    m_waiting = Notifier::inFront() && groupCallActive && groupCallActive();
    m_dismissTimer->stop();
    emit changed();
    if (!m_waiting) CallRing::instance().ring(chatId, name, video);
    if (session->ringVisible()) sendQuietly(signal("ringing", id));
    // Started for a waiting call too, so a call that never got to ring aloud still ends as missed.
    m_ringTimer->start(kRingTime);
}

void CallManager::otherCallOver() {
    if (!m_waiting) return;
    m_waiting = false;
    if (m_status == CallStatus::ringingIn && m_chatId) CallRing::instance().ring(*m_chatId, chatName(*m_chatId), m_video);
    emit changed();
}

QCoro::Task<void> CallManager::answerOverOtherCall(std::function<QCoro::Task<void>()> leaveOther) {
    if (m_status != CallStatus::ringingIn || !m_callId) co_return;
    QPointer<CallManager> self(this);
    const QString id = *m_callId;
    // Cleared before the other call is left: leaving makes the group engine report a change, which
    // can lead to otherCallOver, and that would start the ring for a call just being answered.
    m_waiting = false;
    try {
        if (leaveOther) co_await leaveOther();
    } catch (const std::exception&) {
        // The other call's trouble does not keep this one from being answered.
    }
    // The caller may have given up while the other call was being left.
    if (!self || !still(id, {CallStatus::ringingIn})) co_return;
    emit changed();
    co_await accept();
}

// ---- ICE servers ----

QCoro::Task<Json> CallManager::iceConfig(qint64 chatId) {
    QPointer<CallManager> self(this);
    QPointer<Session> session = m_session;
    if (!session) throw rtc::RtcError("signed out");
    if (!m_iceServers || !m_iceUntil || *m_iceUntil <= Clock::now()) {
        std::optional<Json> servers;
        std::optional<QDateTime> until;
        try {
            const Json answer = co_await session->api().get(QStringLiteral("/calls/ice-servers"));
            const Json* list = json::find(answer, "ice_servers");
            const Json* ttl = json::find(answer, "ttl");
            // A lifetime that is present but not a number spoils the whole answer, while a missing
            // one gets the default.
            if (list && list->is_array() && (!ttl || ttl->is_number())) {
                const qint64 seconds = ttl ? json::toInt(*ttl).value_or(kDefaultIceTtl) : kDefaultIceTtl;
                servers = calls::iceServersFrom(answer);
                // Half the lifetime leaves the other half for the call itself: a ttl of 3600
                // fetched at 12:00 is used for calls set up before 12:30.
                until = Clock::now().addSecs(seconds / 2);
            }
        } catch (const std::exception& error) {
            consoleLine("call", QStringLiteral("ICE servers: ") + errorText(error));
        }
        if (!self || !session) throw rtc::RtcError("signed out");
        // A failed or malformed answer is not kept: the next call asks again.
        m_iceServers = servers;
        m_iceUntil = until;
    }
    // A failed request does not stop the call by itself: it goes on with an empty server list,
    // unless this chat must be relayed.
    const Json servers = m_iceServers.value_or(Json::array());
    const bool relayWanted = call_privacy::relayOnlyFor(*session, chatId);
    if (relayWanted && !call_privacy::hasRelay(servers))
        // Going direct would show this device's network address to the other side.
        throw calls::relayMissing();
    Json configuration = Json::object();
    configuration["iceServers"] = servers;
    configuration["sdpSemantics"] = "unified-plan";
    // This policy keeps the connection to relay candidates only. makePeer reads the same field
    // back to set m_relayOnly.
    if (relayWanted) configuration["iceTransportPolicy"] = "relay";
    co_return configuration;
}

// ---- Media and the connection ----

QCoro::Task<std::shared_ptr<rtc::MediaStream>> CallManager::openMedia(bool video) {
    Json constraints = mediaConstraints(video);
    std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
    co_return stream;
}

void CallManager::useLocalStream(std::shared_ptr<rtc::MediaStream> stream) {
    m_localStream = std::move(stream);
    m_frontCamera = true;
    // The user may have muted or turned the camera off while the devices were opening, so both
    // choices are applied to the fresh tracks.
    for (const auto& track : m_localStream->getAudioTracks()) track->setEnabled(!m_muted);
    for (const auto& track : m_localStream->getVideoTracks()) track->setEnabled(!m_cameraOff);
    if (m_localRenderer) m_localRenderer->setStream(m_localStream);
    emit changed();
    // The desktop keeps running anyway; the request is made for platforms that need it.
    runDetached(keepAlive(m_video), nullptr);
}

rtc::PeerConnection* CallManager::makePeer(const Json& configuration) {
    auto* pc = new rtc::PeerConnection(configuration, this);
    m_peer = pc;
    m_relayOnly = json::string(configuration, "iceTransportPolicy") == u"relay";
    // Needs m_localStream, so useLocalStream has to come first. The tracks are added before an
    // offer or answer is made, so that it describes them.
    for (const auto& track : m_localStream->getTracks()) pc->addTrack(track, m_localStream);
    connect(pc, &rtc::PeerConnection::connectionStateChanged, this, [this, pc](rtc::ConnectionState state) {
        // A closed connection lives on until its deferred deletion. Comparing with m_peer keeps
        // its late events away from the next call.
        if (m_peer == pc) connectionChanged(state);
    });
    connect(pc, &rtc::PeerConnection::track, this, [this, pc](const rtc::TrackEvent& event) {
        if (m_peer == pc) remoteTrack(event);
    });
    return pc;
}

void CallManager::connectionChanged(rtc::ConnectionState state) {
    if (free()) return;
    if (state == rtc::ConnectionState::connected) {
        m_status = CallStatus::active;
        // Set on the first connection only, so a reconnection in the same call does not restart
        // its length.
        if (!m_startedAt) m_startedAt = Clock::now();
        emit changed();
        runDetached(detectRoute(), nullptr);
        m_routeTimer->start(kRouteRecheck);
        startCameraWatch();
        CallAudio::reassert();
    } else if (state == rtc::ConnectionState::failed) {
        // Only a failed connection ends the call; a disconnected one can recover by itself and is
        // left alone.
        end(callText("Connection lost"));
    }
}

void CallManager::remoteTrack(const rtc::TrackEvent& event) {
    if (event.streams.empty() || !event.track) return;
    const std::shared_ptr<rtc::MediaStream>& stream = event.streams.front();
    const std::optional<QString> mainId = m_remoteStream ? std::optional<QString>(m_remoteStream->id()) : std::nullopt;
    switch (track_route::routeTrack(event.track->kind(), mainId, m_remoteVideoTrackId, stream->id(),
                                    event.track->id())) {
    case TrackRoute::main:
        // Remembered and given to routeTrack with the next track, so that a further video track
        // can be told from the main camera's.
        if (event.track->kind() == u"video") m_remoteVideoTrackId = event.track->id();
        m_remoteStream = stream;
        if (m_remoteRenderer) m_remoteRenderer->setStream(stream);
        emit changed();
        break;
    case TrackRoute::second:
        if (secondCameraTrack) secondCameraTrack(event);
        break;
    case TrackRoute::ignore:
        break;
    }
}

// ---- The route ----

QCoro::Task<void> CallManager::detectRoute() {
    QPointer<CallManager> self(this);
    QPointer<rtc::PeerConnection> pc = m_peer;
    if (!pc || free() || !m_callId) co_return;
    const QString id = *m_callId;
    try {
        const Json reports = co_await pc->stats();
        // The engine, the connection or the call may have changed while the statistics were
        // gathered, and these numbers would then describe the wrong call.
        if (!self || !pc || m_peer != pc || !still(id, {CallStatus::connecting, CallStatus::active})) co_return;
        const std::optional<bool> relayed = calls::relayedIn(reports);
        // No usable pair is known yet; the route timer leads here again later.
        if (!relayed) co_return;
        m_relayed = *relayed;
        recomputeLabel();
        // m_sentRelay is empty at first, so the first finding always goes out and later ones only
        // when they differ: direct, direct, relayed sends two signals.
        if (m_chatId && m_sentRelay != m_relayed) {
            m_sentRelay = m_relayed;
            Json body = signal("route", id);
            body["relay"] = m_relayed;
            sendQuietly(std::move(body));
        }
    } catch (const std::exception&) {
        // The label stays as it was.
    }
}

void CallManager::recomputeLabel() {
    // One relayed side is enough, because the media then pass through the relay whatever the other
    // side found.
    m_routeLabel = m_relayed || m_peerRelayed ? QStringLiteral("Via server") : QStringLiteral("Direct");
    emit changed();
}

// ---- Ending ----

void CallManager::releaseMedia() {
    // The second camera goes first, while the connection is still open, since its stop() takes the
    // track off only an open connection.
    if (m_both) {
        try {
            m_both->reset();
        } catch (const std::exception& error) {
            consoleLine("call", errorText(error));
        }
    }
    if (m_screenStream) rtc::stopTracks(std::exchange(m_screenStream, nullptr));
    rtc::stopTracks(m_localStream);
    if (m_peer) {
        rtc::PeerConnection* pc = m_peer.data();
        // A sender can carry a track that is not in m_localStream, such as a shared screen, so
        // stopping the stream alone could leave a device running.
        for (rtc::RtpSender* sender : pc->getSenders())
            if (sender->track()) sender->track()->stop();
        pc->close();
        // Deletion is deferred because end() can be called from this connection's own state
        // signal, and deleting it there would destroy the object that is still emitting.
        pc->deleteLater();
    }
    m_peer = nullptr;
    m_localStream.reset();
    m_remoteStream.reset();
    if (m_renderersReady) {
        if (m_localRenderer) m_localRenderer->setStream(nullptr);
        if (m_remoteRenderer) m_remoteRenderer->setStream(nullptr);
    }
}

void CallManager::end(const QString& reason, bool unanswered) {
    // A call that is already over keeps its first reason, and nothing is logged or released a
    // second time.
    if (free()) return;
    m_ringTimer->stop();
    m_camRetry->stop();
    m_cameraSender = nullptr;
    m_ringing = m_unreachable = m_sharingScreen = m_peerSharing = false;
    m_remoteVideoTrackId.reset();
    m_waiting = false;
    // Read before m_startedAt is cleared below; it decides about the missed-call flag, the length,
    // the unanswered flag and the log entry.
    const bool connected = m_startedAt.has_value();
    // True only for an incoming call that never connected and ended as missed. One answered on
    // another device has a different reason and passes false.
    CallRing::instance().stop(!m_outgoing && !connected && reason == kMissed);
    CallRing::instance().over();
    const std::optional<qint64> seconds =
        connected ? std::optional<qint64>(m_startedAt->secsTo(Clock::now())) : std::nullopt;
    // An error while the media are released is only logged, because the call must still reach the
    // ended state.
    try {
        releaseMedia();
    } catch (const std::exception& error) {
        consoleLine("call", errorText(error));
    }
    m_offer.reset();
    m_endReason = reason;
    m_unanswered = unanswered && m_outgoing && !connected;
    // The call and chat ids stay set for the end screen and the log entry below; dismiss() clears
    // them.
    m_status = CallStatus::ended;
    m_startedAt.reset();
    m_routeLabel.reset();
    m_sentRelay.reset();
    m_relayed = m_peerRelayed = m_relayOnly = false;
    m_routeTimer->stop();
    stopCameraWatch();
    m_notice.clear();
    if (m_rec) m_rec->callOver();
    emit changed();
    // A connected call is logged with its length and no label, one that never connected with its
    // reason and no length.
    if (m_chatId && m_session)
        runDetached(logQuietly(m_session, *m_chatId, connected ? std::nullopt : std::optional<QString>(reason),
                               m_video, m_outgoing, seconds),
                    nullptr);
    m_dismissTimer->start(m_unanswered ? kUnansweredShown : kEndedShown);
}

void CallManager::sendQuietly(Json body) {
    if (!m_chatId || !m_session) return;
    // The session and chat are passed by value, so the signal still goes to the right chat when
    // the call ends or is replaced meanwhile.
    runDetached(sendIgnoringFailure(m_session, *m_chatId, std::move(body)), nullptr);
}

QCoro::Task<void> CallManager::sendIgnoringFailure(QPointer<Session> session, qint64 chatId, Json body) {
    if (!session) co_return;
    try {
        co_await session->sendCallSignal(chatId, std::move(body));
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("signal not sent: ") + errorText(error));
    }
}

QCoro::Task<void> CallManager::logQuietly(QPointer<Session> session, qint64 chatId, std::optional<QString> label,
                                          bool video, std::optional<bool> outgoing, std::optional<qint64> seconds) {
    // Runs detached and may outlast the call, so it reads no member of the engine: the parameters
    // are copies, and the session is a QPointer tested before use.
    if (!session) co_return;
    Session::CallLogOptions options;
    options.outgoing = outgoing;
    options.seconds = seconds;
    try {
        co_await session->logCall(chatId, std::move(label), video, options);
    } catch (const std::exception& error) {
        consoleLine("call", QStringLiteral("not logged: ") + errorText(error));
    }
}
