// The assistant's chats as this device keeps them: the model texts the screens show, the daily allowance
// counts of the server's answers, and the kept chats' list in the account's store (meta "ai_chats", the
// JSON text of a list of records, oldest save first). Kept chats never leave the device.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "core/base/json.h"

class LocalStore;

namespace ai_chats {

inline constexpr const char* kChatsMeta = "ai_chats";
inline constexpr const char* kConsentMeta = "ai_consent";

// The name of a model as the screens show it: "Name · Provider", the name alone, the id when the server
// does not offer it (any more), or empty for no model.
QString labelOf(const QList<Json>& models, const std::optional<QString>& id);
// The model's picker text: its name, else its id.
QString nameOf(const Json& model);

// A count of an answer under its first key, else its second; the whole part of a number, or none.
std::optional<qint64> count(const Json& answer, std::string_view key, std::string_view fallback);

// The record of a chat: id, title (the first row's text up to its first line break, "AI chat" without
// rows), model, model_label and the rows that are no errors.
Json recordOf(const QString& id, const QList<Json>& rows, const std::optional<QString>& model,
              const QString& modelLabel);

// The kept chats' list read from its stored text; a value that is no list of objects reads as empty.
QList<Json> listFrom(const std::optional<Json>& stored);
QCoro::Task<QList<Json>> load(LocalStore& store);
// Stores the list as its JSON text.
QCoro::Task<void> store(LocalStore& store, QList<Json> records);
// Puts the record at the end of the stored list, in place of every record with its id.
QCoro::Task<void> save(LocalStore& store, Json record);
// Removes every record with the id from the list; answers the list left.
QList<Json> without(QList<Json> records, const QString& id);

}  // namespace ai_chats
