// Receiving: each inbox item of a sync answer is checked for a duplicate, opened (MLS or sealed envelope),
// cleaned, and stored by its kind. Every handled item is remembered for acknowledgement.
#include <cxxabi.h>

#include <QPointer>
#include <QScopeGuard>
#include <exception>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "core/net/api.h"
#include "core/mls/mls.h"
#include "core/base/clock.h"
#include "core/base/parallel.h"
#include "core/chat/labels.h"
#include "core/base/console.h"
#include "core/safety/family_places.h"
#include "core/chat/group_rules.h"
#include "core/chat/lines.h"
#include "core/session/payload.h"
#include "core/session/payload_clean.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/session/session_services.h"
#include "core/store/store.h"

namespace {

constexpr qsizetype kRecentCallIds = 300;
const QString kLockedBody = QStringLiteral("Couldn't decrypt this message on this device.");

bool is(const QString& kind, const char* name) {
    return kind == QLatin1String(name);
}

QString demangled(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : typeid(error).name());
    std::free(name);
    return text;
}

std::optional<qint64> myMemberIn(const std::optional<ChatInfo>& chat) {
    if (!chat) return std::nullopt;
    return json::optInt(chat->local(), "my_member");
}

// Whether the item's ciphertext begins with the prefix.
bool isMlsText(const Json& item, const char* prefix) {
    const Json* field = json::find(item, "ciphertext");
    return field && field->is_string() && field->get_ref<const std::string&>().starts_with(prefix);
}

bool hasMyMember(const std::optional<ChatInfo>& chat) {
    return myMemberIn(chat).has_value();
}

// The time `seconds` after an ISO-8601 time, in UTC; nothing for an unreadable time.
std::optional<QString> secondsAfter(const QString& at, qint64 seconds) {
    const std::optional<QDateTime> time = parseUtcTime(at);
    if (!time) return std::nullopt;
    return payload::isoUtc(time->addSecs(seconds));
}

Json valueOr(const Json& payload, const char* key) {
    const Json* value = json::find(payload, key);
    return value ? *value : Json();
}

// The poll map of a "poll" or "event" row.
Json pollOf(const Json& payload) {
    Json poll = Json::object();
    poll["q"] = valueOr(payload, "q");
    poll["o"] = valueOr(payload, "o");
    poll["multi"] = json::flag(payload, "multi");
    if (json::flag(payload, "anon")) poll["anon"] = true;
    return poll;
}

// The message row of a received item; keys with a null value are left out by the store.
Json receivedRow(const QString& id, qint64 chatId, const QString& kind, const Json& payload,
                 std::optional<qint64> from, bool mine, const QString& at, const Json& policy) {
    const bool locked = payload.is_null();
    Json row = Json::object();
    row["id"] = id;
    row["chat_id"] = chatId;
    row["from"] = from ? Json(*from) : Json();
    row["mine"] = mine;
    row["kind"] = kind;
    row["body"] = locked ? kLockedBody : json::optString(payload, "b").value_or(QString());
    row["media"] = valueOr(payload, "m");
    row["reply"] = valueOr(payload, "r");
    row["lp"] = valueOr(payload, "lp");
    row["contact"] = is(kind, "contact") ? valueOr(payload, "c") : Json();
    row["label"] = valueOr(payload, "label");
    const bool forwarded = json::flag(payload, "fwd");
    row["fwd"] = forwarded ? Json(true) : Json();
    const Json* count = json::find(payload, "fwdn");
    row["fwdn"] =
        forwarded && count && (count->is_number_integer() || count->is_number_unsigned()) ? *count : Json();
    row["poll"] = is(kind, "poll") || is(kind, "event") ? pollOf(payload) : Json();
    row["event"] = is(kind, "event") ? valueOr(payload, "ev") : Json();
    row["bf"] = is(kind, "bigfile") ? valueOr(payload, "bf") : Json();
    row["sticker"] = is(kind, "sticker") ? valueOr(payload, "s") : Json();
    row["at"] = at;
    row["status"] = mine ? 1 : 0;
    if (const qint64 seconds = json::optInt(policy, "disappearing_seconds").value_or(0); seconds > 0)
        if (const std::optional<QString> expires = secondsAfter(at, seconds)) row["expires"] = *expires;
    if (const Json* rd = json::find(policy, "read_disappear_seconds"); rd && rd->is_number())
        if (const std::optional<qint64> seconds = json::toInt(*rd); seconds && *seconds > 0)
            row["rd"] = *seconds;
    return row;
}

}  // namespace

