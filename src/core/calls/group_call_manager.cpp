/*
 * Runs the one group call this device can be in, and keeps the last known call of each chat. Chat
 * messages and device signals enter one queue, and drain() applies them in order to shared
 * GroupCall objects, so m_known, m_current and m_ringing may point at the same call. start()
 * announces a call and hands over to join(), which opens direct connections or the call server's
 * room; leave() undoes this through depart(). Nearly every co_await can outlast the engine or the
 * call, so the code after it checks a weak self pointer, and often the call too, before touching
 * members.
 */
#include "core/calls/group_call_manager.h"

#include <QPointer>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <utility>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/call_ring.h"
#include "core/calls/calls.h"
#include "core/calls/group_mesh.h"
#include "core/crypto/crypto.h"
#include "core/session/payload.h"
#include "core/session/session.h"

using namespace std::chrono_literals;

namespace {

const QString kNeedsServer = QStringLiteral("This call needs our call server, which isn't set up yet.");

bool is(const QString& kind, const char* name) { return kind == QLatin1String(name); }

// Accepts only a JSON integer: 5 gives 5, while "5", 5.0 and a missing key give nullopt.
std::optional<qint64> integer(const Json& body, std::string_view key) {
    const Json* value = json::find(body, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<qint64>();
}

// A one-time gate a coroutine waits at until something opens it; the waiter resumes at once, inside the
// call that opens it.
struct Gate {
    // Holds a single waiter; a second coroutine waiting at the same gate would overwrite the
    // first, which would then not be resumed.
    std::coroutine_handle<> waiting;
    bool open = false;
    void release() {
        if (open) return;
        // The flag is set and the handle cleared before resuming, because the resumed code runs
        // inside this call and may come back to release(). The timer and the finished task can
        // both call it, and only the first has an effect.
        open = true;
        if (waiting) std::exchange(waiting, {}).resume();
    }
    // What a coroutine awaits; it may be copied on the way, the gate is shared.
    struct Wait {
        std::shared_ptr<Gate> gate;
        // An open gate does not suspend at all. This matters when the task finished before the
        // wait began: release() has already run by then and nobody would resume the waiter.
        bool await_ready() const { return gate->open; }
        void await_suspend(std::coroutine_handle<> handle) const { gate->waiting = handle; }
        void await_resume() const {}
    };
};

// Finishes the task, then opens the gate.
QCoro::Task<void> finishInto(QCoro::Task<void> task, std::shared_ptr<Gate> gate) {
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // The caller only waits; a failure counts as finished.
    }
    // Placed after the handler so that success and failure both open the gate.
    gate->release();
}

// Waits for the task at most `limit` on the program's clock (the timer measures it); failures and the
// time-out are both swallowed, and a task that runs over keeps running on its own.
QCoro::Task<void> awaitAtMost(QCoro::Task<void> task, std::chrono::milliseconds limit, ClockTimer* timer) {
    // The gate is shared by the timer's slot, the detached task and this coroutine. A task that
    // finishes after the time-out still finds it alive, and its late release() does nothing.
    auto gate = std::make_shared<Gate>();
    const QMetaObject::Connection expiry = QObject::connect(timer, &ClockTimer::timeout, [gate] { gate->release(); });
    timer->start(limit);
    runDetached(finishInto(std::move(task), gate), nullptr);
    const Gate::Wait wait{gate};
    co_await wait;
    // The same timer serves one wait after another, as in depart(), so each wait removes its own
    // slot and stops the timer before the next one starts it.
    QObject::disconnect(expiry);
    timer->stop();
}

QString memberText(qint64 member) { return QString::number(member); }

// A call's "start" as its devices send it: its key (or that it comes from the chat's group), its mode and the
// sender's device; a room rings nobody.
Json startBody(const GroupCall& call, qint64 device) {
    Json body{{"k", "start"}, {"id", call.id}, {"video", call.video}};
    if (call.mlsKey)
        body["kx"] = "mls";
    else
        body["key"] = call.key;
    body["mode"] = call.mode;
    body["dev"] = device;
    if (call.room) {
        // The empty list has to be sent: takeMessage() reads a start without a "ring" list as
        // ringing everyone.
        body["ring"] = Json::array();
        body["room"] = true;
    }
    return body;
}

// Gives callbacks that must return a task something to return when the engine is gone.
QCoro::Task<void> nothingToDo() { co_return; }

// Releases the media of a disposed engine on its own, after the engine may be gone.
QCoro::Task<void> releaseMedia(std::unique_ptr<GroupMeshMedia> mesh, std::unique_ptr<GroupCallServer> server) {
    // The parameters own both objects, so they live in this coroutine's frame until the mesh is
    // down and the room is left, whatever happens to the engine.
    co_await mesh->teardown();
    co_await server->leaveRoom();
}

}  // namespace

// Builds the engine with placeholder media first, then fills in the real host, mesh and call
// server if the parent is a Session. With another parent m_host stays null, and enqueue(), start()
// and join() return without doing anything.
GroupCallManager::GroupCallManager(QObject* parent) : GroupCallManager(nullptr, parent) {
    auto* session = qobject_cast<Session*>(parent);
    if (!session) return;
    m_host = std::make_shared<SessionGroupCallHost>(*session);
    // The callbacks hold a weak pointer because dispose() hands the mesh to a detached coroutine
    // that can outlive the engine. Each one therefore has an answer for a missing engine, such as
    // 0 or nullptr.
    QPointer<GroupCallManager> self(this);
    GroupMesh::Owner owner;
    owner.me = [self] { return self ? self->me() : 0; };
    owner.current = [self]() -> const GroupCall* { return self ? self->m_current.get() : nullptr; };
    owner.settingUp = [self] {
        return self && (self->m_state == GroupCallState::joining || self->m_switching);
    };
    owner.notify = [self] {
        if (self) self->notify();
    };
    m_mesh = std::make_unique<GroupMesh>(m_host, std::move(owner));
    useCallServer();
}

// Starts with plain GroupMeshMedia and GroupCallServer objects so that m_mesh and m_server can be
// called without null checks. setMesh(), setServer() and dispose() keep that rule by putting a new
// plain object in place of an absent one.
GroupCallManager::GroupCallManager(std::unique_ptr<GroupCallHost> host, QObject* parent)
    : QObject(parent),
      m_host(std::move(host)),
      m_mesh(std::make_unique<GroupMeshMedia>()),
      m_server(std::make_unique<GroupCallServer>()),
      m_ringTimer(new ClockTimer(this)),
      m_aloneTimer(new ClockTimer(this)),
      m_callTimer(new ClockTimer(this)),
      m_sizeTimer(new ClockTimer(this)),
      m_leaveTimer(new ClockTimer(this)) {
    connect(m_ringTimer, &ClockTimer::timeout, this, &GroupCallManager::stopRinging);
    // m_aloneCall is read when the timer fires, and aloneFired() compares it with the joined call,
    // so a timer armed for one call does not end another.
    connect(m_aloneTimer, &ClockTimer::timeout, this, [this] { aloneFired(m_aloneCall); });
    connect(m_callTimer, &ClockTimer::timeout, this, &GroupCallManager::callTick);
    connect(m_sizeTimer, &ClockTimer::timeout, this, &GroupCallManager::sizeTick);
    m_camRetry = new CameraRetry([this] { retryCamera(); }, this);
}

