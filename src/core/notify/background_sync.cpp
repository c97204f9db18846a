/*
 * Looks once at the inbox and events of each stored account, and in mode "m" at the active
 * account's channels, and turns what is new into notifications or ringer requests. `run` loads the
 * stored state and calls `peek` for one account after another, the active one first. `peek` opens
 * each message, filters it by chat, sender and kind, and then words it through the helpers above
 * it. One `seen` list passes through all the accounts and is saved after the last, which keeps a
 * later run from announcing the same thing again. An exception ends the look at its own account
 * only.
 */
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
#include "core/calls/call_ring.h"
#include "core/session/event_services.h"
#include "core/chat/lines.h"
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
    // A call without "k" compares as an absent value, which equals no text, so it is not news.
    if (is(kind, "call")) return json::optString(*payload, "k") == QStringLiteral("offer");
    if (is(kind, "gcall"))
        return json::optString(*payload, "k") == QStringLiteral("start") && !json::flag(*payload, "room");
    if (is(kind, "system")) return json::flag(*payload, "ping");
    return true;
}

// Who an event is about: "@" and the user name it names, else "someone".
QString whoOf(const Json& payload) {
    // An empty name counts as absent, so the search goes on from "from_username" to "username".
    QString name = json::optString(payload, "from_username").value_or(QString());
    if (name.isEmpty()) name = json::optString(payload, "username").value_or(QString());
    return name.isEmpty() ? QStringLiteral("someone") : QStringLiteral("@") + name;
}

// A cursor below 1 adds no "after" to the query, so the request sets no lower bound.
Api::GetOptions after(qint64 cursor) {
    Api::GetOptions options;
    if (cursor >= 1) options.query = Api::Query{{QStringLiteral("after"), QString::number(cursor)}};
    return options;
}

// __cxa_demangle allocates its result with malloc, so the text is copied first and the buffer is
// then released with free. When demangling fails the raw type name is used, and freeing the null
// pointer does nothing.
QString typeName(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : typeid(error).name());
    std::free(name);
    return text;
}

// The text of an event that is a request or a notice; none for every other event.
std::optional<QString> noticeText(const QString& type, const Json& payload, const Json& chat) {
    const QString who = whoOf(payload);
    // An empty text in the payload is replaced by the fallback too, so a sentence never ends up
    // with a gap.
    auto orElse = [&payload](std::string_view key, const char* fallback) {
        const QString value = json::optString(payload, key).value_or(QString());
        return value.isEmpty() ? QString::fromUtf8(fallback) : value;
    };
    if (is(type, "panic_alert"))
        return QStringLiteral("🚨 ") + who + QStringLiteral(" started a panic recording. Open Quilvaret now.");
    if (is(type, "checkin_missed"))
        return QStringLiteral("⚠️ ") + who + QStringLiteral(" missed a safety check-in. Try to reach them.");
    if (is(type, "trusted_contact_request")) return who + QStringLiteral(" asked you to be a trusted contact.");
    if (is(type, "join_request")) {
        const QString group = json::optString(chat, "n").value_or(QStringLiteral("a group"));
        return who + QStringLiteral(" asked to join ") + group + u'.';
    }
    if (is(type, "join_approved")) return QStringLiteral("You were let into a group.");
    if (is(type, "admin_alert")) return QStringLiteral("🛠 Server alert: ") + orElse("title", "open Server health");
    if (is(type, "device_linked")) return newSignInNotice(payload, false);
    if (is(type, "inactive_warning"))
        return QStringLiteral("Your Quilvaret account hasn't been used for a while and will be deleted on ") +
               orElse("delete_on", "soon") + QStringLiteral(". Open Quilvaret to keep it.");
    if (is(type, "account_deleting"))
        return QStringLiteral("Your Quilvaret account is set to be deleted in 30 days. Wasn't you? Open Quilvaret "
                              "and click Keep my account.");
    if (is(type, "phone_signin_pending"))
        return QStringLiteral("Someone is signing in to your account with your phone number, on ") +
               orElse("device_name", "a new device") + QStringLiteral(". Not you? Open Quilvaret to cancel it.");
    if (is(type, "phone_moved"))
        return QStringLiteral(
            "Your phone number was added to another Quilvaret account, so it's been removed from this one.");
    // The caller drops such an event before counting it as a notice.
    return std::nullopt;
}

