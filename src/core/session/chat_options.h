// What a chat's menu asks of the session beyond its own operations: the keys behind the chat's safety
// code.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Session;

namespace chat_options {

// Device id to identity key of every device the chat's messages are encrypted to, this device included:
// the send path's own recipients (the set it encrypts the next message to) and, in an MLS chat, group
// members that set lacks, under their member identity. The safety code is made from this, never from
// an answer that sending does not use.
QCoro::Task<QMap<qint64, QString>> safetyKeys(QPointer<Session> session, qint64 chatId);
// Device id to member id as the server lists the chat's devices, for naming them; empty when the
// server cannot say.
QCoro::Task<QHash<qint64, qint64>> deviceOwners(QPointer<Session> session, qint64 chatId);

}  // namespace chat_options
