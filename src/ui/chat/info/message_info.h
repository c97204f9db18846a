// Two actions of the message menu with sheets of their own: "info", which asks the server who received
// and read one of my messages and shows it, and "remind", which lets the user pick when this device
// reminds them of a message. Hidden chats keep no reminders: their text would be kept outside the vault.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>

#include "core/base/json.h"
#include "core/chat/models.h"

class ChatScreen;

namespace message_info {

// The sheet's content, from the server's answer.
struct Person {
    QString name;
    QString line;  // "delivered 14:02 · read 14:05"
    bool operator==(const Person&) const = default;
};
struct View {
    bool ticksOff = false;
    QString delivered;        // "Delivered to 3"
    QString read;             // "Read by 2"; empty when the chat does not show reading
    QList<Person> people;
    bool namesHidden = false;
    bool operator==(const View&) const = default;
};
View viewOf(const Json& answer, const ChatInfo& chat);
// "delivered " and "read " with the time as whenLabel writes it, joined with " · ".
QString personLine(const Json& person);

struct RemindChoice {
    QString label;
    QDateTime at;
    bool operator==(const RemindChoice&) const = default;
};
// The reminder sheet's quick choices, counted from `now` (local time).
QList<RemindChoice> remindChoices(const QDateTime& now);

// The refusal of a reminder in a hidden chat.
inline const char* kHiddenRefusal = "Reminders aren't available in hidden chats.";

}  // namespace message_info

// The message's info sheet (after the request under a busy dialog).
QCoro::Task<void> showMessageInfo(QPointer<ChatScreen> screen, Msg msg);
// The reminder sheet; a pick sets the reminder and says so.
QCoro::Task<void> remindOfMessage(QPointer<ChatScreen> screen, Msg msg);
// Gives the screen's message menu its "info" and "remind".
void connectMessageInfo(ChatScreen* screen);
