// Typed server events: each sync answer lists them after its inbox. They are applied in list order and
// acknowledged only once the whole batch went through, so a failure anywhere makes the server deliver the
// batch again; every handler therefore tolerates running twice (statuses only rise, the member-left row
// has a fixed id, notices are simply set again).
//
// Receipts, typing, presence, chat changes, member departures and chat wipes are kept here; the events of
// other areas are handed to their per-session services or announced through the session's signals.
#include <QPointer>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/safety/panic_copies.h"
#include "core/safety/panic_vault.h"
#include "core/safety/parts_feed.h"
#include "core/session/history_share.h"
#include "core/session/session.h"
#include "core/store/store.h"

using namespace std::chrono_literals;

namespace {

// setTyping writes the same six seconds into its entries as a literal, so the two have to change
// together; otherwise the delayed look would come before the entry has lapsed, or long after.
constexpr auto kTypingFor = 6s;

bool is(const QString& type, const char* name) {
    return type == QLatin1String(name);
}

// UTC with milliseconds, used for the times stamped on locally made rows and marks.
QString nowIso() {
    return Clock::now().toUTC().toString(Qt::ISODateWithMs);
}

// The value under key when present and not null.
const Json* present(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// The row a receipt would have set, merged into `into`: the level when higher, and the read counts.
void raiseStatus(Json& into, qint64 currentStatus, qint64 level) {
    // Only a strict rise is written: a row at 3 that gets a late "delivered" (2) stays at 3 and
    // gains no "status" key, which lets applyReceipt see that nothing changed.
    if (currentStatus < level) into["status"] = level;
}

// The two counts travel together: a member count without a read count is ignored, and a read count
// without a member count leaves the stored member count as it was.
void copyCounts(Json& into, const Json& payload) {
    const Json* readCount = present(payload, "read_count");
    if (!readCount) return;
    into["read_count"] = *readCount;
    if (const Json* memberCount = present(payload, "member_count")) into["member_count"] = *memberCount;
}

// The name a panic notice gives: "from_username", else "username", else "Someone".
QString panicName(const Json& payload) {
    for (const char* key : {"from_username", "username"})
        if (const std::optional<QString> name = json::optString(payload, key); name && !name->isEmpty())
            return *name;
    return QStringLiteral("Someone");
}

QString panicNotice(const Json& payload) {
    return QStringLiteral("🚨 @") + panicName(payload) +
           QStringLiteral(
               " started a panic recording. Settings > Safety & panic > Panic recording > People who trust me.");
}

// The row id is built from the event id, so event 57 gives "left-57" each time it is delivered and
// a repeat does not add a second row under another id. The time is this device's clock at
// handling, not a time from the event.
Json leftRow(qint64 chatId, qint64 eventId, const Json& payload) {
    const QString who = json::optString(payload, "who").value_or(QStringLiteral("Someone"));
    Json row = Json::object();
    row["id"] = QStringLiteral("left-%1").arg(eventId);
    row["chat_id"] = chatId;
    row["mine"] = false;
    row["kind"] = "system";
    row["plain"] = true;
    row["body"] = who + QStringLiteral(" left. Only admins see this.");
    row["at"] = nowIso();
    row["status"] = 0;
    return row;
}

// A chat I was removed from stays on this device, read-only, with its history.
Json leftMark() {
    // Local fields only, meant for setLocal: the chat's messages are not touched here.
    Json local = Json::object();
    local["left"] = true;
    local["left_at"] = nowIso();
    return local;
}

// Nulls rather than missing keys, so that both fields are named in the change handed to setLocal.
Json withoutLastLine() {
    Json local = Json::object();
    local["last_text"] = nullptr;
    local["unread"] = nullptr;
    return local;
}

}  // namespace

// ---- The services events are handed to, made on first use ----

AccountDeletion& Session::accountDeletion() {
    // api_ is dereferenced here, so it must be set before the first call.
    if (!accountDeletion_) accountDeletion_ = std::make_unique<AccountDeletion>(store_, *api_);
    return *accountDeletion_;
}

PhoneSafety& Session::phoneSafety() {
    if (!phoneSafety_) phoneSafety_ = std::make_unique<PhoneSafety>(*this);
    return *phoneSafety_;
}

UsernameChanges& Session::usernameChanges() {
    if (!usernameChanges_) usernameChanges_ = std::make_unique<UsernameChanges>();
    return *usernameChanges_;
}

HistoryShare& Session::historyShare() {
    if (!historyShare_) historyShare_ = std::make_unique<HistoryShare>(*this);
    return *historyShare_;
}

// What one pass collects while its events are applied: the ids to acknowledge and whether the chat
// list must be fetched again. Several events may ask for a refresh; the flag makes pullEvents do
// it once, after the last of them.
struct Session::EventBatch {
    QList<qint64> handled;
    bool refresh = false;
};

// ---- The batch ----

QCoro::Task<void> Session::pullEvents(Json events) {
    // Each co_await may resume after the session is gone, so self is checked before any member is
    // used again. The same pattern runs through the coroutines below.
    QPointer<Session> self(this);
    // A sync answer without events still serves as a tick that clears typing entries whose time
    // has passed.
    if (!events.is_array() || events.empty()) {
        expireTyping();
        co_return;
    }
    EventBatch batch;
    for (const Json& event : events) {
        // A malformed entry is skipped without stopping the batch; its id is not collected, so it
        // is not acknowledged either.
        if (!event.is_object()) continue;
        // Events are awaited one at a time, which keeps list order and keeps batch and event,
        // passed by reference, alive in this frame while applyEvent uses them.
        co_await applyEvent(batch, event);
        if (!self || disposed_) co_return;
    }
    // The ids stay local to the batch until this point. An exception or an early return above
    // drops them all, including those of events already applied. keepAcks runs before the refresh,
    // so a refresh that fails does not undo the acknowledgement.
    for (qint64 id : batch.handled) ackEvents_.insert(id);
    co_await keepAcks();
    if (!self || disposed_) co_return;
    if (batch.refresh) {
        co_await refreshChats();
        if (!self || disposed_) co_return;
    }
    expireTyping();
    co_await loadCachedChats();
}

// Routes one event by its type. Work that is awaited here holds up the batch, and a failure that
// escapes it stops the acknowledgement; work started with runDetached does neither, so its event
// can be acknowledged before that work is done.
QCoro::Task<void> Session::applyEvent(EventBatch& batch, const Json& event) {
    const std::optional<qint64> eventId = json::optInt(event, "event_id");
    // Collected before the type is looked at, so an event that its handler ignores, or whose type
    // is unknown, is acknowledged as well and does not come back forever.
    if (eventId) batch.handled.append(*eventId);
    const QString type = json::string(event, "type");
    const std::optional<qint64> chatId = json::optInt(event, "chat_id");
    const Json* given = json::find(event, "payload");
    // A missing or non-object payload becomes an empty object, so the branches below can look up
    // keys without checking its type.
    const Json payload = given && given->is_object() ? *given : Json::object();

    if (is(type, "delivered") || is(type, "read")) {
        co_await applyReceipt(batch, type, payload);
    } else if (is(type, "activity")) {
        setTyping(chatId, payload);
    } else if (is(type, "presence")) {
        if (chatId) co_await applyPresence(*chatId, payload, json::string(event, "at"));
    } else if (is(type, "chat_changed") || is(type, "policy_changed")) {
        if (chatId) {
            // The cached recipients go first, before the reload suspends, so that they are not
            // used while the new ones are being fetched.
            recipientCache_.remove(*chatId);
            co_await reloadChatKeys(*chatId);
        }
    } else if (is(type, "account_deleting")) {
        const Json* on = json::find(payload, "delete_on");
        // A missing or null date reaches the parser as an empty string.
        accountDeletion().set(AccountDeletion::parse(on && !on->is_null() ? json::text(*on) : QString()));
    } else if (is(type, "account_kept")) {
        accountDeletion().set(std::nullopt);
    } else if (is(type, "device_linked")) {
        showNotice(newSignInNotice(payload, true));
        historyTransfer().event(type, payload);
    } else if (is(type, "trusted_contact_accepted")) {
        panic_plans::keyShareLater(*this, panic_plans::soonDelay(account_.deviceId()));
    } else if (is(type, "history_approved") || is(type, "history_denied")) {
        historyTransfer().event(type, payload);
    } else if (is(type, "phone_signin_pending") || is(type, "phone_signin_cancelled") ||
               is(type, "phone_moved")) {
        phoneSafety().event(type, payload);
    } else if (is(type, "history_ready")) {
        emit historyReady(payload);
        runDetached(importHistory(payload), "history import");
    } else if (is(type, "history_bundle") || is(type, "history_shared")) {
        historyShare().event(type, chatId, payload);
    } else if (is(type, "p2p")) {
        emit deviceSignal(chatId.value_or(0), payload);
        runDetached(onP2P(chatId, payload), nullptr);
    } else if (is(type, "panic_copy")) {
        runDetached(panicCopies().sync(), "panic copies");
    } else if (is(type, "panic_part")) {
        // Without a recording id there is nothing to poll or forget, so the event is only
        // acknowledged; "panic_delete" below follows the same rule.
        if (const std::optional<QString> recording = json::optString(payload, "recording_id")) {
            panicV2().pollParts(*recording);
            PartsFeed::pollOpen(*recording);
        }
    } else if (is(type, "panic_delete")) {
        if (const std::optional<QString> recording = json::optString(payload, "recording_id")) {
            panicCopies().forget(*recording);
            runDetached(panicVault().forget(*recording), "panic vault");
        }
    } else if (is(type, "member_left")) {
        co_await memberLeft(batch, chatId, eventId.value_or(0), payload);
    } else if (is(type, "members_changed")) {
        if (chatId) co_await reloadMembers(*chatId, payload);
    } else if (is(type, "mls_keys_low")) {
        keysLow(payload);
    } else if (is(type, "join_request")) {
        showNotice(QStringLiteral("@") + json::string(payload, "username") + QStringLiteral(" asked to join ") +
                   cachedChatName(chatId) + QStringLiteral(". Open the group > ⋮ > Chat info."));
    } else if (is(type, "checkin_missed")) {
        QString text = QStringLiteral("⚠️ @") + json::string(payload, "username") +
                       QStringLiteral(" missed a safety check-in");
        // The quoted message is optional. With "call me" the notice ends: missed a safety
        // check-in: "call me". Try to reach them.
        if (const Json* message = present(payload, "message"))
            text += QStringLiteral(": \"") + json::text(*message) + QLatin1Char('"');
        showNotice(text + QStringLiteral(". Try to reach them."));
    } else if (is(type, "checkin_ok")) {
        showNotice(QStringLiteral("@") + json::string(payload, "username") +
                   QStringLiteral(" checked in: they're OK."));
    } else if (is(type, "panic_started")) {
        showNotice(panicNotice(payload));
    } else if (is(type, "panic_alert")) {
        showNotice(panicNotice(payload));
        panicV2().setLatestAlert(payload);
        panicV2().addLocation(payload);
        emitEmergency(QStringLiteral("@") + panicName(payload) + QStringLiteral(" started a panic recording."));
    } else if (is(type, "panic_location")) {
        // The notice depends on addLocation's answer; when it returns false, nothing is shown.
        if (panicV2().addLocation(payload))
            showNotice(QStringLiteral("📍 @") +
                       json::optString(payload, "owner").value_or(QStringLiteral("Someone")) +
                       QStringLiteral(" shared where they are. Open their recording to see it on a map."));
    } else if (is(type, "join_approved")) {
        showNotice(QStringLiteral("You were let into a group."));
        batch.refresh = true;
    } else if (is(type, "removed_from_chat")) {
        // The chat is named by the payload: the event itself carries none for a chat I no longer see.
        const std::optional<qint64> removedFrom = json::optInt(payload, "chat_id");
        showNotice(QStringLiteral("You were removed from ") + cachedChatName(removedFrom) + QLatin1Char('.'));
        // The chat is kept, marked left, so the refresh that no longer lists it keeps its history.
        if (removedFrom && chatById(*removedFrom)) co_await store_.setLocal(*removedFrom, leftMark());
        batch.refresh = true;
    } else if (is(type, "username_changed") || is(type, "member_renamed")) {
        QPointer<Session> self(this);
        const bool refresh = co_await usernameChanges().event(type, chatId, eventId.value_or(0), payload);
        if (self && refresh) batch.refresh = true;
    } else if (is(type, "inactive_warning")) {
        showNotice(QStringLiteral(
            "Welcome back. Your account was going to be deleted for not being used; opening Quilvaret has "
            "kept it."));
    } else if (is(type, "wipe_chats")) {
        co_await wipeChats(payload);
    } else {
        // A type this code does not know falls back to fetching the chats again.
        batch.refresh = true;
    }
}

// ---- Receipts ----

QCoro::Task<void> Session::applyReceipt(EventBatch& batch, QString type, Json payload) {
    QPointer<Session> self(this);
    const std::optional<QString> messageId = json::optString(payload, "message_id");
    if (!messageId) co_return;
    // Levels are ordered numbers, 2 for delivered and 3 for read, so raiseStatus can compare them.
    const qint64 level = is(type, "read") ? 3 : 2;
    const std::optional<Json> row = co_await store_.message(*messageId);
    if (!self) co_return;
    if (!row) {
        // The send of this message has not returned yet: the send path applies this once it stores the row.
        Json& early = earlyReceipts_.entry(*messageId);
        // Early receipts merge by the same rule as stored rows: "read" followed by "delivered"
        // leaves 3, whichever order they come in.
        raiseStatus(early, json::optInt(early, "status").value_or(0), level);
        copyCounts(early, payload);
        earlyReceipts_.trim();
        co_return;
    }
    Json changes = Json::object();
    raiseStatus(changes, json::optInt(*row, "status").value_or(0), level);
    const Json* rd = json::find(*row, "rd");
    // The clock is waiting only on my own message with a positive "rd" and no "read_at" yet. Once
    // "read_at" is set, later receipts leave the clock alone.
    const bool clockWaits = json::flag(*row, "mine") && rd && rd->is_number() && rd->get<double>() > 0 &&
                            !present(*row, "read_at");
    if (clockWaits) {
        bool starts = level == 3;
        if (!starts) {
            // A chat that shows only two ticks never sends "read", so delivery starts the clock there.
            const std::optional<qint64> chatId = json::optInt(*row, "chat_id");
            const std::optional<ChatInfo> chat = chatId ? chatById(*chatId) : std::nullopt;
            // An unknown chat or a missing "tick_level" counts as 3, so in doubt a delivery does
            // not start the clock and the row waits for "read".
            const qint64 tickLevel = chat ? json::optInt(chat->row(), "tick_level").value_or(3) : 3;
            starts = tickLevel < 3;
        }
        if (starts) {
            // The clock's fields join the status in one patch. A fractional "rd" is cut to whole
            // units: 30.9 is passed as 30.
            changes.update(readClock(*row, static_cast<qint64>(rd->get<double>())));
            batch.refresh = true;
        }
    }
    copyCounts(changes, payload);
    // A repeated receipt that raises nothing and brings no counts ends here, without a store write
    // or a change signal.
    if (changes.empty()) co_return;
    co_await store_.patchMessage(*messageId, std::move(changes));
    if (self) notifyChanged();
}

// ---- Chats ----

QCoro::Task<void> Session::reloadChatKeys(qint64 chatId) {
    // Failures of either step are swallowed, so a network error here does not hold back the
    // acknowledgement of the whole batch. The recipients are fetched even when the chat detail
    // failed; their result is not needed here.
    QPointer<Session> self(this);
    try {
        co_await chatDetail(chatId);
    } catch (const std::exception&) {
        // The next change or send reloads them.
    }
    if (!self || disposed_) co_return;
    try {
        co_await recipients(chatId);
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> Session::reloadMembers(qint64 chatId, Json payload) {
    QPointer<Session> self(this);
    recipientCache_.remove(chatId);
    // The count must be read before chatDetail reloads the chat, so that listeners can compare old
    // with new. A cached chat without a count is taken as 1, which keeps it apart from the 0
    // below.
    const std::optional<ChatInfo> cached = chatById(chatId);
    // 0 stands for a chat that was not cached.
    const qint64 countBefore = cached ? json::optInt(cached->row(), "member_count").value_or(1) : 0;
    try {
        co_await chatDetail(chatId);
    } catch (const std::exception&) {
        // Without fresh detail there is no new count to compare, so no signal is sent; the event
        // still counts as handled.
        co_return;
    }
    if (self && !disposed_) emit membersChanged(chatId, countBefore, payload);
}

QCoro::Task<void> Session::memberLeft(EventBatch& batch, std::optional<qint64> chatId, qint64 eventId,
                                      Json payload) {
    if (!chatId) co_return;
    const std::optional<ChatInfo> chat = chatById(*chatId);
    // A hidden chat gets no row, as this one would be written in plain form, and a chat that is
    // not cached gets none either.
    if (!chat || chat->inVault()) co_return;
    co_await store_.putMessage(leftRow(*chatId, eventId, payload));
    batch.refresh = true;
}

QString Session::cachedChatName(std::optional<qint64> chatId) const {
    const std::optional<ChatInfo> chat = chatId ? chatById(*chatId) : std::nullopt;
    const std::optional<QString> title = chat ? chat->title() : std::nullopt;
    return title && !title->isEmpty() ? *title : QStringLiteral("a group");
}

// Only chats this device holds are wiped; an id it does not know gets no empty record.
QCoro::Task<void> Session::wipeChats(Json payload) {
    QPointer<Session> self(this);
    const Json* ids = json::find(payload, "chat_ids");
    if (!ids || !ids->is_array()) co_return;
    for (const Json& id : *ids) {
        const std::optional<qint64> chatId = json::toInt(id);
        // The id must be a JSON integer; anything else is skipped and the remaining ids are still
        // wiped.
        if (!chatId || !id.is_number_integer()) continue;
        co_await wipeChat(*chatId);
        if (!self) co_return;
    }
}

// Removes the messages but keeps the chat's own record. The messages go first, then the last line
// and unread count that describe them; both steps can be repeated if the event is delivered again.
QCoro::Task<void> Session::wipeChat(qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<Json> stored = co_await store_.chat(chatId);
    if (!self || !stored) co_return;
    co_await store_.deleteMessagesOf(chatId);
    if (!self) co_return;
    co_await store_.setLocal(chatId, withoutLastLine());
}

// ---- Key packages and typing ----

void Session::keysLow(const Json& payload) {
    const std::optional<qint64> chatId = json::optInt(payload, "chat_id");
    const qint64 device = account_.deviceId();
    if (!chatId || myIdIn(*chatId) == device) {
        runDetached(mls().topUp(), "MLS top-up");
        return;
    }
    runDetached(mls().topUpChat(*chatId, myIdIn(*chatId)), "MLS chat top-up");
}

void Session::setTyping(std::optional<qint64> chatId, const Json& payload) {
    const std::optional<qint64> member = json::optInt(payload, "member_id");
    if (!chatId || !member) return;
    const QDateTime now = Clock::now();
    if (json::flag(payload, "on")) {
        typing_.set(*chatId, *member, now.addSecs(6));
        const bool recording = json::string(payload, "activity") == QLatin1String("recording");
        // Recording is kept beside typing under the negated member id: member 42 uses 42 for
        // activity and -42 for recording. Plain typing sets -42 to end now, so an earlier
        // recording mark does not outlive the switch.
        typing_.set(*chatId, -*member, recording ? now.addSecs(6) : now);
        // The activity line lapses by itself: listeners look again once the entry has passed.
        QPointer<Session> self(this);
        // The extra 100 ms puts the look at 6.1 s, after the entry's end at 6 s. The callback may
        // run once the session is gone, hence the guarded pointer.
        later(kTypingFor + 100ms, [self] {
            if (self && !self->disposed_) self->notifyChanged();
        });
    } else {
        typing_.remove(*chatId, *member);
    }
    notifyChanged();
}
