// The local store's export and import for backups: plain maps of JSON values out, and merges back in
// that only ever add what the store lacks.
#include <charconv>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/store/store.h"

namespace {

// A chat id from its decimal text key, or nothing for any other text.
std::optional<qint64> chatIdOfKey(const std::string& key) {
    // The whole text must be one number that fits: "-12" gives -12, while "12a" stops before the
    // end, "+12" and " 12" do not parse, and a number past 64 bits reports an error.
    qint64 id = 0;
    const char* end = key.data() + key.size();
    const auto [rest, error] = std::from_chars(key.data(), end, id);
    if (key.empty() || error != std::errc() || rest != end) return std::nullopt;
    return id;
}

// A number stored as a fraction, such as 5.0, counts as absent, as does text holding digits.
std::optional<qint64> integerField(const Json& object, std::string_view field) {
    const Json* value = json::find(object, field);
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<qint64>();
}

// Gives a copy, and an empty object when the chat has no map, so callers can look up flags without
// testing first.
Json localOf(const Json& chat) {
    return json::optObject(chat, "local").value_or(Json::object());
}

// The marks of a live-location share this device runs: they belong to the device that shared, never to
// the one a backup is restored on, which would otherwise start sending its own position.
constexpr const char* kShareMarks[] = {"sharing", "share_until", "share_long"};

// The backed-up local map without "unread" and the share marks, with every key of the current map laid
// over it.
Json mergedLocal(const Json& backedUp, const Json& current) {
    // Keys are erased before the current map is laid over, so this device's own "unread" and share
    // marks survive. Backed up {"a": 1, "b": 5, "unread": 4} over current {"a": 2, "unread": 1}
    // gives {"a": 2, "b": 5, "unread": 1}.
    Json merged = backedUp.is_object() ? backedUp : Json::object();
    merged.erase("unread");
    for (const char* mark : kShareMarks) merged.erase(mark);
    for (const auto& [key, value] : current.items()) merged[key] = value;
    return merged;
}

// The entries of the object under key; an absent key (or another type) counts as empty.
const Json& objectOrEmpty(const Json& payload, std::string_view key) {
    // Static because a reference is returned. Otherwise the result points into the payload, which
    // must stay alive and unchanged while it is used.
    static const Json empty = Json::object();
    const Json* value = json::find(payload, key);
    return value && value->is_object() ? *value : empty;
}

const Json& listOrEmpty(const Json& payload, std::string_view key) {
    static const Json empty = Json::array();
    const Json* value = json::find(payload, key);
    return value && value->is_array() ? *value : empty;
}

}  // namespace

// The chats are read first, because the messages and files are filtered by the set of hidden chat
// ids gathered there. Hidden chats add nothing to the result, not even their local map.
QCoro::Task<Json> LocalStore::exportAll(bool files) {
    checkOpen();
    std::set<qint64> hidden;
    Json chatsLocal = Json::object();
    for (const docdb::Record& record : db_->find(kChats)) {
        const Json local = localOf(record.value);
        if (json::flag(local, "vault")) {
            hidden.insert(record.key.toInt());
            continue;
        }
        chatsLocal[record.key.toString().toStdString()] = local;
    }
    // A record without an integer "chat_id" cannot be tied to a hidden chat, so it counts as an
    // ordinary one.
    auto inHiddenChat = [&hidden](const Json& value) {
        const auto chatId = integerField(value, "chat_id");
        return chatId && hidden.contains(*chatId);
    };

    Json messages = Json::array();
    for (docdb::Record& record : db_->find(kMessages)) {
        if (json::flag(record.value, "pending") || inHiddenChat(record.value)) continue;
        messages.push_back(std::move(record.value));
    }

    Json fileMap = Json::object();
    if (files) {
        for (const docdb::Record& record : db_->find(kFiles)) {
            if (json::flag(record.value, "vault") || inHiddenChat(record.value)) continue;
            const QString ref = record.key.toString();
            // Read without vault keys; a file that gives no bytes is left out and the export goes
            // on.
            const auto bytes = readFile(ref, nullptr);
            if (!bytes) continue;
            Json entry = Json::object();
            entry["chat_id"] = record.value.contains("chat_id") ? record.value["chat_id"] : Json();
            entry["bytes"] = encoding::base64(*bytes);
            fileMap[ref.toStdString()] = std::move(entry);
        }
    }

    Json out = Json::object();
    out["chats_local"] = std::move(chatsLocal);
    out["messages"] = std::move(messages);
    out["files"] = std::move(fileMap);
    co_return out;
}

