/*
 * Ties the group call engine to a signed-in Session through a weak pointer, so the host may
 * outlive the session. Plain reads then answer an empty value, while the coroutines that forward
 * to the server go through session() and fail with an exception. Device lists are kept per chat in
 * m_devices; chatDevice() answers from them first and replaces a chat's whole list after a fetch.
 */
#include "core/calls/group_call_host.h"

#include <stdexcept>

#include "core/base/clock.h"
#include "core/calls/call_privacy.h"
#include "core/mls/mls.h"
#include "core/net/api.h"
#include "core/session/session.h"

namespace {

// How long a fetched device list is trusted before a device missing from it makes it be fetched again.
constexpr qint64 kDevicesFreshMs = 2'000;

}  // namespace

SessionGroupCallHost::SessionGroupCallHost(Session& session) : m_session(&session) {}

// A disposed session counts as ended even while its object still exists. Called inside a
// coroutine, the exception is held in the task and reaches whoever awaits it.
Session& SessionGroupCallHost::session() {
    if (!m_session || m_session->disposed()) throw std::runtime_error("The session has ended.");
    return *m_session;
}

bool SessionGroupCallHost::relayOnly(qint64 chatId) const {
    // Without a session the stricter answer, relay only, is given.
    return !m_session || call_privacy::relayOnlyFor(*m_session, chatId);
}

qint64 SessionGroupCallHost::deviceId() const { return m_session ? m_session->account().deviceId() : 0; }

qint64 SessionGroupCallHost::myIdIn(qint64 chatId) const { return m_session ? m_session->myIdIn(chatId) : 0; }

QCoro::Task<qint64> SessionGroupCallHost::myIdFor(qint64 chatId) { co_return co_await session().myIdFor(chatId); }

std::optional<ChatInfo> SessionGroupCallHost::chat(qint64 chatId) const {
    return m_session ? m_session->chatById(chatId) : std::nullopt;
}

std::optional<QString> SessionGroupCallHost::mlsKeyNow(qint64 chatId, const QString& callId) const {
    if (!m_session || !m_session->mls().client()) return std::nullopt;
    return m_session->mls().callKey(chatId, callId);
}

QCoro::Task<std::optional<QString>> SessionGroupCallHost::mlsCallKey(qint64 chatId, QString callId) {
    co_return co_await session().mlsCallKey(chatId, std::move(callId));
}

QCoro::Task<void> SessionGroupCallHost::sendGroupCall(qint64 chatId, Json body) {
    co_await session().sendGroupCall(chatId, std::move(body));
}

QCoro::Task<void> SessionGroupCallHost::signal(qint64 deviceId, qint64 chatId, Json body) {
    co_await session().p2pSignal(deviceId, chatId, std::move(body));
}

QCoro::Task<void> SessionGroupCallHost::groupCallOver(qint64 chatId, bool missed, bool video) {
    co_await session().groupCallOver(chatId, missed, video);
}

QCoro::Task<void> SessionGroupCallHost::logCall(qint64 chatId, LogEntry entry) {
    Session::CallLogOptions options;
    options.group = true;
    options.outgoing = entry.outgoing;
    options.seconds = entry.seconds;
    co_await session().logCall(chatId, entry.label, entry.video, options);
}

QCoro::Task<Json> SessionGroupCallHost::get(QString path) { co_return co_await session().api().get(std::move(path)); }

QCoro::Task<Json> SessionGroupCallHost::post(QString path, Json body) {
    std::optional<Json> payload(std::move(body));
    co_return co_await session().api().post(std::move(path), std::move(payload));
}

int SessionGroupCallHost::addEpochListener(EpochListener listener) {
    // 0 stands for no listener. removeEpochListener() ignores it, so a caller may hand back its
    // stored id without checking.
    if (!m_session || m_session->disposed()) return 0;
    return m_session->mls().addEpochListener(std::move(listener));
}

void SessionGroupCallHost::removeEpochListener(int id) {
    if (id && m_session) m_session->mls().removeEpochListener(id);
}

QCoro::Task<ChatDevice> SessionGroupCallHost::chatDevice(qint64 chatId, qint64 deviceId) {
    // Has three outcomes: a listed device is answered whatever the list's age, a missing one is
    // answered as unknown while the list is fresh, and nullopt asks for a fetch. A device missing
    // from a list 1,500 ms old is unknown at once; at 2,000 ms the list is fetched again.
    const auto lookUp = [this, chatId, deviceId]() -> std::optional<ChatDevice> {
        const auto list = m_devices.constFind(chatId);
        if (list == m_devices.constEnd()) return std::nullopt;
        if (const auto found = list->members.constFind(deviceId); found != list->members.constEnd())
            return ChatDevice{true, *found};
        if (list->at.msecsTo(Clock::now()) < kDevicesFreshMs) return ChatDevice{};
        return std::nullopt;
    };
    if (const std::optional<ChatDevice> known = lookUp()) co_return *known;
    Json keys;
    try {
        keys = co_await session().api().get(QStringLiteral("/chats/%1/keys").arg(chatId));
    } catch (const std::exception&) {
        // Nothing is stored on failure, so an older list stays usable and the next question about
        // a missing device tries again.
        co_return ChatDevice{};
    }
    // The session can end during the request, and m_session is used again below.
    if (!m_session) co_return ChatDevice{};
    DeviceList fetched{Clock::now(), {}};
    if (const Json* devices = json::find(keys, "devices"); devices && devices->is_array()) {
        for (const Json& device : *devices) {
            const std::optional<qint64> id = device.is_object() ? json::optInt(device, "device_id") : std::nullopt;
            // An entry without a member id is still stored, which makes the device known with an
            // empty member.
            if (id) fetched.members.insert(*id, json::optInt(device, "member_id"));
        }
    }
    // This device is in every chat it has, under its id there and with the member the chat gave it.
    if (const std::optional<qint64> myRef = json::optInt(keys, "my_device_ref"); myRef && !fetched.members.contains(*myRef)) {
        const std::optional<ChatInfo> info = m_session->chatById(chatId);
        fetched.members.insert(*myRef, info ? json::optInt(info->local(), "my_member") : std::nullopt);
    }
    // Both answers are read before the list is moved into the cache.
    const bool known = fetched.members.contains(deviceId);
    const std::optional<qint64> member = fetched.members.value(deviceId);
    m_devices.insert(chatId, std::move(fetched));
    if (!known) co_return ChatDevice{};
    co_return ChatDevice{true, member};
}
