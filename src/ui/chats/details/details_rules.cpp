/*
 * Answers the questions of the chat details page and its group flows from a chat's data alone,
 * with no widget and no server call. The kind tests split chats by `isDirect` and `solo`; the role
 * rules build on them and compare role words as plain text. `memberOptions` starts from
 * `hasMemberMenu`, so the menu and its entries follow one rule. The label and link functions turn
 * counts, members and server entries into text, with a fallback where a field is absent. Nothing
 * is stored between calls except the fixed list of invite lengths.
 */
#include "ui/chats/details/details_rules.h"

#include <QUrl>

#include "core/chat/group_perms.h"
#include "core/chat/labels.h"
#include "core/session/history_share.h"
#include "core/session/session.h"

namespace details {

namespace {

bool isRole(const QString& role, const char16_t* name) {
    return role == QStringView(name);
}

}  // namespace

bool isPerson(const ChatInfo& chat) {
    return chat.isDirect() && !chat.solo();
}

bool isNotes(const ChatInfo& chat) {
    return chat.solo();
}

bool isGroup(const ChatInfo& chat) {
    return !chat.isDirect() && !chat.solo();
}

// The policy lock takes these rights from an admin but not from the owner, so the owner is tested
// first and without it.
bool manages(const ChatInfo& chat) {
    const QString role = chat.myRole();
    return isRole(role, u"owner") || (isRole(role, u"admin") && !chat.policyLocked());
}

bool editsInfo(const ChatInfo& chat) {
    return manages(chat) || canEditGroupInfo(chat);
}

std::optional<Member> otherPerson(const ChatInfo& chat) {
    if (chat.solo()) return std::nullopt;
    for (const Member& member : chat.members())
        if (!member.you()) return member;
    return std::nullopt;
}

bool removedFrom(const ChatInfo& chat) {
    return isGroup(chat) && chat.left();
}

QString memberCountLabel(const ChatInfo& chat) {
    const std::optional<qint64> count = json::optInt(chat.row(), "member_count");
    // The count is the chat row's own, not the length of `members()`. A count of 0 reads "0
    // members", since only exactly 1 takes the singular.
    const qint64 shown = count.value_or(1);
    return QString::number(shown) + (shown == 1 ? QStringLiteral(" member") : QStringLiteral(" members"));
}

QString memberLine(const Member& member) {
    QStringList parts;
    // The username, unless the name above it is that username already.
    if (!member.you())
        if (const std::optional<QString> username = member.username(); username && !username->isEmpty())
            if (member.name() != QStringLiteral("@") + *username) parts << QStringLiteral("@") + *username;
    if (const std::optional<QString> nickname = member.nickname(); nickname && !nickname->isEmpty())
        parts << QStringLiteral("nickname ") + *nickname;
    if (member.online().value_or(false)) parts << QStringLiteral("online");
    return parts.join(QStringLiteral(" · "));
}

bool hasMemberMenu(const ChatInfo& chat, const Member& member) {
    // The owner is out of reach here, even for an admin. Past this line an owner gets a menu on
    // everyone left, an admin only on plain members, so two admins can't act on each other.
    if (chat.isDirect() || member.you() || isRole(member.role(), u"owner")) return false;
    const QString mine = chat.myRole();
    return isRole(mine, u"owner") || (isRole(mine, u"admin") && isRole(member.role(), u"member"));
}

QList<MemberOption> memberOptions(const ChatInfo& chat, const Member& member) {
    QList<MemberOption> options;
    if (!hasMemberMenu(chat, member)) return options;
    // An owner looking at an admin gets "Remove admin", "Make owner", "Remove from group"; an
    // admin looking at a member gets only "Remove from group".
    if (isRole(chat.myRole(), u"owner")) {
        if (isRole(member.role(), u"admin"))
            options.append({QStringLiteral("Remove admin"), QStringLiteral("member")});
        else
            options.append({QStringLiteral("Make admin"), QStringLiteral("admin")});
        options.append({QStringLiteral("Make owner"), QStringLiteral("owner")});
    }
    options.append({QStringLiteral("Remove from group"), QStringLiteral("remove")});
    return options;
}

QList<ChatInfo> groupsInCommon(const Session& session, const ChatInfo& chat) {
    QList<ChatInfo> groups;
    const std::optional<Json> other = chat.other();
    const std::optional<qint64> userId = other ? json::optInt(*other, "user_id") : std::nullopt;
    // Without a user id there is nobody to look for. Leaving here also means the comparison below
    // works with an id that is set.
    if (!isPerson(chat) || !userId) return groups;
    for (const ChatInfo& candidate : session.chats()) {
        if (candidate.isDirect() || candidate.solo() || candidate.inVault()) continue;
        for (const Member& member : candidate.members()) {
            if (member.userId() == userId) {
                groups.append(candidate);
                // One match is enough; going on could list the same group twice.
                break;
            }
        }
    }
    return groups;
}

QString groupsInCommonLabel(qsizetype count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" group") : QStringLiteral(" groups")) +
           QStringLiteral(" in common");
}

