// Message actions: the controls the user sends on earlier messages (react, edit, delete for everyone,
// vote, pin, keep) with their queue for when the server cannot be reached, the marks kept only on this
// device (star, wipe), reminders, private replies, the typing signal and reports.
//
// A control is applied here first, exactly as the other devices will apply it, so the change shows at
// once; the receivers check the sender's rights and the time windows again for themselves.
#include <stdexcept>
#include <QPointer>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/report_evidence.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

const QString kQueuedControls = QStringLiteral("queued_controls");
const QString kReminders = QStringLiteral("reminders");
constexpr qint64 kTypingRepeatMs = 4000;
constexpr qsizetype kReminderTextLength = 80;

// {"t": kind, "id": message id}.
Json controlOf(const char* kind, const Msg& message) {
    Json control = Json::object();
    control["t"] = kind;
    control["id"] = json::string(message.row(), "id");
    return control;
}

Json mark(const char* key, bool on) {
    Json changes = Json::object();
    changes[key] = on ? Json(true) : Json();
    return changes;
}

// The body cut to `length` characters with "…", or the kind when there is no body.
QString shortText(const Msg& message, qsizetype length, bool ellipsis) {
    const QString body = message.body();
    if (body.isEmpty()) return message.kind();
    if (body.size() <= length) return body;
    return ellipsis ? body.left(length) + QChar(0x2026) : body.left(length);
}

// The queue entry {"chat", "p"} when it is one: an integer chat and a payload map.
std::optional<std::pair<qint64, Json>> queuedEntry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const Json* chat = json::find(entry, "chat");
    const Json* payload = json::find(entry, "p");
    if (!chat || !chat->is_number_integer() || !payload || !payload->is_object()) return std::nullopt;
    return std::make_pair(chat->get<qint64>(), *payload);
}

// A hidden chat's entry {"chat", "sealed"}: an integer chat and its payload sealed to the vault.
std::optional<std::pair<qint64, QString>> sealedEntry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const Json* chat = json::find(entry, "chat");
    const Json* sealed = json::find(entry, "sealed");
    if (!chat || !chat->is_number_integer() || !sealed || !sealed->is_string()) return std::nullopt;
    return std::make_pair(chat->get<qint64>(), sealed->get<QString>());
}

// The queue with {"chat", "p"} added at its end.
Json withEntry(const std::optional<Json>& queue, qint64 chatId, Json payload) {
    Json list = queue && queue->is_array() ? *queue : Json::array();
    Json entry = Json::object();
    entry["chat"] = chatId;
    entry["p"] = std::move(payload);
    list.push_back(std::move(entry));
    return list;
}

// The queue after the handled entry left it (null when nothing is left): controls queued while it was
// sent stay behind it, and hidden chats' controls skipped before it stay in front.
Json withoutEntry(const std::optional<Json>& queue, const Json& handled) {
    Json rest = queue && queue->is_array() ? *queue : Json::array();
    for (auto it = rest.begin(); it != rest.end(); ++it) {
        if (*it != handled) continue;
        rest.erase(it);
        break;
    }
    if (rest.empty()) return Json();
    return rest;
}

// Adds a hidden chat's control to the queue, sealed to the vault as the chat's rows are: nothing of it is
// readable in the plain store.
QCoro::Task<void> queueSealedControl(LocalStore& store, qint64 chatId, Json payload, QString vaultKey) {
    const std::optional<Json> queue = co_await store.meta(kQueuedControls);
    Json list = queue && queue->is_array() ? *queue : Json::array();
    Json entry = Json::object();
    entry["chat"] = chatId;
    entry["sealed"] = Sealed::seal(payload, {{LocalStore::kVaultRecipient, vaultKey}});
    list.push_back(std::move(entry));
    co_await store.setMeta(kQueuedControls, std::move(list));
}

Json activityBody(bool on) {
    Json body = Json::object();
    body["activity"] = "typing";
    body["on"] = on;
    return body;
}

Json plainEvidence(const Json& row) {
    Json line = Json::object();
    line["message_id"] = json::string(row, "id");
    line["text"] = json::string(row, "body");
    const Json* at = json::find(row, "at");
    line["sent_at"] = at ? *at : Json();
    return line;
}

Json reportBody(qint64 chatId, std::optional<qint64> memberId, const QString& reason, Json evidence,
                bool block, bool leave) {
    Json body = Json::object();
    body["chat_id"] = chatId;
    if (memberId) body["member_id"] = *memberId;
    body["reason"] = reason;
    body["evidence"] = std::move(evidence);
    if (block) body["block"] = true;
    if (leave) body["leave"] = true;
    return body;
}

}  // namespace

