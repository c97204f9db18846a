// Reporting messages of a chat to the server's moderators, from the message menu: the reason, the offer
// to block the sender or leave the group, and the report with the messages just before as evidence.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <optional>

#include "core/chat/models.h"

class ChatScreen;

// What may be offered with a report of these messages.
struct ReportOffers {
    bool block = false;
    bool leave = false;
    std::optional<qint64> memberId;  // the sender reported with the messages, when blocking is offered
    bool operator==(const ReportOffers&) const = default;
};
// Blocking is offered for messages of one known sender other than me; leaving in a group I do not own.
ReportOffers reportOffers(const ChatInfo& chat, const QList<Msg>& messages);

// Asks for a reason and the offers, sends the report behind a progress dialog and, when the user also
// left the group, closes the chat's screen. One message goes with the 4 before it; several go alone.
// Ids the screen has not loaded are skipped; nothing happens when none is left.
QCoro::Task<void> reportMessages(QPointer<ChatScreen> screen, ChatInfo chat, QStringList ids);
