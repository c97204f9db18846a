/*
 * Shapes the assistant's models, counts and chat rows into texts and records, and keeps the
 * records as one JSON text under a single meta key. Saving loads the whole list, drops the records
 * with the same id, appends the new one and writes everything back. Each save therefore has to
 * finish before the next starts, so that it builds on the list the last one left.
 */
#include "core/chat/ai_chats.h"

#include "core/store/store.h"

namespace ai_chats {

QString nameOf(const Json& model) {
    return json::optString(model, "name").value_or(json::string(model, "id"));
}

QString labelOf(const QList<Json>& models, const std::optional<QString>& id) {
    if (!id) return {};
    for (const Json& model : models) {
        // A model without an id never matches, because id holds a value here.
        if (json::optString(model, "id") != id) continue;
        const QString name = nameOf(model);
        const std::optional<QString> provider = json::optString(model, "provider_label");
        return provider ? name + QStringLiteral(" · ") + *provider : name;
    }
    return *id;
}

std::optional<qint64> count(const Json& answer, std::string_view key, std::string_view fallback) {
    // Presence decides, not the value: a first key holding null gives none, even if the fallback
    // holds 5.
    if (json::find(answer, key)) return json::optInt(answer, key);
    return json::optInt(answer, fallback);
}

Json recordOf(const QString& id, const QList<Json>& rows, const std::optional<QString>& model,
              const QString& modelLabel) {
    Json messages = Json::array();
    // Errors are filtered out before the title is chosen, so a failed first row can't become the
    // title.
    for (const Json& row : rows)
        if (json::string(row, "role") != u"error") messages.push_back(row);
    QString title = QStringLiteral("AI chat");
    if (!messages.empty()) {
        const Json* content = json::find(messages.front(), "content");
        title = content ? json::text(*content) : QString();
        // "Plan a trip\nTwo days" becomes "Plan a trip"; a text without a line break stays whole.
        title = title.section(u'\n', 0, 0);
    }
    Json record = Json::object();
    record["id"] = id.toStdString();
    record["title"] = title.toStdString();
    record["model"] = model ? Json(model->toStdString()) : Json(nullptr);
    record["model_label"] = modelLabel.toStdString();
    record["messages"] = std::move(messages);
    return record;
}

QList<Json> listFrom(const std::optional<Json>& stored) {
    QList<Json> records;
    if (!stored || !stored->is_string()) return records;
    // With exceptions off, broken text parses to a discarded value, which the array test below
    // turns into an empty list.
    const Json list = Json::parse(stored->get<std::string>(), nullptr, false);
    if (!list.is_array()) return records;
    for (const Json& record : list)
        if (record.is_object()) records.append(record);
    return records;
}

QCoro::Task<QList<Json>> load(LocalStore& store) {
    QCoro::Task<std::optional<Json>> reading = store.meta(QString::fromLatin1(kChatsMeta));
    const std::optional<Json> stored = co_await std::move(reading);
    co_return listFrom(stored);
}

QCoro::Task<void> store(LocalStore& store, QList<Json> records) {
    Json list = Json::array();
    for (Json& record : records) list.push_back(std::move(record));
    QCoro::Task<void> writing = store.setMeta(QString::fromLatin1(kChatsMeta), Json(list.dump()));
    co_await std::move(writing);
}

QList<Json> without(QList<Json> records, const QString& id) {
    // Records without an id equal no id and stay.
    records.removeIf([&](const Json& record) { return json::optString(record, "id") == id; });
    return records;
}

QCoro::Task<void> save(LocalStore& store, Json record) {
    // Read before the record is moved into the list below.
    const QString id = json::string(record, "id");
    QCoro::Task<QList<Json>> reading = load(store);
    QList<Json> records = without(co_await std::move(reading), id);
    records.append(std::move(record));
    // Qualified because the parameter named store hides the function.
    QCoro::Task<void> writing = ai_chats::store(store, std::move(records));
    co_await std::move(writing);
}

}  // namespace ai_chats
