/*
 * Carries username changes into the session. One's own rename, whether made here through change()
 * or reported by a "username_changed" event, ends in switchTo(), which updates the account, marks
 * the chats left behind and reloads the chat list. Another member's rename goes through event(),
 * which carries the alias over, writes a line into the chat and reloads its details. check() and
 * warnings() query the server beforehand and alter nothing. usernameChangeFor() ties event() to
 * the session's service.
 */
#include "core/accounts/username_change.h"

#include <QPointer>
#include <stdexcept>

#include "core/chat/aliases.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// A list of integers; a value that is not a list, or an element that is not a number, fails.
QList<qint64> intList(const Json* value) {
    QList<qint64> ids;
    // Absent and null both mean an empty list. A single bad element fails the whole list, so a
    // caller does not act on part of the ids.
    if (!value || value->is_null()) return ids;
    if (!value->is_array()) throw std::invalid_argument("expected a list of chat ids");
    for (const Json& element : *value) {
        const std::optional<qint64> id = json::toInt(element);
        if (!id) throw std::invalid_argument("expected a chat id");
        ids.append(*id);
    }
    return ids;
}

QStringList textList(const Json* value) {
    QStringList texts;
    if (!value || value->is_null()) return texts;
    if (!value->is_array()) throw std::invalid_argument("expected a list");
    // Elements are taken as text whatever their type, so unlike intList() this fails just for a
    // value that is not a list.
    for (const Json& element : *value) texts.append(json::text(element));
    return texts;
}

// What a chat left behind keeps on this device: muted, mentions muted too, nothing counted as unread.
Json leftBehindPrefs() {
    Json prefs = Json::object();
    prefs["muted"] = true;
    prefs["mute_hl"] = false;
    prefs["unread"] = nullptr;
    return prefs;
}

// The rename line's row; its id comes from the event, so the same event writes the same row.
Json renameRow(qint64 eventId, qint64 chatId, const QString& body) {
    Json row = Json::object();
    // Event 42 gives the id "renamed-42" each time it is handled.
    row["id"] = "renamed-" + std::to_string(eventId);
    row["chat_id"] = chatId;
    row["mine"] = false;
    row["kind"] = "system";
    row["plain"] = true;
    row["body"] = body;
    row["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    row["status"] = 0;
    return row;
}

}  // namespace

// ---- UsernameCheck ----

