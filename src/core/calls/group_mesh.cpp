/*
 * Carries a joined call's sound and pictures over one peer connection per other device, exchanging
 * offers and answers through the host's signals. Both makeOffer and answer get their connection
 * from peerFor, which waits for local media, fetches the ICE configuration and adds the tracks;
 * openLocal adds them later to peers made without them. State changes and tracks come back through
 * onState and onTrack, and heal replaces or gives up connections that stay down. Steps that touch
 * the mesh after a wait recheck a QPointer to it, and openStream, shareScreen and openSecond also
 * compare m_round, which teardown advances.
 */
#include "core/calls/group_mesh.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_senders.h"
#include "core/calls/call_privacy.h"
#include "core/calls/calls.h"
#include "core/calls/camera_back.h"
#include "core/calls/group_heal.h"
#include "core/calls/track_route.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/video_renderer.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kGatherLimit = 4s;
constexpr int kMediaWaits = 50;  // 50 x 100 ms for the local media
constexpr int kCreationWaits = 100;  // 100 x 100 ms for a peer another caller is making

void printFailure(const char* what, qint64 device, const std::exception& error) {
    consoleLine("group call", QStringLiteral("%1 %2: %3").arg(QLatin1String(what)).arg(device).arg(errorText(error)));
}

// The camera of a group call: small, for the many pictures of a call.
Json cameraVideo(bool front) {
    return Json{{"facingMode", front ? "user" : "environment"}, {"width", 480}, {"height", 360}, {"frameRate", 20}};
}

}  // namespace

// Leaves the peer object usable as a marker: whoever still holds it sees dead set and no
// connection, and peerFor will not hand it out again. It takes the shared pointer by value, so the
// peer outlives its removal from the map.
QCoro::Task<void> closeGroupPeer(std::shared_ptr<GroupPeer> peer) {
    peer->dead = true;
    peer->connected = false;
    if (rtc::PeerConnection* connection = peer->connection.data()) {
        connection->close();
        // This can run inside the connection's own state signal, by way of onState and failed, so
        // the object must not be deleted on the spot.
        connection->deleteLater();
    }
    peer->connection = nullptr;
    peer->stream.reset();
    peer->secondStream.reset();
    peer->mainVideoTrackId.reset();
    co_return;
}

