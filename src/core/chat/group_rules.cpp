/*
 * Judges whether another member's pin or mention of everyone takes effect, from the sender's admin
 * mark, the pin policy or the role in the member list.
 */
#include "core/chat/group_rules.h"

#include "core/chat/group_perms.h"
#include "core/chat/models.h"

bool pinCounts(const ChatInfo& chat, bool senderIsAdmin) {
    return chat.isDirect() || senderIsAdmin || openToEveryone(chat, "pin_by");
}

bool everyoneCounts(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                    bool senderIsAdmin) {
    if (senderIsAdmin) return true;
    // A missing sender id has to stop here, because two empty optionals compare equal and it would
    // match a member entry without an id.
    if (!chat || !senderMemberId) return false;
    for (const Member& member : chat->members())
        if (json::optInt(member.map(), "member_id") == senderMemberId && detail::admin(member.role()))
            return true;
    return false;
}