// One inbox item on its way to the store: opened and cleaned (a null payload did not open).
struct Session::Incoming {
    qint64 chatId = 0;
    QString messageId;
    Json payload;
    std::optional<qint64> sender;
    bool mine = false;
    QString serverAt;
    bool fromAdmin = false;
    Json chatRow;  // the chat as known when the item arrived, or null
    Session::WaitingRows* waiting = nullptr;  // where the pass keeps its plain rows, or none

    std::optional<ChatInfo> chat() const {
        return chatRow.is_null() ? std::nullopt : std::optional<ChatInfo>(ChatInfo(chatRow));
    }
};

// Rows handled one after another each cost a transaction of their own, and the database rewrites itself
// as their chats' records pile up behind them; the pass stores its plain rows together instead. Anything
// else an item does (controls, statuses, hidden rows, MLS handshakes, a state save) first stores the rows
// waiting before it, so it finds them as it would have.
struct Session::WaitingRows {
    // What follows the storing of one row.
    struct After {
        std::optional<qint64> queueId;
        qint64 chatId = 0;
        QString messageId;
        QString kind;
        std::optional<QString> banner;
        std::optional<Json> manifest;  // a big file's, for the direct transfers
        std::optional<Json> download;  // the media to fetch
    };
    std::vector<LocalStore::ReceivedRow> rows;
    std::vector<After> after;
    QSet<QString> ids;
    // The item being handled, and whether its row waits here.
    std::optional<qint64> queueId;
    bool took = false;
    // Items whose rows were stored (or left out), for acknowledgement.
    QList<qint64> handled;
    // Set when rows could not be stored: the pass ends with it.
    std::exception_ptr failure;
};

namespace {

// Thrown through an item's handling when the rows waiting before it could not be stored; the pass then
// ends with the store's own failure, which WaitingRows::failure keeps.
struct WaitingRowsFailed {};

}  // namespace

// ---- The inbox pass ----

