// The reading side of chats: marking a chat read with its read receipts, read clocks of messages that
// disappear after they are read, members' presence, the typing table's expiry, removing expired rows and
// wiping what the user marked.
//
// Read receipts leave only through markRead, which the chat screen calls while the chat is on screen and a
// notification's action calls on the user's behalf; receiving messages never sends one.
#include <QPointer>

#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// How many of the newest rows markRead looks at for receipts; an unread message further back gets
// none from that call.
constexpr qsizetype kReceiptRows = 30;
constexpr qsizetype kClockRows = 200;

// All times get the same form, UTC with milliseconds, so that comparing two of them as text
// compares the times, which readClock relies on.
QString isoUtc(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Removes the two local keys (built outside coroutines: GCC 12 cannot take brace lists inside one).
Json removedKeys(const char* first, const char* second) {
    Json changes = Json::object();
    changes[first] = nullptr;
    changes[second] = nullptr;
    return changes;
}

Json readBody(const QStringList& ids) {
    Json list = Json::array();
    for (const QString& id : ids) list.push_back(id);
    Json body = Json::object();
    body["message_ids"] = std::move(list);
    return body;
}

Json wipeBody(bool allDevices, const QList<qint64>& chatIds) {
    Json ids = Json::array();
    for (qint64 id : chatIds) ids.push_back(id);
    Json body = Json::object();
    body["scope"] = allDevices ? "all_devices" : "this_device";
    body["chat_ids"] = std::move(ids);
    return body;
}

Json flagOn(const char* key) {
    Json changes = Json::object();
    changes[key] = true;
    return changes;
}

// The row's "rd" seconds when it is a number of at least 1.
std::optional<qint64> readSeconds(const Json& row) {
    const Json* rd = json::find(row, "rd");
    if (!rd || !rd->is_number()) return std::nullopt;
    // The fraction is cut off before the range is tested: 30.9 gives 30, while 0.5 becomes 0 and
    // counts as no timer.
    const auto seconds = static_cast<qint64>(rd->get<double>());
    return seconds >= 1 ? std::optional(seconds) : std::nullopt;
}

// A key holding null counts as absent, the same as a missing one.
bool hasValue(const Json& row, const char* key) {
    const Json* value = json::find(row, key);
    return value && !value->is_null();
}

}  // namespace

// ---- Marking read ----

QCoro::Task<void> Session::markRead(qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (!chat) co_return;
    // The store is written and the list reloaded only if there is something to clear, so repeated
    // calls on a chat already read stay cheap.
    if (chat->unread() > 0 || chat->markedUnread()) {
        co_await store_.setLocal(chatId, removedKeys("unread", "marked_unread"));
        if (!self || disposed_) co_return;
        co_await loadCachedChats();
        if (!self || disposed_) co_return;
    }
    // The clocks start before the test below, so messages in a request also begin to run out once
    // read, although no receipt leaves for them.
    co_await startReadClocks(chatId);
    if (!self || disposed_) co_return;
    if (chat->isRequest() || json::flag(chat->row(), "left_behind")) co_return;

    const std::vector<Json> newest = co_await store_.messagesOf(chatId, kReceiptRows);
    if (!self || disposed_) co_return;
    QStringList ids;
    for (const Json& row : newest) {
        // My own messages need no receipt, and "read_sent" keeps a later call from sending the
        // same one again.
        if (json::flag(row, "mine") || json::flag(row, "read_sent")) continue;
        // A locked row could not be opened on this device, so it is not reported as read.
        if (json::string(row, "kind") == QLatin1String("locked")) continue;
        if (const std::optional<QString> id = json::optString(row, "id")) ids.append(*id);
    }
    if (ids.isEmpty()) co_return;
    try {
        co_await api_->post(QStringLiteral("/messages/read"), readBody(ids));
    } catch (const std::exception&) {
        // The receipts ride on the next pull.
        if (self)
            for (const QString& id : ids) readAcks_.insert(id);
    }
    if (!self || disposed_) co_return;
    // The rows are marked after a failed call too: their ids then wait in readAcks_, and without
    // the mark the next markRead would send them a second time.
    for (const QString& id : ids) {
        co_await store_.patchMessage(id, flagOn("read_sent"));
        if (!self || disposed_) co_return;
    }
    notifyChanged();
}

// ---- Read clocks ----

QCoro::Task<void> Session::startReadClocks(qint64 chatId) {
    QPointer<Session> self(this);
    const std::vector<Json> rows = co_await store_.messagesOf(chatId, kClockRows);
    if (!self) co_return;
    bool changed = false;
    for (const Json& row : rows) {
        // A row that has "read_at" keeps its clock, so opening the chat again does not prolong the
        // message's life.
        if (json::flag(row, "mine") || hasValue(row, "read_at")) continue;
        const std::optional<qint64> seconds = readSeconds(row);
        const std::optional<QString> id = json::optString(row, "id");
        if (!seconds || !id) continue;
        co_await store_.patchMessage(*id, readClock(row, *seconds));
        if (!self) co_return;
        changed = true;
    }
    if (changed) notifyChanged();
}

// Builds the changes for a row read just now: "read_at" is always set, "expires" only when it
// brings the end nearer. With rd 30, a row read at 12:00:00 expires at 12:00:30; an existing
// 12:00:10 stays, an existing 12:05:00 is replaced.
Json Session::readClock(const Json& row, qint64 rd) {
    const QDateTime now = Clock::now().toUTC();
    Json changes = Json::object();
    changes["read_at"] = isoUtc(now);
    // A kept message records that it was read but gets no expiry from the reading.
    if (json::flag(row, "kept")) return changes;
    const QString expires = isoUtc(now.addSecs(rd));
    const std::optional<QString> earlier = json::optString(row, "expires");
    if (earlier && *earlier <= expires) return changes;
    changes["expires"] = expires;
    return changes;
}

