// What a chat's menu asks of the session beyond its own operations: the assistant's options of a chat
// on this device with the line that tells the chat it was added or removed, and the keys behind the
// chat's safety code.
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

// The system line of turning the chat's assistant on (with its trimmed name as a hint) or off.
QString aiLine(bool on, const QString& name);
// The local map's values for the assistant's options: "ai_model" only when a model is given, "ai_days",
// and "ai_name" trimmed (removed when empty).
Json aiValues(qint64 days, const std::optional<QString>& model, const QString& name);

// Stores the assistant's options of the chat on this device; sends nothing.
QCoro::Task<void> setAiOptions(QPointer<Session> session, qint64 chatId, qint64 days, std::optional<QString> model,
                               QString name);
// Turns the chat's assistant on or off on this device with its options, then tells the chat in a system
// line and reloads the chats. The options stay stored when the line cannot be sent, which fails.
QCoro::Task<void> setAiInChat(QPointer<Session> session, qint64 chatId, bool on, qint64 days,
                              std::optional<QString> model, QString name);

// Device id to identity key of every device the chat's messages are encrypted to, this device included:
// the send path's own recipients (the set it encrypts the next message to) and, in an MLS chat, group
// members that set lacks, under their member identity. The safety code is made from this, never from
// an answer that sending does not use.
QCoro::Task<QMap<qint64, QString>> safetyKeys(QPointer<Session> session, qint64 chatId);
// Device id to member id as the server lists the chat's devices, for naming them; empty when the
// server cannot say.
QCoro::Task<QHash<qint64, qint64>> deviceOwners(QPointer<Session> session, qint64 chatId);

}  // namespace chat_options
