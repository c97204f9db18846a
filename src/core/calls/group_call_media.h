// The media behind a joined group call: the mesh of peer connections and the call server. The engine
// drives them through these interfaces; the inert forms here carry no media at all.
#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/base/json.h"

struct GroupCall;
namespace callserver {
class CallRoom;
}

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
    // Throws calls::CallRefused when connections of the chat's call cannot be made as they must be (relay
    // only, and the server lists no relay).
    virtual QCoro::Task<void> checkRoute(qint64 chatId) {
        (void)chatId;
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

    // ---- This device's media (the call's controls) ----
    virtual bool hasLocal() const { return false; }
    // Opens the local stream: the microphone and, with `video`, the camera. Throws when it cannot.
    virtual QCoro::Task<void> openStream(bool video) {
        (void)video;
        co_return;
    }
    // Every audio (video) track of the local stream enabled or not.
    virtual void enableAudio(bool on) { (void)on; }
    virtual void enableVideo(bool on) { (void)on; }
    // The local renderer was made (with the local media) and shows the local stream again: emptied first
    // so that it takes the stream's current video.
    virtual bool rendererReady() const { return false; }
    virtual void refreshLocal() {}
    // Reopens the camera (facing the user or not) in place of the local stream's video on the main video
    // sender of every peer; answers whether a new camera came.
    virtual QCoro::Task<bool> cameraBack(bool enabled, bool front) {
        (void)enabled;
        (void)front;
        co_return false;
    }
    // Frames the camera has produced so far by device, for every connected peer whose statistics say.
    virtual QCoro::Task<QMap<qint64, qint64>> cameraFrames() { co_return QMap<qint64, qint64>{}; }
    // Switches the camera to the next one; answers whether it faces the user, none when there is no camera
    // to switch. Throws when no other camera opens (nothing changes then).
    virtual QCoro::Task<std::optional<bool>> flipCamera(bool front) {
        (void)front;
        co_return std::nullopt;
    }
    // Captures the screen (none: any) and sends it on every peer's main video sender in place of the
    // camera; the local renderer shows it. False when the capture gave no video (it is released then).
    virtual QCoro::Task<bool> shareScreen(std::optional<QString> screenId) {
        (void)screenId;
        co_return false;
    }
    // Puts the local stream's camera back on every peer's main video sender (nothing when it has none).
    virtual void restoreCamera() {}
    // Stops and releases the screen capture; the local renderer shows the local stream.
    virtual void dropScreen() {}
    // Opens a second camera and shows it on the second renderer; false (nothing kept) when it gives no
    // video. Throws when no second camera opens.
    virtual QCoro::Task<bool> openSecond() { co_return false; }
    // Sends the second camera to every peer of the call whose device can receive it, and offers to each.
    virtual QCoro::Task<void> sendSecond(const GroupCall& call) {
        (void)call;
        co_return;
    }
    // Stops the second camera; with a call, the devices that received it hear "gc-cam2" off and are
    // offered to again.
    virtual QCoro::Task<void> stopSecond(const GroupCall* tellIn) {
        (void)tellIn;
        co_return;
    }
    // Exchanges the roles of the two cameras on every sender; whether it did.
    virtual bool swapCameras() { return false; }
};

// The call server's room ("livekit" mode) as the engine drives it. The inert form has no server: joining
// fails as a state error and every control does nothing.
class GroupCallServer {
public:
    virtual ~GroupCallServer() = default;
    // Joins the call's room with the call's media key (a call whose key comes from the chat's group takes
    // the current one first) and starts the microphone and, in a video call, the camera.
    virtual QCoro::Task<void> joinRoom(GroupCall& call) {
        (void)call;
        throw std::logic_error("Our call server isn't available.");
        co_return;
    }
    // Leaves and drops the room; safe without one.
    virtual QCoro::Task<void> leaveRoom() { co_return; }
    virtual bool hasRoom() const { return false; }
    // The room joined now, or none.
    virtual callserver::CallRoom* room() const { return nullptr; }
    virtual bool roomConnected() const { return false; }
    // The room's connections go through relays only, hiding this device's address.
    virtual bool ipHidden() const { return false; }

    // The chat's group moved to a new epoch.
    virtual void onEpoch(qint64 chatId, qint64 epoch) {
        (void)chatId;
        (void)epoch;
    }
    // The 5-second check of the media received through the room.
    virtual QCoro::Task<void> checkMedia() { co_return; }

    // ---- The local participant's media ----
    virtual QCoro::Task<void> setMicrophone(bool on) {
        (void)on;
        co_return;
    }
    // Turns the room's camera off; failures are ignored.
    virtual QCoro::Task<void> cameraOff() { co_return; }
    // Brings the room's camera back: switched on when it has no live publication, else restarted. Answers
    // whether a camera publication with a track that is not muted exists afterwards.
    virtual QCoro::Task<bool> cameraBack() { co_return false; }
    // Moves the camera to the next one; answers whether it faces the user, or none when nothing was flipped.
    virtual QCoro::Task<std::optional<bool>> flipCamera(bool front) {
        (void)front;
        co_return std::nullopt;
    }
    // Shares the screen; answers whether a publication resulted.
    virtual QCoro::Task<bool> shareScreen(QString screenId) {
        (void)screenId;
        co_return false;
    }
    // Stops sharing the screen; failures are ignored.
    virtual QCoro::Task<void> stopScreen() { co_return; }
    // Frames sent so far by the camera's publication, or none when it has no track or no statistics.
    virtual QCoro::Task<std::optional<qint64>> cameraFramesSent() { co_return std::nullopt; }
    virtual void setSpeaker(bool on) { (void)on; }
};