// ---- Sending controls ----

QCoro::Task<void> Session::control(qint64 chatId, Json payload) {
    QPointer<Session> self(this);
    const QString kind = json::string(payload, "t");
    const std::optional<ChatInfo> chat = chatById(chatId);
    const std::optional<qint64> me = chat ? json::optInt(chat->local(), "my_member") : std::nullopt;
    co_await applyControl(chatId, kind, payload, me, true, QString(), false);
    if (!self) co_return;

    // Stamped here so that a queued control keeps a time; the send path stamps it again as it goes.
    payload["ts"] = payload::isoUtc(Clock::now());
    std::exception_ptr failure;
    bool waits = false;
    try {
        SendOptions options;
        options.keepLocal = false;
        co_await sendPayload(chatId, payload, std::move(options));
    } catch (const std::exception& error) {
        failure = std::current_exception();
        waits = waitsForSignal(error);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (failure) {
        if (!waits) std::rethrow_exception(failure);
        // A hidden chat's controls never wait readable in the plain meta store: sealed to the vault, they
        // go once the vault is open again (a stop of a live location must still reach the others).
        const std::optional<ChatInfo> now = chatById(chatId);
        const bool hidden = (now && now->inVault()) || (chat && chat->inVault());
        if (hidden) {
            const std::optional<QString> vaultKey = co_await vaultSealKey();
            if (!self) co_return;
            if (!vaultKey) std::rethrow_exception(failure);
            co_await queueSealedControl(store_, chatId, std::move(payload), *vaultKey);
        } else {
            co_await queueControl(chatId, std::move(payload));
        }
        if (!self) co_return;
        flushNeeded_ = true;
    }
    notifyChanged();
}

QCoro::Task<void> Session::queueControl(qint64 chatId, Json payload) {
    const std::optional<Json> queue = co_await store_.meta(kQueuedControls);
    co_await store_.setMeta(kQueuedControls, withEntry(queue, chatId, std::move(payload)));
}

// Sends the queued controls oldest first. One that still cannot reach the server stays first and ends
// the flush; one the server refuses, one for a chat no longer listed and a malformed entry are dropped.
// A hidden chat's sealed control waits while the vault is closed, and the others go past it. Each goes
// out with the time of the flush.
QCoro::Task<void> Session::flushControls() {
    QPointer<Session> self(this);
    while (self && !disposed_) {
        std::optional<Json> queue;
        try {
            queue = co_await store_.meta(kQueuedControls);
        } catch (const std::exception& error) {
            consoleLine("flush", errorText(error));
            co_return;
        }
        if (!self || disposed_) co_return;
        if (!queue) co_return;
        if (!queue->is_array() || queue->empty()) {
            co_await store_.setMeta(kQueuedControls, nullptr);
            co_return;
        }
        const Json* next = nullptr;
        for (const Json& waiting : *queue) {
            if (sealedEntry(waiting) && !vaultKey_) continue;
            next = &waiting;
            break;
        }
        if (!next) co_return;
        const Json first = *next;
        std::optional<std::pair<qint64, Json>> entry = queuedEntry(first);
        if (const std::optional<std::pair<qint64, QString>> sealed = sealedEntry(first); sealed && vaultKey_) {
            const std::optional<Json> opened = Sealed::open(sealed->second, LocalStore::kVaultRecipient, *vaultKey_);
            if (opened && opened->is_object()) entry = std::make_pair(sealed->first, *opened);
        }
        if (entry && chatById(entry->first)) {
            bool stop = false;
            try {
                SendOptions options;
                options.keepLocal = false;
                co_await sendPayload(entry->first, entry->second, std::move(options));
            } catch (const std::exception& error) {
                stop = waitsForSignal(error);
            } catch (...) {
            }
            if (!self || disposed_) co_return;
            if (stop) {
                flushNeeded_ = true;
                co_return;
            }
        }
        // Controls queued meanwhile were appended behind; only the handled entry leaves.
        std::optional<Json> current = co_await store_.meta(kQueuedControls);
        if (!self) co_return;
        Json rest = withoutEntry(current, first);
        co_await store_.setMeta(kQueuedControls, std::move(rest));
    }
}

QCoro::Task<void> Session::react(Msg message, QString emoji) {
    Json payload = controlOf("react", message);
    payload["e"] = emoji;
    co_await control(message.chatId(), std::move(payload));
}

QCoro::Task<void> Session::editMessage(Msg message, QString text) {
    Json payload = controlOf("edit", message);
    payload["b"] = text;
    co_await control(message.chatId(), std::move(payload));
}

QCoro::Task<void> Session::deleteForEveryone(Msg message) {
    co_await control(message.chatId(), controlOf("del", message));
}

QCoro::Task<void> Session::vote(Msg message, QList<int> options) {
    Json payload = controlOf("vote", message);
    Json chosen = Json::array();
    for (int option : options) chosen.push_back(option);
    payload["o"] = std::move(chosen);
    co_await control(message.chatId(), std::move(payload));
}

QCoro::Task<void> Session::pinMessage(Msg message, bool on, std::chrono::seconds duration) {
    Json payload = controlOf("pin", message);
    payload["on"] = on;
    if (on) payload["until"] = payload::isoUtc(Clock::now().addSecs(duration.count()));
    co_await control(message.chatId(), std::move(payload));
}

QCoro::Task<void> Session::keepMessage(Msg message, bool on) {
    Json payload = controlOf("keep", message);
    payload["on"] = on;
    co_await control(message.chatId(), std::move(payload));
}

// ---- Marks on this device ----

QCoro::Task<void> Session::setStar(Msg message, bool on) {
    QPointer<Session> self(this);
    co_await store_.patchMessage(json::string(message.row(), "id"), mark("star", on));
    if (self) notifyChanged();
}

QCoro::Task<void> Session::setMessageWipe(QString messageId, bool on) {
    co_await store_.patchMessage(messageId, mark("wipe", on));
}

QCoro::Task<void> Session::addReminder(Msg message, QDateTime at) {
    QPointer<Session> self(this);
    // A reminder keeps the message's text outside the vault: hidden chats have none.
    if (const std::optional<ChatInfo> chat = chatById(message.chatId()); chat && chat->inVault())
        throw std::runtime_error("Reminders aren't available in hidden chats.");
    Json reminder = Json::object();
    reminder["chat"] = message.chatId();
    reminder["msg"] = json::string(message.row(), "id");
    reminder["text"] = shortText(message, kReminderTextLength, true);
    reminder["at"] = payload::isoUtc(at);
    reminders_.append(std::move(reminder));
    Json stored = Json::array();
    for (const Json& entry : reminders_) stored.push_back(entry);
    co_await store_.setMeta(kReminders, std::move(stored));
    if (!self) co_return;
    closedNotices().sync();
    notifyChanged();
}

Json Session::privateQuote(const Msg& message, const QString& groupName) {
    Json quote = Json::object();
    quote["id"] = json::string(message.row(), "id");
    quote["b"] = shortText(message, payload::kQuoteLength, false);
    quote["in"] = groupName;
    return quote;
}

// ---- Typing ----

QCoro::Task<void> Session::typing(qint64 chatId, bool on) {
    QPointer<Session> self(this);
    // A chat kept under a username given up is read-only.
    if (const std::optional<ChatInfo> chat = chatById(chatId); chat && json::flag(chat->row(), "left_behind"))
        co_return;
    const QDateTime now = Clock::now();
    if (on) {
        if (lastTypingSent_ && lastTypingSent_->msecsTo(now) < kTypingRepeatMs) co_return;
        lastTypingSent_ = now;
    } else {
        lastTypingSent_.reset();
    }
    try {
        co_await api_->post(QStringLiteral("/chats/%1/activity").arg(chatId), activityBody(on));
    } catch (...) {
        // Typing is a hint; a lost one does no harm.
    }
}

// ---- Reports ----

QCoro::Task<void> Session::report(qint64 chatId, QString reason, QStringList messageIds, bool block,
                                  bool leave, std::optional<qint64> memberId, int before) {
    QPointer<Session> self(this);
    Json evidence = Json::array();
    if (before > 0 && messageIds.size() == 1) {
        const std::vector<Json> rows = co_await store_.messagesOf(chatId);
        if (!self) co_return;
        for (const Json& row : reportWindow(rows, messageIds.first(), before)) {
            const bool reported = json::string(row, "id") == messageIds.first();
            evidence.push_back(evidenceLine(Msg(row), reported));
        }
    }
    if (evidence.empty()) {
        for (const QString& id : messageIds) {
            const std::optional<Json> row = co_await store_.message(id);
            if (!self) co_return;
            if (row) evidence.push_back(plainEvidence(*row));
        }
    }
    co_await api_->post(QStringLiteral("/reports"),
                        reportBody(chatId, memberId, reason, std::move(evidence), block, leave));
    if (!self || disposed_) co_return;
    if (block || leave) co_await refreshChats();
}
