// Chosen messages as readable text for the clipboard.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include "core/chat/models.h"

// One message: its body alone. Several: "[09:05, 03/07/2025] Name: body" lines, oldest first. Deleted
// messages and those without a text body are left out; none left gives the empty text.
QString copyText(const ChatInfo& chat, const QList<Msg>& messages, const QString& myName);
// The sender of a message that is not mine: the member's name, else the chat's remembered name for that
// member id, else the other person of a direct chat, else "Member".
QString copyName(const ChatInfo& chat, const Msg& message);
// "09:05, 03/07/2025".
QString copyStamp(const QDateTime& time);

// Whether the operating system confirms a copy by itself; this desktop does not.
class CopiedChip {
public:
    static bool systemShowsIt() { return false; }
};
