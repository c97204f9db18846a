/*
 * Wraps the JSON of members, chats and messages in typed getters, many of which give a fallback
 * where a key is absent. A ChatInfo reads two layers: the server's row, and the "local" map inside
 * it for what only this device knows. Its constructor copies some flags into marks_, and lastAt()
 * keeps its result, so those answers date from when they were first read. Member and Msg look
 * their keys up on each call. Names go through aliases first, and stored times are parsed by
 * parseIsoTime.
 */
#include "core/chat/models.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/chat/aliases.h"
#include "core/base/clock.h"
#include "core/chat/labels.h"

namespace {

// The value under key, unless it is missing or null.
const Json* present(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// The text form of a value parsed as ISO-8601, in local time.
std::optional<QDateTime> localTime(const Json* value) {
    if (!value) return std::nullopt;
    auto time = parseIsoTime(json::text(*value));
    if (!time) return std::nullopt;
    return time->toLocalTime();
}

// The name of a person map ("other" or "from"): alias, non-empty display name, or "@" + username.
std::optional<QString> personLabel(const Json& person) {
    const auto username = json::optString(person, "username");
    // The alias comes first so that it wins over whatever name the person has chosen.
    if (auto alias = Aliases::of(username)) return alias;
    const auto display = json::optString(person, "display_name");
    if (display && !display->isEmpty()) return display;
    if (username) return u'@' + *username;
    return std::nullopt;
}

// The same two roles as detail::admin in group_perms.cpp. canPost() relies on this copy, so a
// change to what counts as an admin has to be made in both places.
bool isAdminRole(const QString& role) {
    return role == u"owner" || role == u"admin";
}

// A regular-expression alternation of the assistant's names, lower-cased, without repeats or empties.
QString aiNamePattern(const QString& aiName) {
    QStringList names;
    // Lower-casing first lets the repeat check work: the default name "AI" becomes "ai", and the
    // result is "ai|zuli" with no second "ai".
    for (const QString& name : {aiName.trimmed().toLower(), QStringLiteral("zuli"), QStringLiteral("ai")})
        if (!name.isEmpty() && !names.contains(name)) names << name;
    // Escaped because the name is free text: a "+" or "(" in it would otherwise change or break
    // the expression.
    for (QString& name : names) name = QRegularExpression::escape(name);
    return names.join(u'|');
}

}  // namespace

// ---- Member ----

std::optional<QString> Member::username() const {
    return json::optString(map_, "username");
}
std::optional<QString> Member::displayName() const {
    return json::optString(map_, "display_name");
}
std::optional<QString> Member::nickname() const {
    return json::optString(map_, "nickname");
}
bool Member::you() const {
    return json::flag(map_, "you");
}
QString Member::role() const {
    // A member entry without a role is an ordinary member, so missing data does not grant admin
    // rights.
    return json::string(map_, "role", QStringLiteral("member"));
}

std::optional<bool> Member::online() const {
    // A missing or non-boolean value means unknown, which a caller can tell apart from offline.
    const Json* value = json::find(map_, "online");
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<qint64> Member::userId() const {
    return json::optInt(map_, "user_id");
}
std::optional<QDateTime> Member::lastSeen() const {
    return localTime(present(map_, "last_seen_at"));
}

QString Member::name() const {
    // The first name that exists wins: "You", alias, display name, "@" + username, nickname,
    // "Member". The line builders in lines.cpp compare against the literal texts "You" and
    // "Member", so rewording either one here must be matched there.
    if (you()) return QStringLiteral("You");
    const auto user = username();
    if (auto alias = Aliases::of(user)) return *alias;
    const auto display = displayName();
    if (display && !display->isEmpty()) return *display;
    if (user) return u'@' + *user;
    return nickname().value_or(QStringLiteral("Member"));
}

// ---- ChatInfo over the server's chat object ----

ChatInfo::ChatInfo(Json row) : row_(std::move(row)) {
    // A row that is not an object leaves the marks at their initial values.
    if (!row_.is_object()) return;
    marks_.id = json::optInt(row_, "id");
    // type() falls back to "direct", so a row without a type is handled as a direct chat
    // everywhere.
    marks_.direct = type() == u"direct";
    marks_.solo = json::flag(row_, "solo");
    marks_.request = json::flag(row_, "request");
    marks_.leftBehind = json::flag(row_, "left_behind");
    // From here on the flags come from the device's map, not from the server's part of the row.
    // They are copied once, so the getters that return marks_ do not follow a later change to row_
    // by themselves.
    const Json& mine = local();
    marks_.inVault = json::flag(mine, "vault");
    marks_.archived = json::flag(mine, "archived");
    marks_.pinned = json::flag(mine, "pinned");
    marks_.favourite = json::flag(mine, "fav");
    marks_.markedUnread = json::flag(mine, "marked_unread");
    marks_.unread = json::optInt(mine, "unread").value_or(0);
}

const Json& ChatInfo::local() const {
    // The method returns a reference, so the empty case needs an object that outlives the call.
    // Otherwise the reference points into row_ and must not be used after this ChatInfo is gone.
    static const Json empty = Json::object();
    const Json* local = json::find(row_, "local");
    return local && local->is_object() ? *local : empty;
}

QString ChatInfo::type() const {
    return json::string(row_, "type", QStringLiteral("direct"));
}
bool ChatInfo::isDirect() const {
    return marks_.direct;
}
bool ChatInfo::solo() const {
    return marks_.solo;
}
std::optional<QString> ChatInfo::title() const {
    return json::optString(row_, "title");
}
std::optional<QString> ChatInfo::description() const {
    return json::optString(row_, "description");
}

// Each call builds a new list from the row. Code that needs several members should keep the result
// instead of calling again.
QList<Member> ChatInfo::members() const {
    const Json* list = json::find(row_, "members");
    if (!list || !list->is_array()) return {};
    QList<Member> members;
    for (const Json& entry : *list) members.append(Member(entry));
    return members;
}

std::optional<Member> ChatInfo::me() const {
    for (const Member& member : members())
        if (member.you()) return member;
    return std::nullopt;
}

std::optional<Json> ChatInfo::other() const {
    return json::optObject(row_, "other");
}
std::optional<Json> ChatInfo::from() const {
    return json::optObject(row_, "from");
}
bool ChatInfo::isRequest() const {
    return marks_.request;
}
bool ChatInfo::leftBehind() const {
    return marks_.leftBehind;
}
std::optional<Json> ChatInfo::firstContact() const {
    return json::optObject(row_, "first_contact");
}
std::optional<qint64> ChatInfo::copyOf() const {
    return json::optInt(row_, "copy_of");
}
std::optional<QString> ChatInfo::copyFrom() const {
    return json::optString(row_, "copy_from");
}
// The result is a copy, so changing it does not change the chat.
std::optional<Json> ChatInfo::policy() const {
    return json::optObject(row_, "policy");
}
// The server's lock on the group policy. lockedHere() reads a different key, "lock", from the
// device's map, and the two are independent.
bool ChatInfo::policyLocked() const {
    return json::flag(row_, "locked");
}
bool ChatInfo::canChangePolicy() const {
    return json::flag(row_, "can_change_policy");
}
bool ChatInfo::canLockPolicy() const {
    return json::flag(row_, "can_lock_policy");
}
QString ChatInfo::myRole() const {
    // An empty role is treated like a missing one, so the member list gets a chance to answer.
    if (const std::optional<QString> role = json::optString(row_, "my_role"); role && !role->isEmpty()) return *role;
    // A chat row without it still lists me among its members with my role.
    for (const Member& member : members())
        if (member.you()) return member.role();
    return QStringLiteral("member");
}
// An empty object stands in for missing preferences, so callers can look up keys without a check.
Json ChatInfo::myPrefs() const {
    return json::optObject(row_, "my_prefs").value_or(Json::object());
}
bool ChatInfo::announce() const {
    return json::flag(row_, "announce");
}
bool ChatInfo::canPost() const {
    // The role is looked up only in an announce chat; elsewhere everyone may post.
    return !announce() || isAdminRole(myRole());
}
std::optional<qint64> ChatInfo::communityId() const {
    return json::optInt(row_, "community_id");
}
std::optional<qint64> ChatInfo::avatarVersion() const {
    return json::optInt(row_, "avatar");
}
bool ChatInfo::callLink() const {
    return json::flag(row_, "call_link");
}
bool ChatInfo::callVideo() const {
    return json::flag(row_, "call_video");
}

// The server's value wins whenever it has the key; older servers leave it to the device.
bool ChatInfo::callRecording() const {
    // The presence of the key decides, not its value: a false from the server hides a true stored
    // on the device.
    return json::flag(json::find(row_, "call_recording") ? row_ : local(), "call_recording");
}
bool ChatInfo::family() const {
    // Chosen in the same way as callRecording(): the device's value counts only when the server's
    // row lacks the key.
    return json::flag(json::find(row_, "family") ? row_ : local(), "family");
}

std::optional<qint64> ChatInfo::mlsEpoch() const {
    return json::optInt(row_, "mls_epoch");
}
bool ChatInfo::mlsReady() const {
    return json::flag(row_, "mls_ready");
}

// ---- ChatInfo over the device-only map ----

bool ChatInfo::lockedHere() const {
    return json::flag(local(), "lock");
}
bool ChatInfo::inVault() const {
    return marks_.inVault;
}
qint64 ChatInfo::unread() const {
    return marks_.unread;
}
bool ChatInfo::markedUnread() const {
    return marks_.markedUnread;
}
bool ChatInfo::archived() const {
    return marks_.archived;
}
bool ChatInfo::pinned() const {
    return marks_.pinned;
}
bool ChatInfo::favourite() const {
    return marks_.favourite;
}
bool ChatInfo::wipeMark() const {
    return json::flag(local(), "wipe");
}
bool ChatInfo::left() const {
    return json::flag(local(), "left");
}
bool ChatInfo::aiOn() const {
    return json::flag(local(), "ai");
}
std::optional<QString> ChatInfo::aiModel() const {
    return json::optString(local(), "ai_model");
}

QString ChatInfo::aiName() const {
    // Trimmed before the test, so a name made only of blanks counts as none and gives "AI".
    const QString name = json::string(local(), "ai_name").trimmed();
    return name.isEmpty() ? QStringLiteral("AI") : name;
}

qint64 ChatInfo::aiDays() const {
    return json::optInt(local(), "ai_days").value_or(7);
}

bool ChatInfo::muted() const {
    // The flag mutes without an end. Otherwise the mute lasts while "muted_until" is in the future
    // and lapses by itself, with nothing written back; a time that is missing or does not parse
    // does not mute.
    if (json::flag(local(), "muted")) return true;
    const auto until = localTime(present(local(), "muted_until"));
    return until && *until > Clock::now();
}

QStringList ChatInfo::pins() const {
    const Json* ids = json::find(local(), "pins");
    if (!ids || !ids->is_array()) return {};
    const Json* until = json::find(local(), "pin_until");
    // Read once, so that all pins are judged against the same moment.
    const QDateTime now = Clock::now();
    QStringList kept;
    for (const Json& id : *ids) {
        const QString key = json::text(id);
        // The end times are keyed by the text form of the pin's id. A pin whose time is missing,
        // null or unparsable has no end and is kept.
        const auto end = until ? localTime(present(*until, key.toStdString())) : std::nullopt;
        // A pin whose end is exactly now has already run out. Expired pins are only left out of
        // the result; the stored list keeps them, and the rest stay in stored order.
        if (!end || *end > now) kept << key;
    }
    return kept;
}

std::optional<QDateTime> ChatInfo::lastAt() const {
    // The conversion is done on the first call and its result kept, so this const method writes to
    // lastAt_.
    if (!lastAt_) {
        const Json* value = present(local(), "last_at");
        // The fallback depends on whether "last_at" is present, not on whether it parses: an
        // unreadable "last_at" does not lead to "updated_at".
        lastAt_ = localTime(value ? value : present(row_, "updated_at"));
    }
    return *lastAt_;
}

// ---- ChatInfo names ----

std::optional<Json> ChatInfo::person() const {
    // "other" is preferred; "from" serves rows that name only a sender.
    if (auto o = other()) return o;
    return from();
}

bool ChatInfo::otherGone() const {
    // The count must be present and exactly 1: a missing "member_count" is an empty optional and
    // never equals 1. Solo chats, requests and copies are excluded, so being alone in one of those
    // does not read as a deleted account.
    return isDirect() && !solo() && !isRequest() && !copyOf() && json::optInt(row_, "member_count") == 1 &&
           !other();
}

QString ChatInfo::name() const {
    // Solo chats are settled first, and everything below can assume a chat with other people.
    if (solo()) return title().value_or(QStringLiteral("Notes"));
    // Tested before any title is used, so a leftover title does not hide that the other account is
    // gone.
    if (otherGone()) return QStringLiteral("Deleted account");
    if (!isDirect()) return title().value_or(QStringLiteral("Group"));
    // A request shows who sent it rather than a title the sender chose.
    const auto someone = person();
    const auto chatTitle = title();
    // A request falls back to its title only when no person is known at all.
    if (chatTitle && !chatTitle->isEmpty() && (!isRequest() || !someone)) return *chatTitle;
    if (someone)
        if (auto label = personLabel(*someone)) return *label;
    // The last source is the member list: the first entry that is not the user gives the name.
    for (const Member& member : members())
        if (!member.you()) return member.name();
    return QStringLiteral("Chat");
}

QString ChatInfo::memberName(std::optional<qint64> memberId) const {
    if (!memberId) return QStringLiteral("Someone");
    // Current members come first, so a stored name is used only for someone who is no longer
    // listed.
    for (const Member& member : members())
        if (json::optInt(member.map(), "member_id") == memberId) return member.name();
    if (const Json* names = json::find(local(), "names"); names && names->is_object())
        if (const Json* name = json::find(*names, std::to_string(*memberId)); name && !name->is_null()) {
            // An empty stored name is skipped and ends in kFormerMember, so the caller does not
            // get a blank.
            const QString text = json::text(*name);
            if (!text.isEmpty()) return text;
        }
    return kFormerMember;
}

QString ChatInfo::personName() const {
    const auto someone = person();
    // Unlike name(), this puts the person before the chat's title: with the title "Work" and the
    // other side Anna, name() gives "Work" and this gives "Anna".
    if (!someone) return name();
    // value_or() evaluates its argument even when a label exists, so name() runs each time. It
    // must therefore not call personName(), or the two would recurse without end.
    return personLabel(*someone).value_or(name());
}

// ---- The assistant ----

std::optional<QString> ChatInfo::addressedToAi(const QString& text, const QString& aiName) {
    // Leading "✨" (with an optional emoji selector), or an optional greeting, an optional "@" and a name
    // that ends the word; then the punctuation after the address is skipped.
    const QString pattern = QStringLiteral(R"(^\s*(?:\x{2728}\x{FE0F}?|(?:(?:hey|hi|hello|ok|okay)[\s,]+)?@?)"
                                           R"((?:%1)(?=\z|[\s,:;!?.]))[\s,:;!?.\-]*(.*)\z)")
                                .arg(aiNamePattern(aiName));
    // Letter case is ignored, so "Hey AI" works as well as "hey ai", and the dot also matches line
    // breaks, so a question may span several lines.
    const QRegularExpression address(pattern, QRegularExpression::CaseInsensitiveOption |
                                                  QRegularExpression::DotMatchesEverythingOption |
                                                  QRegularExpression::UseUnicodePropertiesOption);
    // For "Hey @AI, what is new?" the greeting, the "@" and the name match, the comma and blank
    // are skipped, and "what is new?" is captured. "Aide, help" does not match, because the name
    // must be followed by a blank, punctuation or the end.
    const QRegularExpressionMatch match = address.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const QString question = match.captured(1).trimmed();
    // An address alone, such as "AI!", asks nothing and is treated like a text not meant for the
    // assistant.
    if (question.isEmpty()) return std::nullopt;
    return question;
}

std::optional<QString> ChatInfo::aiQuestion(const QString& text) const {
    // The assistant is switched on per chat in the device's map; while it is off, even a text that
    // names it yields no question.
    if (!aiOn()) return std::nullopt;
    return addressedToAi(text, aiName());
}

// ---- Msg ----

qint64 Msg::chatId() const {
    // 0 stands for a row that names no chat.
    return json::optInt(row_, "chat_id").value_or(0);
}
QString Msg::kind() const {
    // A row without a kind is a text message. undecryptable() and deleted() test this same value,
    // so a row cannot be both.
    return json::string(row_, "kind", QStringLiteral("text"));
}
bool Msg::undecryptable() const {
    return kind() == u"locked";
}
bool Msg::deleted() const {
    return kind() == u"deleted";
}
QString Msg::body() const {
    return json::string(row_, "body");
}
// For a row without a usable time the result follows the clock, so two calls can differ; keep the
// first result where a stable order matters.
QDateTime Msg::at() const {
    // The clock is read only for a row without a time: reading it costs as much as the conversion.
    if (auto time = localTime(present(row_, "at"))) return *std::move(time);
    return Clock::now();
}
bool Msg::mine() const {
    return json::flag(row_, "mine");
}
std::optional<qint64> Msg::fromMember() const {
    return json::optInt(row_, "from");
}
qint64 Msg::status() const {
    return json::optInt(row_, "status").value_or(0);
}
std::optional<qint64> Msg::memberCount() const {
    return json::optInt(row_, "member_count");
}
std::optional<qint64> Msg::readCount() const {
    return json::optInt(row_, "read_count");
}
bool Msg::failed() const {
    return json::flag(row_, "failed");
}
bool Msg::edited() const {
    return json::flag(row_, "edited");
}

std::optional<QDateTime> Msg::expires() const {
    // Unlike at(), this leaves the time in the zone it was written with. QDateTime compares
    // moments, so comparisons still hold, but a display needs toLocalTime() first.
    const Json* value = present(row_, "expires");
    return value ? parseIsoTime(json::text(*value)) : std::nullopt;
}

bool Msg::kept() const {
    return json::flag(row_, "kept");
}
bool Msg::starred() const {
    return json::flag(row_, "star");
}
bool Msg::adminDeleted() const {
    return json::flag(row_, "admin_deleted");
}
bool Msg::wipeMark() const {
    // Read from the message row itself, whereas ChatInfo::wipeMark() reads the chat's device map.
    return json::flag(row_, "wipe");
}
bool Msg::forwarded() const {
    return json::flag(row_, "fwd");
}
qint64 Msg::forwardHops() const {
    // A forwarded message without a count has made one hop. The count is ignored when "fwd" is not
    // set, so a stray "fwdn" has no effect.
    return forwarded() ? json::optInt(row_, "fwdn").value_or(1) : 0;
}
bool Msg::forwardedMany() const {
    // The limit is inclusive: four hops are not many, five are.
    return forwardHops() >= 5;
}
std::optional<QString> Msg::label() const {
    return json::optString(row_, "label");
}
std::optional<QString> Msg::sticker() const {
    return json::optString(row_, "sticker");
}
std::optional<Json> Msg::media() const {
    // This and the object getters below return copies; edits to them do not reach the row.
    return json::optObject(row_, "media");
}
std::optional<Json> Msg::reply() const {
    return json::optObject(row_, "reply");
}
std::optional<Json> Msg::contact() const {
    return json::optObject(row_, "contact");
}
std::optional<Json> Msg::poll() const {
    return json::optObject(row_, "poll");
}
std::optional<Json> Msg::event() const {
    return json::optObject(row_, "event");
}

OrderedMap<QString> Msg::reactions() const {
    OrderedMap<QString> reactions;
    const Json* all = json::find(row_, "reactions");
    // Anything but an object gives an empty map, so callers need no separate check for a message
    // without reactions.
    if (!all || !all->is_object()) return reactions;
    for (const auto& [reactor, emoji] : all->items())
        reactions.insert(QString::fromStdString(reactor), json::text(emoji));
    return reactions;
}

OrderedMap<QList<int>> Msg::votes() const {
    OrderedMap<QList<int>> votes;
    const Json* all = json::find(row_, "votes");
    if (!all || !all->is_object()) return votes;
    for (const auto& [voter, picks] : all->items()) {
        QList<int> indexes;
        // A voter whose value is not an array still gets an entry, with no picks.
        if (picks.is_array())
            for (const Json& pick : picks)
                if (auto index = json::toInt(pick)) indexes << int(*index);
        // Inserted even when no pick could be read as a number, so the map's size counts voters
        // and not votes.
        votes.insert(QString::fromStdString(voter), indexes);
    }
    return votes;
}
