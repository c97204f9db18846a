// Calls from a chat: the full-screen pages of a one-to-one call and of a group call (made by the calls
// screens once they are given, a plain stand-in page until then), the link of a call-link chat, and joining
// a scheduled call from an event card.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>

#include "core/chat/models.h"

class CallManager;
class GroupCallManager;
class QWidget;
class Session;

namespace chat_calls {

// The calls screens; unset, a stand-in page with the title serves.
inline std::function<QWidget*(CallManager& engine, QString title)> callScreen;
inline std::function<QWidget*(Session& session, GroupCallManager& engine, qint64 chatId)> groupCallScreen;
// The link of a call-link chat, shown, turned off or made anew; nothing while unset.
inline std::function<void(QWidget* context, Session& session, qint64 chatId)> callLinkSheet;

QWidget* callPage(CallManager& engine, const QString& title);
QWidget* groupCallPage(Session& session, GroupCallManager& engine, qint64 chatId);
// Pushes the page as a full-screen dialog on the window's page stack and waits until it is closed.
QCoro::Task<void> showPage(QWidget* context, QWidget* page, QString name);

// Whether the group-call engine is busy with another chat's call (the toast "Leave the other call
// first." is then due).
bool busyElsewhere(const GroupCallManager& engine, qint64 chatId);

// The "Join the call" button of a scheduled call: a one-to-one call in a direct chat (nothing while a
// call runs), else the chat's group call started or joined; then the call's page until it closes.
QCoro::Task<void> joinScheduledCall(QWidget* context, QPointer<Session> session, ChatInfo chat, bool video);

}  // namespace chat_calls
