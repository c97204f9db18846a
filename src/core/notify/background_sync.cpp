#include "core/notify/background_sync.h"

#include <QList>
#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/crypto/device_keys.h"
#include "core/mls/mls_peek.h"
#include "core/notify/notifier.h"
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

constexpr qint64 kChannelPostFreshSeconds = 30 * 60;

bool is(const QString& kind, const char* name) {
    return kind == QLatin1String(name);
}

// Kinds that change earlier messages or carry signals: never news.
bool silentKind(const QString& kind) {
    static const QStringList silent{"react",  "edit",       "del",         "vote", "pin",    "keep",
                                    "status", "status_del", "status_seen", "loc",  "loc_off"};
    return silent.contains(kind);
}

// Whether a message of this kind counts as news: a call only as an offer, a group call only when it starts
// (not a room), a system line only as a ping; a message that did not open ("locked") always.
bool countsAsNews(const QString& kind, const std::optional<Json>& payload) {
    if (silentKind(kind)) return false;
    if (!payload) return true;
    if (is(kind, "call")) return json::optString(*payload, "k") == QStringLiteral("offer");
    if (is(kind, "gcall"))
        return json::optString(*payload, "k") == QStringLiteral("start") && !json::flag(*payload, "room");
    if (is(kind, "system")) return json::flag(*payload, "ping");
    return true;
}

// Who an event is about: "@" and the user name it names, else "someone".
QString whoOf(const Json& payload) {
    QString name = json::optString(payload, "from_username").value_or(QString());
    if (name.isEmpty()) name = json::optString(payload, "username").value_or(QString());
    return name.isEmpty() ? QStringLiteral("someone") : QStringLiteral("@") + name;
}

Api::GetOptions after(qint64 cursor) {
    Api::GetOptions options;
    if (cursor >= 1) options.query = Api::Query{{QStringLiteral("after"), QString::number(cursor)}};
    return options;
}

QString typeName(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : typeid(error).name());
    std::free(name);
    return text;
}

// Appends the key unless it is there; false when it was seen already.
bool markSeen(QStringList& seen, const QString& key) {
    if (seen.contains(key)) return false;
    seen.append(key);
    return true;
}

}  // namespace

QCoro::Task<Peek> BackgroundSync::peek(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api,
                                       bool notify, bool otherAccount, QStringList& seen, PeekOptions options) {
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
        if (seen.contains(key) && !otherAccount) continue;
        const Json* entry = json::find(chats, std::to_string(chatId));
        const Json chat = entry ? *entry : Json();
        if (json::flag(chat, "vault") || NotifyCache::muted(chat)) continue;
        const std::optional<qint64> sender = json::optInt(item, "sender_member_id");
        if (sender && sender == json::optInt(chat, "me")) continue;
        if (!isMls) opened = Sealed::open(ciphertext, account.deviceId(), keys);
        const std::optional<Json> payload = payload::clean(opened);
        const QString kind = payload ? payload::kindOf(*payload) : QStringLiteral("locked");
        if (!countsAsNews(kind, payload)) continue;
        ++peek.messages;
        // Showing it is the notification service's; the key keeps it from being news again.
        if (notify) markSeen(seen, key);
    }

    const Json events = co_await api.get(QStringLiteral("/events"), after(options.afterEvent));
    for (const Json& event : listOf(events, "events")) {
        peek.lastEvent = std::max(peek.lastEvent, json::optInt(event, "event_id").value_or(0));
        const QString type = json::optString(event, "type").value_or(QString());
        const Json payload = json::optObject(event, "payload").value_or(Json::object());
        if (is(type, "panic_alert") && !peek.alert)
            peek.alert = whoOf(payload) + QStringLiteral(" started a panic recording.");
        if (!isNotice(type)) continue;
        ++peek.notices;
        const Json* idValue = json::find(event, "event_id");
        if (notify)
            markSeen(seen, account.id() + QStringLiteral("/e") + (idValue ? json::text(*idValue) : QString()));
    }

    // Channel posts only when nothing else was notified in this look.
    if (options.channels && notify && peek.notified == 0) {
        const Json listing = co_await api.get(QStringLiteral("/channels"));
        const QDateTime now = Clock::now().toUTC();
        for (const Json& channel : listOf(listing, "channels")) {
            if (!json::flag(channel, "notify")) continue;
            const std::optional<QString> lastPost = json::optString(channel, "last_post_at");
            const std::optional<QDateTime> posted = lastPost ? parseUtcTime(*lastPost) : std::nullopt;
            if (!posted || posted->secsTo(now) > kChannelPostFreshSeconds) continue;
            const Json* idValue = json::find(channel, "id");
            markSeen(seen, account.id() + QStringLiteral("/c") + (idValue ? json::text(*idValue) : QString()) +
                               u'@' + *lastPost);
        }
    }
    co_return peek;
}

QCoro::Task<int> BackgroundSync::run(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    if (const auto installId = co_await secure->read(QStringLiteral("install_id")))
        Api::setInstallId(*installId);
    const QList<Account> accounts = Account::listFromJson(co_await secure->read(QStringLiteral("accounts")));
    if (accounts.isEmpty()) {
        consoleLine("push sync", QStringLiteral("no account"));
        co_return 0;
    }
    const std::optional<QString> activeId = co_await secure->read(QStringLiteral("active"));
    qsizetype active = 0;
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (activeId && accounts[i].id() == *activeId) {
            active = i;
            break;
        }

    const NotifyPrefs prefs = NotifyCache::prefs();
    QStringList seen = NotifyCache::seen();
    Notifier::setPreview(prefs.preview);
    co_await Notifier::init(false);

    QList<Account> order{accounts[active]};
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (i != active) order.append(accounts[i]);
    int total = 0;
    for (const Account& account : order) {
        const bool otherAccount = account.id() != accounts[active].id();
        Api api(Api::normaliseServer(account.server()), account.token());
        try {
            PeekOptions options;
            options.channels = !otherAccount && mode == QLatin1String("m");
            const Peek found = co_await peek(secure, account, api, true, otherAccount, seen, options);
            total += found.notified;
            consoleLine("push sync",
                        QStringLiteral("%1 new messages, %2 notices").arg(found.messages).arg(found.notices));
            // The next start opens the account where someone raised a panic alert.
            if (otherAccount && found.alert) co_await secure->write(QStringLiteral("active"), account.id());
        } catch (const ApiException& error) {
            consoleLine("background sync", error.message());
        } catch (const std::exception& error) {
            consoleLine("background sync", typeName(error));
        }
        api.close();
    }
    NotifyCache::saveSeen(seen);
    co_return total;
}

void PushWake::done() {}
