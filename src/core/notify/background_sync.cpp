#include "core/notify/background_sync.h"

#include <QList>
#include <algorithm>

#include "core/net/api.h"
#include "core/base/console.h"
#include "core/crypto/device_keys.h"
#include "core/mls/mls_peek.h"
#include "core/store/notify_cache.h"
#include "core/session/payload.h"
#include "core/session/payload_clean.h"
#include "core/crypto/sealed.h"
#include "platform/secure_key_value.h"

namespace {

// The array under the key, or an empty one.
Json listOf(const Json& answer, std::string_view key) {
    const Json* list = json::find(answer, key);
    return list && list->is_array() ? *list : Json::array();
}

// The event types that count as a request or a notice.
bool isNotice(const QString& type) {
    static const QStringList kinds{"panic_alert",          "checkin_missed",   "trusted_contact_request",
                                   "join_request",         "join_approved",    "admin_alert",
                                   "device_linked",        "inactive_warning", "account_deleting",
                                   "phone_signin_pending", "phone_moved"};
    return kinds.contains(type);
}

// Whether a message of this kind counts as news: controls, statuses, locations and the other signals do
// not; a call only as an offer, a group call only when it starts (not a room), a system line only as a ping.
bool countsAsNews(const QString& kind, const std::optional<Json>& payload) {
    static const QStringList silent{"react",  "edit",       "del",         "vote", "pin",    "keep",
                                    "status", "status_del", "status_seen", "loc",  "loc_off"};
    if (silent.contains(kind)) return false;
    if (!payload) return true;  // locked: "New message"
    if (kind == QLatin1String("call")) return json::optString(*payload, "k") == QStringLiteral("offer");
    if (kind == QLatin1String("gcall"))
        return json::optString(*payload, "k") == QStringLiteral("start") && !json::flag(*payload, "room");
    if (kind == QLatin1String("system")) return json::flag(*payload, "ping");
    return true;
}

QString alertLine(const Json& payload) {
    QString who = json::optString(payload, "from_username").value_or(QString());
    if (who.isEmpty()) who = json::optString(payload, "username").value_or(QStringLiteral("someone"));
    return QStringLiteral("@") + who + QStringLiteral(" started a panic recording.");
}

Api::GetOptions after(qint64 cursor) {
    Api::GetOptions options;
    if (cursor >= 1) options.query = Api::Query{{QStringLiteral("after"), QString::number(cursor)}};
    return options;
}

QCoro::Task<std::optional<Account>> activeAccount(SecureKeyValue& secure) {
    const QList<Account> accounts = Account::listFromJson(co_await secure.read(QStringLiteral("accounts")));
    if (accounts.isEmpty()) co_return std::nullopt;
    const auto active = co_await secure.read(QStringLiteral("active"));
    for (const Account& account : accounts)
        if (active && account.id() == *active) co_return account;
    co_return accounts.first();
}

}  // namespace

QCoro::Task<Peek> BackgroundSync::peek(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api,
                                       PeekOptions options) {
    api.alwaysBackground = true;
    Peek peek;
    peek.lastMessage = options.afterMessage;
    peek.lastEvent = options.afterEvent;
    const std::optional<QString> stored = co_await secure->read(DeviceKeys::storageName(account.id()));
    if (!stored) co_return peek;
    const DeviceKeys keys = DeviceKeys::fromStorage(*stored);
    const Json chats = NotifyCache::chats(account.id());

    const Json inbox = co_await api.get(QStringLiteral("/inbox"), after(options.afterMessage));
    std::optional<MlsPeek> mls;
    bool mlsTried = false;
    for (const Json& item : listOf(inbox, "messages")) {
        peek.lastMessage = std::max(peek.lastMessage, json::optInt(item, "queue_id").value_or(0));
        const QString ciphertext = json::optString(item, "ciphertext").value_or(QString());
        const qint64 chatId = json::optInt(item, "chat_id").value_or(0);
        const bool isMls = ciphertext.startsWith(QLatin1String("mls1:")) ||
                           ciphertext.startsWith(QLatin1String("mlsc:")) ||
                           ciphertext.startsWith(QLatin1String("mlsw:"));
        std::optional<Json> opened;
        if (isMls) {
            if (!mlsTried) {
                mlsTried = true;
                mls = co_await MlsPeek::open(account.id(), secure);
            }
            if (mls) opened = mls->read(chatId, ciphertext);
            // Handshakes only move the reader on.
            if (!ciphertext.startsWith(QLatin1String("mls1:"))) continue;
        }
        const Json* idValue = json::find(item, "message_id");
        const QString key =
            account.id() + QStringLiteral("/m") + (idValue ? json::text(*idValue) : QString());
        if (options.seen.contains(key) && !options.otherAccount) continue;
        const Json* entry = json::find(chats, std::to_string(chatId));
        const Json chat = entry ? *entry : Json();
        if (json::flag(chat, "vault") || NotifyCache::muted(chat)) continue;
        const std::optional<qint64> sender = json::optInt(item, "sender_member_id");
        if (sender && sender == json::optInt(chat, "me")) continue;
        if (!isMls) opened = Sealed::open(ciphertext, account.deviceId(), keys);
        const std::optional<Json> payload = payload::clean(opened);
        const QString kind = payload ? payload::kindOf(*payload) : QStringLiteral("locked");
        if (countsAsNews(kind, payload)) ++peek.messages;
    }

    const Json events = co_await api.get(QStringLiteral("/events"), after(options.afterEvent));
    for (const Json& event : listOf(events, "events")) {
        peek.lastEvent = std::max(peek.lastEvent, json::optInt(event, "event_id").value_or(0));
        const QString type = json::optString(event, "type").value_or(QString());
        if (!isNotice(type)) continue;
        ++peek.notices;
        if (type == QLatin1String("panic_alert") && !peek.alert)
            peek.alert = alertLine(json::optObject(event, "payload").value_or(Json::object()));
    }
    co_return peek;
}

QCoro::Task<void> BackgroundSync::run(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    if (const auto installId = co_await secure->read(QStringLiteral("install_id")))
        Api::setInstallId(*installId);
    const auto account = co_await activeAccount(*secure);
    if (!account) {
        consoleLine("push sync", QStringLiteral("no account"));
        co_return;
    }
    // Without device keys nothing could be opened, so there is nothing to look at.
    if (!co_await secure->read(DeviceKeys::storageName(account->id()))) {
        consoleLine("push sync", QStringLiteral("no device keys"));
        co_return;
    }
    Api api(account->server(), account->token());
    api.alwaysBackground = true;
    const Peek found = co_await peek(secure, *account, api, PeekOptions{});
    int channels = 0;
    if (mode == QLatin1String("m")) {
        const Json listing = co_await api.get(QStringLiteral("/channels"));
        channels = int(listOf(listing, "channels").size());
    }
    api.close();
    consoleLine("push sync", QStringLiteral("%1 new messages, %2 notices, %3 channels looked at")
                                 .arg(found.messages)
                                 .arg(found.notices)
                                 .arg(channels));
}

void PushWake::done() {}