// ---- Presence ----

QCoro::Task<bool> Session::applyPresence(qint64 chatId, Json payload, QString at) {
    // Returns true only after the changed member list has been written. Each false leaves the
    // store as it was: no member id, an unknown chat, no such member, my own entry, or news that
    // is out of date. The chats in memory are not reloaded here.
    QPointer<Session> self(this);
    const std::optional<qint64> memberId = json::optInt(payload, "member_id");
    if (!memberId) co_return false;
    const std::optional<Json> stored = co_await store_.chat(chatId);
    if (!self || !stored) co_return false;
    const Json* list = json::find(*stored, "members");
    if (!list || !list->is_array()) co_return false;
    Json members = *list;
    Json* member = nullptr;
    for (Json& candidate : members)
        if (candidate.is_object() && json::optInt(candidate, "member_id") == memberId &&
            !json::flag(candidate, "you")) {
            // This points into the members copy, so every change through it must come before that
            // list is moved into the changes.
            member = &candidate;
            break;
        }
    if (!member) co_return false;

    const std::optional<QDateTime> eventTime = at.isEmpty() ? std::nullopt : serverTime(Json(at));
    const Json* presenceAt = json::find(*member, "presence_at");
    const std::optional<QDateTime> lastApplied = presenceAt ? serverTime(*presenceAt) : std::nullopt;
    // Events can arrive out of order: one from 10:04 is dropped when 10:05 was already applied,
    // while an equal time is applied again. If either time is missing or unreadable, the test is
    // passed over.
    if (eventTime && lastApplied && *eventTime < *lastApplied) co_return false;
    const Json* online = json::find(payload, "online");
    const bool goesOffline = online && online->is_boolean() && !online->get<bool>();
    // Going offline is also dropped when the member was seen after the event, since the stored
    // state is then newer.
    if (goesOffline && eventTime) {
        const Json* lastSeen = json::find(*member, "last_seen_at");
        const std::optional<QDateTime> seen = lastSeen ? serverTime(*lastSeen) : std::nullopt;
        if (seen && *seen > *eventTime) co_return false;
    }

    // Both old values go first, so a payload that carries only one does not leave the other
    // behind: coming online without "last_seen_at" clears the earlier one.
    member->erase("online");
    member->erase("last_seen_at");
    if (online && online->is_boolean()) (*member)["online"] = *online;
    if (const Json* seen = json::find(payload, "last_seen_at"); seen && seen->is_string())
        (*member)["last_seen_at"] = *seen;
    if (eventTime) (*member)["presence_at"] = at;
    Json changes = Json::object();
    changes["members"] = std::move(members);
    co_await store_.putChat(chatId, std::move(changes));
    co_return true;
}

// ---- Typing ----

void Session::expireTyping() {
    typing_.expire(Clock::now());
}

// ---- Expiry ----

QCoro::Task<void> Session::purgeExpired() {
    QPointer<Session> self(this);
    const qsizetype removed = co_await store_.deleteExpired(isoUtc(Clock::now()));
    if (!self || removed == 0) co_return;
    // The ids are collected before the first wait in the loop, because chats_ may be replaced
    // while previewOf is suspended.
    QList<qint64> withLines;
    // Hidden chats are passed over: their line is the fixed "Hidden", and previewOf would write
    // one built from the plain rows instead.
    for (const ChatInfo& chat : chats_)
        if (!chat.inVault() && hasValue(chat.local(), "last_text"))
            if (const std::optional<qint64> id = chat.id()) withLines.append(*id);
    for (qint64 chatId : withLines) {
        co_await previewOf(chatId);
        if (!self) co_return;
    }
    if (!disposed_) co_await loadCachedChats();
}

// ---- Wiping ----

QCoro::Task<std::pair<int, int>> Session::wipeMarked(bool allDevices) {
    QPointer<Session> self(this);
    QList<qint64> marked;
    for (const ChatInfo& chat : chats_)
        if (chat.wipeMark())
            if (const std::optional<qint64> id = chat.id()) marked.append(*id);
    for (qint64 chatId : marked) {
        co_await store_.deleteMessagesOf(chatId);
        // Zeros here mean the session ended on the way, not that nothing was deleted.
        if (!self) co_return {0, 0};
        // The mark itself stays, so the chat is wiped again next time.
        co_await store_.setLocal(chatId, removedKeys("last_text", "unread"));
        if (!self) co_return {0, 0};
    }
    // Read after the whole chats are emptied, so the second number counts messages marked one by
    // one that were still there.
    const std::vector<Json> rows = co_await store_.markedMessages();
    if (!self) co_return {0, 0};
    int single = 0;
    for (const Json& row : rows) {
        const std::optional<QString> id = json::optString(row, "id");
        if (!id || !json::flag(row, "wipe")) continue;
        co_await store_.deleteMessage(*id);
        if (!self) co_return {0, 0};
        ++single;
    }
    try {
        co_await api_->post(QStringLiteral("/me/wipe"), wipeBody(allDevices, marked));
    } catch (const std::exception&) {
        // The local wipe stands.
    }
    if (!self) co_return {0, 0};
    if (!disposed_) co_await loadCachedChats();
    // The first number is the marked chats, the second the single messages: two chats and three
    // messages give {2, 3}.
    co_return std::pair<int, int>{static_cast<int>(marked.size()), single};
}