// The cached chat's tone: its "tone", else "none" for a quiet chat, else "default".
QString toneOf(const Json& chat) {
    // A tone that is present wins even over the quiet flag.
    if (auto tone = json::optString(chat, "tone")) return *tone;
    return json::flag(chat, "quiet") ? QStringLiteral("none") : QStringLiteral("default");
}

// A call offer is fresh without a readable time, or at most 60 s old.
bool freshOffer(const Json& payload) {
    // A "ts" that is not a string, or does not parse, counts as fresh, so a doubtful offer rings.
    // An offer sent 61 s ago gives 61000 ms and is stale; one stamped in the future gives a
    // negative difference and is fresh.
    const Json* ts = json::find(payload, "ts");
    if (!ts) return true;
    std::optional<QDateTime> sent;
    if (ts->is_string()) sent = parseIsoTime(ts->get<QString>());
    if (!sent) return true;
    return sent->msecsTo(Clock::now().toUTC()) <= 60'000;
}

// The one-line preview of a message the way the chat list words it.
QString lineOf(const QString& kind, const Json& payload) {
    // Rebuilds the row `lines::previewOf` takes from the payload's short keys, such as "b" to
    // "body" and "m" to "media". Keys the payload lacks are left out, except that the body becomes
    // an empty text and a poll's or event's question becomes null.
    Json row = Json::object();
    row["body"] = json::optString(payload, "b").value_or(QString());
    if (const Json* media = json::find(payload, "m")) row["media"] = *media;
    if (const Json* contact = json::find(payload, "c")) row["contact"] = *contact;
    if (is(kind, "poll") || is(kind, "event")) {
        const Json* question = json::find(payload, "q");
        row["poll"] = Json{{"q", question ? *question : Json()}};
    }
    if (const Json* bf = json::find(payload, "bf")) row["bf"] = *bf;
    return lines::previewOf(kind, row);
}

// A hash of the account id that stays the same from run to run (FNV-1a over its UTF-8 bytes).
qint64 accountHash(const QString& accountId) {
    // The arithmetic is unsigned, so overflow wraps modulo 2^32 in a defined way, and widening the
    // result to 64 bits keeps it non-negative.
    quint32 hash = 2166136261u;
    for (const char byte : accountId.toUtf8()) {
        hash ^= static_cast<quint8>(byte);
        hash *= 16777619u;
    }
    return hash;
}

// Appends the key unless it is there; false when it was seen already.
bool markSeen(QStringList& seen, const QString& key) {
    if (seen.contains(key)) return false;
    seen.append(key);
    return true;
}

}  // namespace