QCoro::Task<void> Session::storeInbox(Json items) {
    if (!items.is_array() || items.empty()) co_return;
    QPointer<Session> self(this);
    bool refreshList = false;
    std::optional<qint64> previous;
    std::exception_ptr failure;
    // The MLS state that received messages change is saved for the pass as a whole, before its
    // acknowledgements are kept (and so before any of them is sent).
    MlsEngine& engine = mls();
    engine.beginPass();
    QList<qint64> passAcks;
    auto acknowledge = [&](qint64 queueId) {
        if (!ackMessages_.contains(queueId)) passAcks.append(queueId);
        ackMessages_.insert(queueId);
    };
    // The pass's plain rows wait to be stored together; a state save made meanwhile stores them first.
    WaitingRows waiting;
    const bool ownsPassRows = !passRows_;
    if (ownsPassRows) passRows_ = &waiting;
    const auto releasePassRows = qScopeGuard([self, ownsPassRows] {
        if (self && ownsPassRows) self->passRows_ = nullptr;
    });
    auto takeHandled = [&] {
        for (const qint64 queueId : std::exchange(waiting.handled, {})) acknowledge(queueId);
        if (waiting.failure) failure = waiting.failure;
    };
    // Opening an envelope (a key agreement) costs more than storing its message: the envelopes sealed to
    // this device are opened ahead, a slice at a time, on the worker threads.
    constexpr size_t kSlice = 256;
    std::vector<std::optional<Json>> ahead;
    // Checking an MLS message's signature costs most of its opening, and does not depend on the messages
    // before it: the signatures of the MLS messages coming next are checked ahead side by side.
    size_t mlsAheadEnd = 0;
    size_t index = 0;
    for (const Json& item : items) {
        previous = json::optInt(item, "queue_id");
        if (index % kSlice == 0) ahead = openAhead(items, index, kSlice);
        if (index >= mlsAheadEnd && isMlsText(item, "mls1:")) {
            mlsAheadEnd = co_await checkMlsAhead(items, index, kSlice);
            if (!self || disposed_) co_return;
        }
        std::optional<Json> opened = std::move(ahead[index % kSlice]);
        ++index;
        waiting.queueId = previous;
        waiting.took = false;
        try {
            refreshList = (co_await receiveItem(item, std::move(opened), &waiting)) || refreshList;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || disposed_) co_return;
        takeHandled();
        if (failure) break;
        if (previous && !waiting.took) acknowledge(*previous);
        if (waiting.rows.size() >= kSlice) {
            try {
                co_await storeWaitingRows(&waiting);
            } catch (...) {
            }
            if (!self || disposed_) co_return;
            takeHandled();
            if (failure) break;
        }
    }
    // The rows before a failing item are kept, as they would have been one by one.
    try {
        co_await storeWaitingRows(&waiting);
    } catch (...) {
    }
    if (!self || disposed_) co_return;
    takeHandled();
    try {
        co_await engine.endPass();
    } catch (...) {
        // The state did not reach the store: nothing of the pass is acknowledged, so every item comes
        // again; the rows stored already are recognised then and not stored twice.
        if (!failure) failure = std::current_exception();
        if (self)
            for (qint64 queueId : passAcks) ackMessages_.remove(queueId);
    }
    if (!self || disposed_) co_return;
    co_await keepAcks();
    if (!self || disposed_) co_return;
    // A failed pass leaves the failing item and those after it to a later pull.
    if (failure) std::rethrow_exception(failure);
    if (refreshList) {
        co_await refreshChats();
        if (!self || disposed_) co_return;
    }
    co_await loadCachedChats();
}

std::vector<std::optional<Json>> Session::openAhead(const Json& items, size_t first, size_t count) const {
    count = first < items.size() ? std::min(count, items.size() - first) : 0;
    std::vector<std::optional<Json>> opened(count);
    if (!keys_) return opened;
    // The envelopes' text as the server's JSON holds it, read in place.
    std::vector<QByteArrayView> envelopes(count);
    for (size_t i = 0; i < count; ++i) {
        const Json* field = json::find(items[first + i], "ciphertext");
        if (!field || !field->is_string()) continue;
        const std::string& text = field->get_ref<const std::string&>();
        const QByteArrayView ciphertext(text.data(), qsizetype(text.size()));
        const bool mlsText = ciphertext.startsWith("mls1:") || ciphertext.startsWith("mlsc:") ||
                             ciphertext.startsWith("mlsw:");
        if (!ciphertext.isEmpty() && !mlsText) envelopes[i] = ciphertext;
    }
    const qint64 deviceId = account_.deviceId();
    const DeviceKeys& keys = *keys_;
    parallel::forEach(
        count,
        [&](size_t i) {
            if (!envelopes[i].isEmpty()) opened[i] = Sealed::open(envelopes[i], deviceId, keys);
        },
        16);
    return opened;
}

QCoro::Task<size_t> Session::checkMlsAhead(const Json& items, size_t first, size_t count) {
    QPointer<Session> self(this);
    const size_t end = std::min(items.size(), first + count);
    std::map<qint64, QStringList> byChat;
    size_t last = first;
    for (; last < end; ++last) {
        const Json& item = items[last];
        if (isMlsText(item, "mlsc:") || isMlsText(item, "mlsw:")) break;
        if (isMlsText(item, "mls1:"))
            byChat[json::optInt(item, "chat_id").value_or(0)].append(json::text(*json::find(item, "ciphertext")));
    }
    for (auto& [chatId, ciphertexts] : byChat) {
        try {
            co_await mls().checkAhead(chatId, std::move(ciphertexts));
        } catch (...) {
            // only a shortcut
        }
        if (!self) co_return last;
    }
    co_return last;
}