GroupCallManager::~GroupCallManager() {
    m_disposed = true;
    // The stored id is zeroed while it is handed over, so a dispose() before destruction does not
    // remove the listener twice.
    if (m_host) m_host->removeEpochListener(std::exchange(m_epochListener, 0));
}

void GroupCallManager::setMesh(std::unique_ptr<GroupMeshMedia> mesh) {
    m_mesh = mesh ? std::move(mesh) : std::make_unique<GroupMeshMedia>();
}

void GroupCallManager::setServer(std::unique_ptr<GroupCallServer> server) {
    m_server = server ? std::move(server) : std::make_unique<GroupCallServer>();
}

// ---- Reading ----

std::optional<GroupCall> GroupCallManager::knownCall(qint64 chatId) const {
    // Hands out a copy; later messages change the engine's own object and not the caller's.
    if (const CallPtr call = m_known.value(chatId)) return *call;
    return std::nullopt;
}

QList<GroupCall> GroupCallManager::knownCalls() const {
    QList<GroupCall> calls;
    for (const CallPtr& call : m_known) calls.append(*call);
    return calls;
}

std::optional<QString> GroupCallManager::takeNotice() {
    std::optional<QString> note = std::move(m_note);
    // Moving from an optional leaves it engaged, so without the reset the next call would hand out
    // an emptied notice.
    m_note.reset();
    return note;
}

// In a call this is the device's id within that chat, the kind of id used as key in
// GroupCall::devices. Outside a call it is the account's device id, so code that acts on a call
// not joined has to ask myIdIn() itself, as decline() does.
qint64 GroupCallManager::me() const {
    if (!m_host) return 0;
    return m_current ? m_host->myIdIn(m_current->chatId) : m_host->deviceId();
}

// Counts the listed devices without this one: with devices 3, 7 and 9 and own id 7 the result is
// 2. people() counts all three.
qint64 GroupCallManager::others() const {
    if (!m_current) return 0;
    const qint64 mine = me();
    return std::count_if(m_current->devices.keyBegin(), m_current->devices.keyEnd(),
                         [mine](qint64 device) { return device != mine; });
}

qint64 GroupCallManager::people() const { return m_current ? m_current->devices.size() : 0; }

std::optional<qint64> GroupCallManager::myMember(qint64 chatId) const {
    const std::optional<ChatInfo> chat = m_host ? m_host->chat(chatId) : std::nullopt;
    if (!chat) return std::nullopt;
    // The member stored locally for the chat goes first; the chat's own member entry is the
    // fallback. Without either the result is empty, and a start that names the members to ring
    // then does not ring here.
    if (const std::optional<qint64> local = json::optInt(chat->local(), "my_member")) return local;
    if (const std::optional<Member> own = chat->me()) return json::optInt(own->map(), "member_id");
    return std::nullopt;
}

// Creates the recording on first use and wires it to the engine. Code that should act only if a
// recording object exists tests m_rec instead, since calling this would create one.
GroupRecording& GroupCallManager::rec() {
    if (m_rec) return *m_rec;
    QPointer<GroupCallManager> self(this);
    const auto snapshot = [self]() -> std::optional<GroupRecCall> {
        if (!self || !self->m_current || !self->m_host) return std::nullopt;
        // Works on a copy, which the "who" callback below keeps, so names are still looked up in
        // the devices as they were at the snapshot, even after one has left.
        const GroupCall call = *self->m_current;
        GroupRecCall snap;
        snap.callId = call.id;
        snap.chatId = call.chatId;
        const std::optional<ChatInfo> chat = self->m_host->chat(call.chatId);
        snap.allowed = chat && chat->callRecording();
        snap.name = chat ? chat->name() : QString();
        const qint64 mine = self->me();
        for (auto it = call.devices.cbegin(); it != call.devices.cend(); ++it)
            if (it.key() != mine) snap.devices << it.key();
        snap.who = [self, call](qint64 device) { return self ? self->who(call, device) : QStringLiteral("Someone else"); };
        return snap;
    };
    const auto store = [self]() -> CallRecordings* {
        auto* session = self ? qobject_cast<Session*>(self->parent()) : nullptr;
        // Recordings are stored per Session, so an engine driven by another host gets no store.
        return session ? &CallRecordings::of(*session) : nullptr;
    };
    const auto send = [self](qint64 device, Json body) -> QCoro::Task<void> {
        if (!self || !self->m_current || !self->m_host) return nothingToDo();
        return self->m_host->signal(device, self->m_current->chatId, std::move(body));
    };
    m_rec = new GroupRecording(snapshot, store, send, this);
    connect(m_rec, &GroupRecording::changed, this, &GroupCallManager::notify);
    return *m_rec;
}

// Finds the device's member in the call and then that member's name in the chat. An unlisted
// device, an empty member, an unknown chat or a member no longer listed all end in the neutral
// wording. Own devices are told apart by the member entry, not by the device id.
QString GroupCallManager::who(const GroupCall& call, qint64 device) const {
    const QString someone = QStringLiteral("Someone else");
    const std::optional<qint64> member = call.devices.value(device);
    const std::optional<ChatInfo> chat = m_host ? m_host->chat(call.chatId) : std::nullopt;
    if (!member || !chat) return someone;
    for (const Member& entry : chat->members()) {
        if (json::optInt(entry.map(), "member_id") != member) continue;
        if (entry.you()) return QStringLiteral("Your other device");
        return entry.displayName().value_or(entry.name());
    }
    return someone;
}

// Refreshes the copies that readers see before the signal goes out, so that slots already read the
// new state. While moveTo() changes calls both steps are skipped, which hides the short idle state
// in between; moveTo() notifies once at its end.
void GroupCallManager::notify() {
    if (m_moving) return;
    m_ringingView = m_ringing ? std::optional<GroupCall>(*m_ringing) : std::nullopt;
    m_currentView = m_current ? std::optional<GroupCall>(*m_current) : std::nullopt;
    if (!m_disposed) emit changed();
}

void GroupCallManager::setKnown(GroupCall call) {
    const qint64 chatId = call.chatId;
    m_known.insert(chatId, std::make_shared<GroupCall>(std::move(call)));
    notify();
}

void GroupCallManager::setRinging(std::optional<GroupCall> call) {
    m_ringing = call ? std::make_shared<GroupCall>(std::move(*call)) : nullptr;
    notify();
}

