// The session's side of calls: call and group-call signals carried through chats, the call log with the
// chats' last lines, group calls that ended unanswered, reminders of scheduled calls, the group-call key
// from the chat's MLS group, call links, the pending join and the two call settings.
#include <QPointer>

#include "core/base/clock.h"
#include "core/chat/file_drops.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr const char* kCallLogKind = "callog";
// Five minutes, which the text in reminderView also spells out, so the two must change together.
constexpr qint64 kReminderLeadSeconds = 300;
const QString kTelephone = QStringLiteral("\U0001F4DE");
const QString kCamera = QStringLiteral("\U0001F4F9");

// {"t": kind} followed by the body's keys; the kind itself always stays the one named here, so that a
// body never turns a call signal into another kind of message.
Json signalPayload(const char* kind, const Json& body) {
    Json payload = Json::object();
    payload["t"] = kind;
    // For kind call, a body {"k": "offer", "t": "x"} gives {"t": "call", "k": "offer"}; a body
    // that is not an object adds nothing.
    if (body.is_object())
        for (auto it = body.begin(); it != body.end(); ++it)
            if (it.key() != "t") payload[it.key()] = it.value();
    return payload;
}

// The wake kind that makes the server wake the people called.
Json callWake() {
    return Json("call");
}

QString callSymbol(bool video) {
    return video ? kCamera : kTelephone;
}

// The line a call-log row shows.
QString callLogBody(const std::optional<QString>& label, bool video, bool group,
                    std::optional<qint64> seconds) {
    // Without a duration the label leads: Missed with group and video gives "Missed (group video
    // call)", and no label gives "Call (voice call)". With a duration the label is not used.
    if (!seconds) {
        const QString kind = QString::fromLatin1(group ? "group " : "") +
                             QString::fromLatin1(video ? "video call" : "voice call");
        return label.value_or(QStringLiteral("Call")) + QLatin1String(" (") + kind + QLatin1Char(')');
    }
    // A negative duration counts as zero; clockText is given milliseconds, so 65 seconds are
    // passed as 65000.
    const qint64 total = std::max<qint64>(0, *seconds);
    QString body = group ? QStringLiteral("Group ") : QString();
    if (group)
        body += QLatin1String(video ? "video" : "voice");
    else
        body += QLatin1String(video ? "Video" : "Voice");
    body += QStringLiteral(" call \u00B7 ") + file_drops::clockText(total * 1000);
    return body;
}

Json callLogRow(const QString& id, qint64 chatId, const QString& body, const QString& at, bool video,
                const Session::CallLogOptions& options, const std::optional<QString>& label) {
    Json row = Json::object();
    row["id"] = id;
    row["chat_id"] = chatId;
    row["mine"] = true;
    row["kind"] = kCallLogKind;
    row["body"] = body;
    row["at"] = at;
    row["status"] = 0;
    row["video"] = video;
    // dir is written only when the direction is known; mine stays true for incoming calls too.
    if (options.outgoing) row["dir"] = *options.outgoing ? "out" : "in";
    if (!options.seconds) {
        const QString text = label.value_or(QString());
        // The label's wording decides this, case included: "Missed" from groupCallOver gives true,
        // an absent label false. A row with a duration has no missed key at all.
        row["missed"] =
            text.startsWith(QLatin1String("Missed")) || text.startsWith(QLatin1String("Silenced"));
    }
    return row;
}

Json lastLine(const QString& text, const QString& at) {
    Json values = Json::object();
    values["last_text"] = text;
    values["last_at"] = at;
    return values;
}

Json reminderView(qint64 chatId, const QString& messageId, const QString& title) {
    Json view = Json::object();
    view["id"] = messageId;
    view["chat_id"] = chatId;
    view["kind"] = "event";
    view["body"] = QStringLiteral("the call \"%1\" starts in 5 minutes").arg(title);
    return view;
}

Json callLinkBody(const QString& title, bool video) {
    Json body = Json::object();
    const QString trimmed = title.trimmed();
    if (!trimmed.isEmpty()) body["title"] = trimmed;
    body["video"] = video;
    return body;
}

Json inviteBody() {
    Json body = Json::object();
    body["needs_approval"] = false;
    return body;
}

// A missing code or url becomes an empty string, so an incomplete answer does not throw here.
Session::CallLinkInvite inviteOf(const Json& invite) {
    const Json* code = json::find(invite, "code");
    const Json* url = json::find(invite, "url");
    return Session::CallLinkInvite{code ? json::text(*code) : QString(), url ? json::text(*url) : QString()};
}

QString invitesPath(qint64 chatId) {
    return QStringLiteral("/chats/%1/invites").arg(chatId);
}

}  // namespace

// ---- Signals ----

QCoro::Task<void> Session::sendCallSignal(qint64 chatId, Json body,
                                          std::function<void(const Json&)> onAnswer) {
    Json payload = signalPayload("call", body);
    SendOptions options;
    options.keepLocal = false;
    options.onAnswer = std::move(onAnswer);
    // Only an offer asks the server to wake the people called; other signals go out without a wake
    // kind.
    if (json::string(body, "k") == QLatin1String("offer")) options.wake = callWake();
    co_await sendPayload(chatId, std::move(payload), std::move(options));
}