GroupMesh::GroupMesh(std::shared_ptr<GroupCallHost> host, Owner owner, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_owner(std::move(owner)) {}

// Coroutines still waiting find their QPointer null afterwards and release what they were opening
// themselves; only captures already stored are stopped here.
GroupMesh::~GroupMesh() {
    for (const PeerPtr& peer : std::as_const(m_peers))
        if (peer->connection) peer->connection->close();
    rtc::stopTracks(m_local);
    rtc::stopTracks(m_screen);
    rtc::stopTracks(m_second);
}

// Copies the few values a negotiation needs, so a coroutine can go on after the call record has
// changed or gone. A device that is not in the call gets an empty member id.
GroupMesh::CallRef GroupMesh::refOf(const GroupCall& call, qint64 device) const {
    return CallRef{call.id, call.chatId, call.devices.value(device), call.devices.value(m_owner.me())};
}

// ---- Local media ----

QCoro::Task<void> GroupMesh::openLocal(const GroupCall& call) {
    QPointer<GroupMesh> self(this);
    if (!m_local) {
        co_await openStream(call.video);
        if (!self) co_return;
    }
    // Peers made while the media was still opening have no tracks of ours yet; this gives them the
    // tracks and a new offer.
    addMineAll(call);
}

QCoro::Task<void> GroupMesh::openStream(bool video) {
    QPointer<GroupMesh> self(this);
    if (!m_localRenderer) m_localRenderer = new rtc::VideoRenderer(this);
    Json constraints{{"audio", {{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}}}};
    constraints["video"] = video ? cameraVideo(true) : Json(false);
    // The round is taken before the wait. If teardown advances it while the device prompt is open,
    // the arriving stream belongs to an ended call and is stopped instead of stored.
    const quint64 round = m_round;
    std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
    if (!self || m_local || m_round != round) {
        // Gone, opened by another caller, or the call was torn down meanwhile.
        rtc::stopTracks(stream);
        co_return;
    }
    m_local = std::move(stream);
    m_localRenderer->setStream(m_local);
}

// Switches the tracks without stopping them, so the senders stay in place and no new offer is
// needed. Before the local media is open this does nothing, and the wanted state is not remembered
// here.
void GroupMesh::enableAudio(bool on) {
    if (m_local)
        for (const auto& track : m_local->getAudioTracks()) track->setEnabled(on);
}

void GroupMesh::enableVideo(bool on) {
    if (m_local)
        for (const auto& track : m_local->getVideoTracks()) track->setEnabled(on);
}

// After a flip or a swap the stream object is the same while its track may differ, so it is
// detached first and then set again.
void GroupMesh::refreshLocal() {
    if (!m_localRenderer) return;
    m_localRenderer->setStream(nullptr);
    m_localRenderer->setStream(m_local);
}

// Needs m_local to be set; callers check that first. Each track is tried on its own, so a failure
// with one does not keep the others from the peer.
void GroupMesh::addLocalTracks(rtc::PeerConnection& connection, qint64 device) {
    const std::shared_ptr<rtc::MediaStreamTrack> screen = rtc::firstVideoTrack(m_screen);
    for (const auto& track : m_local->getTracks()) {
        try {
            rtc::RtpSender* sender = connection.addTrack(track, m_local);
            // The camera is added first and then replaced by the screen, so a device that joins
            // during a share gets the screen at once. The sender stays the ordinary video sender,
            // and restoreCamera can later put the camera back without a new offer.
            if (screen && track->kind() == QLatin1String("video")) sender->replaceTrack(screen);
        } catch (const std::exception& error) {
            printFailure("late tracks to", device, error);
        }
    }
}

// A peer can have two video senders, so the id of the second camera's track is passed along to
// tell them apart. Answers null for a peer without a connection.
rtc::RtpSender* GroupMesh::videoSender(const GroupPeer& peer) const {
    if (!peer.connection) return nullptr;
    std::optional<QString> secondTrack;
    if (const std::shared_ptr<rtc::MediaStreamTrack> second = rtc::firstVideoTrack(m_second)) secondTrack = second->id();
    return call_senders::mainVideoSender(peer.connection->getSenders(), secondTrack);
}

std::vector<rtc::RtpSender*> GroupMesh::mainSenders() const {
    std::vector<rtc::RtpSender*> senders;
    for (const PeerPtr& peer : std::as_const(m_peers)) {
        if (peer->dead) continue;
        if (rtc::RtpSender* sender = videoSender(*peer)) senders.push_back(sender);
    }
    return senders;
}

// ---- Camera and screen ----

QCoro::Task<bool> GroupMesh::cameraBack(bool enabled, bool front) {
    QPointer<GroupMesh> self(this);
    const std::shared_ptr<rtc::MediaStream> stream = m_local;
    if (!stream) co_return false;
    const std::vector<rtc::RtpSender*> senders = mainSenders();
    CameraBack::Opener opener = [front]() {
        Json constraints = Json::object();
        constraints["audio"] = false;
        constraints["video"] = cameraVideo(front);
        return rtc::MediaDevices::getUserMedia(std::move(constraints));
    };
    QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> reopening = CameraBack::reopen(enabled, opener, senders, stream);
    const std::shared_ptr<rtc::MediaStreamTrack> track = co_await reopening;
    if (!track) co_return false;
    if (!self || m_local != stream) {
        // The call's media went meanwhile: the new camera is not wanted.
        track->stop();
        co_return false;
    }
    co_return true;
}

// Reads the sent frames of the main video for each connected device. A device is left out of the
// map when it has no video track, its statistics fail or they hold no count, so a missing entry
// does not mean zero frames.
QCoro::Task<QMap<qint64, qint64>> GroupMesh::cameraFrames() {
    QPointer<GroupMesh> self(this);
    QMap<qint64, qint64> counts;
    // Works on a copy of the list, because peers may come and go while the statistics are awaited.
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers) {
        QPointer<rtc::PeerConnection> connection = peer->connection;
        if (!connection || !peer->connected) continue;
        rtc::RtpSender* sender = videoSender(*peer);
        const std::shared_ptr<rtc::MediaStreamTrack> track = sender ? sender->track() : nullptr;
        if (!track) continue;
        Json reports;
        try {
            reports = co_await connection->stats();
        } catch (const std::exception&) {
            continue;
        }
        if (!self) co_return counts;
        if (const std::optional<qint64> frames = camera_back::cameraFrames(reports, track->id()))
            counts.insert(peer->device, *frames);
    }
    co_return counts;
}

// Answers none when there is no camera track, otherwise the facing that the flip reports.
QCoro::Task<std::optional<bool>> GroupMesh::flipCamera(bool front) {
    QPointer<GroupMesh> self(this);
    const std::shared_ptr<rtc::MediaStream> stream = m_local;
    const std::shared_ptr<rtc::MediaStreamTrack> track = rtc::firstVideoTrack(stream);
    if (!track) co_return std::nullopt;
    std::vector<rtc::RtpSender*> senders;
    for (const PeerPtr& peer : std::as_const(m_peers))
        if (peer->connection)
            for (rtc::RtpSender* sender : peer->connection->getSenders())
                if (sender->track() == track) senders.push_back(sender);
    const bool user = co_await both_cameras::flipCamera(track, front, senders, stream);
    if (self && m_local == stream) refreshLocal();
    co_return user;
}