void GroupCallManager::setCurrent(std::optional<GroupCall> call) {
    m_current = call ? std::make_shared<GroupCall>(std::move(*call)) : nullptr;
    // A state other than idle without a call would keep a new call from starting or ringing.
    if (!m_current) m_state = GroupCallState::idle;
    notify();
}

// ---- Receiving ----

void GroupCallManager::onMessage(qint64 chatId, std::optional<qint64> senderMember, bool mine, Json body) {
    enqueue(Incoming{false, chatId, senderMember, mine, std::move(body)});
}

void GroupCallManager::onSignal(qint64 fromDevice, std::optional<qint64> chatId, Json body) {
    // Signals reuse the fields of Incoming: sender carries the sending device instead of a member,
    // and mine tells whether a chat id was given, since a missing one is stored as 0. drain()
    // turns this back.
    enqueue(Incoming{true, chatId.value_or(0), fromDevice, chatId.has_value(), std::move(body)});
}

void GroupCallManager::enqueue(Incoming item) {
    if (m_disposed || !m_host) return;
    m_queue.push_back(std::move(item));
    // One drain() runs at a time. While it waits, new items only join the queue, which keeps their
    // order.
    if (!m_draining) runDetached(drain(), "group call");
}

// Payloads and signals are taken one after another in the order they came, also when one waits for the
// chat's device list.
QCoro::Task<void> GroupCallManager::drain() {
    QPointer<GroupCallManager> self(this);
    m_draining = true;
    while (self && !m_disposed && !m_queue.empty()) {
        // The item leaves the queue before it is handled, because handling can suspend while more
        // items are appended or dispose() empties the queue.
        Incoming item = std::move(m_queue.front());
        m_queue.pop_front();
        try {
            if (item.signal) {
                const std::optional<qint64> chatId = item.mine ? std::optional<qint64>(item.chatId) : std::nullopt;
                co_await takeSignal(item.sender.value_or(0), chatId, std::move(item.body));
            } else {
                co_await takeMessage(item.chatId, item.sender, item.mine, std::move(item.body));
            }
        } catch (const std::exception& error) {
            // One failing item is logged and the loop goes on; otherwise the exception would end
            // drain() with m_draining still set, and later items would stay in the queue.
            if (self) consoleLine("group call", errorText(error));
        }
    }
    if (self) m_draining = false;
}

// Applies one chat message in four steps: drop what has no id or is stale, check the device it
// names, find or create the call, then act on its kind. Acting can suspend too, so joined is only
// a snapshot and is asked for again after the peer was closed.
QCoro::Task<void> GroupCallManager::takeMessage(qint64 chatId, std::optional<qint64> sender, bool mine, Json body) {
    QPointer<GroupCallManager> self(this);
    const Json* idField = json::find(body, "id");
    if (!idField || !idField->is_string()) co_return;
    const QString id = json::text(*idField);
    const std::optional<qint64> dev = integer(body, "dev");
    const std::optional<QDateTime> ts = group_calls::parseTime(json::find(body, "ts"));
    // Only a message that carries a readable time can be stale; one without passes this test.
    if (ts && ts->secsTo(Clock::now()) > group_calls::kStaleSeconds) co_return;
    const QString kind = json::string(body, "k");

    // A device speaks only for itself: the chat's device list must name it as a device of the sender.
    if (dev && (is(kind, "start") || is(kind, "join") || is(kind, "leave") || is(kind, "screen"))) {
        const ChatDevice named = co_await m_host->chatDevice(chatId, *dev);
        if (!self || m_disposed) co_return;
        // An unknown device is refused outright. The member is compared only if the list gives
        // one, so in an anonymous chat belonging to the chat is enough.
        if (!named.known || (named.member && named.member != sender)) {
            consoleLine("group call", QStringLiteral("dropped a \"%1\" for device %2 that its sender does not hold")
                                          .arg(kind)
                                          .arg(*dev));
            co_return;
        }
    }

    // The joined call stays itself even when a newer call of its chat has taken its place among the known.
    CallPtr call = m_current && m_current->chatId == chatId && m_current->id == id ? m_current : m_known.value(chatId);
    // A leave or screen for a call not known here has nothing to change. Other kinds may create
    // the call, so a join whose start was missed still makes it known.
    if (!call || call->id != id) {
        if (is(kind, "leave") || is(kind, "screen")) co_return;
        const bool mls = json::string(body, "kx") == QLatin1String("mls");
        std::optional<QString> key = json::optString(body, "key");
        if (!key && mls) key = m_host->mlsKeyNow(chatId, id);
        // The key comes from the message or, for "mls", from the chat's group as known now.
        // Without one the call could not be joined later, so it is not recorded.
        if (!key) co_return;
        call = std::make_shared<GroupCall>();
        call->id = id;
        call->chatId = chatId;
        call->mlsKey = mls;
        call->key = *key;
        call->room = json::flag(body, "room");
        call->video = json::flag(body, "video");
        call->mode = json::optString(body, "mode").value_or(group_calls::kMeshMode);
        // Replaces whatever call the chat had before. If that was the joined one, m_current still
        // holds it, and its messages are found through m_current above.
        m_known.insert(chatId, call);
    }
    const bool joined = joinedCall(call);

    if (is(kind, "start")) {
        if (dev) {
            call->devices.insert(*dev, sender);
            if (json::flag(body, "web")) call->web.insert(*dev);
        }
        const Json* ring = json::find(body, "ring");
        // A missing list rings everyone, otherwise the own member must be in it. With own member
        // 9, [4, 9] rings and [4] or [] does not.
        bool rung = !ring || !ring->is_array();
        if (!rung) {
            const std::optional<qint64> member = myMember(chatId);
            for (const Json& entry : *ring)
                if (member && json::toInt(entry) == member) rung = true;
        }
        // Remembered even if no ring follows, for instance because another call is running; once
        // the call ends it decides whether the call counts as missed.
        if (rung && !mine) call->rungMe = true;
        if (!mine && !joined && rung && !call->room && CallRing::fresh(ts)) ringFor(call, ts);
        if (!mine && call->room) meetRoom(call);
    } else if (is(kind, "join")) {
        if (!dev) co_return;
        call->devices.insert(*dev, sender);
        if (json::flag(body, "web")) call->web.insert(*dev);
        if (json::flag(body, "c2")) call->cam2.insert(*dev);
        if (joined && *dev != me()) {
            if (m_rec && m_rec->recording()) runDetached(m_rec->joined(*dev), "call recording");
            sendHello(call, *dev);
            // The device with the smaller id makes the offer, so exactly one side of each pair
            // does. With own id 3 and newcomer 8 the offer is made here; with own id 8 and
            // newcomer 3 the newcomer offers from join().
            if (call->mode == group_calls::kMeshMode && me() < *dev) m_mesh->offerOnJoin(*call, *dev);
            checkSize();
            checkAlone();
        }
    } else if (is(kind, "leave")) {
        if (!dev) co_return;
        // The device is taken out before the wait below, so anything that runs meanwhile already
        // counts without it.
        call->devices.remove(*dev);
        call->web.remove(*dev);
        call->dropScreen(*dev);
        if (joined && m_rec) m_rec->left(*dev);
        if (joined) {
            co_await m_mesh->closePeer(*dev);
            if (!self || m_disposed) co_return;
        }
        if (call->devices.isEmpty()) {
            if (m_ringing == call) stopRinging();
            if (!joinedCall(call)) {
                if (m_known.value(chatId) == call) m_known.remove(chatId);
                // Missed means that this device was rung, never joined this call, and that it was
                // no room.
                const bool missed = call->rungMe && !m_joined.contains(call->id) && !call->room;
                runDetached(m_host->groupCallOver(chatId, missed, call->video), nullptr);
            }
        }
        // Asked again instead of using joined, because the call may have been left while the peer
        // was closing.
        if (joinedCall(call)) {
            checkSize();
            checkAlone();
        }
    } else if (is(kind, "mode")) {
        const std::optional<QString> mode = json::optString(body, "mode");
        if (mode && *mode != call->mode) {
            call->mode = *mode;
            if (joined) {
                const std::optional<QString> why = json::optString(body, "why");
                if (*mode != group_calls::kServerMode || m_limits.serverAvailable) {
                    // Passes false for announce: the change came from another device, and
                    // announcing it again would have each device repeat it to the chat.
                    co_await switchTo(*mode, why, false);
                } else {
                    // This device can't follow the others to the call server, so it leaves and
                    // shows the reason.
                    m_error = kNeedsServer;
                    co_await leave(std::nullopt);
                }
                if (!self || m_disposed) co_return;
            }
        }
    } else if (is(kind, "screen")) {
        if (!dev) co_return;
        // The own message coming back from the chat; the sharing state was already set here.
        if (*dev == me() && joined) {
            notify();
            co_return;
        }
        if (json::flag(body, "on")) {
            const QDateTime time =
                group_calls::parseTime(json::find(body, "since")).value_or(Clock::now().toUTC());
            call->claimScreen(*dev, time);
            if (joined && m_sharing) {
                // Another device claimed the screen while this one shares. If the claim left this
                // device as the sharer, it repeats its own with the time its sharing began, not
                // the present time. Otherwise the other claim won and the sharing here stops, with
                // a notice naming the winner.
                if (call->sharer == me()) {
                    Json again{{"k", "screen"}, {"id", call->id}, {"dev", me()}, {"on", true}};
                    again["since"] = payload::isoUtc(call->sharingSince.value_or(Clock::now()));
                    runDetached(m_host->sendGroupCall(chatId, std::move(again)), nullptr);
                } else {
                    const QString lost = QStringLiteral("Only one person can share at a time: ") + who(*call, *dev) +
                                         QStringLiteral(" is sharing now, so yours stopped.");
                    co_await stopShare(lost);
                    if (!self || m_disposed) co_return;
                }
            }
        } else {
            call->dropScreen(*dev);
        }
    }
    notify();
}

