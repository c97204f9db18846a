// The group call engine of one session: every group call heard of in the chats (at most one per chat),
// ringing for calls that ring this member, the one call this device joined, and the "gcall" payloads and
// "gc-" device signals that carry them. Screens listen to `changed`.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/calls/call_audio.h"
#include "core/calls/camera_back.h"
#include "core/calls/group_call_host.h"
#include "core/calls/group_call_media.h"
#include "core/calls/group_call_server.h"
#include "core/calls/group_calls.h"
#include "core/calls/group_rules.h"

class ClockTimer;
class GroupRecording;

enum class GroupCallState { idle, joining, active };

class GroupCallManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kLeaveSendSeconds = 5;
    static constexpr int kTeardownSeconds = 8;
    static constexpr int kAloneSoonSeconds = 5;
    static constexpr int kAloneSeconds = 60;

    // A parent that is a session gives the engine that session as its host.
    explicit GroupCallManager(QObject* parent = nullptr);
    GroupCallManager(std::unique_ptr<GroupCallHost> host, QObject* parent = nullptr);
    ~GroupCallManager() override;

    // The media of the joined call: a session's engine has the mesh of peer connections, others the inert
    // forms until set.
    void setMesh(std::unique_ptr<GroupMeshMedia> mesh);
    GroupMeshMedia& mesh() { return *m_mesh; }
    void setServer(std::unique_ptr<GroupCallServer> server);
    GroupCallServer& server() { return *m_server; }
    // Gives the engine its call-server mode, making rooms with the factory (our call server's rooms without
    // one), and follows the MLS epochs of the chats for it.
    GroupCallServerMode& useCallServer(GroupCallServerMode::RoomFactory rooms = {});

    // ---- What screens read ----
    const std::optional<GroupCall>& ringing() const { return m_ringingView; }
    const std::optional<GroupCall>& current() const { return m_currentView; }
    GroupCallState state() const { return m_state; }
    bool inCall() const { return m_current != nullptr; }
    bool idle() const { return m_state == GroupCallState::idle && !m_current; }
    // The call announced in the chat as last heard of, or none.
    std::optional<GroupCall> knownCall(qint64 chatId) const;
    QList<GroupCall> knownCalls() const;
    const QString& error() const { return m_error; }
    const std::optional<QString>& why() const { return m_why; }
    std::optional<QString> takeNotice();
    const std::optional<QDateTime>& joinedAt() const { return m_joinedAt; }
    const std::optional<QDateTime>& talkSince() const { return m_talkSince; }
    bool someoneCame() const { return m_someoneCame; }
    bool sharing() const { return m_sharing; }
    const GroupLimits& limits() const { return m_limits; }
    const ModeRules& rules() const { return m_rules; }
    bool switching() const { return m_switching; }
    // "Direct", or "Via server" while a connection runs through a relay or the call is on the call server.
    const QString& route() const { return m_route; }
    // The call's connections (the mesh's, or the room's in server mode) go through relays only, hiding this
    // device's address from the others.
    bool ipHidden() const {
        return m_current && m_current->mode == group_calls::kServerMode ? m_server->ipHidden() : m_mesh->ipHidden();
    }
    // This device's id in the joined call's chat (the account's device id without a call).
    qint64 me() const;
    // Devices of the joined call besides this one, and all of them.
    qint64 others() const;
    qint64 people() const;

    // ---- Wire ----
    // One received "gcall" payload of the chat; `mine` when the sender is this account's member there.
    void onMessage(qint64 chatId, std::optional<qint64> senderMember, bool mine, Json body);
    // One opened "gc-" device signal from the device.
    void onSignal(qint64 fromDevice, std::optional<qint64> chatId, Json body);

    // ---- Actions ----
    // Starts a call in the chat and joins it; nothing unless idle. `ring` none rings every member; a room
    // rings nobody and is a voice call outside a call-link chat.
    virtual QCoro::Task<void> start(qint64 chatId, bool video, std::optional<QList<qint64>> ring, bool room = false);
    // Joins a known call; nothing unless idle.
    virtual QCoro::Task<void> join(GroupCall call);
    // Leaves the joined call with the reason (none when the user left); a second leave while one runs
    // does nothing. Always ends idle.
    QCoro::Task<void> leave(std::optional<QString> why = std::nullopt);
    // Stops ringing and tells each device of the ringing call no.
    virtual void decline();
    // Stops ringing without declining.
    virtual void stopRinging();
    // Rings again for the joined call: none rings everyone and forgets every decline; a list adds its
    // members to those rung and forgets their declines. A failed send fails to the caller.
    QCoro::Task<void> ringAgain(std::optional<QList<qint64>> people);
    // Refreshes the limits from "/calls/config"; a failure keeps them.
    QCoro::Task<void> loadLimits();
    // Ends everything without telling the others; nothing notifies afterwards.
    void dispose();

    // Test seams for screens: a call as heard of, ringing or joined, without any wire.
    void setKnown(GroupCall call);
    void setRinging(std::optional<GroupCall> call);
    void setCurrent(std::optional<GroupCall> call);

    // ---- Local media of the joined call ----
    bool muted() const { return m_muted; }
    bool cameraOff() const { return m_cameraOff; }
    bool speakerOn() const { return m_speakerOn; }
    bool frontCamera() const { return m_frontCamera; }
    bool cameraLost() const { return m_cameraLost; }
    bool bothOn() const { return m_bothOn; }
    bool inBackground() const { return m_inBackground; }
    const std::optional<QString>& note() const { return m_note; }

    // ---- Controls of the local media (answers of the refusable ones: the text to show, or none) ----
    QCoro::Task<void> toggleMute();
    QCoro::Task<void> toggleCamera();
    QCoro::Task<void> switchCamera();
    void toggleSpeaker();
    void useSound(SoundRoute route);
    // The app went to the background (the camera pauses) or came back.
    QCoro::Task<void> setBackground(bool background);
    QCoro::Task<std::optional<QString>> toggleBoth();
    QCoro::Task<std::optional<QString>> toggleScreenShare();
    // A joined video call can share the screen; both cameras also need mesh mode without a room.
    bool canShareScreen() const;
    bool canBoth() const;
    const CameraWatch& cameraWatch() const { return m_camWatch; }
    const CameraRetry& cameraRetry() const { return *m_camRetry; }

    // ---- Recording consent ----
    // Made on first use; its changes are this engine's changes.
    GroupRecording& rec();
    GroupRecording* recIfAny() const { return m_rec; }

    // ---- The screen slot ----
    // Who holds a device of the call: "Your other device", the member's name, or "Someone else".
    QString who(const GroupCall& call, qint64 device) const;

