// A new line of one of the active account's chats as a desktop notification, for when the window is not
// in front or the app lock covers it: the chat's name and tone, and how much the notification may show.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "core/chat/models.h"
#include "core/notify/notifier.h"

namespace chat_notification {

// What the notification of the chat's line may show: nothing of the chat while it is locked on this
// device or the app lock is on; with the app lock alone, a known chat that is neither locked here nor
// hidden keeps its mark-as-read and mute buttons. A message request names its sender's actions.
Notifier::MessageOptions optionsFor(const std::optional<ChatInfo>& chat, bool appLockEnabled);
// The chat's shown name, "New message" for a chat not known yet.
QString titleOf(const std::optional<ChatInfo>& chat);
// Shows the line as the chat's notification.
QCoro::Task<void> show(std::optional<ChatInfo> chat, qint64 chatId, QString line, bool appLockEnabled);

}  // namespace chat_notification