// Needs no vault key: rows, controls and files leave as the sealed values they are stored as. Only
// the chats' local maps are readable in the result.
QCoro::Task<Json> LocalStore::exportVault(bool files) {
    checkOpen();
    Json chatsLocal = Json::object();
    for (const docdb::Record& record : db_->find(kChats)) {
        const Json local = localOf(record.value);
        if (json::flag(local, "vault")) chatsLocal[record.key.toString().toStdString()] = local;
    }
    Json rows = Json::object();
    // Every record of the hidden store goes out, whether or not its chat still has a record marked
    // hidden.
    for (docdb::Record& record : db_->find(kVault)) rows[record.key.toString().toStdString()] = std::move(record.value);
    Json controls = Json::array();
    for (docdb::Record& record : db_->find(kVaultControls)) controls.push_back(std::move(record.value));

    Json fileMap = Json::object();
    if (files) {
        for (const docdb::Record& record : db_->find(kFiles)) {
            if (!json::flag(record.value, "vault")) continue;
            const QString ref = record.key.toString();
            std::optional<QString> sealed;
            // The sealed text sits in one of two places: as the blob's bytes when there is a blob
            // store, otherwise in the record's own "sealed" field. importVault writes it back by
            // the same rule.
            if (blobs_) {
                if (auto bytes = blobs_->read(ref)) sealed = QString::fromUtf8(*bytes);
            } else {
                sealed = json::optString(record.value, "sealed");
            }
            if (!sealed) continue;
            Json entry = Json::object();
            entry["chat_id"] = record.value.contains("chat_id") ? record.value["chat_id"] : Json();
            entry["sealed"] = *sealed;
            if (auto size = integerField(record.value, "size")) entry["size"] = *size;
            fileMap[ref.toStdString()] = std::move(entry);
        }
    }

    Json out = Json::object();
    out["chats_local"] = std::move(chatsLocal);
    out["rows"] = std::move(rows);
    out["ctl"] = std::move(controls);
    out["files"] = std::move(fileMap);
    co_return out;
}

// Works in two stages: rows and local maps go in within one transaction, then the files one by
// one, outside it. A failure in the first stage undoes it all, while a file's failure in the
// second costs only that file.
QCoro::Task<qint64> LocalStore::importAll(Json payload, std::optional<QString> vaultPublicKey) {
    checkOpen();
    std::vector<std::pair<QString, Json>> heldFiles;
    std::set<qint64> hidden;
    // What is hidden is decided by this store's chats, not by the backup, so a chat hidden after
    // the backup was made has its old plain rows sealed on the way in.
    for (const docdb::Record& record : db_->find(kChats))
        if (json::flag(localOf(record.value), "vault")) hidden.insert(record.key.toInt());
    qint64 added = 0;
    try {
        db_->transaction([&](docdb::Txn& txn) {
            for (const Json& row : listOrEmpty(payload, "messages")) {
                if (!row.is_object()) throw std::invalid_argument("backup message that is not an object");
                const auto id = json::optString(row, "id");
                // A row without a text id has no key to be stored under or compared by, so it is
                // passed over without failing the import.
                if (!id) continue;
                // Both stores are checked: a message that is already here as a hidden row must not
                // come back as a plain one, nor the other way round.
                if (txn.exists(kMessages, *id) || txn.exists(kVault, *id)) continue;
                const auto chatId = integerField(row, "chat_id");
                if (chatId && hidden.contains(*chatId)) {
                    // A chat hidden here keeps nothing readable: its rows go under the vault key.
                    if (!vaultPublicKey) continue;
                    txn.put(kVault, *id, vaultRecord(clean(row), *vaultPublicKey));
                } else {
                    txn.put(kMessages, *id, clean(row));
                }
                ++added;
            }
            for (const auto& [key, entry] : objectOrEmpty(payload, "files").items()) {
                const QString ref = QString::fromStdString(key);
                // Tested before the entry's type, so an entry for a file already stored is never
                // looked at, even when it is malformed.
                if (txn.exists(kFiles, ref)) continue;
                if (!entry.is_object()) throw std::invalid_argument("backup file entry that is not an object");
                heldFiles.emplace_back(ref, entry);
            }
            for (const auto& [key, backedUp] : objectOrEmpty(payload, "chats_local").items()) {
                const auto chatId = chatIdOfKey(key);
                if (!chatId) continue;
                auto record = txn.get(kChats, *chatId);
                // Only chats that already have a record here get their backed-up map; unlike
                // importVault, this creates no chat records.
                if (!record || !record->is_object()) continue;
                Json local = mergedLocal(backedUp, localOf(*record));
                // The backup may hold the chat's last line from before it was hidden, which would
                // show in the chat list; the key is replaced only when present.
                if (hidden.contains(*chatId) && local.contains("last_text")) local["last_text"] = "Hidden";
                (*record)["local"] = clean(local);
                txn.put(kChats, *chatId, clean(*record));
            }
        });
    } catch (...) {
        // The rows were put through the transaction directly, past the helpers of this class, so
        // the message index is dropped on both ways out and paging reads the rows as stored.
        index_.invalidate();
        throw;
    }
    index_.invalidate();
    // The rows and maps are in. Every file that can be written now is; one that cannot (a name the file
    // system refuses, a full disk) is passed over and named, so the restore ends as done with the files it
    // could not write, never as failed half way with the later files skipped.
    unrestoredFiles.clear();
    for (const auto& [ref, entry] : heldFiles) {
        const auto chatId = integerField(entry, "chat_id");
        const auto text = json::optString(entry, "bytes");
        // An entry without a chat id or bytes, or with text that is not base64 below, is passed
        // over without being listed in unrestoredFiles.
        if (!chatId || !text) continue;
        const auto bytes = encoding::fromBase64(*text);
        if (!bytes) continue;
        try {
            // A file of a chat hidden here is written only when there is a key to seal it with;
            // without one it is skipped and never stored plain.
            if (!hidden.contains(*chatId)) {
                storeFile(ref, *chatId, *bytes, nullptr);
            } else if (vaultPublicKey) {
                storeFile(ref, *chatId, *bytes, &*vaultPublicKey);
            }
        } catch (const std::exception&) {
            unrestoredFiles.append(ref);
        }
    }
    restoredFiles = int(heldFiles.size() - size_t(unrestoredFiles.size()));
    if (!unrestoredFiles.isEmpty())
        consoleLine("restore", QStringLiteral("%1 of the backup's files could not be written on this computer")
                                   .arg(unrestoredFiles.size()));
    co_return added;
}

