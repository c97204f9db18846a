// Sending: a payload becomes a pending row at once, waits for the chat's previous send, is encrypted for
// the chat's devices (MLS when the chat's group can carry it, else a sealed envelope), posted, and stored
// under the server's message id. A send that cannot reach the server waits in the send queue until the
// next good pull; any other failure marks its row failed.
#include <QPointer>
#include <exception>
#include <stdexcept>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/lines.h"
#include "core/session/payload.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr qint64 kRecipientsFreshMs = 20'000;

// {key: value}, built outside coroutines (GCC 12 cannot brace-initialise JSON from literals inside one).
Json singleEntry(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

QCoro::Task<bool> finished() {
    co_return true;
}

QString keysPath(qint64 chatId) {
    return QStringLiteral("/chats/%1/keys").arg(chatId);
}

// Stamps the sender time; a resend from the queue keeps the time it was first sent with.
void stampTime(Json& payload, bool retryQueued) {
    const Json* ts = json::find(payload, "ts");
    if (retryQueued && ts && ts->is_string()) return;
    payload["ts"] = payload::isoUtc(Clock::now());
}

Json postBody(const QString& ciphertext, const QString& clientId, const Json& wake) {
    Json body = Json::object();
    body["ciphertext"] = ciphertext;
    body["client_id"] = clientId;
    if (!wake.is_null()) body["wake"] = wake;
    return body;
}

Json failedPatch() {
    Json patch = Json::object();
    patch["failed"] = true;
    patch["pending"] = nullptr;
    patch["queued"] = nullptr;
    patch["payload"] = nullptr;
    return patch;
}

Json queuedPatch(const Json& payload) {
    Json patch = Json::object();
    patch["queued"] = true;
    patch["payload"] = payload;
    return patch;
}

// The time `seconds` after the sender time, in the payload's form.
std::optional<QString> secondsAfter(const Json& payload, qint64 seconds) {
    const QDateTime sent = QDateTime::fromString(json::string(payload, "ts"), Qt::ISODateWithMs);
    if (!sent.isValid()) return std::nullopt;
    return payload::isoUtc(sent.addSecs(seconds));
}

// The row that replaces the pending one once the server has the message.
Json storedRow(qint64 chatId, const Json& payload, const std::optional<ChatInfo>& chat,
               const QString& messageId, const Json& answer, bool fallback) {
    Json row = Json::object();
    row["id"] = messageId;
    row["chat_id"] = chatId;
    row["mine"] = true;
    row.update(payload::rowContent(payload));
    row["status"] = json::flag(answer, "sent_ack") ? 1 : 0;
    if (chat)
        if (const Json* member = json::find(chat->local(), "my_member"); member && !member->is_null())
            row["from"] = *member;
    if (fallback) row["old_seal"] = true;
    const Json policy = chat ? chat->policy().value_or(Json::object()) : Json::object();
    if (const qint64 seconds = json::optInt(policy, "disappearing_seconds").value_or(0); seconds > 0)
        if (const std::optional<QString> expires = secondsAfter(payload, seconds)) row["expires"] = *expires;
    if (const qint64 seconds = json::optInt(policy, "read_disappear_seconds").value_or(0); seconds > 0)
        row["rd"] = seconds;
    return row;
}

// The status level an info map shows: 3 read, 2 delivered, else 0.
qint64 infoLevel(const Json& info) {
    if (json::optInt(info, "read").value_or(0) >= 1) return 3;
    if (json::optInt(info, "delivered").value_or(0) >= 1) return 2;
    return 0;
}

}  // namespace

// ---- Building payloads ----

QCoro::Task<void> Session::sendText(qint64 chatId, const QString& text) {
    return sendText(chatId, text, TextOptions{});
}

QCoro::Task<void> Session::sendText(qint64 chatId, const QString& text, const TextOptions& options) {
    Json message = payload::text(text);
    if (options.preview) message["lp"] = *options.preview;
    if (options.quote)
        message["r"] = *options.quote;
    else if (options.replyTo)
        message["r"] = payload::replyTo(*options.replyTo);
    if (options.forwarded) message["fwd"] = true;
    return sendPayload(chatId, std::move(message), SendOptions{});
}

QCoro::Task<void> Session::sendPoll(qint64 chatId, const QString& question, const QStringList& options,
                                    bool anonymous, bool multi) {
    return sendPayload(chatId, payload::poll(question, options, anonymous, multi), SendOptions{});
}