QString typedUsername(const QString& text) {
    QString name = text.trimmed();
    name.remove(QLatin1Char('@'));
    // The second trim is needed because removing the "@" can bare a blank: "@ ann" becomes " ann"
    // and then "ann".
    return name.trimmed();
}

QString familyNote(const ChatInfo& chat) {
    const qint64 now = json::optInt(chat.row(), "member_count").value_or(1);
    return QStringLiteral("A family group can have up to ") + QString::number(kFamilyMax) + QStringLiteral(" people (") +
           QString::number(now) + QStringLiteral(" now).");
}

bool familyFull(const ChatInfo& chat) {
    // With a limit of 20, a count of 19 still lets one more in and 20 does not. A group that isn't
    // a family group is not limited here.
    return chat.family() && json::optInt(chat.row(), "member_count").value_or(1) >= kFamilyMax;
}

const QList<InviteLength>& inviteLengths() {
    // The order matters: `kDefaultInviteLength` is an index into this list, so 1 picks "7 days"
    // with its 168 hours. A new entry put before it would shift the default.
    static const QList<InviteLength> lengths{
        {QStringLiteral("1 day"), 24},
        {QStringLiteral("7 days"), 168},
        {QStringLiteral("30 days"), 720},
        {QStringLiteral("Until I turn it off"), std::nullopt},
    };
    return lengths;
}

QString shareTextOf(const Json& invite) {
    const std::optional<QString> text = json::optString(invite, "share_text");
    if (text && !text->isEmpty()) return *text;
    return json::string(invite, "url");
}

QString outsideShareLink(const QString& base, const QString& text) {
    // Encoding keeps a blank, "&" or "#" in the text from ending or splitting the parameter. The
    // base must therefore already end where the text belongs.
    return base + QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString pastMemberTitle(const Json& entry) {
    const QString display = json::optString(entry, "display_name").value_or(QString()).trimmed();
    const std::optional<QString> username = json::optString(entry, "username");
    // With username "ann", the display name "Ann Lee" gives "Ann Lee (@ann)", while "ann", "@ann"
    // or an empty one gives "@ann".
    if (username && !username->isEmpty()) {
        const QString handle = QStringLiteral("@") + *username;
        // A display name that is the username itself is not said twice.
        if (display.isEmpty() || display == handle || display == *username) return handle;
        return display + QStringLiteral(" (") + handle + QLatin1Char(')');
    }
    return display.isEmpty() ? QStringLiteral("A member") : display;
}

QString pastMemberLine(const Json& entry) {
    const QString what = json::flag(entry, "removed") ? QStringLiteral("Removed") : QStringLiteral("Left");
    std::optional<QDateTime> when;
    if (const std::optional<QString> text = json::optString(entry, "left_at")) {
        const QDateTime parsed = QDateTime::fromString(*text, Qt::ISODateWithMs);
        // A time that can't be parsed leaves `when` empty, the same as an absent one, and
        // `timeLabel` gets no value.
        if (parsed.isValid()) when = parsed.toLocalTime();
    }
    return what + QLatin1Char(' ') + timeLabel(when);
}

bool historyOpenToNewMembers(const ChatInfo& chat) {
    return HistoryShare::canOfferOnAdd(chat);
}

}  // namespace details