QCoro::Task<bool> GroupMesh::shareScreen(std::optional<QString> screenId) {
    QPointer<GroupMesh> self(this);
    Json constraints = Json::object();
    if (screenId)
        constraints["video"] = Json{{"deviceId", {{"exact", *screenId}}}, {"mandatory", {{"frameRate", 15.0}}}};
    else
        constraints["video"] = true;
    constraints["audio"] = false;
    const quint64 round = m_round;
    std::shared_ptr<rtc::MediaStream> capture = co_await rtc::MediaDevices::getDisplayMedia(std::move(constraints));
    const std::shared_ptr<rtc::MediaStreamTrack> screen = rtc::firstVideoTrack(capture);
    // A capture without a video track counts as not shared. One that arrives after a teardown is
    // stopped, so the screen is not recorded for a call that is over.
    if (!self || !screen || m_round != round) {
        rtc::stopTracks(capture);
        co_return false;
    }
    // Storing the new capture before the senders are changed lets connections made later pick it
    // up in addLocalTracks. An earlier share is stopped here, so at most one screen capture is
    // held.
    rtc::stopTracks(std::exchange(m_screen, capture));
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers) {
        rtc::RtpSender* sender = videoSender(*peer);
        if (!sender) continue;
        try {
            // Replacing the track needs no new offer. A peer for which it fails goes on with the
            // picture it had, and the share still counts as started.
            sender->replaceTrack(screen);
        } catch (const std::exception& error) {
            printFailure("screen to", peer->device, error);
        }
    }
    if (m_localRenderer) m_localRenderer->setStream(capture);
    co_return true;
}

// Puts the camera back on the main video senders only; the capture itself is ended by dropScreen.
void GroupMesh::restoreCamera() {
    const std::shared_ptr<rtc::MediaStreamTrack> camera = rtc::firstVideoTrack(m_local);
    for (rtc::RtpSender* sender : mainSenders()) {
        try {
            sender->replaceTrack(camera);
        } catch (const std::exception&) {
            // That peer keeps what it had.
        }
    }
}

// Ends the capture and returns the preview to the camera. The senders are not touched, so they
// need restoreCamera to show the camera again.
void GroupMesh::dropScreen() {
    const std::shared_ptr<rtc::MediaStream> screen = std::exchange(m_screen, nullptr);
    if (!screen) return;
    rtc::stopTracks(screen);
    if (m_localRenderer) m_localRenderer->setStream(m_local);
}

// ---- The second camera ----

QCoro::Task<bool> GroupMesh::openSecond() {
    QPointer<GroupMesh> self(this);
    const quint64 round = m_round;
    std::shared_ptr<rtc::MediaStream> stream = co_await BothCameras::openSecond();
    if (!self || !rtc::firstVideoTrack(stream) || m_second || m_round != round) {
        rtc::stopTracks(stream);
        // If another caller opened the second camera during the wait, this stream is surplus but
        // the answer is still true. After a teardown m_second is empty and the answer is false.
        co_return self && m_second;
    }
    if (!m_secondRenderer) m_secondRenderer = new rtc::VideoRenderer(this);
    m_second = stream;
    m_secondRenderer->setStream(m_second);
    co_return true;
}

// Adds the second camera to each capable peer that lacks it and sends that device an offer, one
// device after the other. The recorded sender keeps a repeated call from adding the track twice.
QCoro::Task<void> GroupMesh::sendSecond(const GroupCall& call) {
    QPointer<GroupMesh> self(this);
    const std::shared_ptr<rtc::MediaStream> stream = m_second;
    const std::shared_ptr<rtc::MediaStreamTrack> track = rtc::firstVideoTrack(stream);
    if (!track) co_return;
    // The set and the list are copied up front because the offers below suspend and the live ones
    // may change meanwhile.
    const QSet<qint64> cam2 = call.cam2;
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers) {
        // Devices that never said they can show a second camera never get one.
        if (!peer->connection || peer->dead || !cam2.contains(peer->device) || m_secondSenders.contains(peer->device))
            continue;
        try {
            m_secondSenders.insert(peer->device, peer->connection->addTrack(track, stream));
        } catch (const std::exception& error) {
            printFailure("second camera to", peer->device, error);
            continue;
        }
        const CallRef to = refOf(call, peer->device);
        co_await makeOffer(to, peer->device);
        // If the second camera was stopped or replaced during the offer, the remaining devices
        // must not get the old track.
        if (!self || m_second != stream) co_return;
    }
}