// Handles signals meant for the joined call and drops those for another chat or call id. The call
// is held in a local pointer, which keeps the object alive if the engine leaves it during the
// device check.
QCoro::Task<void> GroupCallManager::takeSignal(qint64 from, std::optional<qint64> chatId, Json body) {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    if (!call || !chatId || *chatId != call->chatId || json::string(body, "id") != call->id ||
        !json::find(body, "id")->is_string())
        co_return;
    // The sending device must be one of the chat's; its member is the one the chat's list gives it, never
    // the one it claims.
    const ChatDevice named = co_await m_host->chatDevice(call->chatId, from);
    if (!self || m_disposed || !named.known) co_return;
    // The call may have been left or replaced while the device list was fetched.
    if (m_current != call) co_return;
    const std::optional<qint64> member = named.member;
    const QString kind = json::string(body, "k");

    if (is(kind, "gc-decline")) {
        takeDecline(call, from, member);
        if (!self || m_disposed) co_return;
    } else if (is(kind, "gc-hello")) {
        // The value is an optional member, so the test is true both for a device not listed and
        // for one listed without a member; the insert fills in either.
        if (!call->devices.value(from)) call->devices.insert(from, member);
        if (json::flag(body, "web")) call->web.insert(from);
        if (json::flag(body, "c2")) call->cam2.insert(from);
        if (const std::optional<QDateTime> time = group_calls::parseTime(json::find(body, "screen")))
            call->claimScreen(from, *time);
        // Follows the smaller-id rule of a join. The peer check is needed because join() may
        // already have made an offer to this device.
        if (call->mode == group_calls::kMeshMode && me() < from && !m_mesh->hasPeer(from)) m_mesh->offer(*call, from);
        checkSize();
        checkAlone();
    } else if (is(kind, "gc-offer")) {
        if (call->mode != group_calls::kMeshMode) co_return;
        // An offer can arrive before the sender's join message, so the device is added here as
        // well.
        if (!call->devices.value(from)) call->devices.insert(from, member);
        m_mesh->onSignal(*call, from, kind, body);
    } else if (is(kind, "gc-answer") || is(kind, "gc-cam2")) {
        m_mesh->onSignal(*call, from, kind, body);
    } else if (is(kind, "gc-rec") || is(kind, "gc-rec-ok")) {
        rec().onSignal(from, body);
    }
    if (self) notify();
}

void GroupCallManager::takeDecline(const CallPtr& call, qint64 from, std::optional<qint64> member) {
    // Declines are counted per member, so two devices of one person count once. Where the chat
    // names no member, the device id stands in.
    call->declined.insert(memberText(member.value_or(from)));
    const std::optional<ChatInfo> chat = m_host->chat(call->chatId);
    // An unknown chat gives 0 and a missing count gives 1; both fail the test below, so the call
    // is not ended on an unknown group size.
    const qint64 count = chat ? json::optInt(chat->row(), "member_count").value_or(1) : 0;
    // Ends the call only if no other device is in it. The word "declined" in both texts matters:
    // leaveNow() searches the reason for it to choose the label in the call log.
    if (others() == 0 && count > 1 && group_calls::everyoneRungDeclined(call->declined, count, call->ring))
        runDetached(leave(count == 2 ? QStringLiteral("They declined") : QStringLiteral("Everyone declined")),
                    "group call");
}

void GroupCallManager::sendHello(const CallPtr& call, qint64 device) {
    const qint64 mine = me();
    const std::optional<qint64> member = call->devices.value(mine);
    Json hello{{"k", "gc-hello"}, {"id", call->id}, {"m", member ? Json(*member) : Json()}, {"c2", true}};
    // The join message of a newcomer is answered with the running share and its start time, since
    // the newcomer did not get the earlier screen message.
    if (m_sharing && call->sharer == mine)
        hello["screen"] = payload::isoUtc(call->sharingSince.value_or(Clock::now()));
    runDetached(m_host->signal(device, call->chatId, std::move(hello)), nullptr);
}