// Handles one item; true when its chat could not be fetched and the chat list wants a refresh.
QCoro::Task<bool> Session::receiveItem(Json item, std::optional<Json> opened, WaitingRows* waiting) {
    QPointer<Session> self(this);
    const qint64 chatId = json::optInt(item, "chat_id").value_or(0);
    const Json* idValue = json::find(item, "message_id");
    const QString messageId = idValue && !idValue->is_null() ? json::text(*idValue) : QString();
    const QString ciphertext = json::optString(item, "ciphertext").value_or(QString());
    const bool waits = waiting && waiting->ids.contains(messageId);
    if (!messageId.isEmpty() && (waits || co_await store_.hasMessage(messageId))) co_return false;
    if (!self) co_return false;

    bool chatUnknown = false;
    std::optional<ChatInfo> chat = chatById(chatId);
    if (!hasMyMember(chat)) {
        co_await storeWaitingRows(waiting);
        if (!self) co_return false;
        std::optional<ChatInfo> fetched;
        try {
            fetched = co_await chatDetail(chatId);
        } catch (const std::exception&) {
            chatUnknown = true;
        }
        if (!self) co_return false;
        if (fetched) chat = fetched;
    }

    const bool handshake =
        ciphertext.startsWith(QLatin1String("mlsc:")) || ciphertext.startsWith(QLatin1String("mlsw:"));
    const bool mlsMessage = ciphertext.startsWith(QLatin1String("mls1:"));
    // A handshake or a state save keeps what the messages before it consumed: their rows go first.
    if (handshake || (mlsMessage && mls().savesAtNextMessage())) {
        co_await storeWaitingRows(waiting);
        if (!self) co_return false;
    }
    if (handshake) {
        co_await openMls(chatId, ciphertext);
        co_return chatUnknown;
    }
    if (mlsMessage)
        opened = co_await openMls(chatId, ciphertext);
    else if (!opened)
        opened = co_await openSealed(ciphertext, chatId);
    if (!self) co_return false;

    Incoming incoming;
    incoming.chatId = chatId;
    incoming.messageId = messageId;
    incoming.payload = payload::clean(opened).value_or(Json());
    incoming.sender = json::optInt(item, "sender_member_id");
    const std::optional<qint64> me = myMemberIn(chat);
    incoming.mine = incoming.sender && me && *incoming.sender == *me;
    incoming.serverAt = json::optString(item, "sent_at").value_or(QString());
    incoming.fromAdmin = json::flag(item, "sender_admin");
    incoming.chatRow = chat ? chat->row() : Json();
    incoming.waiting = waiting;
    try {
        co_await storeIncoming(std::move(incoming));
    } catch (const nlohmann::json::exception&) {
        consoleLine("receive", QStringLiteral("message %1 left out: not readable").arg(messageId));
    } catch (const std::logic_error& error) {
        consoleLine("receive", QStringLiteral("message %1 left out: %2").arg(messageId, demangled(error)));
    }
    co_return chatUnknown;
}

// GET "/chats/<id>": stores the chat with my member id in its local map and returns the reloaded chat.
// ---- Opening ----

// The chat's devices come from its recipients, read again from the server before the engine refuses a
// member it does not know. Only a server that cannot be reached now ends the pass; a chat whose keys the
// server refuses (gone, or never ours) cannot be opened, so its items are not redelivered forever.
QCoro::Task<std::optional<Json>> Session::openMls(qint64 chatId, QString ciphertext) {
    QPointer<Session> self(this);
    QMap<qint64, QString> others;
    bool refused = false;
    try {
        others = co_await recipients(chatId);
    } catch (const ApiException& error) {
        if (error.unreachable()) throw;
        refused = true;
    }
    if (!self || refused) co_return std::nullopt;
    QList<qint64> devices = others.keys();
    devices.append(myIdIn(chatId));
    co_return co_await mls().open(chatId, ciphertext, devices,
                                  [this, chatId] { return currentChatDevices(chatId); });
}