std::optional<bool> UsernameCheck::available() const {
    // There are three outcomes: yes, no, and none when the answer says nothing usable, as it may
    // when no name was asked about.
    const Json* value = json::find(answer_, "available");
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<QString> UsernameCheck::message() const { return json::optString(answer_, "message"); }

QStringList UsernameCheck::suggestions() const { return textList(json::find(answer_, "suggestions")); }

bool UsernameCheck::canChange() const {
    const Json* value = json::find(answer_, "can_change");
    // Here silence means yes: an explicit false blocks the change, while an absent or non-boolean
    // value allows it. available() reports the same case as unknown.
    return !(value && value->is_boolean() && !value->get<bool>());
}

std::optional<QDateTime> UsernameCheck::nextChangeAt() const {
    const Json* value = json::find(answer_, "next_change_at");
    if (!value || !value->is_string()) return std::nullopt;
    return serverTime(*value);
}

// ---- RenameWarnings ----

RenameWarnings RenameWarnings::fromJson(const Json& warnings) {
    RenameWarnings result;
    if (const Json* groups = json::find(warnings, "in_kept_groups"); groups && !groups->is_null()) {
        if (!groups->is_array()) throw std::invalid_argument("expected a list of kept groups");
        for (const Json& entry : *groups) {
            // An entry that is not an object is passed over, whereas a wrong type for the whole
            // list, or for the ids inside an entry, throws.
            if (!entry.is_object()) continue;
            KeptGroups kept;
            kept.chatIds = intList(json::find(entry, "chat_ids"));
            if (const Json* name = json::find(entry, "username"); name && !name->is_null())
                kept.username = json::text(*name);
            result.inKeptGroups.append(kept);
        }
    }
    result.safePeople = textList(json::find(warnings, "safe_people"));
    return result;
}

QList<qint64> RenameWarnings::groupIds() const {
    QList<qint64> ids;
    for (const KeptGroups& kept : inKeptGroups)
        for (qint64 id : kept.chatIds)
            if (!ids.contains(id)) ids.append(id);
    return ids;
}

// ---- Texts ----

bool leftBehind(const ChatInfo& chat) { return json::flag(chat.row(), "left_behind"); }

QString renamedLine(const std::optional<Member>& member, const QString& oldName, const QString& newName) {
    // The name shown is the first found of the alias for the new name, the alias for the old name,
    // the member's non-empty display name and the old username. With the alias "Sis", ann becoming
    // annie reads "Sis is now @annie"; with none of these it reads "@ann is now @annie".
    std::optional<QString> shown = Aliases::of(newName);
    if (!shown) shown = Aliases::of(oldName);
    if (!shown && member) {
        const std::optional<QString> display = member->displayName();
        if (display && !display->isEmpty()) shown = display;
    }
    return shown.value_or(QStringLiteral("@") + oldName) + QStringLiteral(" is now @") + newName;
}

QString renameDate(const QDate& date) {
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    // The date must be valid: QDate::month() gives 1 to 12 for a valid date but 0 for an invalid
    // one, which would index before the table.
    return QString::number(date.day()) + QLatin1Char(' ') + QString::fromLatin1(months[date.month() - 1]) +
           QLatin1Char(' ') + QString::number(date.year());
}

// ---- The service ----

UsernameChanges& usernameChangeFor(Session& session) {
    UsernameChanges& changes = session.usernameChanges();
    // The handler is set just when there is none, so repeated calls return the same service
    // without replacing it. It holds the session by QPointer, because an event may arrive after
    // the session has gone; the answer is then false.
    if (!changes.hasHandler()) {
        QPointer<Session> owner(&session);
        changes.setHandler([owner](QString type, std::optional<qint64> chatId, qint64 eventId,
                                   Json payload) -> QCoro::Task<bool> {
            if (!owner) co_return false;
            co_return co_await username_change::event(*owner, std::move(type), chatId, eventId, std::move(payload));
        });
    }
    return changes;
}

namespace username_change {

QCoro::Task<UsernameCheck> check(Session& session, std::optional<QString> username) {
    Api::GetOptions options;
    // Without a name the request carries no query and asks about the account's general state, such
    // as when it may change again.
    if (username) options.query = Api::Query{{QStringLiteral("username"), *username}};
    co_return UsernameCheck(co_await session.api().get(QStringLiteral("/me/username/check"), options));
}

QCoro::Task<RenameWarnings> warnings(Session& session, QList<qint64> chatIds) {
    // With no chats to drop there is nothing to warn about, so the request is saved.
    if (chatIds.isEmpty()) co_return RenameWarnings{};
    Api::GetOptions options;
    Api::Query query;
    // The ids go out as an indexed query list: 11 and 15 become drop_chats[0]=11 and
    // drop_chats[1]=15.
    for (int i = 0; i < chatIds.size(); ++i)
        query.append({QStringLiteral("drop_chats[%1]").arg(i), QString::number(chatIds[i])});
    options.query = query;
    const Json answer = co_await session.api().get(QStringLiteral("/me/username/check"), options);
    const Json* warnings = json::find(answer, "warnings");
    co_return RenameWarnings::fromJson(warnings && warnings->is_object() ? *warnings : Json::object());
}

QCoro::Task<QString> change(Session& session, QString username, QList<qint64> dropChats, QString password,
                            std::optional<Json> proof) {
    Json body = Json::object();
    body["username"] = username;
    // The array is set up before the loop, so an empty choice is sent as an empty list and not
    // left out.
    body["drop_chats"] = Json::array();
    for (qint64 id : dropChats) body["drop_chats"].push_back(id);
    // A proof takes the place of the password: its keys are copied into the body and the password
    // argument is not used.
    if (proof) {
        for (auto it = proof->begin(); it != proof->end(); ++it) body[it.key()] = it.value();
    } else {
        body["password"] = password;
    }
    QPointer<Session> self(&session);
    const Json answer = co_await session.api().post(QStringLiteral("/me/username"), body);
    // The name in the server's answer takes precedence over the one typed, which serves when the
    // answer has none.
    const QString result = json::optString(answer, "username").value_or(username);
    const QList<qint64> left = intList(json::find(answer, "left_behind"));
    // The server has already made the change, so the name is returned even when no session is left
    // to update.
    if (!self) co_return result;
    co_await switchTo(session, result, left);
    co_return result;
}

QCoro::Task<void> switchTo(Session& session, QString username, QList<qint64> leftBehind) {
    QPointer<Session> self(&session);
    // The same rename can arrive twice, as the answer to change() and as an event. The second time
    // the names match, so the account and onRenamed are left alone, while the chats are marked
    // again with the same values. An empty name skips this step too.
    if (!username.isEmpty() && username != session.account().username()) {
        Account::Changes changes;
        changes.username = username;
        session.setAccount(session.account().copyWith(changes));
        // The callback is copied before it is awaited, so it stays alive if the session is
        // destroyed meanwhile. The account already has its new name when it runs.
        const auto onRenamed = session.usernameChanges().onRenamed;
        if (onRenamed) co_await onRenamed(username);
        if (!self) co_return;
    }
    for (qint64 chatId : leftBehind) {
        co_await session.store().setLocal(chatId, leftBehindPrefs());
        // Each await may outlast the session, so the pointer is tested before the reference is
        // used for the next chat.
        if (!self) co_return;
    }
    co_await session.refreshChats();
}

QCoro::Task<bool> event(Session& session, QString type, std::optional<qint64> chatId, qint64 eventId,
                        Json payload) {
    if (type == QLatin1String("username_changed")) {
        const QString name = json::string(payload, "username");
        // A malformed list throws while the arguments are built, before switchTo() changes
        // anything.
        co_await switchTo(session, name, intList(json::find(payload, "left_behind")));
        co_return false;
    }
    if (type != QLatin1String("member_renamed")) co_return false;
    const QString newName = json::string(payload, "username");
    const QString oldName = json::string(payload, "old_username");
    // A rename without a chat or a new name leaves nothing to write. It still returns true, as
    // "member_renamed" does on its other paths, while other types return false.
    if (!chatId || newName.isEmpty()) co_return true;
    QPointer<Session> self(&session);
    // An alias the user already gave the new name is not overwritten. This comes before the line
    // is built, so renamedLine() finds the carried alias under the new name.
    if (const std::optional<QString> alias = Aliases::of(oldName); alias && !Aliases::of(newName))
        Aliases::set(newName, *alias);
    // A chat that is unknown or in the vault gets no line, but its details are still reloaded
    // below.
    if (const std::optional<ChatInfo> chat = session.chatById(*chatId); chat && !chat->inVault()) {
        std::optional<Member> member;
        // memberId holds a value here, so a member without an id cannot match it. With no match,
        // member stays empty and the line falls back to an alias or the old username.
        if (const std::optional<qint64> memberId = json::optInt(payload, "member_id"))
            for (const Member& candidate : chat->members())
                if (json::optInt(candidate.map(), "member_id") == memberId) member = candidate;
        const Json row = renameRow(eventId, *chatId, renamedLine(member, oldName, newName));
        co_await session.store().putMessage(row);
        if (!self) co_return true;
    }
    try {
        co_await session.chatDetail(*chatId);
    } catch (const std::exception&) {
        // The details come again with the next change of the chat.
    }
    co_return true;
}

}  // namespace username_change