// The rows arrive sealed and are stored as they are, so no key is asked for, and whether they open
// shows only when they are read. As in importAll, the files wait until the transaction is over.
QCoro::Task<qint64> LocalStore::importVault(Json vault) {
    checkOpen();
    std::vector<std::pair<QString, Json>> heldFiles;
    const qint64 added = db_->transaction([&](docdb::Txn& txn) {
        // Counted before the rows below go in, since they would make the store look filled.
        const bool vaultWasEmpty = txn.count(kVault) == 0;
        qint64 rowsAdded = 0;
        for (const auto& [key, row] : objectOrEmpty(vault, "rows").items()) {
            if (!row.is_object()) continue;
            const QString id = QString::fromStdString(key);
            // An id that is here as a plain row is passed over as well, so that a message is never
            // in both stores.
            if (txn.exists(kVault, id) || txn.exists(kMessages, id)) continue;
            txn.put(kVault, id, clean(row));
            ++rowsAdded;
        }
        if (vaultWasEmpty) {
            // Queued controls carry no id to compare and are added under new keys, so importing
            // the same backup twice would queue them twice. They are taken only into a store that
            // had no hidden rows.
            for (const Json& control : listOrEmpty(vault, "ctl"))
                if (control.is_object()) txn.add(kVaultControls, clean(control));
        }
        for (const auto& [key, backedUp] : objectOrEmpty(vault, "chats_local").items()) {
            const auto chatId = chatIdOfKey(key);
            if (!chatId) continue;
            // A chat unknown here gets a record with just its id, so that its hidden rows have a
            // chat marked "vault" to belong to.
            Json record = txn.get(kChats, *chatId).value_or(Json{{"id", *chatId}});
            if (!record.is_object()) record = Json{{"id", *chatId}};
            Json local = mergedLocal(backedUp, localOf(record));
            // Set after the merge, because the current map wins there and could carry another
            // value for the mark.
            local["vault"] = true;
            record["local"] = clean(local);
            txn.put(kChats, *chatId, clean(record));
        }
        for (const auto& [key, entry] : objectOrEmpty(vault, "files").items()) {
            if (!entry.is_object()) continue;
            const QString ref = QString::fromStdString(key);
            if (txn.exists(kFiles, ref)) continue;
            heldFiles.emplace_back(ref, entry);
        }
        return rowsAdded;
    });
    // As in the account import, a file that cannot be written is passed over and the rest still are. Only
    // their number is told, on the console: a hidden chat's files are named nowhere.
    int notWritten = 0;
    for (const auto& [ref, entry] : heldFiles) {
        const auto chatId = integerField(entry, "chat_id");
        const auto sealed = json::optString(entry, "sealed");
        if (!chatId || !sealed) continue;
        Json record = Json::object();
        record["chat_id"] = *chatId;
        record["vault"] = true;
        try {
            if (blobs_) {
                // The blob is written before its record, so a failed write leaves no record that
                // names a missing file.
                blobs_->write(ref, sealed->toUtf8());
                // The fallback multiplies before it divides, to keep whole-number precision: a
                // sealed text of 1600 characters without a "size" is entered as 900.
                record["size"] = integerField(entry, "size").value_or(qint64(sealed->size()) * 9 / 16);
            } else {
                record["sealed"] = *sealed;
            }
            // Reached only when the content is in place; a failure here is counted like a failed
            // blob write, and the loop moves on to the next file.
            db_->put(kFiles, ref, std::move(record));
        } catch (const std::exception&) {
            ++notWritten;
        }
    }
    if (notWritten > 0)
        consoleLine("restore", QStringLiteral("%1 hidden files could not be written on this computer").arg(notWritten));
    co_return added;
}