// With a call given, each device that had the second camera is told and gets a new offer; with
// null the tracks are only removed, without any signalling.
QCoro::Task<void> GroupMesh::stopSecond(const GroupCall* telling) {
    QPointer<GroupMesh> self(this);
    // The call is copied because the pointer may no longer be valid after the first wait.
    const std::optional<GroupCall> tellIn = telling ? std::optional<GroupCall>(*telling) : std::nullopt;
    // The members are emptied before the first wait, so a second stop finds nothing to do and a
    // new second camera can be opened without mixing with this one.
    const std::shared_ptr<rtc::MediaStream> stream = std::exchange(m_second, nullptr);
    const QHash<qint64, QPointer<rtc::RtpSender>> senders = std::exchange(m_secondSenders, {});
    // These entries stand for offers owed for the second camera only, so none is needed once it is
    // off.
    m_renegotiate.clear();
    if (m_secondRenderer) m_secondRenderer->setStream(nullptr);
    if (tellIn) {
        for (auto it = senders.cbegin(); it != senders.cend(); ++it) {
            const qint64 device = it.key();
            const PeerPtr peer = m_peers.value(device);
            if (!peer || !peer->connection) continue;
            try {
                if (it.value()) peer->connection->removeTrack(it.value().data());
                // The receiving side clears its second picture on this message, in onSignal;
                // removing the track here does not do that by itself.
                Json body{{"k", "gc-cam2"}, {"id", tellIn->id}, {"on", false}};
                co_await m_host->signal(device, tellIn->chatId, std::move(body));
                if (!self) break;
                const CallRef to = refOf(*tellIn, device);
                co_await makeOffer(to, device);
                if (!self) break;
            } catch (const std::exception& error) {
                printFailure("second camera off to", device, error);
            }
        }
    } else {
        for (auto it = senders.cbegin(); it != senders.cend(); ++it) {
            const PeerPtr peer = m_peers.value(it.key());
            try {
                if (peer && peer->connection && it.value()) peer->connection->removeTrack(it.value().data());
            } catch (const std::exception&) {
                // That connection is on its way out.
            }
        }
    }
    rtc::stopTracks(stream);
}

// Needs both cameras open and answers false otherwise. On success both previews are set anew,
// since each stream may now hold the other camera's track.
bool GroupMesh::swapCameras() {
    if (!m_local || !m_second) return false;
    const std::vector<rtc::RtpSender*> main = mainSenders();
    std::vector<rtc::RtpSender*> second;
    for (const QPointer<rtc::RtpSender>& sender : std::as_const(m_secondSenders))
        if (sender) second.push_back(sender.data());
    if (!both_cameras::swapCameras(m_local, main, m_second, second)) return false;
    refreshLocal();
    if (m_secondRenderer) {
        m_secondRenderer->setStream(nullptr);
        m_secondRenderer->setStream(m_second);
    }
    return true;
}

void GroupMesh::addMineAll(const GroupCall& call) {
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers)
        if (!peer->creating && !peer->mineAdded) runDetached(addMine(refOf(call, peer->device), peer), "group call");
}

// Gives our tracks to a peer whose connection was made before the local media was there, then
// offers so that the other side learns of them.
QCoro::Task<void> GroupMesh::addMine(CallRef call, PeerPtr peer) {
    const GroupCall* current = m_owner.current();
    // If the connection is in the middle of a negotiation, mineAdded stays false and nothing is
    // added; answer tries again once its own reply is sent. The call is looked up again because it
    // may have ended or moved to the server since this was scheduled.
    if (!peer->connection || !m_local || peer->dead || !current || current->id != call.id ||
        current->mode != QLatin1String("mesh") || peer->mineAdded ||
        peer->connection->signalingState() != rtc::SignalingState::stable)
        co_return;
    // Set before the offer suspends, so that a second run does not add the same tracks again.
    peer->mineAdded = true;
    addLocalTracks(*peer->connection, peer->device);
    co_await makeOffer(call, peer->device);
}

// ---- Peers ----

QCoro::Task<void> GroupMesh::checkRoute(qint64 chatId) { co_await configFor(chatId); }

// Builds the configuration of a new connection and settles whether the address is hidden. Throws
// when the chat wants relays only and none is known; checkRoute uses just that effect to find out
// before any connection is made.
QCoro::Task<Json> GroupMesh::configFor(qint64 chatId) {
    QPointer<GroupMesh> self(this);
    const QDateTime now = Clock::now();
    if (!m_iceServers || !m_iceExpiry || *m_iceExpiry <= now) {
        try {
            const Json answer = co_await m_host->get(QStringLiteral("/calls/ice-servers"));
            if (!self) co_return Json::object();
            m_iceServers = calls::iceServersFrom(answer);
            // The list is used for half its lifetime, so a connection does not start with
            // credentials about to lapse: a ttl of 3600 s, also the default, gives 1800 s.
            m_iceExpiry = now.addSecs(json::optInt(answer, "ttl").value_or(3600) / 2);
        } catch (const std::exception&) {
            if (!self) co_return Json::object();
            // A failed fetch also forgets the expired list, so the next call asks again. This one
            // goes on with an empty list, unless relays are required.
            m_iceServers.reset();
            m_iceExpiry.reset();
        }
    }
    const Json servers = m_iceServers.value_or(Json::array());
    // Asked on every call and not cached with the servers, so a changed setting applies to the
    // next connection.
    const bool relayWanted = m_host->relayOnly(chatId);
    m_ipHidden = relayWanted && call_privacy::hasRelay(servers);
    // Going direct would show this device's network address to every other device of the call.
    if (relayWanted && !m_ipHidden) throw calls::relayMissing();
    Json config{{"iceServers", servers}, {"sdpSemantics", "unified-plan"}};
    // With this policy ICE uses relay candidates only, so the other devices do not learn this
    // one's address.
    if (m_ipHidden) config["iceTransportPolicy"] = "relay";
    co_return config;
}

