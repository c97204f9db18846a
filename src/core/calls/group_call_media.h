// The media behind a joined group call: the mesh of peer connections and the call server. The engine
// drives them through these interfaces; the inert forms here carry no media at all.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/base/json.h"

struct GroupCall;

// What one quality check found over the connected peers of the mesh.
struct MeshQuality {
    qint64 peers = 0;                   // peers of the mesh
    std::optional<double> lowestKbps;   // the lowest available outgoing bitrate, when known
    double worstLoss = 0;               // share of packets lost since the last check
    double worstRttMs = 0;
    bool viaRelay = false;              // a connection runs through a relay
};

// The mesh of the joined call: one peer connection to each other device.
class GroupMeshMedia {
public:
    virtual ~GroupMeshMedia() = default;

    // Opens this device's microphone (and camera for a video call) and adds the tracks to peers made
    // before they existed.
    virtual QCoro::Task<void> openLocal(const GroupCall& call) {
        (void)call;
        co_return;
    }
    // Starts an offer to the device without waiting (at most one at a time per device).
    virtual void offer(const GroupCall& call, qint64 device) {
        (void)call;
        (void)device;
    }
    // A "join" of a device this device offers to: a fresh offer, or a stale peer replaced first.
    virtual void offerOnJoin(const GroupCall& call, qint64 device) { offer(call, device); }
    virtual bool hasPeer(qint64 device) const {
        (void)device;
        return false;
    }
    // Closes the device's peer and forgets it.
    virtual QCoro::Task<void> closePeer(qint64 device) {
        (void)device;
        co_return;
    }
    // "gc-offer", "gc-answer" and "gc-cam2" from a device of the joined call.
    virtual void onSignal(const GroupCall& call, qint64 from, const QString& kind, const Json& body) {
        (void)call;
        (void)from;
        (void)kind;
        (void)body;
    }
    // The 5-second heal pass; answers whether it changed anything.
    virtual QCoro::Task<bool> heal(GroupCall& call) {
        (void)call;
        co_return false;
    }
    // Reads the statistics of the connected peers.
    virtual QCoro::Task<MeshQuality> quality() { co_return MeshQuality{}; }
    // The last connection made was limited to relays so that the other devices never learn this device's
    // address.
    virtual bool ipHidden() const { return false; }
    // Forgets the re-offer counts (at every join).
    virtual void clearHeal() {}
    // Closes every peer and releases the local media.
    virtual QCoro::Task<void> teardown() { co_return; }
};

// The call server's room ("livekit" mode). Until the call server is built, joining fails as a state error.
class GroupCallServer {
public:
    virtual ~GroupCallServer() = default;
    virtual QCoro::Task<void> joinRoom(const GroupCall& call) {
        (void)call;
        throw std::logic_error("Our call server isn't available.");
        co_return;
    }
    virtual QCoro::Task<void> leaveRoom() { co_return; }
};
