/*
 * Carries a joined group call over a room on the call server: it asks the host for the room's
 * address and token, connects with the call's media key, and passes microphone, camera, screen and
 * speaker changes on to the room. The room, its key provider and the media watch are shared state,
 * set up by joining; leaving drops the room and the provider. Coroutines keep their own pointer to
 * the room, because a leave can replace the member while they wait. Encryption events and a
 * repeated check of received video feed the watch, which decides when to take a new key, move to
 * the mesh or tell the user.
 */
#include "core/calls/group_call_server.h"

#include <QPointer>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/call_audio.h"
#include "core/calls/callserver/key_provider.h"
#include "core/calls/camera_back.h"
#include "platform/rtc/media.h"

using callserver::CallRoom;
using callserver::TrackSource;

namespace {


std::optional<qint64> counter(const Json& report, std::string_view key) {
    const Json* value = json::find(report, key);
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<qint64>();
    return qint64(value->get<double>());
}

// The received bytes and decoded frames of a remote video track's statistics: given directly, or in the
// "inbound-rtp" report among the statistics' reports. Missing values count as 0.
std::pair<qint64, qint64> inboundCounts(const Json& stats) {
    const Json* report = nullptr;
    // Either counter is enough to take the object itself as the report, so one holding only
    // bytesReceived 5000 gives {5000, 0}.
    if (stats.is_object() && (json::find(stats, "bytesReceived") || json::find(stats, "framesDecoded"))) {
        report = &stats;
    } else if (stats.is_object() || stats.is_array()) {
        // Iterating an object visits its values, so reports keyed by id and reports in a list are
        // searched alike; the first "inbound-rtp" entry wins.
        for (const Json& entry : stats) {
            if (entry.is_object() && json::string(entry, "type") == QLatin1String("inbound-rtp")) {
                report = &entry;
                break;
            }
        }
    }
    if (!report) return {0, 0};
    return {counter(*report, "bytesReceived").value_or(0), counter(*report, "framesDecoded").value_or(0)};
}

}  // namespace