QCoro::Task<void> Session::sendEvent(qint64 chatId, const QString& title, const QDateTime& start,
                                     const std::optional<QString>& callKind,
                                     const std::optional<QString>& place) {
    return sendPayload(chatId, payload::event(title, start, callKind, place), SendOptions{});
}

QCoro::Task<void> Session::sendContact(qint64 chatId, const QString& username, const QString& displayName) {
    return sendPayload(chatId, payload::contact(username, displayName), SendOptions{});
}

QCoro::Task<void> Session::sendSticker(qint64 chatId, const QString& name) {
    return sendPayload(chatId, payload::sticker(name), SendOptions{});
}

QCoro::Task<void> Session::sayInChat(qint64 chatId, const QString& line) {
    return sendPayload(chatId, payload::system(line, false, std::nullopt), SendOptions{});
}

QCoro::Task<void> Session::sayWithPing(qint64 chatId, const QString& line) {
    return sendPayload(chatId, payload::system(line, true, std::nullopt), SendOptions{});
}

QCoro::Task<void> Session::sayWithPlaces(qint64 chatId, const QString& line, const Json& places) {
    return sendPayload(chatId, payload::system(line, false, places), SendOptions{});
}

QCoro::Task<void> Session::sendLocation(qint64 chatId, double latitude, double longitude,
                                        const std::optional<QDateTime>& moved, const QString& p,
                                        double accuracy) {
    SendOptions options;
    options.keepLocal = false;
    return sendPayload(chatId, payload::location(latitude, longitude, moved, p, accuracy),
                       std::move(options));
}

// Goes out like a control (it names no message, so nothing changes here): a stop that cannot reach the
// server now waits in the control queue, so receivers do not keep a live position of someone who stopped.
QCoro::Task<void> Session::stopLocation(qint64 chatId) {
    return control(chatId, Json{{"t", "loc_off"}});
}

QString Session::newTempId() {
    return payload::newTempId();
}

bool Session::waitsForSignal(const std::exception& error) {
    const auto* api = dynamic_cast<const ApiException*>(&error);
    return api && api->unreachable();
}

// ---- The send path ----

QCoro::Task<void> Session::sendPayload(qint64 chatId, Json payload, SendOptions options) {
    return sendRun(chatId, std::move(payload), options.keepLocal, std::move(options.onAnswer),
                   options.pendingId.value_or(QString()), options.retryQueued, options.wake.value_or(Json()));
}