// `api` and `seen` are references held across every wait, so the caller must keep both alive until
// the coroutine has finished. `seen` is extended in place. With `notify` false, news and notices
// are still counted, but nothing is shown and `seen` stays unchanged. The cursors in the answer
// start from those in the options and only ever rise.
QCoro::Task<Peek> BackgroundSync::peek(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api,
                                       bool notify, bool otherAccount, QStringList& seen, PeekOptions options) {
    api.alwaysBackground = true;
    Peek peek;
    peek.lastMessage = options.afterMessage;
    peek.lastEvent = options.afterEvent;
    const std::optional<QString> stored = co_await secure->read(DeviceKeys::storageName(account.id()));
    // Without stored device keys nothing is requested, and the answer carries the cursors it was
    // given.
    if (!stored) co_return peek;
    const DeviceKeys keys = DeviceKeys::fromStorage(*stored);
    const NotifyPrefs prefs = NotifyCache::prefs();
    const Json chats = NotifyCache::chats(account.id());
    const QString suffix = otherAccount ? QStringLiteral(" · ") + account.label() : QString();
    // Only another account is named to the notifier; for the active one the value stays empty.
    const std::optional<QString> payloadAccount =
        otherAccount ? std::optional<QString>(account.id()) : std::nullopt;
    // The mask in `nid` keeps a moved id within 30 bits, so it still fits a signed 32-bit number.
    // With a hash of 2166136261, chat 5 becomes 2166136266 and, masked, 18652618; for the active
    // account it stays 5.
    const qint64 hash = accountHash(account.id());
    // Another account's ids are moved by a hash of its id, so that two accounts' notifications do not
    // replace each other.
    auto nid = [otherAccount, hash](qint64 n) { return otherAccount ? (n + hash) & 0x3FFFFFFF : n; };

    const Json inbox = co_await api.get(QStringLiteral("/inbox"), after(options.afterMessage));
    std::optional<MlsPeek> mls;
    bool mlsTried = false;
    for (const Json& item : listOf(inbox, "messages")) {
        // The cursor moves before any filter runs, so messages skipped below count as looked at
        // too.
        peek.lastMessage = std::max(peek.lastMessage, json::optInt(item, "queue_id").value_or(0));
        const QString ciphertext = json::optString(item, "ciphertext").value_or(QString());
        const qint64 chatId = json::optInt(item, "chat_id").value_or(0);
        const bool isMls = ciphertext.startsWith(QLatin1String("mls1:")) ||
                           ciphertext.startsWith(QLatin1String("mlsc:")) ||
                           ciphertext.startsWith(QLatin1String("mlsw:"));
        std::optional<Json> opened;
        if (isMls) {
            // The reader is opened at the first MLS message and at most once per look; the flag
            // keeps a failed opening from being repeated for every further message.
            if (!mlsTried) {
                mlsTried = true;
                mls = co_await MlsPeek::open(account.id(), secure);
            }
            // Reading comes before the seen, muted and sender checks, so the reader meets the MLS
            // messages in inbox order even when nothing will be shown. A handshake left out would
            // keep it from following the group to the keys later messages need.
            if (mls) opened = mls->read(chatId, ciphertext);
            // Handshakes only move the reader on.
            if (!ciphertext.startsWith(QLatin1String("mls1:"))) continue;
        }
        const Json* idValue = json::find(item, "message_id");
        // A key looks like "a1/m57". The account id keeps accounts apart, and "/m" keeps messages
        // apart from the "/e" events and "/c" channel posts in the same list.
        const QString key =
            account.id() + QStringLiteral("/m") + (idValue ? json::text(*idValue) : QString());
        // For the active account a seen message ends here, uncounted. For another account it goes
        // on, so it is counted again in `messages`, and the later check stops it from being
        // announced twice.
        if (seen.contains(key) && !otherAccount) continue;
        const Json* entry = json::find(chats, std::to_string(chatId));
        const Json chat = entry && entry->is_object() ? *entry : Json();
        if (json::flag(chat, "vault") || NotifyCache::muted(chat)) continue;
        const std::optional<qint64> sender = json::optInt(item, "sender_member_id");
        // Drops the account's own messages. Without a sender id nothing is taken as its own.
        if (sender && sender == json::optInt(chat, "me")) continue;
        // These messages are opened only after the filters have let them through, unlike the MLS
        // ones, which had to be read earlier.
        if (!isMls) opened = Sealed::open(ciphertext, account.deviceId(), keys);
        // A message that could not be opened has no payload here and gets the kind "locked". It
        // still counts as news and is announced as "New message".
        const std::optional<Json> payload = payload::clean(opened);
        const QString kind = payload ? payload::kindOf(*payload) : QStringLiteral("locked");
        // A deleted message takes its notification with it (the active account's only).
        if (is(kind, "del") && !otherAccount) co_await Notifier::clearChat(chatId);
        if (!countsAsNews(kind, payload)) continue;
        ++peek.messages;
        if (!notify || seen.contains(key)) continue;
        // The key is added before the notification is awaited, so an exception while showing it
        // does not make the message new again.
        seen.append(key);

        // Either lock is enough: the chat's own or the one on the whole app.
        const bool isPrivate = json::flag(chat, "lock") || prefs.appLock;
        const QString name = json::optString(chat, "n").value_or(QStringLiteral("New chat"));
        const QString tone = toneOf(chat);
        // The payload is present here, because a message without one has the kind "locked", and
        // `countsAsNews` has let only offers through.
        if (is(kind, "call")) {
            // A private call shows neither the chat's name nor the label of the other account.
            const QString caller = isPrivate ? QStringLiteral("Quilvaret") : name + suffix;
            Json ask{{"chat", chatId},
                     {"name", caller},
                     {"video", json::flag(*payload, "video")},
                     {"account", payloadAccount ? Json(*payloadAccount) : Json()}};
            // Calls go to the ringer instead of the notifier: an offer older than 60 s is reported
            // as missed rather than rung. The count still rises, which also holds back the channel
            // posts below.
            CallRing::instance().ask(freshOffer(*payload) ? QStringLiteral("ring") : QStringLiteral("missed"), ask);
            ++peek.notified;
            continue;
        }
        Notifier::MessageOptions shown;
        shown.account = payloadAccount;
        // The id comes from the chat, not the message, so all messages of one chat share it.
        shown.id = nid(chatId);
        shown.isPrivate = isPrivate;
        shown.tone = tone;
        QString text;
        if (is(kind, "gcall")) {
            text = QStringLiteral("📞 ") +
                   (json::flag(*payload, "video") ? QStringLiteral("Video") : QStringLiteral("Voice")) +
                   QStringLiteral(" group call started");
        } else {
            // The mere presence of "req" marks a request, whatever its value.
            shown.request = json::find(chat, "req") != nullptr;
            // Set only when the app lock alone makes the chat private; a chat with its own lock
            // does not count as app-locked.
            shown.appLocked = prefs.appLock && !json::flag(chat, "lock");
            text = payload ? lineOf(kind, *payload) : QStringLiteral("New message");
            const Json* members = json::find(chat, "m");
            // The sender is named only in a group whose cached member list has the id; otherwise
            // the text stands without a name. A member called Ann gives "Ann: " before a message
            // and "Ann " before a system line, which reads on as a sentence.
            const std::optional<QString> who =
                json::flag(chat, "g") && members && sender
                    ? json::optString(*members, std::to_string(*sender))
                    : std::nullopt;
            if (who) text = *who + (is(kind, "system") ? QStringLiteral(" ") : QStringLiteral(": ")) + text;
        }
        const QString title = name + suffix;
        co_await Notifier::message(chatId, title, text, shown);
        ++peek.notified;
    }

    const Json events = co_await api.get(QStringLiteral("/events"), after(options.afterEvent));
    for (const Json& event : listOf(events, "events")) {
        // Moves for every event, including those that give no notice.
        peek.lastEvent = std::max(peek.lastEvent, json::optInt(event, "event_id").value_or(0));
        const QString type = json::optString(event, "type").value_or(QString());
        const Json payload = json::optObject(event, "payload").value_or(Json::object());
        const Json* chatIdValue = json::find(event, "chat_id");
        const Json* entry = chatIdValue ? json::find(chats, json::text(*chatIdValue).toStdString()) : nullptr;
        const Json chat = entry && entry->is_object() ? *entry : Json();
        // Keeps the first panic alert only. It is set before the seen check and regardless of
        // `notify`, because `run` uses it to choose the account for the next start.
        if (is(type, "panic_alert") && !peek.alert)
            peek.alert = whoOf(payload) + QStringLiteral(" started a panic recording.");
        const std::optional<QString> text = noticeText(type, payload, chat);
        if (!text) continue;
        // Counted before the seen check, so `notices` includes ones already announced, while
        // `notified` does not.
        ++peek.notices;
        const Json* idValue = json::find(event, "event_id");
        if (!notify) continue;
        if (!markSeen(seen, account.id() + QStringLiteral("/e") + (idValue ? json::text(*idValue) : QString())))
            continue;
        const qint64 eventId = json::optInt(event, "event_id").value_or(0);
        // These two types go out as alerts, the rest as plain events. With the app lock on, the
        // alert's body names nobody.
        if (is(type, "panic_alert") || is(type, "checkin_missed")) {
            const QString body = prefs.appLock ? QStringLiteral("Someone who trusts you needs you. Open Quilvaret now.")
                                               : *text;
            const QString title = QStringLiteral("Quilvaret") + suffix;
            // Event 12345 gives 345 + 7303 = 7648 before `nid`. Ids come round again after 1000
            // events.
            const qint64 id = nid(eventId % 1000 + 7303);
            co_await Notifier::alert(title, body, payloadAccount, id);
        } else {
            // Event 123456 gives 823456, apart from the channel posts, which are numbered from
            // 700000 to 799999.
            const qint64 number = 800000 + eventId % 100000;
            const std::optional<qint64> chatId =
                chatIdValue && chatIdValue->is_number_integer() ? json::toInt(*chatIdValue) : std::nullopt;
            const qint64 id = nid(number);
            const QString title = QStringLiteral("Quilvaret") + suffix;
            const QString body = *text;
            // An event without a whole-number chat id passes its own number in place of the chat.
            const std::optional<qint64> chat = chatId ? chatId : std::optional<qint64>(number);
            co_await Notifier::event(id, title, body, payloadAccount, chat);
        }
        ++peek.notified;
    }

    // Channel posts only when nothing else was notified in this look.
    if (options.channels && notify && peek.notified == 0) {
        const Json listing = co_await api.get(QStringLiteral("/channels"));
        const QDateTime now = Clock::now().toUTC();
        for (const Json& channel : listOf(listing, "channels")) {
            if (!json::flag(channel, "notify")) continue;
            const std::optional<QString> lastPost = json::optString(channel, "last_post_at");
            const std::optional<QDateTime> posted = lastPost ? parseUtcTime(*lastPost) : std::nullopt;
            // A channel without a readable post time is skipped. A post exactly 1800 s old still
            // passes; one of 31 minutes, 1860 s, does not.
            if (!posted || posted->secsTo(now) > kChannelPostFreshSeconds) continue;
            const Json* idValue = json::find(channel, "id");
            // The post time is part of the key, so the next post in the same channel counts as new
            // while the same post is announced once.
            if (!markSeen(seen, account.id() + QStringLiteral("/c") + (idValue ? json::text(*idValue) : QString()) +
                                    u'@' + *lastPost))
                continue;
            // Channel 42 gives 700042, so a later post in that channel has the same number as the
            // one before it.
            const qint64 number = 700000 + json::optInt(channel, "id").value_or(0) % 100000;
            const QString name = json::optString(channel, "name").value_or(QString());
            const qint64 id = nid(number);
            const QString title = QStringLiteral("Quilvaret") + suffix;
            const QString text =
                QStringLiteral("New post in ") + (name.isEmpty() ? QStringLiteral("a channel") : name);
            const std::optional<qint64> chat = number;
            co_await Notifier::event(id, title, text, payloadAccount, chat);
            ++peek.notified;
        }
    }
    co_return peek;
}

