/*
 * Takes one look at an account's news and prints the counts to the console. run picks the account
 * from secure storage, stops early if there is none or it has no device keys, and then lets peek
 * count messages and notices through one Api object. It neither opens messages nor writes to
 * secure storage. Unexpected shapes in the server's answers count as empty lists or zeros.
 */
#include "core/background_sync.h"

#include <QList>
#include <algorithm>

#include "core/account.h"
#include "core/api.h"
#include "core/console.h"
#include "core/device_keys.h"
#include "platform/secure_key_value.h"

namespace {

// The array under the key, or an empty one.
Json listOf(const Json& answer, std::string_view key) {
    const Json* list = json::find(answer, key);
    return list && list->is_array() ? *list : Json::array();
}

// The event types that count as a request or a notice.
bool isNotice(const QString& type) {
    static const QStringList kinds{"panic_alert",  "checkin_missed",   "trusted_contact_request", "join_request",
                                   "join_approved", "admin_alert",     "device_linked",           "inactive_warning",
                                   "account_deleting", "phone_signin_pending", "phone_moved"};
    return kinds.contains(type);
}

// Reduces the inbox and the event list to counts plus the highest id seen in each. Taking the
// maximum means the order of the server's list doesn't matter.
QCoro::Task<Peek> peek(Api& api, Account account) {
    Peek peek;
    const Json inbox = co_await api.get(QStringLiteral("/inbox"));
    for (const Json& item : listOf(inbox, "items")) {
        // Comes before the sender check on purpose of the mark: with own message 7 and another's
        // message 5, afterMessage is 7 while messages is 1.
        peek.afterMessage = std::max(peek.afterMessage, json::optInt(item, "queue_id").value_or(0));
        if (json::optInt(item, "sender_user_id") == account.userId()) continue;
        ++peek.messages;
    }
    const Json events = co_await api.get(QStringLiteral("/events"));
    for (const Json& event : listOf(events, "events")) {
        peek.afterEvent = std::max(peek.afterEvent, json::optInt(event, "event_id").value_or(0));
        if (isNotice(json::optString(event, "type").value_or(QString()))) ++peek.notices;
    }
    co_return peek;
}

QCoro::Task<std::optional<Account>> activeAccount(SecureKeyValue& secure) {
    const QList<Account> accounts = Account::listFromJson(co_await secure.read(QStringLiteral("accounts")));
    if (accounts.isEmpty()) co_return std::nullopt;
    const auto active = co_await secure.read(QStringLiteral("active"));
    for (const Account& account : accounts)
        if (active && account.id() == *active) co_return account;
    // Reached when no active id is stored or when it matches none of the accounts.
    co_return accounts.first();
}

}  // namespace

QCoro::Task<void> BackgroundSync::run(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    // Set before the Api object below is made and sends its first request.
    if (const auto installId = co_await secure->read(QStringLiteral("install_id"))) Api::setInstallId(*installId);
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
    const Peek found = co_await peek(api, *account);
    int channels = 0;
    // In other modes the channel list isn't requested, and the printed count stays 0.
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