// Answers the device's live connection or makes one, and throws when that fails. Callers may
// arrive together, from an incoming offer and from our own, and must end up with the same
// connection.
QCoro::Task<GroupMesh::PeerPtr> GroupMesh::peerFor(CallRef call, qint64 device) {
    QPointer<GroupMesh> self(this);
    PeerPtr old = m_peers.value(device);
    if (old && old->connection && !old->dead) co_return old;
    if (old && old->creating) {
        // Another caller is already making this peer: wait for it, at most 100 x 100 ms = 10 s. If
        // it failed, took longer or was replaced in the map, a new peer is made below.
        for (int round = 0; round < kCreationWaits && self && old->creating; ++round) co_await QCoro::sleepFor(100ms);
        if (!self) throw std::runtime_error("closed");
        if (old->connection && !old->dead && m_peers.value(device) == old) co_return old;
    }
    auto peer = std::make_shared<GroupPeer>();
    peer->device = device;
    peer->member = old ? old->member : call.member;
    peer->creating = true;
    // Counted as down from its creation, so the heal pass also catches a connection that never
    // comes up.
    peer->downSince = Clock::now();
    // Entered into the map before the first wait, so that other callers find the entry and wait
    // instead of making a second connection.
    m_peers.insert(device, peer);
    try {
        // Tracks that are present now travel in the first offer or answer. The wait ends after 50
        // x 100 ms = 5 s or when setup is over; without media the connection is made anyway and
        // addMine follows later.
        for (int round = 0; round < kMediaWaits && self && !m_local && m_owner.settingUp(); ++round)
            co_await QCoro::sleepFor(100ms);
        if (!self) throw std::runtime_error("closed");
        const Json config = co_await configFor(call.chatId);
        if (!self) throw std::runtime_error("closed");
        auto* connection = new rtc::PeerConnection(config, this);
        if (m_local) addLocalTracks(*connection, device);
        peer->mineAdded = m_local != nullptr;
        // The second camera goes to a device that can show it; the answer is followed by an offer with it.
        const GroupCall* current = m_owner.current();
        if (const std::shared_ptr<rtc::MediaStreamTrack> second = rtc::firstVideoTrack(m_second);
            second && current && current->cam2.contains(device)) {
            try {
                m_secondSenders.insert(device, connection->addTrack(second, m_second));
                // An answer cannot add a media section that the offer lacked. So answer sends an
                // offer afterwards when this mark is still there, while makeOffer removes it
                // because its own offer already carries the track.
                m_renegotiate.insert(device);
            } catch (const std::exception&) {
                // The device sees one camera.
            }
        }
        // The handlers hold the peer weakly, so the connection does not keep it alive and events
        // for a peer that is gone are ignored.
        std::weak_ptr<GroupPeer> weak = peer;
        connect(connection, &rtc::PeerConnection::connectionStateChanged, this, [this, weak](rtc::ConnectionState state) {
            if (const PeerPtr held = weak.lock()) onState(held, state);
        });
        connect(connection, &rtc::PeerConnection::track, this, [this, weak](const rtc::TrackEvent& event) {
            if (const PeerPtr held = weak.lock()) onTrack(held, event);
        });
        peer->connection = connection;
        peer->creating = false;
    } catch (...) {
        peer->creating = false;
        // The failed entry stays in the map but is marked dead, so the next call replaces it and
        // the heal pass can act on it.
        peer->dead = true;
        throw;
    }
    co_return peer;
}

// Keeps the down time from the first loss on: going from disconnected to failed does not restart
// it. Reaching connected clears it along with the device's count of re-offers, so a later loss
// starts with all its attempts.
void GroupMesh::onState(const PeerPtr& peer, rtc::ConnectionState state) {
    peer->connected = state == rtc::ConnectionState::connected;
    if (peer->connected) {
        peer->downSince.reset();
        m_heal.remove(peer->device);
    } else if (!peer->downSince) {
        peer->downSince = Clock::now();
    }
    if (state == rtc::ConnectionState::failed || state == rtc::ConnectionState::closed) peer->dead = true;
    if (peer->connected) CallAudio::reassert();
    if (state == rtc::ConnectionState::failed) runDetached(failed(peer), "group call");
    if (m_owner.notify) m_owner.notify();
}

