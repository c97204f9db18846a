// What I may do in a group: pin messages, change its title and description.
#pragma once

#include <QString>
#include <string_view>

class ChatInfo;

namespace detail {
// "owner" or "admin".
bool admin(const QString& role);
}  // namespace detail

// The chat's policy holds "everyone" under the key ("pin_by", "info_by").
bool openToEveryone(const ChatInfo& chat, std::string_view policyKey);
// I may pin messages: in a direct chat, as an owner or admin, or when "pin_by" is open to everyone.
bool canPinHere(const ChatInfo& chat);
// I may change the title and description: never in a direct chat; the server's "can_edit_info" decides
// when the row has it; else owners, admins unless the policy is locked, and everyone when "info_by" is open
// to everyone (not in a message request).
bool canEditGroupInfo(const ChatInfo& chat);