GroupCallServerMode::GroupCallServerMode(std::shared_ptr<GroupCallHost> host, Owner owner, RoomFactory rooms,
                                         QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_owner(std::move(owner)), m_rooms(std::move(rooms)) {
    // After this the factory can always be called, though it may still return no room, which
    // joinRoom checks.
    if (!m_rooms) m_rooms = [](const callserver::RoomSettings& settings) { return callserver::makeServerRoom(settings); };
}

GroupCallServerMode::~GroupCallServerMode() {
    // A suspended coroutine may still hold the room, which then outlives this object; its signals
    // must not reach members that are being destroyed.
    if (m_room) QObject::disconnect(m_room.get(), nullptr, this, nullptr);
}

callserver::RoomSettings GroupCallServerMode::roomSettings(std::shared_ptr<callserver::KeyProvider> keys) {
    callserver::RoomSettings settings;
    settings.cameraSize = QSize(1280, 720);
    settings.cameraFps = 30;
    settings.cameraBitrate = 1'700'000;
    settings.frontCamera = true;
    settings.screenSize = QSize(1920, 1080);
    settings.screenFps = 15;
    settings.screenBitrate = 2'500'000;
    settings.voiceProcessing = true;
    settings.highPassFilter = false;
    settings.typingNoiseDetection = true;
    settings.dtx = true;
    // The room and m_keys share one provider, so a key set later through takeKey reaches the
    // running room.
    settings.keys = std::move(keys);
    return settings;
}

bool GroupCallServerMode::roomConnected() const { return m_room && m_room->connected(); }

// The provider must accept the key before the call records it, so after a refusal call.key still
// names the previous key. Answers false without a provider.
bool GroupCallServerMode::takeKey(GroupCall& call, const QString& key) {
    if (!m_keys || !m_keys->setKey(key)) return false;
    call.key = key;
    return true;
}

// ---- Joining and leaving ----

QCoro::Task<void> GroupCallServerMode::joinRoom(GroupCall& call) {
    if (!m_host || !m_owner.serverAvailable()) throw std::logic_error("Our call server isn't available.");
    // Goes null if this object is destroyed during a wait. It has to be tested before stillJoined,
    // which reads a member.
    QPointer<GroupCallServerMode> self(this);
    const QString callId = call.id;
    // Compares addresses only, so it can be asked even when the call has ended during a wait; the
    // call's fields may be read only after it answers true.
    const auto stillJoined = [this, &call] { return m_owner.current() == &call; };

    Json body{{"call_id", callId}, {"video", call.video}};
    const QString path = QStringLiteral("/chats/%1/call-room").arg(call.chatId);
    const Json answer = co_await m_host->post(path, std::move(body));
    if (!self || !stillJoined()) co_return;
    const std::optional<QString> url = json::optString(answer, "url");
    const std::optional<QString> token = json::optString(answer, "token");
    if (!url || !token || url->isEmpty() || token->isEmpty())
        throw std::runtime_error("The call server gave no room to join.");

    // Every device of an MLS call opens the room with the chat's current call key.
    auto keys = std::make_shared<callserver::KeyProvider>();
    // When the group has no key to give, the key already in the call is used.
    if (call.mlsKey) {
        if (const std::optional<QString> mls = m_host->mlsKeyNow(call.chatId, callId)) call.key = *mls;
    }
    // A refused key throws before the members below change, so no half-made room is left behind.
    if (!keys->setKey(call.key)) throw std::runtime_error("The call's media key can't be used.");
    m_keys = keys;
    // Findings and the once-only marks belong to one room, so every join starts without them.
    m_watch.reset();
    m_rekeyed = false;
    m_told = false;

    std::shared_ptr<CallRoom> room(m_rooms(roomSettings(keys)));
    if (!room) throw std::logic_error("Our call server isn't available.");
    // Kept from the start, so that a teardown during the connection finds and closes it.
    m_room = room;
    // Connected to the signals before the connection starts, so that nothing emitted meanwhile is
    // missed.
    listen(room, callId);
    co_await room->connect(*url, *token);
    if (!self) co_return;
    // A leave during the connection has emptied m_room, or another join has replaced it. This room
    // is then closed here, with its signals cut first so that its end isn't taken for a dropped
    // call.
    if (m_room != room || !stillJoined()) {
        QObject::disconnect(room.get(), nullptr, this, nullptr);
        co_await room->disconnect();
        co_return;
    }
    m_owner.setRoute(QStringLiteral("Via server"));
    m_ipHidden = m_host->relayOnly(call.chatId);

    // A muted member joins without starting the microphone; setMicrophone can start it later.
    if (!m_owner.muted()) {
        co_await room->setMicrophone(true);
        if (!self || m_room != room || !stillJoined()) co_return;
    }
    if (call.video && !m_owner.cameraOff()) {
        // A failed camera doesn't end the join. The flag carries the failure past the check below,
        // so the owner hears of a lost camera only while this call is still joined.
        bool started = true;
        try {
            co_await room->setCamera(true);
        } catch (const std::exception& failure) {
            started = false;
            if (self) consoleLine("group call camera", errorText(failure));
        }
        if (!self || m_room != room || !stillJoined()) co_return;
        if (!started) m_owner.cameraLost();
    }
    const bool speaker = co_await CallAudio::start(call.video);
    if (!self || m_room != room || !stillJoined()) co_return;
    m_owner.setSpeakerOn(speaker);
    setSpeaker(speaker);
}

// Binds the room's signals to this object. The handlers get the room as a bare pointer and the
// call by id, so a late signal can be matched against what is joined now.
void GroupCallServerMode::listen(const std::shared_ptr<CallRoom>& room, const QString& callId) {
    CallRoom* source = room.get();
    connect(source, &CallRoom::changed, this, [this] { m_owner.notify(); });
    connect(source, &CallRoom::encryptionState, this,
            [this](const QString&, const QString& trackSid, bool remote, callserver::FrameCryptorState state) {
                onEncryption(remote, trackSid, state);
            });
    // Leaving tears the room down, so it happens after the room's own signal has returned.
    connect(source, &CallRoom::disconnected, this, [this, source, callId] { onDisconnected(source, callId); },
            Qt::QueuedConnection);
    // Covers a share that ends without the user's control; when the owner no longer counts itself
    // as sharing, there is nothing to do.
    connect(source, &CallRoom::localTrackUnpublished, this, [this](TrackSource trackSource) {
        if (trackSource == TrackSource::ScreenShare && m_owner.sharing()) m_owner.stopSharing();
    });
}

void GroupCallServerMode::onEncryption(bool remote, const QString& trackSid, callserver::FrameCryptorState state) {
    // Only received tracks count: the watch looks for media from others that this device can't
    // open.
    if (!remote) return;
    m_watch.state(trackSid, callserver::isLocked(state), Clock::now());
}

void GroupCallServerMode::onDisconnected(const CallRoom* room, const QString& callId) {
    // The signal is queued, so it may arrive after leaveRoom or a new join; the pointer is only
    // compared, never followed.
    if (m_room.get() != room) return;
    const GroupCall* call = m_owner.current();
    // During a change of mode the end of the room must not end the call.
    if (!call || call->id != callId || m_owner.switching()) return;
    runDetached(m_owner.leave(), "group call");
}

QCoro::Task<void> GroupCallServerMode::leaveRoom() {
    // Emptied before the wait, so a second leave finds nothing to close and a join still
    // connecting sees that its room was taken away.
    const std::shared_ptr<CallRoom> room = std::exchange(m_room, nullptr);
    m_keys.reset();
    m_ipHidden = false;
    if (!room) co_return;
    // Cut before closing, so that this device's own leave doesn't come back through
    // onDisconnected.
    QObject::disconnect(room.get(), nullptr, this, nullptr);
    try {
        co_await room->disconnect();
    } catch (const std::exception&) {
        // The room is gone either way.
    }
}

// ---- The media key ----

void GroupCallServerMode::onEpoch(qint64 chatId, qint64 epoch) {
    (void)epoch;
    GroupCall* call = m_owner.current();
    // Only a call of this chat that takes its key from the group follows the epoch; before
    // joinRoom has made a room there is nothing to update.
    if (!call || !m_keys || !m_room || call->chatId != chatId || !call->mlsKey) return;
    try {
        const std::optional<QString> key = m_host->mlsKeyNow(chatId, call->id);
        // An unchanged key needs neither a new setting nor a notification.
        if (!key || *key == call->key) return;
        // Thrown only to reach the handler below, which logs it; the call goes on with its
        // previous key.
        if (!takeKey(*call, *key)) throw std::runtime_error("the new key can't be used");
        m_owner.notify();
    } catch (const std::exception& failure) {
        consoleLine("group call key", errorText(failure));
    }
}

// ---- The media check ----

QCoro::Task<void> GroupCallServerMode::checkMedia() {
    GroupCall* call = m_owner.current();
    if (!call || !m_room || call->mode != group_calls::kServerMode || m_owner.switching()) co_return;
    QPointer<GroupCallServerMode> self(this);
    const std::shared_ptr<CallRoom> room = m_room;
    const QString callId = call->id;

    QSet<QString> tracks;
    // The loop waits for statistics, so it walks its own copy while participants come and go.
    const QList<callserver::RemoteParticipant> participants = room->remoteParticipants();
    for (const callserver::RemoteParticipant& participant : participants) {
        for (const callserver::RemotePublication& publication : participant.tracks) {
            // Added before the filter, so audio, muted and unreadable tracks also keep their state
            // in the watch when keepOnly forgets the tracks that are gone.
            tracks.insert(publication.sid);
            if (publication.kind != QLatin1String("video") || publication.muted) continue;
            Json stats;
            bool read = true;
            try {
                stats = co_await room->receiverStats(publication.sid);
            } catch (const std::exception&) {
                read = false;
            }
            if (!self) co_return;
            // A failed read gives the watch no sample; counting it as zero would look like a video
            // that receives nothing.
            if (!read) continue;
            const std::pair<qint64, qint64> counts = inboundCounts(stats);
            m_watch.video(publication.sid, counts.first, counts.second);
        }
    }
    // The samples describe the earlier room and say nothing about a new one.
    if (m_room != room) co_return;
    m_watch.keepOnly(tracks);
    if (!m_watch.locked(Clock::now())) co_return;

    // Read again because the call may have ended, changed or switched mode during the waits.
    call = m_owner.current();
    if (!call || call->id != callId || call->mode != group_calls::kServerMode || m_owner.switching()) co_return;
    // The next fix needs fresh evidence, so one finding doesn't trigger a fix at every check.
    m_watch.reset();
    std::optional<QString> newKey;
    // A new key is tried once per join. A key equal to the current one is dropped below, since
    // setting it again would change nothing, and the choice then falls on another fix.
    if (call->mlsKey && !m_rekeyed) {
        try {
            newKey = m_host->mlsKeyNow(call->chatId, call->id);
        } catch (const std::exception& failure) {
            consoleLine("group call key", errorText(failure));
        }
        if (newKey && *newKey == call->key) newKey.reset();
    }
    switch (server_media_watch::serverFix(m_owner.meshLimit(call->video), newKey.has_value(), m_owner.devices())) {
        case ServerFix::rekey:
            // Marked before the attempt, so a refused key also uses up the single try.
            m_rekeyed = true;
            if (takeKey(*call, *newKey))
                m_owner.notify();
            else
                consoleLine("group call key", QStringLiteral("the new key can't be used"));
            break;
        case ServerFix::phoneToPhone: {
            QString mode = group_calls::kMeshMode;
            std::optional<QString> why = QStringLiteral("e2ee");
            QCoro::Task<void> move = m_owner.switchTo(std::move(mode), std::move(why));
            // The switch can tear this room down, so nothing of this object is touched after the
            // wait.
            co_await std::move(move);
            break;
        }
        case ServerFix::tell:
            // The note is shown once per join, however often the check finds locked media.
            if (m_told) break;
            m_told = true;
            m_owner.setNote(QString::fromLatin1(kTellText));
            m_owner.notify();
            break;
    }
}

// ---- The local participant's media ----

QCoro::Task<void> GroupCallServerMode::setMicrophone(bool on) {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return;
    co_await room->setMicrophone(on);
}

QCoro::Task<void> GroupCallServerMode::cameraOff() {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return;
    try {
        co_await room->setCamera(false);
    } catch (const std::exception&) {
        // A camera that cannot be stopped is stopped with the room.
    }
}

QCoro::Task<bool> GroupCallServerMode::cameraBack() {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return false;
    bool live = false;
    try {
        const std::optional<callserver::LocalPublication> before = room->cameraPublication();
        // A missing, trackless or muted publication has to be switched on; a live one is restarted
        // instead, to get the camera running anew.
        if (!before || !before->track || before->muted)
            co_await room->setCamera(true);
        else
            co_await room->restartCamera();
        // Read again after the change, because the answer depends on the publication that exists
        // now; a call that returned without an error isn't enough.
        const std::optional<callserver::LocalPublication> after = room->cameraPublication();
        live = after && after->track && !after->muted;
    } catch (const std::exception& failure) {
        consoleLine("group call camera", errorText(failure));
        live = false;
    }
    co_return live;
}

QCoro::Task<std::optional<bool>> GroupCallServerMode::flipCamera(bool front) {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return std::nullopt;
    const std::optional<callserver::LocalPublication> camera = room->cameraPublication();
    if (!camera || !camera->track) co_return std::nullopt;
    std::optional<bool> facing;
    try {
        facing = co_await room->flipCamera(front);
    } catch (const std::exception& failure) {
        // After a failure the answer stays none, the same as when there was no camera to flip.
        consoleLine("group call camera", errorText(failure));
    }
    co_return facing;
}

QCoro::Task<bool> GroupCallServerMode::shareScreen(QString screenId) {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return false;
    // Unlike in stopScreen, a failure here goes on to the caller.
    const std::optional<callserver::LocalPublication> shared = co_await room->setScreenShare(true, screenId);
    co_return shared.has_value();
}

QCoro::Task<void> GroupCallServerMode::stopScreen() {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return;
    const QString noScreen;
    try {
        co_await room->setScreenShare(false, noScreen);
    } catch (const std::exception&) {
        // The share ends with the room at the latest.
    }
}

QCoro::Task<std::optional<qint64>> GroupCallServerMode::cameraFramesSent() {
    const std::shared_ptr<CallRoom> room = m_room;
    if (!room) co_return std::nullopt;
    const std::optional<callserver::LocalPublication> camera = room->cameraPublication();
    if (!camera || !camera->track) co_return std::nullopt;
    // Taken before the wait, so the frames are looked up for the track that was published when the
    // question was asked.
    const QString trackId = camera->track->id();
    Json stats;
    try {
        stats = co_await room->senderStats();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return camera_back::cameraFrames(stats, trackId);
}

void GroupCallServerMode::setSpeaker(bool on) {
    const GroupCall* call = m_owner.current();
    // Without a room, or with the call in another mode, the request is dropped.
    if (!m_room || !call || call->mode != group_calls::kServerMode) return;
    try {
        m_room->setSpeakerphone(on);
    } catch (const std::exception&) {
        // The output stays as it was.
    }
}