// Closes the failed connection and, on the side with the smaller device id, offers a new one
// straight away. The other side waits for that offer, so the two do not offer against each other.
QCoro::Task<void> GroupMesh::failed(PeerPtr peer) {
    QPointer<GroupMesh> self(this);
    co_await closeGroupPeer(peer);
    if (!self) co_return;
    const GroupCall* call = m_owner.current();
    const qint64 device = peer->device;
    if (!call || m_owner.me() >= device || !call->devices.contains(device)) co_return;
    // A different peer in the map means that a replacement is already under way.
    if (m_peers.contains(device) && m_peers.value(device) != peer) co_return;
    offer(*call, device);
}

// Assigns an incoming track to the peer's main or second picture. Tracks that come without a
// stream are ignored, since the tiles hold streams.
TrackRoute routeGroupTrack(GroupPeer& peer, const rtc::TrackEvent& event) {
    if (!event.track || event.streams.empty() || !event.streams.front()) return TrackRoute::ignore;
    const std::shared_ptr<rtc::MediaStream>& stream = event.streams.front();
    const QString kind = event.track->kind();
    const std::optional<QString> mainStream = peer.stream ? std::optional(peer.stream->id()) : std::nullopt;
    // Tested before the main tile, so that a second camera does not take the main picture's place.
    if (group_both::secondCamera(kind, mainStream, peer.mainVideoTrackId, stream->id(), event.track->id())) {
        peer.secondStream = stream;
        return TrackRoute::second;
    }
    if (track_route::tileTakes(peer.stream != nullptr, kind)) {
        // Remembered so that a later video track can be compared with it to recognise the second
        // camera.
        if (kind == QLatin1String("video")) peer.mainVideoTrackId = event.track->id();
        peer.stream = stream;
        return TrackRoute::main;
    }
    return TrackRoute::ignore;
}

void GroupMesh::onTrack(const PeerPtr& peer, const rtc::TrackEvent& event) {
    if (routeGroupTrack(*peer, event) != TrackRoute::ignore && m_owner.notify) m_owner.notify();
}

// The device's entries for the second camera go too, so a later connection to it starts without a
// stale sender or an owed offer.
QCoro::Task<void> GroupMesh::closePeer(qint64 device) {
    const PeerPtr peer = m_peers.take(device);
    m_renegotiate.remove(device);
    m_secondSenders.remove(device);
    if (peer) co_await closeGroupPeer(peer);
}

// ---- Offers and answers ----

void GroupMesh::offer(const GroupCall& call, qint64 device) {
    runDetached(makeOffer(refOf(call, device), device), "group call");
}

void GroupMesh::offerOnJoin(const GroupCall& call, qint64 device) {
    const PeerPtr peer = m_peers.value(device);
    // A device that joins anew may have lost its end of an old connection. One that is not up is
    // therefore closed and replaced; a connected one, or one still being made, is kept and just
    // gets an offer.
    if (peer && !peer->connected && !peer->creating) {
        m_peers.remove(device);
        runDetached(closeAndOffer(refOf(call, device), peer, device), "group call");
        return;
    }
    offer(call, device);
}

QCoro::Task<void> GroupMesh::closeAndOffer(CallRef call, PeerPtr peer, qint64 device) {
    QPointer<GroupMesh> self(this);
    co_await closeGroupPeer(peer);
    if (self) co_await makeOffer(call, device);
}

// Negotiates from our side: get the connection, set the local description, wait for gathering,
// then signal the offer. Failures are printed and not passed on; the heal pass deals with a
// connection that stays down.
QCoro::Task<void> GroupMesh::makeOffer(CallRef call, qint64 device) {
    // One offer per device at a time, since two would interleave their descriptions on the same
    // connection.
    if (m_offering.contains(device)) co_return;
    QPointer<GroupMesh> self(this);
    m_offering.insert(device);
    try {
        const PeerPtr peer = co_await peerFor(call, device);
        if (!self) co_return;
        // Names the connection for both sides, as 16 hex digits. It is made once and sent with
        // each later offer, so the receiver can tell a renegotiation from a new connection.
        if (!peer->pcId) peer->pcId = group_calls::randomHex(8);
        m_renegotiate.remove(device);
        QPointer<rtc::PeerConnection> connection = peer->connection;
        if (!connection) throw std::runtime_error("closed");
        const rtc::SessionDescription offer = co_await connection->createOffer();
        // The wait may have seen the connection closed and deleted, which leaves the QPointer
        // null; throwing leads to the common cleanup below.
        if (!self || !connection) throw std::runtime_error("closed");
        co_await connection->setLocalDescription(offer);
        if (!self || !connection) throw std::runtime_error("closed");
        // The candidates travel inside the description, as no message for single candidates is
        // handled in onSignal. That is why sending waits for gathering, within the limit.
        const QString sdp = co_await connection->gatheredLocalSdp(kGatherLimit);
        if (!self) co_return;
        Json body{{"k", "gc-offer"}, {"id", call.id}, {"sdp", sdp}};
        body["m"] = call.myMember ? Json(*call.myMember) : Json();
        body["pc"] = *peer->pcId;
        co_await m_host->signal(device, call.chatId, std::move(body));
    } catch (const std::exception& error) {
        printFailure("offer to", device, error);
    }
    if (self) m_offering.remove(device);
}

