#include "core/calls/group_mesh.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/call_audio.h"
#include "core/calls/calls.h"
#include "core/calls/group_heal.h"
#include "core/calls/track_route.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kGatherLimit = 4s;
constexpr int kMediaWaits = 50;  // 50 x 100 ms for the local media
constexpr int kCreationWaits = 100;  // 100 x 100 ms for a peer another caller is making

void printFailure(const char* what, qint64 device, const std::exception& error) {
    consoleLine("group call", QStringLiteral("%1 %2: %3").arg(QLatin1String(what)).arg(device).arg(errorText(error)));
}

}  // namespace

QCoro::Task<void> closeGroupPeer(std::shared_ptr<GroupPeer> peer) {
    peer->dead = true;
    peer->connected = false;
    if (rtc::PeerConnection* connection = peer->connection.data()) {
        connection->close();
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

GroupMesh::~GroupMesh() {
    for (const PeerPtr& peer : std::as_const(m_peers))
        if (peer->connection) peer->connection->close();
    if (m_local)
        for (const auto& track : m_local->getTracks()) track->stop();
}

GroupMesh::CallRef GroupMesh::refOf(const GroupCall& call, qint64 device) const {
    return CallRef{call.id, call.chatId, call.devices.value(device), call.devices.value(m_owner.me())};
}

// ---- Local media ----

QCoro::Task<void> GroupMesh::openLocal(const GroupCall& call) {
    QPointer<GroupMesh> self(this);
    if (!m_local) {
        Json constraints{{"audio", {{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}}}};
        constraints["video"] = call.video ? Json{{"facingMode", "user"}} : Json(false);
        std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
        if (!self) {
            for (const auto& track : stream->getTracks()) track->stop();
            co_return;
        }
        m_local = std::move(stream);
    }
    addMineAll(call);
}

void GroupMesh::addMineAll(const GroupCall& call) {
    const QList<PeerPtr> peers = m_peers.values();
    for (const PeerPtr& peer : peers)
        if (!peer->creating && !peer->mineAdded) runDetached(addMine(refOf(call, peer->device), peer), "group call");
}

QCoro::Task<void> GroupMesh::addMine(CallRef call, PeerPtr peer) {
    const GroupCall* current = m_owner.current();
    if (!peer->connection || !m_local || peer->dead || !current || current->id != call.id ||
        current->mode != QLatin1String("mesh") || peer->mineAdded ||
        peer->connection->signalingState() != rtc::SignalingState::stable)
        co_return;
    peer->mineAdded = true;
    for (const auto& track : m_local->getTracks()) {
        try {
            peer->connection->addTrack(track, m_local);
        } catch (const std::exception& error) {
            printFailure("late tracks to", peer->device, error);
        }
    }
    co_await makeOffer(call, peer->device);
}

// ---- Peers ----

QCoro::Task<Json> GroupMesh::configFor(qint64 chatId) {
    QPointer<GroupMesh> self(this);
    const QDateTime now = Clock::now();
    if (!m_iceServers || !m_iceExpiry || *m_iceExpiry <= now) {
        try {
            const Json answer = co_await m_host->get(QStringLiteral("/calls/ice-servers"));
            if (!self) co_return Json::object();
            m_iceServers = calls::iceServersFrom(answer);
            m_iceExpiry = now.addSecs(json::optInt(answer, "ttl").value_or(3600) / 2);
        } catch (const std::exception&) {
            if (!self) co_return Json::object();
            m_iceServers.reset();
            m_iceExpiry.reset();
        }
    }
    const Json servers = m_iceServers.value_or(Json::array());
    bool turn = false;
    for (const Json& server : servers)
        for (const QString& url : calls::urlsOf(server))
            if (url.startsWith(QLatin1String("turn"))) turn = true;
    m_ipHidden = m_host->relayOnly(chatId) && turn;
    Json config{{"iceServers", servers}, {"sdpSemantics", "unified-plan"}};
    if (m_ipHidden) config["iceTransportPolicy"] = "relay";
    co_return config;
}

QCoro::Task<GroupMesh::PeerPtr> GroupMesh::peerFor(CallRef call, qint64 device) {
    QPointer<GroupMesh> self(this);
    PeerPtr old = m_peers.value(device);
    if (old && old->connection && !old->dead) co_return old;
    if (old && old->creating) {
        for (int round = 0; round < kCreationWaits && self && old->creating; ++round) co_await QCoro::sleepFor(100ms);
        if (!self) throw std::runtime_error("closed");
        if (old->connection && !old->dead && m_peers.value(device) == old) co_return old;
    }
    auto peer = std::make_shared<GroupPeer>();
    peer->device = device;
    peer->member = old ? old->member : call.member;
    peer->creating = true;
    peer->downSince = Clock::now();
    m_peers.insert(device, peer);
    try {
        for (int round = 0; round < kMediaWaits && self && !m_local && m_owner.settingUp(); ++round)
            co_await QCoro::sleepFor(100ms);
        if (!self) throw std::runtime_error("closed");
        const Json config = co_await configFor(call.chatId);
        if (!self) throw std::runtime_error("closed");
        auto* connection = new rtc::PeerConnection(config, this);
        if (m_local)
            for (const auto& track : m_local->getTracks()) connection->addTrack(track, m_local);
        peer->mineAdded = m_local != nullptr;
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
        peer->dead = true;
        throw;
    }
    co_return peer;
}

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

QCoro::Task<void> GroupMesh::failed(PeerPtr peer) {
    QPointer<GroupMesh> self(this);
    co_await closeGroupPeer(peer);
    if (!self) co_return;
    const GroupCall* call = m_owner.current();
    const qint64 device = peer->device;
    if (!call || m_owner.me() >= device || !call->devices.contains(device)) co_return;
    if (m_peers.contains(device) && m_peers.value(device) != peer) co_return;
    offer(*call, device);
}

TrackRoute routeGroupTrack(GroupPeer& peer, const rtc::TrackEvent& event) {
    if (!event.track || event.streams.empty() || !event.streams.front()) return TrackRoute::ignore;
    const std::shared_ptr<rtc::MediaStream>& stream = event.streams.front();
    const QString kind = event.track->kind();
    const std::optional<QString> mainStream = peer.stream ? std::optional(peer.stream->id()) : std::nullopt;
    if (group_both::secondCamera(kind, mainStream, peer.mainVideoTrackId, stream->id(), event.track->id())) {
        peer.secondStream = stream;
        return TrackRoute::second;
    }
    if (track_route::tileTakes(peer.stream != nullptr, kind)) {
        if (kind == QLatin1String("video")) peer.mainVideoTrackId = event.track->id();
        peer.stream = stream;
        return TrackRoute::main;
    }
    return TrackRoute::ignore;
}

void GroupMesh::onTrack(const PeerPtr& peer, const rtc::TrackEvent& event) {
    if (routeGroupTrack(*peer, event) != TrackRoute::ignore && m_owner.notify) m_owner.notify();
}

QCoro::Task<void> GroupMesh::closePeer(qint64 device) {
    const PeerPtr peer = m_peers.take(device);
    m_renegotiate.remove(device);
    if (peer) co_await closeGroupPeer(peer);
}

// ---- Offers and answers ----

void GroupMesh::offer(const GroupCall& call, qint64 device) {
    runDetached(makeOffer(refOf(call, device), device), "group call");
}

void GroupMesh::offerOnJoin(const GroupCall& call, qint64 device) {
    const PeerPtr peer = m_peers.value(device);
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

QCoro::Task<void> GroupMesh::makeOffer(CallRef call, qint64 device) {
    if (m_offering.contains(device)) co_return;
    QPointer<GroupMesh> self(this);
    m_offering.insert(device);
    try {
        const PeerPtr peer = co_await peerFor(call, device);
        if (!self) co_return;
        if (!peer->pcId) peer->pcId = group_calls::randomHex(8);
        m_renegotiate.remove(device);
        QPointer<rtc::PeerConnection> connection = peer->connection;
        if (!connection) throw std::runtime_error("closed");
        const rtc::SessionDescription offer = co_await connection->createOffer();
        if (!self || !connection) throw std::runtime_error("closed");
        co_await connection->setLocalDescription(offer);
        if (!self || !connection) throw std::runtime_error("closed");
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
        if (const PeerPtr peer = m_peers.value(from); peer && !json::flag(body, "on")) {
            peer->secondStream.reset();
            if (m_owner.notify) m_owner.notify();
        }
    }
}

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
        if (peer->creating) continue;
        const qint64 device = peer->device;
        const Heal step = group_heal::healStep(peer->connected, call.devices.contains(device), now, me < device,
                                               m_heal.value(device), peer->downSince);
        if (step == Heal::keep) continue;
        changed = true;
        if (m_peers.value(device) == peer) m_peers.remove(device);
        runDetached(closeGroupPeer(peer), nullptr);
        if (step == Heal::again) {
            m_heal[device] += 1;
            offer(call, device);
        } else {
            m_heal.remove(device);
            call.devices.remove(device);
            call.web.remove(device);
            call.dropScreen(device);
        }
    }
    const QList<qint64> devices = call.devices.keys();
    for (qint64 device : devices) {
        if (device == me || device < me || m_peers.contains(device) || m_offering.contains(device)) continue;
        offer(call, device);
        changed = true;
    }
    co_return changed;
}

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
                if (rtt && rtt->is_number()) found.worstRttMs = std::max(found.worstRttMs, rtt->get<double>() * 1000);
                const Json* bitrate = json::find(report, "availableOutgoingBitrate");
                if (bitrate && bitrate->is_number()) {
                    const double kbps = bitrate->get<double>() / 1000;
                    found.lowestKbps = found.lowestKbps ? std::min(*found.lowestKbps, kbps) : kbps;
                }
                const std::string local = json::string(report, "localCandidateId").toStdString();
                if (const Json* candidate = json::find(reports, local);
                    candidate && json::string(*candidate, "candidateType") == u"relay")
                    found.viaRelay = true;
            }
        }
        const qint64 total = (lost + received) - (peer->lost + peer->received);
        if (total >= 1)
            found.worstLoss = std::max(found.worstLoss, static_cast<double>(lost - peer->lost) / static_cast<double>(total));
        peer->lost = lost;
        peer->received = received;
    }
    co_return found;
}

QCoro::Task<void> GroupMesh::teardown() {
    QPointer<GroupMesh> self(this);
    const QList<PeerPtr> peers = m_peers.values();
    m_peers.clear();
    m_renegotiate.clear();
    for (const PeerPtr& peer : peers) co_await closeGroupPeer(peer);
    if (!self) co_return;
    if (m_local)
        for (const auto& track : m_local->getTracks()) track->stop();
    m_local.reset();
}