// Everything up to joining the chat's send chain happens before the first suspension, so sends of one chat
// join the chain in the order they were called.
QCoro::Task<void> Session::sendRun(qint64 chatId, Json payload, bool keepLocal,
                                   std::function<void(const Json&)> onAnswer, QString pendingId,
                                   bool retryQueued, Json wake) {
    QPointer<Session> self(this);
    const std::optional<ChatInfo> chat = chatById(chatId);
    stampTime(payload, retryQueued);
    if (const Json* hops = json::find(payload, "fwdn");
        json::flag(payload, "fwd") && forwardHops_ && (!hops || hops->is_null()))
        payload["fwdn"] = *forwardHops_;
    const bool isNew = pendingId.isEmpty();
    const QString id = isNew ? newTempId() : pendingId;

    SharedResult<bool> pendingWritten = startPendingRow(id, chatId, payload, keepLocal && isNew);
    SharedResult<bool> previous = chainEntry(chatId);
    SharedResult<bool> mine = SharedResult<bool>::start(
        sendSteps(chatId, payload, chat ? chat->row() : Json(), id, keepLocal, std::move(onAnswer), isNew,
                  retryQueued, wake, pendingWritten, previous));
    sendChains_.insert_or_assign(chatId, mine);

    std::exception_ptr failure;
    try {
        co_await mine;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (auto current = sendChains_.find(chatId); current != sendChains_.end() && current->second.done())
            sendChains_.erase(current);
        try {
            if (!disposed_ && !store_.isClosed()) co_await loadCachedChats();
        } catch (const std::exception& error) {
            consoleLine("send", errorText(error));
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Writes the pending row now (when there is one to write); the send awaits it before it posts.
SharedResult<bool> Session::startPendingRow(const QString& id, qint64 chatId, const Json& payload,
                                            bool write) {
    if (!write) return SharedResult<bool>::start(finished());
    return SharedResult<bool>::start(writePending(id, chatId, payload));
}

// The completion of the chat's latest send, or a completed one when the chain is empty.
SharedResult<bool> Session::chainEntry(qint64 chatId) const {
    const auto entry = sendChains_.find(chatId);
    if (entry != sendChains_.end()) return entry->second;
    return SharedResult<bool>::start(finished());
}

QCoro::Task<bool> Session::writePending(QString id, qint64 chatId, Json payload) {
    QPointer<Session> self(this);
    co_await store_.putMessage(payload::pendingRow(id, chatId, payload));
    if (self) notifyChanged();
    co_return true;
}

// The part of a send that runs in the chat's turn: encrypt, post, store. A failure that means "try later"
// leaves the row waiting in the send queue; any other marks it failed.
QCoro::Task<bool> Session::sendSteps(qint64 chatId, Json payload, Json chatRow, QString id, bool keepLocal,
                                     std::function<void(const Json&)> onAnswer, bool isNew, bool retryQueued,
                                     Json wake, SharedResult<bool> pendingWritten,
                                     SharedResult<bool> previous) {
    QPointer<Session> self(this);
    try {
        co_await previous;
    } catch (...) {
        // The previous send's failure is its own caller's.
    }
    std::exception_ptr failure;
    bool waits = false;
    try {
        co_await pendingWritten;
        if (!self) throw std::runtime_error("The session has ended.");
        const std::pair<QString, bool> sealed = co_await encryptRun(chatId, payload, chatRow);
        if (!self) throw std::runtime_error("The session has ended.");
        const Json answer = co_await api_->post(QStringLiteral("/chats/%1/messages").arg(chatId),
                                                postBody(sealed.first, id, wake));
        if (!self) throw std::runtime_error("The session has ended.");
        if (onAnswer) onAnswer(answer);
        if (!keepLocal) co_return true;
        co_await storeSent(chatId, payload, chatRow, id, answer, sealed.second);
        co_return true;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        waits = waitsForSignal(error);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !keepLocal) std::rethrow_exception(failure);

    const Json* media = json::find(payload, "m");
    const bool mediaSend = !isNew && media && media->is_object();
    const bool queue = wake.is_null() && waits && (isNew || retryQueued || mediaSend);
    co_await sendFailed(id, payload, queue);
    if (queue && !retryQueued) co_return true;
    std::rethrow_exception(failure);
}

QCoro::Task<void> Session::sendFailed(QString id, Json payload, bool queue) {
    QPointer<Session> self(this);
    try {
        Json patch = failedPatch();
        if (queue) patch = queuedPatch(payload);
        co_await store_.patchMessage(id, std::move(patch));
    } catch (const std::exception& error) {
        consoleLine("send", errorText(error));
    }
    if (!self) co_return;
    if (queue) flushNeeded_ = true;
    notifyChanged();
}

QCoro::Task<void> Session::storeSent(qint64 chatId, Json payload, Json chatRow, QString id, Json answer,
                                     bool fallback) {
    QPointer<Session> self(this);
    const Json* messageId = json::find(answer, "message_id");
    if (!messageId || messageId->is_null() || json::text(*messageId).isEmpty())
        throw std::runtime_error("The server's answer has no message id.");
    const QString serverId = json::text(*messageId);
    const std::optional<ChatInfo> chat = chatRow.is_null() ? std::nullopt : std::optional(ChatInfo(chatRow));
    const Json row = storedRow(chatId, payload, chat, serverId, answer, fallback);
    const bool hidden = chat && chat->inVault();
    std::optional<QString> vaultKey;
    if (hidden) {
        vaultKey = co_await vaultSealKey();
        if (!self) co_return;
    }

    co_await store_.deleteMessage(id);
    if (hidden && vaultKey) {
        co_await store_.putMessage(row, *vaultKey);
    } else if (hidden) {
        // The message has gone out; a hidden chat's row is only ever kept sealed to the vault.
        consoleLine("send", QStringLiteral("message %1 not kept: the vault is not set up").arg(serverId));
    } else {
        co_await store_.putMessage(row);
    }
    if (!self) co_return;
    if (!hidden) co_await catchUpReceipts(chatId, serverId, json::flag(answer, "repeat"));
    if (!self) co_return;
    Json local = Json::object();
    local["last_text"] = hidden ? QStringLiteral("Hidden") : lines::listLine(chat, payload::kindOf(payload), row);
    local["last_at"] = payload.value("ts", Json());
    co_await store_.setLocal(chatId, local);
    if (self) notifyChanged();
}

// ---- What is already known about a new message ----

QCoro::Task<void> Session::catchUpReceipts(qint64 chatId, QString messageId, bool repeat) {
    const Json early = earlyReceipts_.take(messageId);
    if (early.is_object() && !early.empty()) co_await store_.patchMessage(messageId, early);
    if (repeat) runDetached(fetchInfoTicks(chatId, messageId), nullptr);
}

QCoro::Task<void> Session::fetchInfoTicks(qint64 chatId, QString messageId) {
    QPointer<Session> self(this);
    const Json info =
        co_await api_->get(QStringLiteral("/chats/%1/messages/%2/info").arg(chatId).arg(Api::segment(messageId)));
    if (self && !disposed_) co_await applyInfoTicks(messageId, info);
}

QCoro::Task<void> Session::applyInfoTicks(QString messageId, Json info) {
    QPointer<Session> self(this);
    const qint64 level = infoLevel(info);
    const std::optional<Json> row = co_await store_.message(messageId);
    if (!self || !row || !json::flag(*row, "mine")) co_return;
    if (json::optInt(*row, "status").value_or(0) >= level) co_return;
    co_await store_.patchMessage(messageId, singleEntry("status", level));
    if (self) notifyChanged();
}

// ---- Encryption ----

QCoro::Task<std::pair<QString, bool>> Session::encryptFor(qint64 chatId, Json payload) {
    const std::optional<ChatInfo> chat = chatById(chatId);
    return encryptRun(chatId, std::move(payload), chat ? chat->row() : Json());
}

// `chatRow` is the chat as the send found it when it was called (null for a chat not in the list).
QCoro::Task<std::pair<QString, bool>> Session::encryptRun(qint64 chatId, Json payload, Json chatRow) {
    QPointer<Session> self(this);
    const QMap<qint64, QString> to = co_await recipients(chatId);
    if (!self) throw std::runtime_error("The session has ended.");
    const QString kind = payload::kindOf(payload);
    // Call signalling is always sealed.
    if (kind == QLatin1String("call") || kind == QLatin1String("gcall"))
        co_return std::make_pair(Sealed::seal(payload, to), false);
    const std::optional<ChatInfo> chat = chatRow.is_null() ? std::nullopt : std::optional(ChatInfo(chatRow));
    const bool useMls =
        mls().client().has_value() && chat && !chat->isRequest() && !to.isEmpty() && chat->mlsReady();
    if (!useMls) co_return std::make_pair(Sealed::seal(payload, to), false);
    const bool serverHasGroup = chat->mlsEpoch().has_value();
    const std::optional<QString> ciphertext = co_await encryptMls(chatId, payload, to.keys(), serverHasGroup);
    if (!self) throw std::runtime_error("The session has ended.");
    if (ciphertext) co_return std::make_pair(*ciphertext, false);
    co_return std::make_pair(Sealed::seal(payload, to), true);
}

// Sets the group up (only while the server knows no group for the chat) or brings it up to date, then
// encrypts when the group covers every device; none otherwise.
QCoro::Task<std::optional<QString>> Session::encryptMls(qint64 chatId, Json payload, QList<qint64> deviceIds,
                                                        bool serverHasGroup) {
    QPointer<Session> self(this);
    const qint64 me = myIdIn(chatId);
    if (!mls().epochOf(chatId)) {
        if (!serverHasGroup) co_await mls().setUp(chatId, deviceIds, me);
    } else if (!mls().covers(chatId, deviceIds)) {
        co_await mls().sync(chatId, deviceIds, me);
    } else if (mls().holdsOthers(chatId, deviceIds, me)) {
        // The group still holds someone the chat may no longer have: once the chat's current devices,
        // read afresh, confirm it, the group is brought up to date, so that a removed member's device
        // cannot open what is sent after the removal.
        std::optional<QList<qint64>> current;
        try {
            const QMap<qint64, QString> fresh = co_await fetchRecipients(chatId);
            current = fresh.keys();
        } catch (const std::exception&) {
            // Tried again with the next send.
        }
        if (!self) co_return std::nullopt;
        if (current && mls().holdsOthers(chatId, *current, me)) {
            co_await mls().sync(chatId, *current, me);
            deviceIds = *current;
        }
    }
    if (!self || !mls().covers(chatId, deviceIds)) co_return std::nullopt;
    co_return co_await mls().encrypt(chatId, payload, me);
}

// ---- Recipients ----

QCoro::Task<QMap<qint64, QString>> Session::recipients(qint64 chatId) {
    if (auto cached = recipientCache_.constFind(chatId);
        cached != recipientCache_.constEnd() && Clock::nowMs() - cached->atMs < kRecipientsFreshMs) {
        QMap<qint64, QString> keys;
        for (auto it = cached->keys.constBegin(); it != cached->keys.constEnd(); ++it)
            keys.insert(it.key(), QString::fromLatin1(it.value()));
        co_return keys;
    }
    co_return co_await fetchRecipients(chatId);
}

QCoro::Task<QMap<qint64, QString>> Session::fetchRecipients(qint64 chatId) {
    QPointer<Session> self(this);
    Json keys = co_await api_->get(keysPath(chatId));
    if (!self) throw std::runtime_error("The session has ended.");
    if (json::flag(keys, "anonymous") && !json::flag(keys, "my_chat_key")) {
        // Join in with my anonymous key for the chat; without it the first answer has to do.
        std::optional<Json> joined;
        QString failure;
        try {
            co_await api_->put(QStringLiteral("/chats/%1/device-key").arg(chatId),
                               singleEntry("identity_key", chatKeys(chatId).publicB64()));
            joined = co_await api_->get(keysPath(chatId));
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        if (!self) throw std::runtime_error("The session has ended.");
        if (joined)
            keys = *joined;
        else
            consoleLine("send", QStringLiteral("Could not join in to chat %1: %2").arg(chatId).arg(failure));
    }
    const qint64 deviceId = account_.deviceId();
    const qint64 myRef = json::optInt(keys, "my_device_ref").value_or(deviceId);
    co_await learnRef(chatId, myRef);
    if (!self) throw std::runtime_error("The session has ended.");
    if (json::flag(keys, "anonymous") && json::flag(keys, "my_chat_key") && mls().client() &&
        json::optInt(keys, "my_chat_packages").value_or(0) < 1)
        runDetached(mls().topUpChat(chatId, myRef), "MLS chat top-up");

    RecipientKeys fetched{Clock::nowMs(), {}};
    QMap<qint64, QString> result;
    const Json* devices = json::find(keys, "devices");
    if (devices && devices->is_array()) {
        for (const Json& device : *devices) {
            const std::optional<qint64> id =
                device.is_object() ? json::optInt(device, "device_id") : std::nullopt;
            const std::optional<QString> key =
                device.is_object() ? json::optString(device, "identity_key") : std::nullopt;
            if (!id || !key || *id == myRef || *id == deviceId) continue;
            fetched.keys.insert(*id, key->toLatin1());
            result.insert(*id, *key);
        }
    }
    recipientCache_.insert(chatId, std::move(fetched));
    co_return result;
}

DeviceKeys Session::chatKeys(qint64 chatId) {
    if (auto found = chatKeyCache_.find(chatId); found != chatKeyCache_.end()) return found->second;
    if (!keys_) throw std::runtime_error("The device keys are not loaded.");
    return chatKeyCache_.emplace(chatId, keys_->forChat(chatId)).first->second;
}

// ---- Retry and the send queue ----

QCoro::Task<bool> Session::retry(Msg message) {
    if (!message.mine() || !message.failed()) co_return false;
    // Media goes out again through the file sending, which uploads it again from the local copy.
    if (message.media()) co_return co_await retryFile(std::move(message));
    if (message.kind() != QLatin1String("text") || message.body().isEmpty()) co_return false;
    QPointer<Session> self(this);
    co_await store_.deleteMessage(json::string(message.row(), "id"));
    if (!self) co_return false;
    notifyChanged();
    TextOptions options;
    options.quote = message.reply();
    options.forwarded = message.forwarded();
    co_await sendText(message.chatId(), message.body(), options);
    co_return true;
}

// Resends the queued rows of chats still in the list, oldest first. A failure that means "try later" stops
// the flush and leaves the rest queued (the answer is then false); any other has marked its row failed and
// the flush goes on.
QCoro::Task<bool> Session::flushQueuedMessages() {
    QPointer<Session> self(this);
    std::vector<Json> rows;
    try {
        rows = co_await store_.queuedMessages();
    } catch (const std::exception& error) {
        consoleLine("flush", errorText(error));
    }
    for (const Json& row : rows) {
        if (!self || disposed_) co_return false;
        const std::optional<qint64> chatId = json::optInt(row, "chat_id");
        const std::optional<QString> id = json::optString(row, "id");
        const Json* payload = json::find(row, "payload");
        if (!chatId || !id || !payload || !payload->is_object() || !chatById(*chatId)) continue;
        bool stop = false;
        try {
            co_await sendRun(*chatId, *payload, true, nullptr, *id, true, Json());
        } catch (const std::exception& error) {
            stop = waitsForSignal(error);
        } catch (...) {
        }
        if (stop) co_return false;
    }
    co_return true;
}