void GroupCallManager::stopSharing(std::optional<QString> note) {
    runDetached(stopShare(std::move(note)), "group call");
}

void GroupCallManager::setCameraNotice() {
    // A notice not yet taken is kept, so the first one is not lost to a later one.
    if (!m_note) m_note = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");
}

void GroupCallManager::startCameraRetry() {
    m_camRetry->start(Clock::now());
}

// ---- Starting, joining and leaving ----

QCoro::Task<void> GroupCallManager::loadLimits() {
    if (!m_host) co_return;
    QPointer<GroupCallManager> self(this);
    try {
        const Json answer = co_await m_host->get(QStringLiteral("/calls/config"));
        if (self) m_limits.apply(answer);
    } catch (const std::exception&) {
        // The limits known so far stay.
    }
}

// Creates a call, announces it in the chat and joins it. Another call can begin during each wait
// before the announcement, so idle() is asked again after every one of them.
QCoro::Task<void> GroupCallManager::start(qint64 chatId, bool video, std::optional<QList<qint64>> ring, bool room) {
    if (!idle() || !m_host || m_disposed) co_return;
    QPointer<GroupCallManager> self(this);
    const std::optional<ChatInfo> chat = m_host->chat(chatId);
    // A room starts without video unless the chat is known and has callLink().
    if (room && (!chat || !chat->callLink())) video = false;
    co_await loadLimits();
    if (!self || !idle()) co_return;
    // The id is made before the key because the chat's group is asked for the key of this
    // particular call.
    const QString id = group_calls::randomHex(16);
    const qint64 myId = co_await m_host->myIdFor(chatId);
    if (!self || !idle()) co_return;
    std::optional<QString> mlsKey;
    try {
        mlsKey = co_await m_host->mlsCallKey(chatId, id);
    } catch (const std::exception&) {
        // Without the chat's key the call carries a key of its own.
    }
    if (!self || !idle()) co_return;

    auto call = std::make_shared<GroupCall>();
    call->id = id;
    call->chatId = chatId;
    call->video = video;
    call->room = room;
    call->mlsKey = mlsKey.has_value();
    call->key = mlsKey.value_or(QString::fromLatin1(crypto::randomBytes(32).toBase64()));
    if (ring && !room) call->ring = QSet<qint64>(ring->cbegin(), ring->cend());
    // Known before it is sent, so messages about it find this object. If sending fails it is
    // removed again, but only if the chat's entry is still this call.
    m_known.insert(chatId, call);

    Json body = startBody(*call, myId);
    // Without a list the field stays out, which rings everyone. A room already carries the empty
    // list from startBody().
    if (!room && ring) {
        Json list = Json::array();
        for (qint64 member : *ring) list.push_back(member);
        body["ring"] = std::move(list);
    }
    try {
        co_await m_host->sendGroupCall(chatId, std::move(body));
    } catch (const std::exception& failure) {
        if (!self) co_return;
        if (m_known.value(chatId) == call) m_known.remove(chatId);
        m_error = calls::plainCallError(failure);
        notify();
        co_return;
    }
    if (!self) co_return;
    // join() takes a copy but looks the call up by chat and id, so the shared object is the one
    // joined as long as it is still known.
    GroupCall started = *call;
    co_await join(std::move(started));
}

// Enters a call in a fixed order: limits and identity, the checks that can refuse, the shared
// state, the join message, then the media. Refusals come before m_current is set and only need an
// error text; a failure after that point has to go through leave().
QCoro::Task<void> GroupCallManager::join(GroupCall asked) {
    if (!idle() || !m_host || m_disposed) co_return;
    QPointer<GroupCallManager> self(this);
    m_otherRoom.reset();
    // The known object is preferred to the given copy, because incoming messages update that one.
    // A call no longer known is put back in its chat's place.
    CallPtr call = m_known.value(asked.chatId);
    if (!call || call->id != asked.id) {
        call = std::make_shared<GroupCall>(std::move(asked));
        m_known.insert(call->chatId, call);
    }
    co_await loadLimits();
    if (!self) co_return;
    try {
        co_await m_host->myIdFor(call->chatId);
    } catch (const std::exception&) {
        // The identity known so far serves.
    }
    if (!self || !idle() || m_disposed) co_return;

    const qint64 limit = m_limits.max(call->video);
    // Compares before this device is added: with a limit of 8, a call listing 7 devices can be
    // joined and one listing 8 is refused.
    if (call->devices.size() >= limit) {
        m_error = QStringLiteral("This call is full (%1 people).").arg(limit);
        notify();
        co_return;
    }
    if (call->mode == group_calls::kServerMode && !m_limits.serverAvailable) {
        m_error = kNeedsServer;
        notify();
        co_return;
    }

    m_mesh->clearHeal();
    if (m_ringing == call) stopRinging();
    // Set together with the state before the first message goes out, so that signals answering it
    // find the call and a second start() or join() sees the engine busy.
    m_current = call;
    m_state = GroupCallState::joining;
    m_error.clear();
    m_why.reset();
    m_talkSince.reset();
    m_someoneCame = false;
    // Remembered by id beyond the call itself, so that its end is not reported as missed later.
    m_joined.insert(call->id);
    m_rules.follow(call->mode, std::nullopt, Clock::now());
    const qint64 myId = me();
    call->devices.insert(myId, json::optInt(m_host->chat(call->chatId).value_or(ChatInfo(Json::object())).local(),
                                            "my_member"));
    notify();

    try {
        if (call->mode != group_calls::kServerMode) {
            co_await m_mesh->checkRoute(call->chatId);
            if (!self || !stillJoined(call)) co_return;
        }
        Json body{{"k", "join"}, {"id", call->id}, {"dev", myId}, {"mode", call->mode}, {"video", call->video}};
        if (call->mlsKey) body["kx"] = "mls";
        if (call->room) body["room"] = true;
        body["c2"] = true;
        co_await m_host->sendGroupCall(call->chatId, std::move(body));
        if (!self || !stillJoined(call)) co_return;
        if (call->mode == group_calls::kServerMode) {
            co_await m_server->joinRoom(*call);
        } else {
            co_await openMedia(call);
            if (!self || !stillJoined(call)) co_return;
            const QList<qint64> devices = call->devices.keys();
            // Offers go only to larger ids. Devices with smaller ids offer themselves when the
            // join message reaches them.
            for (qint64 device : devices)
                if (device != myId && device > myId) m_mesh->offer(*call, device);
        }
        if (!self || !stillJoined(call)) co_return;
        m_state = GroupCallState::active;
        if (!m_joinedAt) m_joinedAt = Clock::now();
        // Both timers are started again by their own handlers for as long as the call is active.
        m_callTimer->start(5s);
        m_sizeTimer->start(30s);
        notify();
        checkSize();
        checkAlone();
        // Met only while it still runs.
        if (const CallPtr other = std::exchange(m_otherRoom, nullptr); other && m_known.value(other->chatId) == other)
            meetRoom(other);
    } catch (const std::exception& failure) {
        if (!self) co_return;
        m_error = calls::plainCallError(failure);
    }
    // Reached with the state still joining if something failed above. The leave stands outside the
    // handler because C++ does not allow co_await in a catch block.
    if (self && m_current == call && m_state == GroupCallState::joining) co_await leave(std::nullopt);
}