QCoro::Task<QList<qint64>> Session::currentChatDevices(qint64 chatId) {
    QPointer<Session> self(this);
    const QMap<qint64, QString> others = co_await fetchRecipients(chatId);
    if (!self) throw std::runtime_error("The session has ended.");
    QList<qint64> devices = others.keys();
    devices.append(myIdIn(chatId));
    co_return devices;
}

QCoro::Task<std::optional<Json>> Session::openSealed(QString ciphertext, qint64 chatId) {
    QPointer<Session> self(this);
    if (!keys_) co_return std::nullopt;
    const qint64 deviceId = account_.deviceId();
    if (std::optional<Json> opened = Sealed::open(ciphertext, deviceId, *keys_)) co_return opened;
    if (chatId == 0) co_return std::nullopt;
    // Per-chat references in the envelope: the chat may have become anonymous since we last looked.
    if (myIdIn(chatId) == deviceId && Sealed::hasChatNumbers(ciphertext)) {
        recipientCache_.remove(chatId);
        try {
            co_await fetchRecipients(chatId);
        } catch (const std::exception&) {
        }
        if (!self) co_return std::nullopt;
    }
    const qint64 ref = myIdIn(chatId);
    if (ref == deviceId) co_return std::nullopt;
    co_return Sealed::open(ciphertext, ref, chatKeys(chatId));
}

// ---- Storing by kind ----

QCoro::Task<void> Session::storeIncoming(Incoming item) {
    QPointer<Session> self(this);
    const bool opened = !item.payload.is_null();
    const QString kind = opened ? payload::kindOf(item.payload) : QStringLiteral("locked");
    QString at = json::optString(item.payload, "ts").value_or(item.serverAt);
    if (at.isEmpty()) at = payload::isoUtc(Clock::now());

    static const QStringList controls = {QStringLiteral("react"), QStringLiteral("edit"),
                                         QStringLiteral("del"),   QStringLiteral("vote"),
                                         QStringLiteral("pin"),   QStringLiteral("keep")};
    if (opened && (is(kind, "loc") || is(kind, "loc_off") || is(kind, "gcall") || is(kind, "call") ||
                   is(kind, "status") || is(kind, "status_del") || is(kind, "status_seen") ||
                   controls.contains(kind) || is(kind, "system"))) {
        co_await storeWaitingRows(item.waiting);
        if (!self) co_return;
    }
    if (opened) {
        if (is(kind, "loc") || is(kind, "loc_off")) {
            co_await takeLocation(std::move(item), kind, at);
            co_return;
        }
        if (is(kind, "gcall") || is(kind, "call")) {
            takeCallSignal(item, kind, at);
            co_return;
        }
        if (is(kind, "status") || is(kind, "status_del") || is(kind, "status_seen")) {
            co_await storeStatus(item.chatId, kind, item.payload, item.mine, at);
            co_return;
        }
        if (controls.contains(kind)) {
            // Only a control with a sender can be mine: one without could otherwise act as me.
            const bool mine = item.sender.has_value() && item.mine;
            co_await applyControl(item.chatId, kind, item.payload, item.sender, mine, item.serverAt,
                                  item.fromAdmin);
            co_return;
        }
    }
    // A family-places list is kept for the chat and the line stays as an ordinary system row.
    if (opened && is(kind, "system")) {
        co_await FamilyPlaces::take(*this, item.chatId, item.payload, at);
        if (!self) co_return;
    }
    co_await storeMessageRow(std::move(item), kind, at);
}

