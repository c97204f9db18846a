// The local store's hidden chats: reading and patching sealed rows, the queue of controls that wait for
// the vault, and moving a chat's rows and files into the vault and out of it.
#include <utility>

#include "core/base/console.h"
#include "core/crypto/sealed.h"
#include "core/store/store.h"

namespace {

using docdb::Filter;
using docdb::Finder;
using docdb::SortOrder;

Finder oldestFirst(qint64 chatId) {
    return Finder{Filter::equals("chat_id", chatId), {SortOrder{"at", true}}, {}};
}

// The row inside a hidden record, or none when it does not open for the vault key pair.
std::optional<Json> openRow(const Json& record, const DeviceKeys& vaultKeys) {
    const auto sealed = json::optString(record, "sealed");
    if (!sealed) return std::nullopt;
    std::optional<Json> row = Sealed::open(*sealed, LocalStore::kVaultRecipient, vaultKeys);
    if (!row || !row->is_object()) return std::nullopt;
    return row;
}

}  // namespace

QCoro::Task<std::vector<Json>> LocalStore::vaultMessagesOf(qint64 chatId, DeviceKeys vaultKeys) {
    checkOpen();
    std::vector<Json> rows;
    for (const docdb::Record& record : db_->find(kVault, oldestFirst(chatId)))
        if (auto row = openRow(record.value, vaultKeys)) rows.push_back(std::move(*row));
    co_return rows;
}

QCoro::Task<std::optional<Json>> LocalStore::vaultMessage(QString id, DeviceKeys vaultKeys) {
    checkOpen();
    const std::optional<Json> record = db_->get(kVault, id);
    co_return record ? openRow(*record, vaultKeys) : std::nullopt;
}

QCoro::Task<bool> LocalStore::inVault(QString id) {
    checkOpen();
    co_return db_->exists(kVault, id);
}

QCoro::Task<void> LocalStore::patchVaultMessage(QString id, Json changes, DeviceKeys vaultKeys,
                                                QString vaultPublicKey) {
    checkOpen();
    db_->transaction([&](docdb::Txn& txn) {
        const std::optional<Json> record = txn.get(kVault, id);
        std::optional<Json> row = record ? openRow(*record, vaultKeys) : std::nullopt;
        if (!row) return;
        if (changes.is_object())
            for (const auto& [key, value] : changes.items()) (*row)[key] = value;
        storeVaultRow(id, clean(*row), vaultPublicKey);
    });
    co_return;
}

QCoro::Task<std::vector<LocalStore::VaultControl>> LocalStore::vaultControls(qint64 chatId) {
    checkOpen();
    std::vector<VaultControl> out;
    for (const docdb::Record& record : db_->find(kVaultControls, oldestFirst(chatId)))
        out.push_back(VaultControl{record.key, json::string(record.value, "sealed")});
    co_return out;
}

QCoro::Task<void> LocalStore::deleteVaultControl(docdb::Key key) {
    checkOpen();
    db_->remove(kVaultControls, key);
    co_return;
}

QCoro::Task<void> LocalStore::moveIntoVault(qint64 chatId, QString vaultPublicKey) {
    checkOpen();
    // Every sent or received row of the chat, however many: a hidden chat keeps nothing readable in the
    // plain store but the rows still being sent.
    for (docdb::Record& record : db_->find(kMessages, oldestFirst(chatId))) {
        const QString id = record.key.toString();
        Json row = std::move(record.value);
        // A row still on its way out stays where the send queue and the resend find it; the send seals it
        // into the vault once the server has it.
        if (!row.is_object() || json::flag(row, "pending")) continue;
        // A voice note's transcript is text of the chat too: it travels inside the sealed row.
        const std::optional<Json> transcript = db_->get(kTranscripts, id);
        const auto text = transcript ? json::optString(*transcript, "tr") : std::nullopt;
        if (text && !json::find(row, "tr")) row["tr"] = *text;
        storeVaultRow(id, row, vaultPublicKey);
        db_->transaction([&](docdb::Txn& txn) {
            txn.remove(kMessages, id);
            txn.remove(kTranscripts, id);
        });
    }
    index_.invalidate();

    for (const docdb::Record& record : db_->find(kFiles, Finder{Filter::equals("chat_id", chatId), {}, {}})) {
        if (json::flag(record.value, "vault")) continue;
        const QString ref = record.key.toString();
        if (const auto bytes = readFile(ref, nullptr)) storeFile(ref, chatId, *bytes, &vaultPublicKey);
    }
    // The list line of a hidden chat reads "Hidden" from here on, so the preview of its last message goes too.
    mergeLocal(chatId, [](Json& local) {
        local["vault"] = true;
        local["last_text"] = "Hidden";
    });
    // The log still holds the lines that wrote the rows, files and preview plain; rewriting the file drops
    // them. The chat is hidden either way; a rewrite that fails is retried by the next compaction.
    try {
        db_->compact();
    } catch (const std::exception& error) {
        consoleLine("store", QStringLiteral("compaction after hiding a chat failed: ") + errorText(error));
    }
    co_return;
}

QCoro::Task<void> LocalStore::moveOutOfVault(qint64 chatId, DeviceKeys vaultKeys) {
    checkOpen();
    for (const docdb::Record& record : db_->find(kVault, oldestFirst(chatId))) {
        const std::optional<Json> row = openRow(record.value, vaultKeys);
        if (!row) continue;
        const QString id = record.key.toString();
        storeMessage(id, *row);
        db_->remove(kVault, id);
    }

    for (const docdb::Record& record : db_->find(kFiles, Finder{Filter::equals("chat_id", chatId), {}, {}})) {
        if (!json::flag(record.value, "vault")) continue;
        const QString ref = record.key.toString();
        if (const auto bytes = readFile(ref, &vaultKeys)) storeFile(ref, chatId, *bytes, nullptr);
    }
    mergeLocal(chatId, [](Json& local) { local.erase("vault"); });
    co_return;
}
