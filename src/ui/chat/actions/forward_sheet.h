// Forwarding: the sheet that picks the target chat (with its confirmation), the second line of each of its
// rows, and opening the target chat once a forward has gone out.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class ChatInfo;
class QWidget;
class Session;

// The confirmed target chat's id, or none. Message requests and vault chats are never offered.
QCoro::Task<std::optional<qint64>> pickForwardChat(QWidget* context, Session* session);
// "Locked chat", the chat's last line, "No messages yet" (direct) or "n member(s)".
QString forwardLine(const ChatInfo& chat);
// "Forward to <name>?"; true only when confirmed.
QCoro::Task<bool> confirmForward(QWidget* context, QString name);
// Opens the target chat through the open-chat hook (nothing when it is unset or the chat is the source),
// first leaving a chat screen that stands as a page of its own.
void openForwarded(QWidget* context, qint64 fromChatId, qint64 toChatId);