QCoro::Task<void> Session::storeMessageRow(Incoming item, QString kind, QString at) {
    QPointer<Session> self(this);
    const std::optional<ChatInfo> chat = item.chat();
    const Json policy = chat ? chat->policy().value_or(Json::object()) : Json::object();
    Json row = receivedRow(item.messageId, item.chatId, kind, item.payload, item.sender, item.mine, at, policy);
    const bool hidden = chat && chat->inVault();
    std::optional<QString> vaultKey;
    if (hidden) {
        co_await storeWaitingRows(item.waiting);
        if (!self) co_return;
        // A hidden chat's rows are only ever kept sealed to the vault; without one there is no place for it.
        vaultKey = co_await vaultSealKey();
        if (!self) co_return;
        if (!vaultKey) {
            consoleLine("receive", QStringLiteral("message %1 left out: the vault is not set up")
                                       .arg(item.messageId));
            co_return;
        }
    }
    // The row, the chat's last line and its unread count are stored together.
    const QString line = lines::listLine(chat, kind, row);
    Json local = Json::object();
    local["last_text"] = hidden ? QStringLiteral("Hidden") : line;
    local["last_at"] = at;
    const bool inFront = openChatId_ == item.chatId && onScreen();
    const qint64 unread = !item.mine && !inFront ? 1 : 0;
    // View-once media is never fetched on its own.
    std::optional<Json> media = json::optObject(item.payload, "m");
    if (media && (!json::optString(*media, "media_id") || json::flag(*media, "once"))) media.reset();
    if (item.waiting && !hidden && !item.messageId.isEmpty()) {
        WaitingRows& waiting = *item.waiting;
        WaitingRows::After after{waiting.queueId, item.chatId, item.messageId, kind};
        if (!item.mine && !inFront) after.banner = bannerLine(item, kind, row, line);
        if (is(kind, "bigfile")) after.manifest = json::optObject(item.payload, "bf");
        after.download = std::move(media);
        waiting.rows.push_back({item.chatId, std::move(row), std::move(local), unread});
        waiting.after.push_back(std::move(after));
        waiting.ids.insert(item.messageId);
        waiting.took = true;
        co_return;
    }
    co_await store_.putReceived(item.chatId, row, vaultKey, local, unread);
    if (!self) co_return;
    if (is(kind, "bigfile")) {
        if (const std::optional<Json> manifest = json::optObject(item.payload, "bf"))
            p2p().onManifest(item.chatId, *manifest);
    }
    if (!item.mine && !inFront && !hidden) {
        if (const std::optional<QString> banner = bannerLine(item, kind, row, line))
            emitBanner(item.chatId, *banner);
    }
    notifyChanged();
    if (media) runDetached(downloadReceived(item.chatId, kind, *media), nullptr);
}