QCoro::Task<void> Session::sendGroupCall(qint64 chatId, Json body) {
    Json payload = signalPayload("gcall", body);
    SendOptions options;
    options.keepLocal = false;
    // A start whose body sets room goes out without a wake, as do the other group signals.
    if (json::string(body, "k") == QLatin1String("start") && !json::flag(body, "room"))
        options.wake = callWake();
    co_await sendPayload(chatId, std::move(payload), std::move(options));
}

// ---- The call log ----

// Microseconds since the epoch for a row id, never the same twice in one session (the clock counts whole
// milliseconds, and two rows logged in one would share an id and overwrite each other).
qint64 Session::nextCallLogMicros() {
    const qint64 micros = Clock::now().toMSecsSinceEpoch() * 1000;
    // Two calls in the millisecond 1,000 give 1,000,000 and 1,000,001. The maximum also keeps ids
    // rising when the clock is set back.
    lastCallLogMicros_ = std::max(micros, lastCallLogMicros_ + 1);
    return lastCallLogMicros_;
}

QCoro::Task<void> Session::logCall(qint64 chatId, std::optional<QString> label, bool video) {
    return logCall(chatId, std::move(label), video, CallLogOptions{});
}

QCoro::Task<void> Session::logCall(qint64 chatId, std::optional<QString> label, bool video,
                                   CallLogOptions options) {
    QPointer<Session> self(this);
    const QString id = QStringLiteral("call-%1").arg(nextCallLogMicros());
    const QString at = payload::isoUtc(Clock::now());
    const QString body = callLogBody(label, video, options.group, options.seconds);
    co_await store_.putMessage(callLogRow(id, chatId, body, at, video, options, label));
    if (!self) co_return;
    // The symbol belongs to the chat's line alone; the row stores the plain body. Both share one
    // time.
    co_await setChatLocal(chatId, lastLine(callSymbol(video) + QLatin1Char(' ') + body, at));
    if (!self) co_return;
    co_await loadCallLog();
    if (!self) co_return;
    co_await loadCachedChats();
}

QCoro::Task<void> Session::loadCallLog() {
    QPointer<Session> self(this);
    std::vector<Json> rows = co_await store_.callLogs();
    if (!self) co_return;
    callLog_ = QList<Json>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    notifyChanged();
}

QCoro::Task<void> Session::groupCallOver(qint64 chatId, bool missed, bool video) {
    // The chat's notifications are cleared whether the call was missed or not; the callback may be
    // unset, so it is tested first.
    if (clearChatNotifications) clearChatNotifications(chatId);
    if (!missed) co_return;
    QPointer<Session> self(this);
    CallLogOptions options;
    options.group = true;
    // Logged before announcing: the row is written even for a muted or hidden chat, where announce
    // shows nothing.
    co_await logCall(chatId, QStringLiteral("Missed"), video, options);
    if (!self) co_return;
    announce(chatId, callSymbol(video) + QStringLiteral(" Missed group ") +
                         QLatin1String(video ? "video" : "voice") + QStringLiteral(" call"));
}

void Session::announce(qint64 chatId, const QString& line) {
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (!chat || chat->inVault() || chat->muted()) return;
    emitBanner(chatId, line);
}

QCoro::Task<void> Session::deleteCallRecord(QString id) {
    QPointer<Session> self(this);
    co_await store_.deleteMessage(std::move(id));
    if (!self) co_return;
    co_await loadCallLog();
}

QCoro::Task<void> Session::clearCallHistory() {
    QPointer<Session> self(this);
    // The store lists at most 200 rows at a time: delete until none is left.
    for (;;) {
        const std::vector<Json> rows = co_await store_.callLogs();
        if (!self) co_return;
        // With 450 rows the passes delete 200, 200 and 50, and a fourth read finds none and ends
        // the loop. callLog_ is read again only after that.
        if (rows.empty()) break;
        for (const Json& row : rows) {
            co_await store_.deleteMessage(json::string(row, "id"));
            if (!self) co_return;
        }
    }
    co_await loadCallLog();
}

// ---- Reminders ----

QCoro::Task<void> Session::remindOfCall(qint64 chatId, QString messageId, QString title, QDateTime start) {
    const QDateTime at = start.addSecs(-kReminderLeadSeconds);
    // For a start at 15:00 the reminder falls at 14:55; asked for at 14:56, none is set.
    if (at < Clock::now()) co_return;
    // Hidden chats keep no reminders (their text would lie outside the vault).
    if (const std::optional<ChatInfo> chat = chatById(chatId); chat && chat->inVault()) co_return;
    // One reminder per message: a repeated request leaves the existing one as it is, even with
    // another start.
    for (const Json& reminder : reminders_)
        if (json::string(reminder, "msg") == messageId) co_return;
    Msg view(reminderView(chatId, messageId, title));
    co_await addReminder(std::move(view), at);
}

// ---- Group-call keys and identity ----