// Guards leaveNow() with m_leaving, since the alone timer, a decline and the user can all ask to
// leave while it waits. Exceptions are caught so that the flag is cleared again.
QCoro::Task<void> GroupCallManager::leave(std::optional<QString> why) {
    if (!m_current || m_leaving) co_return;
    QPointer<GroupCallManager> self(this);
    m_leaving = true;
    try {
        co_await leaveNow(std::move(why));
    } catch (const std::exception& error) {
        if (self) consoleLine("group call", errorText(error));
    }
    if (self) m_leaving = false;
}

QCoro::Task<void> GroupCallManager::leaveNow(std::optional<QString> why) {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    m_why = why;
    // Read before depart(), which resets both times. A room counts from joining, another call from
    // the first company: joined at 10:00:00, company at 10:00:20 and left at 10:02:20 gives 140
    // seconds for a room and 120 otherwise.
    const std::optional<QDateTime> from = call->room ? m_joinedAt : m_talkSince;
    std::optional<qint64> seconds;
    if (from) seconds = from->secsTo(Clock::now());
    const bool talked = call->room || m_someoneCame;
    co_await depart();
    if (!self) co_return;
    // The own device was removed in depart(), so an empty list means nobody is left and the chat
    // no longer has a call.
    if (call->devices.isEmpty() && m_known.value(call->chatId) == call) m_known.remove(call->chatId);
    notify();

    std::optional<QString> label;
    // A text is needed only without a duration. A room that failed before it became active still
    // gets the neutral one, and the reason's wording tells a decline from no answer.
    if (!seconds) {
        if (talked)
            label = QStringLiteral("Group call");
        else if (why && why->contains(QLatin1String("declined")))
            label = QStringLiteral("Declined");
        else
            label = QStringLiteral("No answer");
    }
    GroupCallHost::LogEntry entry{label, call->video, std::nullopt, seconds};
    try {
        co_await m_host->logCall(call->chatId, std::move(entry));
    } catch (const std::exception& error) {
        if (self) consoleLine("group call", errorText(error));
    }
}

// Leaves the joined call: tells its devices, stops the call's timers and its media, and is idle after.
QCoro::Task<void> GroupCallManager::depart() {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    m_aloneTimer->stop();
    m_talkSince.reset();
    const qint64 myId = me();
    // me() is read first and the device removed after it. The object may stay in m_known as a call
    // of the others, so it must not list this device any longer.
    call->devices.remove(myId);
    call->dropScreen(myId);
    Json body{{"k", "leave"}, {"id", call->id}, {"dev", myId}};
    co_await awaitAtMost(m_host->sendGroupCall(call->chatId, std::move(body)), std::chrono::seconds(kLeaveSendSeconds), m_leaveTimer);
    if (!self) co_return;
    m_callTimer->stop();
    m_sizeTimer->stop();
    co_await awaitAtMost(teardown(), std::chrono::seconds(kTeardownSeconds), m_leaveTimer);
    if (!self) co_return;
    // Cleared only after the teardown, whose callbacks may still ask for the current call.
    m_current.reset();
    m_state = GroupCallState::idle;
    m_joinedAt.reset();
}

// Stops the media of both modes without changing the call itself, so that depart() and switchTo()
// can share it. The recording is told first, while the media it belongs to is still there.
QCoro::Task<void> GroupCallManager::teardown() {
    QPointer<GroupCallManager> self(this);
    if (m_rec) m_rec->callOver();
    clearLocalMedia();
    co_await m_mesh->teardown();
    if (!self) co_return;
    co_await m_server->leaveRoom();
}

// Moves the joined call between direct connections and the call server: tear down, then open the
// other kind. While m_switching is set a second move is ignored, and the size and quality checks
// stay quiet. With announce the other devices are told to follow.
QCoro::Task<void> GroupCallManager::switchTo(QString mode, std::optional<QString> why, bool announce) {
    if (!m_current || m_switching) co_return;
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    m_switching = true;
    try {
        m_rules.follow(mode, why, Clock::now());
        call->mode = mode;
        if (mode == group_calls::kMeshMode && why == QLatin1String("e2ee")) {
            // From now on checkQuality() asks for this call to stay on direct connections, so that
            // poor quality does not send it back to where it failed.
            call->serverFailed = true;
            if (!m_note)
                m_note = QStringLiteral(
                    "Some video or sound couldn't be unlocked on our call server, so the call went back to "
                    "direct connections.");
        }
        if (m_sharing) {
            const QString where =
                mode == group_calls::kServerMode ? QStringLiteral("to our call server") : QStringLiteral("back to direct connections");
            const QString moved = QStringLiteral("The call moved ") + where +
                                  QStringLiteral(", so your screen sharing stopped: share it again if you like.");
            // Sharing is ended before the teardown, while the old connections exist and a reason
            // can be given.
            co_await stopShare(moved);
            if (!self) co_return;
        }
        if (m_bothOn && mode == group_calls::kServerMode && !m_note)
            m_note = QStringLiteral("The call moved to our call server, so Both cameras stopped: it works in video calls "
                                    "of up to %1 people.")
                         .arg(m_limits.meshVideo);
        if (announce) {
            Json body{{"k", "mode"}, {"id", call->id}, {"mode", mode}, {"why", why ? Json(*why) : Json()}};
            co_await m_host->sendGroupCall(call->chatId, std::move(body));
            if (!self) co_return;
        }
        co_await teardown();
        if (!self) co_return;
        if (mode != group_calls::kServerMode) {
            co_await openMedia(call);
            if (!self) co_return;
            const qint64 myId = me();
            const QList<qint64> devices = call->devices.keys();
            for (qint64 device : devices)
                if (device > myId) m_mesh->offer(*call, device);
        } else {
            co_await m_server->joinRoom(*call);
        }
    } catch (const std::logic_error& failure) {
        if (self) m_error = QStringLiteral("Couldn't move the call: ") + QString::fromStdString(failure.what());
    } catch (const std::exception& failure) {
        if (self) m_error = QStringLiteral("Couldn't move the call: ") + errorText(failure);
    }
    if (!self) co_return;
    // Reached after success and failure alike; left set, it would block every later move.
    m_switching = false;
    notify();
}

// ---- Two room calls in one chat ----