// Answers how many notifications and ringer requests were made over all accounts, or 0 when no
// account is stored.
QCoro::Task<int> BackgroundSync::run(std::shared_ptr<SecureKeyValue> secure, QString mode) {
    // Set before the first Api object is made, as the id is given to the class and not to a single
    // connection.
    if (const auto installId = co_await secure->read(QStringLiteral("install_id")))
        Api::setInstallId(*installId);
    const QList<Account> accounts = Account::listFromJson(co_await secure->read(QStringLiteral("accounts")));
    if (accounts.isEmpty()) {
        consoleLine("push sync", QStringLiteral("no account"));
        co_return 0;
    }
    const std::optional<QString> activeId = co_await secure->read(QStringLiteral("active"));
    // The first account is taken as active when no id is stored or the stored id matches none in
    // the list.
    qsizetype active = 0;
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (activeId && accounts[i].id() == *activeId) {
            active = i;
            break;
        }

    const NotifyPrefs prefs = NotifyCache::prefs();
    // Loaded once and handed to each `peek` by reference, so every account adds to the same list.
    QStringList seen = NotifyCache::seen();
    Notifier::setPreview(prefs.preview);
    co_await Notifier::init(false);

    // Indexing is valid here because an empty account list has already returned.
    QList<Account> order{accounts[active]};
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (i != active) order.append(accounts[i]);
    int total = 0;
    for (const Account& account : order) {
        const bool otherAccount = account.id() != accounts[active].id();
        Api api(Api::normaliseServer(account.server()), account.token());
        try {
            // No cursors from an earlier look are passed in here, and those in the answer are not
            // kept. Repeats are held back by `seen` alone.
            PeekOptions options;
            // Channel posts are looked at for the active account only, and only in mode "m".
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
            // For other exceptions only the type's name is printed, not their message.
            consoleLine("background sync", typeName(error));
        }
        // Reached after a success and after a caught failure alike, so each account's connection
        // is closed before the next one opens.
        api.close();
    }
    // Saved after the loop, so keys added before a failure partway through an account are kept as
    // well.
    NotifyCache::saveSeen(seen);
    co_return total;
}