QCoro::Task<void> Session::storeWaitingRows(WaitingRows* waiting) {
    QPointer<Session> self(this);
    if (!waiting) co_return;
    if (waiting->failure) throw WaitingRowsFailed{};
    if (waiting->rows.empty()) co_return;
    const std::vector<LocalStore::ReceivedRow> rows = std::exchange(waiting->rows, {});
    const std::vector<WaitingRows::After> after = std::exchange(waiting->after, {});
    size_t handled = rows.size();
    std::vector<bool> stored(rows.size(), true);
    std::exception_ptr failure;
    bool together = true;
    try {
        co_await store_.putReceivedAll(rows);
    } catch (...) {
        together = false;
    }
    if (!together) {
        // One by one, as each would have been stored on its own: a row the store refuses is left out, and
        // the first that cannot be written ends the pass with the rows after it.
        handled = 0;
        for (const LocalStore::ReceivedRow& entry : rows) {
            try {
                co_await store_.putReceived(entry.chatId, entry.row, std::nullopt, entry.local, entry.unread);
            } catch (const nlohmann::json::exception&) {
                stored[handled] = false;
                consoleLine("receive",
                            QStringLiteral("message %1 left out: not readable").arg(after[handled].messageId));
            } catch (const std::logic_error& error) {
                stored[handled] = false;
                consoleLine("receive", QStringLiteral("message %1 left out: %2")
                                           .arg(after[handled].messageId, demangled(error)));
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            ++handled;
        }
    }
    if (!self) co_return;
    waiting->ids.clear();
    bool changed = false;
    for (size_t i = 0; i < handled; ++i) {
        const WaitingRows::After& row = after[i];
        if (row.queueId) waiting->handled.append(*row.queueId);
        if (!stored[i]) continue;
        changed = true;
        if (row.manifest) p2p().onManifest(row.chatId, *row.manifest);
        if (row.banner) emitBanner(row.chatId, *row.banner);
        if (row.download) runDetached(downloadReceived(row.chatId, row.kind, *row.download), nullptr);
    }
    if (changed) notifyChanged();
    if (failure) {
        waiting->failure = failure;
        throw WaitingRowsFailed{};
    }
}

QCoro::Task<void> Session::storePassRows() {
    if (passRows_) co_await storeWaitingRows(passRows_);
}

// The notification line of a stored row that is not mine and not in front, or nothing.
std::optional<QString> Session::bannerLine(const Incoming& item, const QString& kind, const Json& row,
                                           const QString& line) const {
    const std::optional<ChatInfo> chat = item.chat();
    if (chat && chat->isRequest() && !chat->isDirect()) return std::nullopt;
    const bool quiet = chat && (chat->muted() || chat->archived());
    if (quiet && !highlighted(item, kind, row)) return std::nullopt;
    if (is(kind, "system")) {
        if (!json::flag(item.payload, "ping")) return std::nullopt;
        // the list line names the sender already; the ping names them its own way
        return lines::pingLine(chat, item.sender, lines::previewOf(kind, row));
    }
    return line;
}

bool Session::highlighted(const Incoming& item, const QString& kind, const Json& row) const {
    if (item.mine) return false;
    const std::optional<ChatInfo> chat = item.chat();
    if (chat) {
        const Json* muteHighlights = json::find(chat->local(), "mute_hl");
        if (muteHighlights && muteHighlights->is_boolean() && !muteHighlights->get<bool>()) return false;
    }
    const bool noEveryone = chat && json::flag(chat->local(), "no_everyone");
    const bool everyone = !noEveryone && everyoneCounts(chat, item.sender, item.fromAdmin);
    return lines::highlight(kind, row, everyone, account_.username(), myMemberIn(chat));
}

// Live locations: kept per chat and sender (-1 without a sender) and mirrored to the chat's "locations".
QCoro::Task<void> Session::takeLocation(Incoming item, QString kind, QString at) {
    QPointer<Session> self(this);
    QHash<qint64, Json>& places = liveLocations_[item.chatId];
    const qint64 key = item.sender.value_or(-1);
    if (is(kind, "loc_off")) {
        places.remove(key);
    } else {
        Json entry = item.payload;
        entry["from"] = item.sender ? Json(*item.sender) : Json();
        entry["at"] = at;
        places.insert(key, std::move(entry));
    }
    Json all = Json::object();
    for (auto it = places.constBegin(); it != places.constEnd(); ++it)
        all[std::to_string(it.key())] = it.value();
    Json local = Json::object();
    local["locations"] = json::dump(all).toStdString();
    co_await store_.setLocal(item.chatId, local);
    if (self) notifyChanged();
}

void Session::loadLocations(qint64 chatId) {
    const std::optional<ChatInfo> chat = chatById(chatId);
    const Json* stored = chat ? json::find(chat->local(), "locations") : nullptr;
    if (!stored || !stored->is_string()) return;
    const std::optional<Json> parsed = json::parse(stored->get<std::string>());
    if (!parsed || !parsed->is_object()) return;
    QHash<qint64, Json> places;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        bool ok = false;
        const qint64 member = QString::fromStdString(it.key()).toLongLong(&ok);
        if (ok) places.insert(member, it.value());
    }
    liveLocations_.insert(chatId, std::move(places));
    notifyChanged();
}

// Call signals go to the call engines; a "call" signal is handed over once, whatever the redelivery.
void Session::takeCallSignal(const Incoming& item, const QString& kind, const QString& at) {
    const bool group = is(kind, "gcall");
    if (!group) {
        if (recentIds_.contains(item.messageId)) return;
        recentIds_.append(item.messageId);
        while (recentIds_.size() > kRecentCallIds) recentIds_.removeFirst();
    }
    const CallHook& hook = group ? onGroupCallSignal : onCallSignal;
    if (!hook) return;
    Json signal = item.payload;
    signal["ts"] = at;
    hook(item.chatId, item.sender, item.mine, std::move(signal));
}