void GroupMesh::onSignal(const GroupCall& call, qint64 from, const QString& kind, const Json& body) {
    if (kind == QLatin1String("gc-offer")) {
        const Json* sdp = json::find(body, "sdp");
        runDetached(answer(refOf(call, from), from, sdp ? json::text(*sdp) : QString(), json::optString(body, "pc")),
                    "group call");
    } else if (kind == QLatin1String("gc-answer")) {
        runDetached(applyAnswer(from, json::string(body, "sdp"), json::optString(body, "pc")), "group call");
    } else if (kind == QLatin1String("gc-cam2")) {
        // Only switching off needs handling here: a second camera that is switched on shows up as
        // a new track in onTrack.
        if (const PeerPtr peer = m_peers.value(from); peer && !json::flag(body, "on")) {
            peer->secondStream.reset();
            if (m_owner.notify) m_owner.notify();
        }
    }
}

// Replies to an offer on the existing connection when it is the same one, or on a new one
// otherwise. After the reply it sends whatever of ours the offer had no room for.
QCoro::Task<void> GroupMesh::answer(CallRef call, qint64 device, QString sdp, std::optional<QString> pcId) {
    QPointer<GroupMesh> self(this);
    try {
        if (const PeerPtr old = m_peers.value(device);
            old && old->connection && !old->creating && group_heal::newConnection(old->pcId, old->dead, pcId)) {
            m_peers.remove(device);
            co_await closeGroupPeer(old);
            if (!self) co_return;
        }
        const PeerPtr peer = co_await peerFor(call, device);
        if (!self) co_return;
        // Taking over the offerer's id makes our later offers count as the same connection on its
        // side.
        if (pcId) peer->pcId = pcId;
        QPointer<rtc::PeerConnection> connection = peer->connection;
        if (!connection) throw std::runtime_error("closed");
        const rtc::SessionDescription remote{QStringLiteral("offer"), sdp};
        co_await connection->setRemoteDescription(remote);
        if (!self || !connection) throw std::runtime_error("closed");
        const rtc::SessionDescription local = co_await connection->createAnswer();
        if (!self || !connection) throw std::runtime_error("closed");
        co_await connection->setLocalDescription(local);
        if (!self || !connection) throw std::runtime_error("closed");
        const QString gathered = co_await connection->gatheredLocalSdp(kGatherLimit);
        if (!self) co_return;
        Json body{{"k", "gc-answer"}, {"id", call.id}, {"sdp", gathered}};
        body["pc"] = peer->pcId ? Json(*peer->pcId) : Json();
        co_await m_host->signal(device, call.chatId, std::move(body));
        if (!self) co_return;
        // These follow-up offers must come after the answer is sent, because the connection has to
        // be stable again before we offer. The owed second camera goes first, then local tracks
        // that were not there when the connection was made.
        if (m_renegotiate.remove(device)) co_await makeOffer(call, device);
        if (!self) co_return;
        if (!peer->mineAdded) co_await addMine(call, peer);
    } catch (const std::exception& error) {
        printFailure("answer to", device, error);
    }
}

QCoro::Task<void> GroupMesh::applyAnswer(qint64 device, QString sdp, std::optional<QString> pcId) {
    const PeerPtr peer = m_peers.value(device);
    if (!peer || !peer->connection) co_return;
    // An answer to a connection that has since been replaced is dropped; applied to the new one it
    // would not match its offer. When either id is unknown, the answer is accepted.
    if (pcId && peer->pcId && *pcId != *peer->pcId) co_return;
    try {
        const rtc::SessionDescription remote{QStringLiteral("answer"), sdp};
        co_await peer->connection->setRemoteDescription(remote);
    } catch (const std::exception& error) {
        printFailure("answer from", device, error);
    }
}

// ---- Heal pass and quality ----

