// Whether other members' pins and "everyone" mentions take effect here.
#pragma once

#include <QtGlobal>
#include <optional>

class ChatInfo;

// A pin sent by another member takes effect: in a direct chat, when the sender is an admin, or when the
// policy's "pin_by" is open to everyone.
bool pinCounts(const ChatInfo& chat, bool senderIsAdmin);
// A mention of everyone by the sender counts: when the server marked the sender as an admin, or when the
// known chat has the sender among its members as an owner or admin.
bool everyoneCounts(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                    bool senderIsAdmin);
