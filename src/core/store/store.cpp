// The local store: opening and closing, the meta table, chat records and the record helpers.
// Messages and transcripts are in store_messages.cpp, files and status posts in store_files.cpp.
#include "core/store/store.h"

#include "core/store/store_io.h"

LocalStore::LocalStore(std::unique_ptr<docdb::DocDb> db, QString dbName, std::unique_ptr<DiskBlobs> blobs,
                       QString dir)
    : db_(std::move(db)), dbName_(std::move(dbName)), blobs_(std::move(blobs)), dir_(std::move(dir)) {}

// Out of line, though defaulted, like the other members here; it leaves closed_ alone and gives up
// the database and blob store through their owning pointers.
LocalStore::~LocalStore() = default;

QCoro::Task<std::unique_ptr<LocalStore>> LocalStore::open(SecureKeyValue& keys, QString dir, QString dbName) {
    OpenedDatabase opened = co_await store_io::openAccountStore(keys, dir, dbName);
    co_return std::make_unique<LocalStore>(std::move(opened.db), dbName, std::move(opened.blobs), dir);
}

void LocalStore::close() {
    // Set before the database closes, so that a write that fails because of the close finds
    // closed_ true and setMeta can let the failure go.
    closed_ = true;
    index_.invalidate();
    if (db_) db_->close();
}

void LocalStore::destroy() {
    // The database is closed before its files are removed; the removal needs only dir_ and
    // dbName_, which outlast the close.
    close();
    store_io::deleteStore(dir_, dbName_);
}

// The database is asked as well as the flag, because database() hands it out and it can be closed
// without close() being called.
void LocalStore::checkOpen() const {
    if (closed_ || !db_ || !db_->isOpen()) throw docdb::Error("local store closed");
}

// Nulls inside lists stay, and an object left with no keys is kept as an empty object: {"a": null,
// "b": {"c": null}, "d": [null]} becomes {"b": {}, "d": [null]}.
Json LocalStore::clean(const Json& row) {
    if (!row.is_object()) return row;
    Json out = Json::object();
    for (const auto& [key, value] : row.items()) {
        if (value.is_null()) continue;
        out[key] = value.is_object() ? clean(value) : value;
    }
    return out;
}

// ---- Meta table ----

std::optional<Json> LocalStore::metaValue(const QString& name) const {
    checkOpen();
    return db_->get(kMeta, name);
}

void LocalStore::requireType(const Json& value, bool ok, const QString& name) {
    (void)value;
    if (!ok) throw std::runtime_error("meta " + name.toStdString() + ": the stored value has another type");
}

QCoro::Task<std::optional<Json>> LocalStore::meta(QString name) {
    co_return metaValue(name);
}

QCoro::Task<void> LocalStore::setMeta(QString name, Json value) {
    if (closed_) co_return;
    try {
        if (value.is_null()) {
            db_->remove(kMeta, name);
        } else {
            db_->put(kMeta, name, std::move(value));
        }
    } catch (const docdb::Error&) {
        // The store was closed while the write ran: the value no longer has a home.
        if (!closed_) throw;
    }
}

QCoro::Task<Json> LocalStore::readMeta(QString name) {
    // An absent name reads as a null value, and writing null deletes the name, so the two
    // directions agree.
    co_return metaValue(name).value_or(Json());
}

QCoro::Task<void> LocalStore::writeMeta(QString name, Json value) {
    co_await setMeta(std::move(name), std::move(value));
}

// ---- Chats ----

QCoro::Task<std::vector<Json>> LocalStore::chats() {
    checkOpen();
    std::vector<Json> out;
    for (docdb::Record& record : db_->find(kChats)) out.push_back(std::move(record.value));
    co_return out;
}

QCoro::Task<std::optional<Json>> LocalStore::chat(qint64 chatId) {
    checkOpen();
    co_return db_->get(kChats, chatId);
}

// The merge is shallow: a top-level key from the server replaces the stored value whole, keys the
// server leaves out stay, and a null from the server removes the field, because clean drops it
// before the write.
QCoro::Task<void> LocalStore::putChat(qint64 chatId, Json serverChat) {
    checkOpen();
    db_->transaction([&](docdb::Txn& txn) {
        Json record = txn.get(kChats, chatId).value_or(Json::object());
        if (!record.is_object()) record = Json::object();
        // Taken out before the server's keys are laid over the record, since a "local" key among
        // them would otherwise replace the device's own map.
        Json local = json::optObject(record, "local").value_or(Json::object());
        if (serverChat.is_object())
            for (const auto& [key, value] : serverChat.items()) record[key] = value;
        record["local"] = std::move(local);
        txn.put(kChats, chatId, clean(record));
    });
    co_return;
}

// The change runs inside the transaction on the map as stored at that moment, so it must be a
// plain synchronous function. Nulls it leaves in the map are dropped by clean.
void LocalStore::mergeLocal(qint64 chatId, const std::function<void(Json& local)>& change) {
    checkOpen();
    db_->transaction([&](docdb::Txn& txn) {
        Json record = txn.get(kChats, chatId).value_or(Json{{"id", chatId}});
        if (!record.is_object()) record = Json{{"id", chatId}};
        Json local = json::optObject(record, "local").value_or(Json::object());
        change(local);
        record["local"] = std::move(local);
        txn.put(kChats, chatId, clean(record));
    });
}

// Nested objects are replaced, not merged: {"a": {"x": 1}} with the values {"a": {"y": 2}} ends as
// {"a": {"y": 2}}.
void LocalStore::mergeValues(Json& local, const Json& values) {
    if (!values.is_object()) return;
    for (const auto& [key, value] : values.items()) {
        if (value.is_null()) {
            local.erase(key);
        } else {
            local[key] = value;
        }
    }
}

// A negative n lowers the count, and a missing count is taken as 0. With 3 stored and n = -5 the
// total is -2, so the key is removed, never stored as zero or less.
void LocalStore::addToUnread(Json& local, qint64 n) {
    const qint64 total = json::optInt(local, "unread").value_or(0) + n;
    if (total < 1) {
        local.erase("unread");
    } else {
        local["unread"] = total;
    }
}

QCoro::Task<void> LocalStore::setLocal(qint64 chatId, Json values) {
    // Capturing by reference is enough, because mergeLocal runs the change before it returns.
    mergeLocal(chatId, [&values](Json& local) { mergeValues(local, values); });
    co_return;
}

QCoro::Task<void> LocalStore::addUnread(qint64 chatId, qint64 n) {
    mergeLocal(chatId, [n](Json& local) { addToUnread(local, n); });
    co_return;
}


QCoro::Task<void> LocalStore::removeChat(qint64 chatId) {
    checkOpen();
    db_->remove(kChats, chatId);
    dropMessagesOf(chatId);
    co_return;
}