QCoro::Task<std::optional<QString>> Session::mlsCallKey(qint64 chatId, QString callId) {
    QPointer<Session> self(this);
    if (!mls().client()) co_return std::nullopt;
    const QMap<qint64, QString> devices = co_await recipients(chatId);
    if (!self || devices.isEmpty()) co_return std::nullopt;
    // A key is given only when the chat's MLS group covers the devices that recipients names;
    // otherwise the caller gets nullopt, as it does with no client or no recipients.
    if (!mls().covers(chatId, devices.keys())) co_return std::nullopt;
    co_return mls().callKey(chatId, callId);
}

QCoro::Task<qint64> Session::myIdFor(qint64 chatId) {
    // Asking for the recipients first can teach the session its per-chat identity; myIdIn then
    // looks in myRefs_, next in the chat's stored my_ref, and last takes the device id.
    QPointer<Session> self(this);
    try {
        co_await fetchRecipients(chatId);
    } catch (const std::exception&) {
        // The identity known so far serves.
    }
    if (!self) co_return account_.deviceId();
    co_return myIdIn(chatId);
}

// ---- Call links ----

QCoro::Task<Session::CallLink> Session::createCallLink(QString title, bool video) {
    QPointer<Session> self(this);
    const Json answer = co_await api_->post(QStringLiteral("/call-links"), callLinkBody(title, video));
    const std::optional<qint64> chatId = json::optInt(answer, "chat_id");
    // An answer without chat_id is turned into an ApiException with code 500, though the request
    // itself succeeded; a missing link only leaves an empty string.
    if (!chatId) throw ApiException(500, QStringLiteral("The server gave the call link no chat."));
    const Json* link = json::find(answer, "link");
    CallLink made{*chatId, link ? json::text(*link) : QString()};
    // Brings the new chat into the list before the caller gets its id, so that chatById can find
    // it. If the session is gone, the link is still returned.
    if (self) co_await refreshChats();
    co_return made;
}

QCoro::Task<Session::CallLinkInvite> Session::newCallLink(qint64 chatId) {
    const Json answer = co_await api_->post(invitesPath(chatId), inviteBody());
    // No QPointer is needed here, because nothing of the session is used once the answer is in.
    co_return inviteOf(json::optObject(answer, "invite").value_or(Json::object()));
}

QCoro::Task<std::optional<Session::CallLinkInvite>> Session::callLinkOf(qint64 chatId) {
    const Json answer = co_await api_->get(invitesPath(chatId));
    const Json* invites = json::find(answer, "invites");
    if (!invites || !invites->is_array() || invites->empty()) co_return std::nullopt;
    co_return inviteOf(invites->front());
}

QCoro::Task<void> Session::endCallLink(qint64 chatId, QString code) {
    co_await api_->del(invitesPath(chatId) + QLatin1Char('/') + Api::segment(code));
}

void Session::watchCallLinks() {
    // Call this once per session: a second call would connect a second lambda, and a join would
    // then be announced twice. With this as the context the connection ends with the session.
    connect(this, &Session::membersChanged, this, [this](qint64 chatId, qint64 countBefore, Json payload) {
        callLinkJoined(chatId, countBefore, payload);
    });
}

void Session::callLinkJoined(qint64 chatId, qint64 countBefore, const Json& payload) {
    const std::optional<ChatInfo> chat = chatById(chatId);
    if (!chat || !chat->callLink()) return;
    const QString role = chat->myRole();
    if (role != QLatin1String("owner") && role != QLatin1String("admin")) return;
    const qint64 joined = json::optInt(payload, "joined").value_or(0);
    // A row without member_count counts as one member, which cannot exceed a positive countBefore,
    // so a missing count alone announces nothing.
    const qint64 countNow = json::optInt(chat->row(), "member_count").value_or(1);
    // A countBefore of zero or less counts as unknown. Going from 2 to 3 members announces; from 0
    // to 3 does so only when the payload gives joined as at least 1.
    const bool someoneJoined = joined >= 1 || (countBefore > 0 && countNow > countBefore);
    if (someoneJoined)
        announce(chatId, QStringLiteral("Someone joined your call link \"%1\"").arg(chat->name()));
}

bool Session::takePendingCallJoin(qint64 chatId) {
    // The pending join can be taken once: the matching chat clears it, a question for another chat
    // leaves it in place, and an unset one matches none.
    if (pendingCallJoin_ != chatId) return false;
    pendingCallJoin_.reset();
    return true;
}

// ---- Call settings ----

QCoro::Task<void> Session::setRelayCalls(bool on) {
    QPointer<Session> self(this);
    Json flag(on);
    // Stored first: if the write throws, relayCalls_ keeps its old value and no change is
    // announced. setRingVisible keeps the same order.
    co_await store_.setMeta(QStringLiteral("relay_calls"), std::move(flag));
    if (!self) co_return;
    relayCalls_ = on;
    notifyChanged();
}

QCoro::Task<void> Session::setRingVisible(bool on) {
    QPointer<Session> self(this);
    Json flag(on);
    co_await store_.setMeta(QStringLiteral("ring_visible"), std::move(flag));
    if (!self) co_return;
    ringVisible_ = on;
    notifyChanged();
}
