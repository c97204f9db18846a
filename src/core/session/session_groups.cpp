// Who is in a chat and how it behaves: creating chats, members and roles, ownership, the group's name,
// description and picture, join requests, invite links, communities, the chat's policy and my own
// preferences in a chat. Every operation is one request; only once the server has accepted it does the
// local picture change (a refusal reaches the caller as ApiException and changes nothing here), and some
// then announce the change in the chat with a system line whose failure is ignored.
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <stdexcept>

#include "core/base/count_text.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/settings_rules.h"
#include "core/store/store.h"

namespace {

// Bodies are built here, outside the coroutines (GCC 12 mishandles braced JSON inside them).

Json createBody(const QString& type, const QStringList& usernames, const Session::NewChat& options) {
    // The type, the usernames and the locked flag are in the body every time; an optional field
    // that isn't set is left out rather than sent as null.
    Json body = Json::object();
    if (options.linkToken) body["link_token"] = *options.linkToken;
    body["type"] = type;
    // Starting from an array keeps an empty list as [] in the body; a default Json would go out as
    // null.
    Json names = Json::array();
    for (const QString& name : usernames) names.push_back(name);
    body["usernames"] = std::move(names);
    if (options.title) body["title"] = *options.title;
    if (options.preset) body["preset"] = *options.preset;
    // Settings that hold a JSON null count as no settings at all.
    if (options.settings && !options.settings->is_null()) body["settings"] = *options.settings;
    body["locked"] = options.locked;
    if (options.contactPin) body["contact_pin"] = *options.contactPin;
    return body;
}

// For ann and bob the body is {"usernames":["ann","bob"]}; an empty list still gives the key, with
// [].
Json usernamesBody(const QStringList& usernames) {
    Json names = Json::array();
    for (const QString& name : usernames) names.push_back(name);
    Json body = Json::object();
    body["usernames"] = std::move(names);
    return body;
}

// A body with a single field: oneKey("member_id", 7) gives {"member_id":7}. The value is taken by
// value and moved in, so a caller can hand over a whole object, as updatePrefs does.
Json oneKey(const char* key, Json value) {
    Json body = Json::object();
    body[key] = std::move(value);
    return body;
}

// A copy of the answer's object under key; a type error when the answer has none.
Json objectIn(const Json& answer, const char* key) {
    // By the time this throws, the server has already accepted the request. The error means the
    // answer is unusable, not that the change was refused.
    std::optional<Json> found = json::optObject(answer, key);
    if (!found) throw std::runtime_error(std::string("the answer holds no ") + key);
    return std::move(*found);
}

// The answer's list under key as string-keyed maps; none when it is absent.
QList<Json> mapsIn(const Json& answer, const char* key) {
    QList<Json> maps;
    const Json* list = json::find(answer, key);
    // A missing key and a value that is no array both end as an empty list, so the caller can't
    // tell them from a list with nothing in it.
    if (!list || !list->is_array()) return maps;
    // Entries that are no objects are skipped; the rest keep the server's order.
    for (const Json& entry : *list)
        if (entry.is_object()) maps.append(entry);
    return maps;
}

// The whole number a setting holds, or the fallback when it is null or no number.
qint64 wholeNumber(const Json& value, qint64 fallback) {
    // A real 0 comes through as 0, and only a missing number takes the fallback. For tick_level
    // that is the difference between ticks off (0) and read receipts on (null, which becomes 3).
    return json::toInt(value).value_or(fallback);
}

// A JSON string is taken as it stands, so the comparisons in phraseFor see the bare word; other
// types go through json::text.
QString textOf(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : json::text(value);
}

// n seconds in words: days from two days on, else minutes under an hour, else hours.
QString span(qint64 n) {
    // Divisions round down: 604800 gives "7 days" and 200000 gives "2 days", while a single day,
    // 86400, stays under the limit and reads "24 hours".
    if (n >= 172'800) return QString::number(n / 86'400) + QStringLiteral(" days");
    if (n < 3'600) return countText(n / 60, QStringLiteral("minute"), QStringLiteral("minutes"));
    // Here n is at least 3600. Up to 7199 the quotient is 1 and takes the singular; from 7200 on
    // it is 2 or more.
    return QString::number(n / 3'600) + (n >= 7'200 ? QStringLiteral(" hours") : QStringLiteral(" hour"));
}

// Each phrase is a predicate without a subject, so that policyChangeLine can join several into one
// line. The wording describes the new value only; the old one isn't known here.
std::optional<QString> phraseFor(const std::string& key, const Json& value) {
    const QString text = textOf(value);
    if (key == "disappearing_seconds") {
        // Null or a value that is no number becomes 0 and so reads as turned off. With 86400 the
        // phrase is "turned on disappearing messages: 24 hours".
        const qint64 n = wholeNumber(value, 0);
        return n < 1 ? QStringLiteral("turned off disappearing messages")
                     : QStringLiteral("turned on disappearing messages: ") + span(n);
    }
    if (key == "read_disappear_seconds") {
        const qint64 n = wholeNumber(value, 0);
        return n < 1 ? QStringLiteral("turned off Gone after they're read")
                     : QStringLiteral("turned on Gone after they're read: ") + span(n);
    }
    // Only the exact word "blocked" reads as off. Any other value, null included, is announced as
    // allowed; save_media and screenshots follow the same rule.
    if (key == "forwarding")
        return text == QLatin1String("blocked") ? QStringLiteral("turned off forwarding")
                                                : QStringLiteral("allowed forwarding (marked \"Forwarded\")");
    if (key == "save_media")
        return text == QLatin1String("blocked") ? QStringLiteral("turned off saving photos and files")
                                                : QStringLiteral("allowed saving photos and files");
    if (key == "screenshots")
        return text == QLatin1String("blocked") ? QStringLiteral("blocked screenshots")
                                                : QStringLiteral("allowed screenshots");
    if (key == "tick_level") {
        // Levels are tested from the top down: 3 and above, or no number at all, mean read
        // receipts, 2 is Delivered, 1 is Sent, and 0 or less means no ticks.
        const qint64 t = wholeNumber(value, 3);
        if (t >= 3) return QStringLiteral("turned on read receipts");
        if (t == 2) return QStringLiteral("set ticks to Delivered only");
        if (t == 1) return QStringLiteral("set ticks to Sent only");
        return QStringLiteral("turned off ticks");
    }
    // The default leans the other way from the blocked settings: only "everyone" opens pinning up,
    // and any other value reads as admins only. The same goes for info_by.
    if (key == "pin_by")
        return text == QLatin1String("everyone") ? QStringLiteral("let everyone pin messages")
                                                 : QStringLiteral("set pinning messages to admins only");
    if (key == "info_by")
        return text == QLatin1String("everyone")
                   ? QStringLiteral("let everyone change the group name, photo and description")
                   : QStringLiteral("set the group name, photo and description to admins only");
    if (key == "record_voice_calls" || key == "record_video_calls") {
        // Both recording keys share three outcomes, blocked, notify and otherwise allowed, and
        // differ only in this word.
        const QString kind = key == "record_voice_calls" ? QStringLiteral("voice") : QStringLiteral("video");
        if (text == QLatin1String("blocked")) return QStringLiteral("turned off ") + kind + QStringLiteral(" call recording");
        if (text == QLatin1String("notify"))
            return QStringLiteral("set ") + kind + QStringLiteral(" call recording to tell everyone");
        return QStringLiteral("allowed ") + kind + QStringLiteral(" call recording");
    }
    // A key without wording is still sent to the server by updatePolicy; it just goes unannounced.
    // A new setting needs a branch above before the chat hears of it.
    return std::nullopt;
}

Json policyBody(std::optional<bool> locked, const std::optional<Json>& settings) {
    // Only what the caller set goes in. An explicit false for locked is sent, while an unset one
    // is absent, and with neither part the body is {}.
    Json body = Json::object();
    if (settings && !settings->is_null()) body["settings"] = *settings;
    if (locked) body["locked"] = *locked;
    return body;
}

Json chatInfoBody(const Session::ChatInfoChange& change) {
    // Null and absence mean different things here: a null description asks for its removal, an
    // absent one leaves it out of the change. When both clearDescription and description are set,
    // clearing wins.
    Json body = Json::object();
    if (change.title) body["title"] = *change.title;
    if (change.clearDescription)
        body["description"] = nullptr;
    else if (change.description)
        body["description"] = *change.description;
    return body;
}

Json inviteBody(bool needsApproval, std::optional<qint64> expiresInHours) {
    Json body = Json::object();
    body["needs_approval"] = needsApproval;
    // Without an expiry the key is absent; a given 0 is still sent as 0.
    if (expiresInHours) body["expires_in_hours"] = *expiresInHours;
    return body;
}

Json communityBody(const QString& name, const QString& description, const QList<qint64>& chatIds) {
    Json body = Json::object();
    body["name"] = name;
    // An empty description is left out instead of being sent as an empty string.
    if (!description.isEmpty()) body["description"] = description;
    Json ids = Json::array();
    for (qint64 id : chatIds) ids.push_back(id);
    body["chat_ids"] = std::move(ids);
    return body;
}

// The lines updateChatInfo posts, in order.
QStringList chatInfoLines(const std::optional<ChatInfo>& chat, const Session::ChatInfoChange& change) {
    QStringList lines;
    // A chat that isn't known locally, a direct chat and a solo chat get no lines, though the
    // change itself still goes to the server.
    if (!chat || chat->isDirect() || chat->solo()) return lines;
    if (change.title)
        lines << QStringLiteral("changed the group name to \"") + *change.title + QLatin1Char('"');
    // The same precedence as in chatInfoBody, so the line matches what was sent. A new title
    // together with clearDescription gives two lines, the title first.
    if (change.clearDescription)
        lines << QStringLiteral("removed the group description");
    else if (change.description)
        lines << QStringLiteral("changed the group description");
    return lines;
}

}  // namespace

// ---- Pure rules ----

QString Session::inviteCode(const QString& text, const QString& accountServer) {
    // Compiled once and shared by later calls. The capture is the run of letters and digits after
    // /g/ or /call/, so the path /g/Ab12 gives Ab12.
    static const QRegularExpression link(QStringLiteral("/(?:g|call)/([A-Za-z0-9]+)"));
    const QString trimmed = text.trimmed();
    // Only a link of ours names an invite by its path; any other address is taken as a code, which the
    // server does not know.
    for (const QUrl& address : settings::ownLinks(trimmed, accountServer))
        if (const QRegularExpressionMatch match = link.match(address.path()); match.hasMatch())
            return match.captured(1);
    // As one URI component: letters, digits and - _ . ! ~ * ' ( ) stay as they are.
    return QString::fromLatin1(QUrl::toPercentEncoding(trimmed, "!~*'()"));
}

namespace {

// The invite's path; a code that is empty or only dots names no invite and fails as not found.
QString invitePath(const QString& linkOrCode, const QString& accountServer) {
    // inviteCode answers in percent-encoded form; decoding it first means Api::segment gets the
    // code as typed. "a b" becomes "a%20b" and then "a b" again, while a code from a link is only
    // letters and digits and passes unchanged.
    const QString code = QUrl::fromPercentEncoding(Session::inviteCode(linkOrCode, accountServer).toLatin1());
    return QStringLiteral("/group-invites/") + Api::segment(code);
}

}  // namespace

QString Session::policyChangeLine(const Json& settings) {
    // Phrases follow the object's own iteration order. Blocked forwarding plus pin_by set to
    // everyone gives "turned off forwarding · let everyone pin messages". Settings that are no
    // object, or hold no key with wording, give an empty string, which updatePolicy takes as
    // nothing to announce.
    QStringList phrases;
    if (settings.is_object())
        for (auto it = settings.begin(); it != settings.end(); ++it)
            if (const std::optional<QString> phrase = phraseFor(it.key(), it.value())) phrases << *phrase;
    return phrases.join(QStringLiteral(" · "));
}

QList<ChatInfo> Session::groupsForCommunity() const {
    // Works from the chats already loaded, without a request, and returns copies in the order of
    // chats_.
    QList<ChatInfo> groups;
    for (const ChatInfo& chat : chats_) {
        // A chat that already has a community is out, so a group is never offered for a second
        // one.
        if (chat.isDirect() || chat.solo() || chat.isRequest() || chat.announce() || chat.communityId() ||
            chat.inVault())
            continue;
        const QString role = chat.myRole();
        if (role != QLatin1String("owner") && role != QLatin1String("admin")) continue;
        // A chat without a policy passes; one whose policy turns on anonymous_names doesn't.
        if (const std::optional<Json> policy = chat.policy(); policy && json::flag(*policy, "anonymous_names"))
            continue;
        groups.append(chat);
    }
    return groups;
}

// ---- Chats and members ----

QCoro::Task<ChatInfo> Session::createChat(QString type, QStringList usernames) {
    // Not a coroutine itself: it hands back the task of the overload below, whose by-value
    // parameters keep the strings alive in that coroutine's own frame.
    return createChat(std::move(type), std::move(usernames), NewChat{});
}

QCoro::Task<ChatInfo> Session::createChat(QString type, QStringList usernames, NewChat options) {
    // The session can be destroyed while a request is waiting. QPointer then turns null, so it is
    // tested after a wait before any member is touched again. The other operations here that use
    // members after a wait follow the same pattern.
    QPointer<Session> self(this);
    // A named local lives in the coroutine frame, so the body outlasts the wait for the answer.
    const std::optional<Json> body = createBody(type, usernames, options);
    const Json answer = co_await api_->post(QStringLiteral("/chats"), body);
    // A ChatInfo has to be returned, so a vanished session ends in an exception; the operations
    // that return nothing simply stop.
    if (!self) throw ApiException::offline();
    const Json chat = objectIn(answer, "chat");
    const Json* id = json::find(chat, "id");
    // An id sent as a string or a fraction is rejected too. The chat exists on the server by then,
    // but nothing has been refreshed or stored here.
    if (!id || !id->is_number_integer()) throw std::runtime_error("the new chat has no id");
    const qint64 chatId = id->get<qint64>();
    co_await refreshChats();
    if (!self) throw ApiException::offline();
    // Written after the refresh, so the chat object from the answer is the last to be put in the
    // store before chatDetail runs.
    co_await store_.putChat(chatId, chat);
    if (!self) throw ApiException::offline();
    co_return co_await chatDetail(chatId);
}

QCoro::Task<void> Session::addMembers(qint64 chatId, QStringList usernames) {
    QPointer<Session> self(this);
    const std::optional<Json> body = usernamesBody(usernames);
    co_await api_->post(QStringLiteral("/chats/%1/members").arg(chatId), body);
    if (!self) co_return;
    // Who is in the chat has changed, so the entry kept for it is dropped. This comes before the
    // next wait, so code running meanwhile can't pick up the old one.
    recipientCache_.remove(chatId);
    co_await chatDetail(chatId);
}

QCoro::Task<void> Session::setRole(qint64 chatId, qint64 memberId, QString role) {
    QPointer<Session> self(this);
    // The member's name as the chat showed it before the change.
    std::optional<QString> name;
    // Read before the request, since afterwards the chat may show something else. If the chat or
    // the member isn't known here, name stays empty and the role changes without a line.
    if (const std::optional<ChatInfo> chat = chatById(chatId))
        for (const Member& member : chat->members())
            if (json::optInt(member.map(), "member_id") == memberId) name = member.name();
    const Json body = oneKey("role", role);
    co_await api_->patch(QStringLiteral("/chats/%1/members/%2/role").arg(chatId).arg(memberId), body);
    if (!self) co_return;
    if (name) {
        // Any role other than "admin" is worded as a member, for example "made Ann a member".
        const QString line = QStringLiteral("made ") + *name +
                             (role == QLatin1String("admin") ? QStringLiteral(" an admin") : QStringLiteral(" a member"));
        try {
            co_await sayInChat(chatId, line);
        } catch (const std::exception&) {
            // The role changed all the same.
        }
        // Placed after the try block because the session may have gone whether the line was sent
        // or failed.
        if (!self) co_return;
    }
    co_await chatDetail(chatId);
}

QCoro::Task<void> Session::removeMember(qint64 chatId, qint64 memberId) {
    QPointer<Session> self(this);
    co_await api_->del(QStringLiteral("/chats/%1/members/%2").arg(chatId).arg(memberId));
    if (!self) co_return;
    // The removed member must not linger in the kept entry, so it goes before chatDetail waits.
    recipientCache_.remove(chatId);
    co_await chatDetail(chatId);
}

QCoro::Task<void> Session::transferOwnership(qint64 chatId, qint64 memberId) {
    QPointer<Session> self(this);
    const std::optional<Json> body = oneKey("member_id", memberId);
    co_await api_->post(QStringLiteral("/chats/%1/transfer").arg(chatId), body);
    // Unlike adding or removing someone, a transfer leaves the set of members as it was, so
    // recipientCache_ is not touched.
    if (!self) co_return;
    co_await chatDetail(chatId);
}

// ---- Name, description and picture ----

QCoro::Task<void> Session::updateChatInfo(qint64 chatId, ChatInfoChange change) {
    QPointer<Session> self(this);
    // Worked out before the request, from the chat as it stands then; the list lives in the frame
    // until the lines are posted.
    const QStringList lines = chatInfoLines(chatById(chatId), change);
    const Json body = chatInfoBody(change);
    const Json answer = co_await api_->patch(QStringLiteral("/chats/%1").arg(chatId), body);
    if (!self) co_return;
    // An answer without a chat throws here, before the store is touched and before any line is
    // posted, although the server has made the change.
    const Json chat = objectIn(answer, "chat");
    // The order counts: the new row goes into the store, the cached chats are loaded again, and
    // only then is the change signalled. The system lines come last, so a slow or failing send
    // doesn't hold back the new name.
    co_await store_.putChat(chatId, chat);
    if (!self) co_return;
    co_await loadCachedChats();
    if (!self) co_return;
    notifyChanged();
    // One guard for both lines: when the first cannot be sent, the second is not tried.
    try {
        for (const QString& line : lines) {
            co_await sayInChat(chatId, line);
            if (!self) co_return;
        }
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> Session::setChatAvatar(qint64 chatId, QByteArray bytes, QString fileName) {
    QPointer<Session> self(this);
    ApiUploadOptions options;
    options.field = QStringLiteral("photo");
    // The upload carries a file name even when the caller has none.
    options.filename = fileName.isEmpty() ? QStringLiteral("photo") : fileName;
    // No form fields accompany the picture; the empty set is a named local so that it lives
    // through the wait.
    const Api::FormFields fields;
    co_await api_->upload(QStringLiteral("/chats/%1/avatar").arg(chatId), fields, std::move(bytes), options);
    if (!self) co_return;
    co_await chatDetail(chatId);
    // chatDetail waits as well, so the session is tested once more before the signal.
    if (self) notifyChanged();
}

QCoro::Task<void> Session::removeChatAvatar(qint64 chatId) {
    QPointer<Session> self(this);
    co_await api_->del(QStringLiteral("/chats/%1/avatar").arg(chatId));
    if (!self) co_return;
    co_await chatDetail(chatId);
    if (self) notifyChanged();
}

// ---- Past members and join requests ----

QCoro::Task<QList<Json>> Session::pastMembers(qint64 chatId) {
    // Nothing of the session is used after the wait, so no QPointer is needed. An answer without
    // the list gives an empty result, not an error.
    const Json answer = co_await api_->get(QStringLiteral("/chats/%1/past-members").arg(chatId));
    co_return mapsIn(answer, "past_members");
}

QCoro::Task<QList<Json>> Session::joinRequests(qint64 chatId) {
    const Json answer = co_await api_->get(QStringLiteral("/chats/%1/join-requests").arg(chatId));
    co_return mapsIn(answer, "requests");
}

QCoro::Task<void> Session::decideJoin(qint64 chatId, qint64 requestId, bool approve) {
    QPointer<Session> self(this);
    // For chat 5 and request 9 an approval posts to /chats/5/join-requests/9/approve; the decision
    // is in the path and there is no body.
    const QString path = QStringLiteral("/chats/%1/join-requests/%2/").arg(chatId).arg(requestId) +
                         (approve ? QStringLiteral("approve") : QStringLiteral("decline"));
    co_await api_->post(path);
    if (!self) co_return;
    // Dropped after a decline too, although only an approval can bring someone in.
    recipientCache_.remove(chatId);
    co_await chatDetail(chatId);
}

// ---- Invite links ----

QCoro::Task<Json> Session::createGroupInvite(qint64 chatId, bool needsApproval,
                                             std::optional<qint64> expiresInHours) {
    const std::optional<Json> body = inviteBody(needsApproval, expiresInHours);
    const Json answer = co_await api_->post(QStringLiteral("/chats/%1/invites").arg(chatId), body);
    // The caller gets just the invite object; an accepted request whose answer lacks it ends in an
    // exception.
    co_return objectIn(answer, "invite");
}

QCoro::Task<Json> Session::previewInvite(QString linkOrCode) {
    const Json answer = co_await api_->get(invitePath(linkOrCode, account().server()));
    // The whole answer is handed over unchecked, so the caller has to expect missing keys.
    co_return answer;
}

QCoro::Task<std::pair<qint64, QString>> Session::joinInvite(QString linkOrCode) {
    QPointer<Session> self(this);
    // The same path as the preview with /join added, so both read a link or code in the same way.
    const QString path = invitePath(linkOrCode, account().server()) + QStringLiteral("/join");
    const Json answer = co_await api_->post(path);
    if (!self) throw ApiException::offline();
    // The refresh runs before the answer is checked and whatever the status says, so the chat list
    // is brought up to date even when the check below throws.
    co_await refreshChats();
    const Json* chatId = json::find(answer, "chat_id");
    const Json* status = json::find(answer, "status");
    if (!chatId || !chatId->is_number_integer() || !status || !status->is_string())
        throw std::runtime_error("the join answer holds no chat id and status");
    // The status goes to the caller as the server worded it. Only locals are used from here on, so
    // the session isn't tested again after the refresh.
    const std::pair<qint64, QString> joined{chatId->get<qint64>(), QString::fromStdString(status->get<std::string>())};
    co_return joined;
}

// ---- Communities ----

QCoro::Task<Json> Session::community(qint64 communityId) {
    const Json answer = co_await api_->get(QStringLiteral("/communities/%1").arg(communityId));
    co_return objectIn(answer, "community");
}

QCoro::Task<Json> Session::createCommunity(QString name, QString description, QList<qint64> chatIds) {
    QPointer<Session> self(this);
    const std::optional<Json> body = communityBody(name, description, chatIds);
    const Json answer = co_await api_->post(QStringLiteral("/communities"), body);
    if (!self) throw ApiException::offline();
    // Refreshing first means the chat list is renewed even if the answer turns out to lack the
    // community. Adding and removing a group keep the same order.
    co_await refreshChats();
    co_return objectIn(answer, "community");
}

QCoro::Task<Json> Session::addCommunityGroup(qint64 communityId, qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<Json> body = oneKey("chat_id", chatId);
    const Json answer = co_await api_->post(QStringLiteral("/communities/%1/groups").arg(communityId), body);
    if (!self) throw ApiException::offline();
    co_await refreshChats();
    co_return objectIn(answer, "community");
}

QCoro::Task<Json> Session::removeCommunityGroup(qint64 communityId, qint64 chatId) {
    QPointer<Session> self(this);
    // The deletion's answer is kept, because it carries the community as it is after the group has
    // left.
    const Json answer =
        co_await api_->del(QStringLiteral("/communities/%1/groups/%2").arg(communityId).arg(chatId));
    if (!self) throw ApiException::offline();
    co_await refreshChats();
    co_return objectIn(answer, "community");
}

QCoro::Task<void> Session::joinCommunityGroup(qint64 communityId, qint64 chatId) {
    QPointer<Session> self(this);
    co_await api_->post(QStringLiteral("/communities/%1/groups/%2/join").arg(communityId).arg(chatId));
    // With nothing to return, a vanished session just ends the call; the join itself has gone
    // through.
    if (!self) co_return;
    co_await refreshChats();
}

// ---- Policy and preferences ----

QCoro::Task<ChatInfo> Session::updatePolicy(qint64 chatId, std::optional<bool> locked, std::optional<Json> settings) {
    QPointer<Session> self(this);
    const Json body = policyBody(locked, settings);
    co_await api_->patch(QStringLiteral("/chats/%1/policy").arg(chatId), body);
    if (!self) throw ApiException::offline();
    // Worded from the settings that were asked for, not from the server's answer. A change of
    // locked alone has no settings, so the line is empty and nothing is posted.
    const QString line = policyChangeLine(settings.value_or(Json::object()));
    if (!line.isEmpty()) {
        try {
            co_await sayInChat(chatId, line);
        } catch (const std::exception&) {
            // The policy changed all the same.
        }
        if (!self) throw ApiException::offline();
    }
    // Comes after the announcement, so the returned chat is fetched last, whether or not the line
    // could be sent.
    co_return co_await chatDetail(chatId);
}

QCoro::Task<void> Session::updatePrefs(qint64 chatId, Json prefs) {
    QPointer<Session> self(this);
    // The preferences are nested under one key, giving {"prefs":{...}}. They are my own, so no
    // line is posted in the chat.
    const Json body = oneKey("prefs", std::move(prefs));
    co_await api_->patch(QStringLiteral("/chats/%1/prefs").arg(chatId), body);
    if (!self) co_return;
    co_await chatDetail(chatId);
}
