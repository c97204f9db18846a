// Call-server mode of the joined group call: every device joins one room of the call server, which
// forwards each participant's tracks to the others. Frames are encrypted end to end with the call's media
// key (for a call whose key comes from the chat's MLS group, the key follows the group's epochs), and a
// watch over the received media picks a remedy when some of it stays undecryptable.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/calls/callserver/call_room.h"
#include "core/calls/group_call_host.h"
#include "core/calls/group_call_media.h"
#include "core/calls/group_calls.h"
#include "core/calls/server_media_watch.h"

namespace callserver {
class KeyProvider;
}

class GroupCallServerMode : public QObject, public GroupCallServer {
    Q_OBJECT
public:
    using RoomFactory = std::function<std::unique_ptr<callserver::CallRoom>(const callserver::RoomSettings&)>;

    // What the server mode asks of its engine.
    struct Owner {
        // The joined call, or null.
        std::function<GroupCall*()> current;
        // A move between mesh and server runs.
        std::function<bool()> switching;
        std::function<bool()> serverAvailable;
        std::function<qint64(bool video)> meshLimit;
        // Devices in the joined call, this one included.
        std::function<qint64()> devices;
        std::function<bool()> muted;
        std::function<bool()> cameraOff;
        std::function<bool()> sharing;
        std::function<void()> notify;
        std::function<void(QString)> setNote;
        std::function<void(QString)> setRoute;
        std::function<void(bool)> setSpeakerOn;
        // The camera would not start: the call goes on with sound, the notice shows and the retry runs.
        std::function<void()> cameraLost;
        // The screen share ended from outside the call.
        std::function<void()> stopSharing;
        // Leaves the joined call.
        std::function<QCoro::Task<void>()> leave;
        // Moves the joined call to the mode for the reason, telling the others.
        std::function<QCoro::Task<void>(QString mode, std::optional<QString> why)> switchTo;
    };

    static constexpr const char* kTellText =
        "Some people's video or sound can't be unlocked right now. Leaving the call and joining again may fix it.";

    // Without a factory the rooms are those of our call server.
    GroupCallServerMode(std::shared_ptr<GroupCallHost> host, Owner owner, RoomFactory rooms = {},
                        QObject* parent = nullptr);
    ~GroupCallServerMode() override;

    QCoro::Task<void> joinRoom(GroupCall& call) override;
    QCoro::Task<void> leaveRoom() override;
    bool hasRoom() const override { return m_room != nullptr; }
    bool roomConnected() const override;
    bool ipHidden() const override { return m_ipHidden; }
    void onEpoch(qint64 chatId, qint64 epoch) override;
    QCoro::Task<void> checkMedia() override;

    QCoro::Task<void> setMicrophone(bool on) override;
    QCoro::Task<void> cameraOff() override;
    QCoro::Task<bool> cameraBack() override;
    QCoro::Task<std::optional<bool>> flipCamera(bool front) override;
    QCoro::Task<bool> shareScreen(QString screenId) override;
    QCoro::Task<void> stopScreen() override;
    QCoro::Task<std::optional<qint64>> cameraFramesSent() override;
    void setSpeaker(bool on) override;

    callserver::CallRoom* room() const override { return m_room.get(); }
    const std::shared_ptr<callserver::KeyProvider>& keys() const { return m_keys; }
    const ServerMediaWatch& watch() const { return m_watch; }
    bool rekeyed() const { return m_rekeyed; }
    bool told() const { return m_told; }

    // How a room of a call captures and publishes: the camera at 1280 x 720, 30 fps, at most 1.7 Mbit/s,
    // facing the user; screens at 1920 x 1080, 15 fps, at most 2.5 Mbit/s; voice processing on, the
    // high-pass filter off, typing-noise detection and DTX on; every frame encrypted with the keys.
    static callserver::RoomSettings roomSettings(std::shared_ptr<callserver::KeyProvider> keys);

private:
    void listen(const std::shared_ptr<callserver::CallRoom>& room, const QString& callId);
    void onEncryption(bool remote, const QString& trackSid, callserver::FrameCryptorState state);
    void onDisconnected(const callserver::CallRoom* room, const QString& callId);
    // Gives the call and the room the key; false when the key cannot be used.
    bool takeKey(GroupCall& call, const QString& key);

    std::shared_ptr<GroupCallHost> m_host;
    Owner m_owner;
    RoomFactory m_rooms;
    std::shared_ptr<callserver::CallRoom> m_room;
    std::shared_ptr<callserver::KeyProvider> m_keys;
    ServerMediaWatch m_watch;
    bool m_rekeyed = false;
    bool m_told = false;
    bool m_ipHidden = false;
};