// A room call starts without asking who is in the chat's call already, and someone who came into the chat
// after a call began never heard its start: two people can end up alone in two calls of one chat. The
// call whose id sorts first, or that holds more than one device, is the one kept: a device alone in the
// other goes over to it; every other device answers the newcomer's start once with its own call's, so
// that the newcomer learns of it.
void GroupCallManager::meetRoom(const CallPtr& other) {
    const CallPtr mine = m_current;
    if (!mine || !mine->room || mine->chatId != other->chatId || mine->id == other->id || m_leaving || m_moving) return;
    // Moving away in the middle of join() would cut across its steps, so the other room is kept
    // and join() comes back to it once active.
    if (m_state != GroupCallState::active) {
        m_otherRoom = other;
        return;
    }
    const qint64 myId = me();
    bool alone = true;
    for (auto it = mine->devices.cbegin(); it != mine->devices.cend(); ++it)
        if (it.key() != myId) alone = false;
    // Both sides judge by the same ids, so only one of them moves: if "a7" and "b2" each hold one
    // device, the one in "b2" goes over. If "b2" holds two devices and "a7" one, the lone device
    // moves instead.
    const bool theirsKept = other->id < mine->id || other->devices.size() > 1;
    if (alone && theirsKept) {
        runDetached(moveTo(*other), "group call");
        return;
    }
    // One answer per foreign call; without this memory two rooms could go on answering each
    // other's starts.
    if (m_met.contains(other->id)) return;
    m_met.insert(other->id);
    announceStart(*mine);
}

void GroupCallManager::announceStart(const GroupCall& call) {
    runDetached(m_host->sendGroupCall(call.chatId, startBody(call, me())), "group call");
}

// Uses depart() rather than leave(), so the change of rooms writes no call log entry. m_moving
// silences notify() and keeps a further meetRoom() from starting a second move.
QCoro::Task<void> GroupCallManager::moveTo(GroupCall other) {
    QPointer<GroupCallManager> self(this);
    m_moving = true;
    co_await depart();
    if (!self) co_return;
    co_await join(std::move(other));
    if (!self) co_return;
    m_moving = false;
    notify();
}

// ---- Ringing and declines ----

void GroupCallManager::ringFor(const CallPtr& call, const std::optional<QDateTime>& start) {
    if (m_state != GroupCallState::idle || m_current) return;
    const std::optional<ChatInfo> chat = m_host->chat(call->chatId);
    if (!chat || chat->inVault() || chat->muted()) return;
    if (chat->isRequest()) {
        // A chat that is still a request does not ring, but leaves one log entry per call id;
        // repeated starts of that call add no more.
        if (m_silenced.contains(call->id)) return;
        m_silenced.insert(call->id);
        GroupCallHost::LogEntry entry{QStringLiteral("Silenced call (not accepted yet)"), call->video, false,
                                      std::nullopt};
        runDetached(m_host->logCall(call->chatId, std::move(entry)), "group call");
        return;
    }
    m_ringing = call;
    // Rings only for what is left since the call's start, so a start that arrives late rings for a
    // shorter time.
    m_ringTimer->start(group_calls::groupRingLeft(start, Clock::now()));
    CallRing::instance().ring(call->chatId, chat->name(), call->video);
    notify();
}

void GroupCallManager::stopRinging() {
    m_ringTimer->stop();
    if (!m_ringing) {
        // Nothing rings any more, but the readers' copy may still show a call, so it is refreshed.
        if (m_ringingView) notify();
        return;
    }
    m_ringing.reset();
    CallRing::instance().stop();
    CallRing::instance().over();
    notify();
}

void GroupCallManager::decline() {
    // Taken before stopRinging(), which clears m_ringing.
    const CallPtr call = m_ringing;
    stopRinging();
    if (!call || !m_host) return;
    const std::optional<ChatInfo> chat = m_host->chat(call->chatId);
    const std::optional<qint64> member = chat ? json::optInt(chat->local(), "my_member") : std::nullopt;
    // Asks for the id in this chat directly: the ringing call is not the joined one, so me() would
    // give the account's device id here.
    const qint64 myId = m_host->myIdIn(call->chatId);
    const QList<qint64> devices = call->devices.keys();
    for (qint64 device : devices) {
        if (device == myId) continue;
        Json body{{"k", "gc-decline"}, {"id", call->id}, {"m", member ? Json(*member) : Json()}};
        runDetached(m_host->signal(device, call->chatId, std::move(body)), nullptr);
    }
}

QCoro::Task<void> GroupCallManager::ringAgain(std::optional<QList<qint64>> people) {
    const CallPtr call = m_current;
    if (!call) co_return;
    // No list means everyone, so the limit on who is rung and all earlier declines go. With a list
    // only those members get a fresh chance; a call that rang everyone has no ring set and needs
    // no addition.
    if (!people) {
        call->ring.reset();
        call->declined.clear();
    } else {
        for (qint64 member : *people) {
            if (call->ring) call->ring->insert(member);
            call->declined.remove(memberText(member));
        }
    }
    // Starts the full waiting time again, since otherwise the time left from the first ring could
    // end the call while people are still being rung.
    if (!m_someoneCame) {
        m_aloneCall = call->id;
        m_aloneTimer->start(std::chrono::seconds(kAloneSeconds));
    }
    Json body{{"k", "start"}, {"id", call->id}, {"video", call->video}};
    if (call->mlsKey)
        body["kx"] = "mls";
    else
        body["key"] = call->key;
    body["mode"] = call->mode;
    body["dev"] = me();
    if (people) {
        Json list = Json::array();
        for (qint64 member : *people) list.push_back(member);
        body["ring"] = std::move(list);
    }
    notify();
    co_await m_host->sendGroupCall(call->chatId, std::move(body));
}

// ---- Being alone, the call timers ----

void GroupCallManager::checkAlone() {
    // Called after each change of the devices. Alone in a call that is no room, it arms the timer
    // that ends the call; company stops the timer and marks the start of the talk. A room with one
    // device may wait without limit.
    if (!m_current || m_state == GroupCallState::idle) return;
    if (others() < 1 && !m_current->room) {
        // A running timer is kept, so repeated checks do not push its end further away.
        if (m_aloneTimer->isActive()) return;
        if (m_someoneCame) {
            const std::optional<ChatInfo> chat = m_host->chat(m_current->chatId);
            // In a chat of two nobody else can come, so the call ends at once when the other
            // leaves. An unknown chat counts as 3 and gets the timer; a missing member count gives
            // 1 and ends the call as well.
            const qint64 count = chat ? json::optInt(chat->row(), "member_count").value_or(1) : 3;
            if (count <= 2) {
                runDetached(leave(QStringLiteral("They left the call")), "group call");
                return;
            }
        }
        m_aloneCall = m_current->id;
        m_aloneTimer->start(std::chrono::seconds(m_someoneCame ? kAloneSoonSeconds : kAloneSeconds));
    } else if (others() > 0) {
        m_someoneCame = true;
        if (!m_talkSince) m_talkSince = Clock::now();
        m_aloneTimer->stop();
    }
}

