// Turning a group into a family group and back: the flag lives on the server, with a copy in the chat's
// local map for servers that do not send it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class Session;

namespace FamilyGroup {

// The most people a family group may have.
constexpr qint64 kMostPeople = 20;

// Sets the flag on the server (a failure reaches the caller and stores nothing), then on this device,
// reloads the chat list and, with `say`, tells the chat in a system line (whose failure is ignored).
QCoro::Task<void> setFamily(Session& session, qint64 chatId, bool family, bool say = true);

// The line the chat gets for a change.
QString line(bool family);

}  // namespace FamilyGroup
