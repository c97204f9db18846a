// What the chat details page and its group flows decide without widgets: which kind of chat it is, what the
// user may do in it, the member options, the labels of counts and past members, and the invite choices.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

class Session;

namespace details {

// A person chat: type "direct" and not the notes chat.
bool isPerson(const ChatInfo& chat);
// The notes chat (its type may be "direct" or another).
bool isNotes(const ChatInfo& chat);
// Any type but "direct", not the notes chat.
bool isGroup(const ChatInfo& chat);
// My role is "owner", or "admin" while the policy is not locked.
bool manages(const ChatInfo& chat);
// I manage the chat, or the group rules let me change its name and description.
bool editsInfo(const ChatInfo& chat);
// The first member that is not me, or none.
std::optional<Member> otherPerson(const ChatInfo& chat);
// A group chat whose user was removed from it: it stays read-only here and can only be deleted.
bool removedFrom(const ChatInfo& chat);

// "1 member", "2 members"; an absent count reads as 1.
QString memberCountLabel(const ChatInfo& chat);
// The line under a member's name: "@username", "nickname …" and "online", those that apply, joined by " · ".
QString memberLine(const Member& member);

// One entry of a member's options menu: its text and the value it acts on ("admin", "member", "owner",
// "remove").
struct MemberOption {
    QString text;
    QString value;
    bool operator==(const MemberOption&) const = default;
};
// Whether a member gets an options menu at all.
bool hasMemberMenu(const ChatInfo& chat, const Member& member);
// The menu's entries in order; empty when hasMemberMenu is false.
QList<MemberOption> memberOptions(const ChatInfo& chat, const Member& member);

// The groups other than this chat that the other person of a person chat is in with me, in the session's
// order: not direct, not notes, not hidden.
QList<ChatInfo> groupsInCommon(const Session& session, const ChatInfo& chat);
// "1 group in common", "2 groups in common".
QString groupsInCommonLabel(qsizetype count);

// The username typed into the add dialog: trimmed, every "@" removed; empty means nothing to add.
QString typedUsername(const QString& text);

inline constexpr qint64 kFamilyMax = 20;
inline constexpr qint64 kMaxPhotoBytes = 2'097'152;
// The note of a family group's add dialog.
QString familyNote(const ChatInfo& chat);
// Whether a family group is full (20 or more members).
bool familyFull(const ChatInfo& chat);

// The invite link's lengths: label and hours (none: until the user turns it off), in order.
struct InviteLength {
    QString label;
    std::optional<qint64> hours;
};
const QList<InviteLength>& inviteLengths();
inline constexpr int kDefaultInviteLength = 1;  // "7 days"
// The invite's text to share: its "share_text", else its "url".
QString shareTextOf(const Json& invite);
// The public share link of the outside chat app with the text as its text parameter.
QString outsideShareLink(const QString& base, const QString& text);

// A past member's title and the line under it.
QString pastMemberTitle(const Json& entry);
QString pastMemberLine(const Json& entry);

// Whether the chat shares its history with new members and no rule blocks sharing it.
bool historyOpenToNewMembers(const ChatInfo& chat);

}  // namespace details