void GroupCallManager::aloneFired(QString callId) {
    // Checked again on firing: the call may have changed or someone may have come since the timer
    // was armed.
    if (!m_current || m_current->id != callId || others() >= 1) return;
    runDetached(leave(m_someoneCame ? QStringLiteral("Everyone else left") : QStringLiteral("No one joined")),
                "group call");
}

void GroupCallManager::checkSize() {
    if (!m_current || m_switching) return;
    // The rules decide from the number of devices, this one included, and a move they ask for is
    // announced to the others. sizeTick() repeats the question every 30 seconds, so a decision
    // that depends on time is also made when nobody comes or goes.
    if (const std::optional<QString> mode = m_rules.onSize(people(), m_current->video, m_limits, Clock::now()))
        runDetached(switchTo(*mode, m_rules.why(), true), "group call");
}

QCoro::Task<void> GroupCallManager::checkQuality() {
    const CallPtr call = m_current;
    if (!call || call->mode != group_calls::kMeshMode || m_switching) co_return;
    QPointer<GroupCallManager> self(this);
    const MeshQuality found = co_await m_mesh->quality();
    // Measuring takes time; a result for a call left or moved meanwhile must not move the present
    // one.
    if (!self || m_current != call || m_switching) co_return;
    m_route = found.viaRelay ? QStringLiteral("Via server") : QStringLiteral("Direct");
    const bool bad = group_calls::badQuality(found.lowestKbps, found.peers, call->video, found.worstLoss, found.worstRttMs);
    // A web device in the call, or an earlier failure on the call server, speaks against moving
    // there, and the rules are told so.
    const bool stayInMesh = !call->web.isEmpty() || call->serverFailed;
    if (m_rules.onQuality(bad, m_limits, stayInMesh, Clock::now()))
        runDetached(switchTo(group_calls::kServerMode, QStringLiteral("quality"), true), "group call");
    notify();
}

// The 5-second pass of a joined call: the quality check, then the heal pass of the mesh.
QCoro::Task<void> GroupCallManager::tick() {
    QPointer<GroupCallManager> self(this);
    const CallPtr call = m_current;
    co_await checkQuality();
    // The mode is read after the quality check, so a move that began in it is already taken into
    // account.
    if (self && call && m_current == call && call->mode == group_calls::kServerMode) co_await m_server->checkMedia();
    if (!self || m_current != call || !call) co_return;
    if (call->mode != group_calls::kMeshMode || m_switching || m_leaving || m_state != GroupCallState::active) co_return;
    const bool changed = co_await m_mesh->heal(*call);
    // Healing can change who is in the call, and only then are its size and the alone timer looked
    // at again.
    if (!self || m_current != call || !changed) co_return;
    checkSize();
    checkAlone();
    notify();
}

void GroupCallManager::callTick() {
    if (!m_current || m_state != GroupCallState::active) return;
    // Armed again before the work starts, so a slow pass does not delay the next one. Once the
    // call is no longer active the early return ends the chain.
    m_callTimer->start(5s);
    if (m_rec) m_rec->recheck();
    runDetached(tick(), "group call");
    runDetached(watchCamera(), "group call");
}

void GroupCallManager::sizeTick() {
    if (!m_current || m_state != GroupCallState::active) return;
    m_sizeTimer->start(30s);
    checkSize();
}

// Ends the engine at once without telling the chat, and may be called more than once. The flag is
// set first so that waiting coroutines and callbacks stop at their next check and notify() emits
// nothing more.
void GroupCallManager::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    if (m_host) m_host->removeEpochListener(std::exchange(m_epochListener, 0));
    m_ringTimer->stop();
    m_aloneTimer->stop();
    m_callTimer->stop();
    m_sizeTimer->stop();
    m_queue.clear();
    m_current.reset();
    m_ringing.reset();
    m_state = GroupCallState::idle;
    m_sharing = false;
    m_camRetry->stop();
    // The media are handed over because closing them takes time that this call does not wait for.
    runDetached(releaseMedia(std::move(m_mesh), std::move(m_server)), "group call");
    // Coroutines still on their way may call these pointers, so plain objects take the place of
    // those moved out.
    m_mesh = std::make_unique<GroupMeshMedia>();
    m_server = std::make_unique<GroupCallServer>();
}

// ---- Call-server mode ----

GroupCallServerMode& GroupCallManager::useCallServer(GroupCallServerMode::RoomFactory rooms) {
    QPointer<GroupCallManager> self(this);
    GroupCallServerMode::Owner owner;
    owner.current = [self]() -> GroupCall* { return self ? self->m_current.get() : nullptr; };
    owner.switching = [self] { return self && self->m_switching; };
    owner.serverAvailable = [self] { return self && self->m_limits.serverAvailable; };
    owner.meshLimit = [self](bool video) { return self ? self->m_limits.mesh(video) : qint64(0); };
    owner.devices = [self] { return self ? self->people() : qint64(0); };
    owner.muted = [self] { return self && self->m_muted; };
    owner.cameraOff = [self] { return self && self->m_cameraOff; };
    owner.sharing = [self] { return self && self->m_sharing; };
    owner.notify = [self] {
        if (self) self->notify();
    };
    owner.setNote = [self](QString note) {
        if (self) self->m_note = std::move(note);
    };
    owner.setRoute = [self](QString route) {
        if (self) self->m_route = std::move(route);
    };
    owner.setSpeakerOn = [self](bool on) {
        if (self) self->m_speakerOn = on;
    };
    owner.cameraLost = [self] {
        if (!self) return;
        self->m_cameraLost = true;
        self->setCameraNotice();
        self->startCameraRetry();
    };
    owner.stopSharing = [self] {
        if (self) self->stopSharing(std::nullopt);
    };
    owner.leave = [self]() -> QCoro::Task<void> { return self ? self->leave(std::nullopt) : nothingToDo(); };
    owner.switchTo = [self](QString mode, std::optional<QString> why) -> QCoro::Task<void> {
        return self ? self->switchTo(std::move(mode), std::move(why), true) : nothingToDo();
    };
    auto server = std::make_unique<GroupCallServerMode>(m_host, std::move(owner), std::move(rooms));
    GroupCallServerMode& made = *server;
    m_server = std::move(server);
    // Registered once and kept when the server object is replaced: the listener looks up m_server
    // at each epoch, so it reaches the one in use. An answer of 0 leaves the id unset, and a later
    // call tries again.
    if (m_host && !m_epochListener) {
        m_epochListener = m_host->addEpochListener([self](qint64 chatId, qint64 epoch) {
            if (self && !self->m_disposed) self->m_server->onEpoch(chatId, epoch);
        });
    }
    return made;
}
