// The user's ways of sharing a chat's history with people: a read-only copy for one person, handing a group
// over together with its history, and a group's history for someone just added or let in. Each runs its
// sheets and questions over the page it was started from and its work behind the busy dialog.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"

class Session;

namespace history_flows {

// "30": the moment 30 days ago; anything else: no bound.
std::optional<QDateTime> sinceFor(const QString& choice);
// The people a copy may go to: one (username, shown name) per username of the direct chats, by name.
QList<std::pair<QString, QString>> peopleOf(const Session& session);
// A typed username without at-signs and surrounding blanks.
QString bareUsername(const QString& typed);

// "Give a copy": picks the person, asks, sends the copy.
QCoro::Task<void> giveCopy(QWidget* context, Session& session, ChatInfo chat);
// "Hand over group": picks the member, asks, makes them the owner (with the history when it may go), then
// offers to leave.
QCoro::Task<void> handOverGroup(QWidget* context, Session& session, ChatInfo chat);
// The history for someone just added or let in; `done` leads the report.
QCoro::Task<void> sendHistoryAfterAdd(QWidget* context, Session& session, qint64 chatId, QString username,
                                      QString choice, QString done = QStringLiteral("Added"));

// The person picker's content for a copy; closes its sheet with the username. told: the chat sees that a
// copy was given, and the note says so.
QWidget* personPicker(Session& session, const QString& title, bool told);
// The hand-over sheet's content; closes its sheet with the member's id.
QWidget* memberPicker(Session& session, const ChatInfo& chat, const std::optional<QString>& refusal);

// Points the chat details' hand-over row and the add and let-in dialogs' history here.
void install();

}  // namespace history_flows