QCoro::Task<bool> GroupMesh::heal(GroupCall& call) {
    if (call.mode != QLatin1String("mesh")) co_return false;
    bool changed = false;
    const QDateTime now = Clock::now();
    const qint64 me = m_owner.me();
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers) {
        // A peer still being made has no connection to judge, and removing it would leave its
        // maker's waiting callers without it.
        if (peer->creating) continue;
        const qint64 device = peer->device;
        const Heal step = group_heal::healStep(peer->connected, call.devices.contains(device), now, me < device,
                                               m_heal.value(device), peer->downSince);
        if (step == Heal::keep) continue;
        changed = true;
        if (m_peers.value(device) == peer) m_peers.remove(device);
        runDetached(closeGroupPeer(peer), nullptr);
        if (step == Heal::again) {
            // The count is kept by device and so survives the replaced peer. With 20 s down before
            // each step, three re-offers and then the drop take at least 4 x 20 = 80 s.
            m_heal[device] += 1;
            offer(call, device);
        } else {
            m_heal.remove(device);
            // Giving up takes the device out of the call itself, so the loop below does not offer
            // to it again. A screen slot it held becomes free for others.
            call.devices.remove(device);
            call.web.remove(device);
            call.dropScreen(device);
        }
    }
    const QList<qint64> devices = call.devices.keys();
    for (qint64 device : devices) {
        // Only the smaller id offers: of devices 3 and 8, 3 offers and 8 waits. A device with an
        // offer already running is skipped.
        if (device == me || device < me || m_peers.contains(device) || m_offering.contains(device)) continue;
        offer(call, device);
        changed = true;
    }
    co_return changed;
}

// Gathers the worst values over the connected peers: the highest loss and round trip, the lowest
// bitrate, and whether a relay is in use. The peer count includes those not connected. Loss covers
// the time since the previous call, so calling this from two places would shorten each other's
// interval.
QCoro::Task<MeshQuality> GroupMesh::quality() {
    QPointer<GroupMesh> self(this);
    MeshQuality found;
    found.peers = m_peers.size();
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers) {
        QPointer<rtc::PeerConnection> connection = peer->connection;
        if (!connection || !peer->connected) continue;
        Json reports;
        try {
            reports = co_await connection->stats();
        } catch (const std::exception&) {
            continue;
        }
        if (!self) co_return found;
        qint64 lost = 0;
        qint64 received = 0;
        for (auto it = reports.begin(); it != reports.end(); ++it) {
            const Json& report = it.value();
            const QString type = json::string(report, "type");
            if (type == QLatin1String("inbound-rtp")) {
                lost += json::optInt(report, "packetsLost").value_or(0);
                received += json::optInt(report, "packetsReceived").value_or(0);
            } else if (type == QLatin1String("candidate-pair") && json::string(report, "state") == u"succeeded" &&
                       json::flag(report, "nominated")) {
                const Json* rtt = json::find(report, "currentRoundTripTime");
                // The statistics give seconds: 0.12 becomes 120 ms.
                if (rtt && rtt->is_number()) found.worstRttMs = std::max(found.worstRttMs, rtt->get<double>() * 1000);
                const Json* bitrate = json::find(report, "availableOutgoingBitrate");
                if (bitrate && bitrate->is_number()) {
                    const double kbps = bitrate->get<double>() / 1000;
                    found.lowestKbps = found.lowestKbps ? std::min(*found.lowestKbps, kbps) : kbps;
                }
                // The pair holds only the id of its local candidate, so the candidate's type is
                // looked up in the same reports.
                const std::string local = json::string(report, "localCandidateId").toStdString();
                if (const Json* candidate = json::find(reports, local);
                    candidate && json::string(*candidate, "candidateType") == u"relay")
                    found.viaRelay = true;
            }
        }
        // The counters run from the start of the connection, so the last reading is subtracted.
        // From 10 lost and 990 received to 30 and 1170, the total is 1200 - 1000 = 200 packets and
        // the loss 20 / 200 = 0.1.
        const qint64 total = (lost + received) - (peer->lost + peer->received);
        // With no new packets there is no loss to compute, and the division by zero is avoided.
        if (total >= 1)
            found.worstLoss = std::max(found.worstLoss, static_cast<double>(lost - peer->lost) / static_cast<double>(total));
        peer->lost = lost;
        peer->received = received;
    }
    co_return found;
}

// Ends the mesh's part in the call but leaves the object and its renderers ready for the next one.
QCoro::Task<void> GroupMesh::teardown() {
    QPointer<GroupMesh> self(this);
    // Captures still opening belong to the call that ends: they are released when they arrive.
    ++m_round;
    const QList<PeerPtr> peers = m_peers.values();
    // The maps are emptied before the waits below, so that code running meanwhile does not find
    // peers that are being closed.
    m_peers.clear();
    m_renegotiate.clear();
    m_secondSenders.clear();
    rtc::stopTracks(std::exchange(m_second, nullptr));
    rtc::stopTracks(std::exchange(m_screen, nullptr));
    if (m_secondRenderer) m_secondRenderer->setStream(nullptr);
    for (const PeerPtr& peer : peers) co_await closeGroupPeer(peer);
    // If the mesh was destroyed during the closing, its destructor has already stopped the local
    // media.
    if (!self) co_return;
    rtc::stopTracks(std::exchange(m_local, nullptr));
    if (m_localRenderer) m_localRenderer->setStream(nullptr);
}