signals:
    void changed();

private:
    using CallPtr = std::shared_ptr<GroupCall>;
    struct Incoming {
        bool signal = false;
        qint64 chatId = 0;
        std::optional<qint64> sender;  // member for payloads, device for signals
        bool mine = false;
        Json body;
    };

    void notify();
    void enqueue(Incoming item);
    QCoro::Task<void> drain();
    QCoro::Task<void> takeMessage(qint64 chatId, std::optional<qint64> sender, bool mine, Json body);
    QCoro::Task<void> takeSignal(qint64 from, std::optional<qint64> chatId, Json body);
    void takeDecline(const CallPtr& call, qint64 from, std::optional<qint64> member);
    void ringFor(const CallPtr& call, const std::optional<QDateTime>& start);
    void checkAlone();
    void checkSize();
    void aloneFired(QString callId);
    void callTick();
    QCoro::Task<void> tick();
    QCoro::Task<void> checkQuality();
    void sizeTick();
    QCoro::Task<void> switchTo(QString mode, std::optional<QString> why, bool announce);
    QCoro::Task<void> leaveNow(std::optional<QString> why);
    QCoro::Task<void> depart();
    // Another room call started in the chat of the joined room call.
    void meetRoom(const CallPtr& other);
    QCoro::Task<void> moveTo(GroupCall other);
    void announceStart(const GroupCall& call);
    QCoro::Task<void> teardown();
    void sendHello(const CallPtr& call, qint64 device);
    void stopSharing(std::optional<QString> note);
    // ---- Local media (the controls' file) ----
    // Opens the local stream when there is none, then adds its tracks to the peers that lack them.
    QCoro::Task<void> openMedia(CallPtr call);
    QCoro::Task<void> startAudio(bool video);
    // Stops sharing the screen (a given note replaces the pending one) and brings the camera back.
    QCoro::Task<void> stopShare(std::optional<QString> note = std::nullopt);
    void sayScreen(const CallPtr& call, bool on);
    void dropScreen();
    // Stops the second camera; telling, the devices that received it hear so and are offered to again.
    QCoro::Task<void> stopBoth(bool tell = true);
    // What every teardown clears of the local media: sharing, both cameras, a lost camera and its retry.
    void clearLocalMedia();
    QCoro::Task<bool> cameraBack();
    QCoro::Task<bool> serverCameraBack();
    QCoro::Task<void> serverCameraWanted(bool wanted);
    void retryCamera();
    QCoro::Task<void> retryCameraNow();
    QCoro::Task<void> watchCamera();
    QCoro::Task<void> watchServerCamera();
    bool serverMode() const;
    // Sets the camera's notice unless another note is pending.
    void setCameraNotice();
    // Starts the 3-second camera retry.
    void startCameraRetry();
    std::optional<qint64> myMember(qint64 chatId) const;
    bool joinedCall(const CallPtr& call) const { return call && call == m_current; }

    std::shared_ptr<GroupCallHost> m_host;
    std::unique_ptr<GroupMeshMedia> m_mesh;
    std::unique_ptr<GroupCallServer> m_server;
    int m_epochListener = 0;

    QHash<qint64, CallPtr> m_known;
    CallPtr m_ringing;
    CallPtr m_current;
    std::optional<GroupCall> m_ringingView;
    std::optional<GroupCall> m_currentView;
    GroupCallState m_state = GroupCallState::idle;
    QString m_error;
    std::optional<QString> m_why;
    std::optional<QString> m_note;
    // Local media: kept from one call to the next (muted, camera off) or cleared by every teardown.
    bool m_muted = false;
    bool m_cameraOff = false;
    bool m_speakerOn = false;
    bool m_frontCamera = true;
    bool m_cameraLost = false;
    bool m_bothOn = false;
    bool m_inBackground = false;
    bool m_cameraBusy = false;  // one camera recovery at a time
    bool m_openingSecond = false;
    CameraWatch m_camWatch{2};
    CameraRetry* m_camRetry = nullptr;
    std::optional<QDateTime> m_joinedAt;
    std::optional<QDateTime> m_talkSince;
    bool m_someoneCame = false;
    bool m_sharing = false;
    bool m_switching = false;
    bool m_leaving = false;
    // Over to another room call: the screens see one change, at the end.
    bool m_moving = false;
    // Room calls this device answered with its own call's start.
    QSet<QString> m_met;
    // Another room call heard while this device was still joining its own: met once joined.
    CallPtr m_otherRoom;
    // The call is the joined one and no leave is under way.
    bool stillJoined(const CallPtr& call) const { return call && m_current == call && !m_leaving; }
    bool m_disposed = false;
    QSet<QString> m_joined;
    QSet<QString> m_silenced;
    GroupLimits m_limits;
    ModeRules m_rules;
    QString m_route = QStringLiteral("Direct");

    std::deque<Incoming> m_queue;
    bool m_draining = false;

    ClockTimer* m_ringTimer = nullptr;
    ClockTimer* m_aloneTimer = nullptr;
    QString m_aloneCall;
    ClockTimer* m_callTimer = nullptr;
    ClockTimer* m_sizeTimer = nullptr;
    ClockTimer* m_leaveTimer = nullptr;  // the time limits of a leave's steps
    GroupRecording* m_rec = nullptr;
};
