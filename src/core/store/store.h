// The account's local store: chats with their device-only local maps, message rows, hidden chats' rows
// and queued controls, stored files, status posts, voice-note transcripts and the meta table of named
// JSON values, over the account's document database.
//
// Every read hands out a fresh copy that the caller may change. Whole rows are cleaned before they are
// written (null values dropped, nested objects cleaned too). Read-modify-write of one chat record or one
// message row runs in one database transaction, so concurrent merges never lose each other's changes.
//
// After close or destroy the store ignores meta writes and fails every other operation with
// docdb::Error.
#pragma once

#include <limits>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/chat/anon_polls.h"
#include "core/crypto/device_keys.h"
#include "core/store/disk_blobs.h"
#include "core/store/docdb.h"
#include "core/base/json.h"
#include "core/store/store_index.h"

class SecureKeyValue;

class LocalStore : public anon_polls::VoteSaltStore {
public:
    // The store names of the database.
    static constexpr const char* kChats = "chats";
    static constexpr const char* kMessages = "messages";
    static constexpr const char* kVault = "vault";
    static constexpr const char* kVaultControls = "vault_ctl";
    static constexpr const char* kFiles = "files";
    static constexpr const char* kStatus = "status";
    static constexpr const char* kMeta = "meta";
    static constexpr const char* kTranscripts = "transcripts";

    static constexpr qsizetype kDefaultPage = 500;
    // A limit that takes every row.
    static constexpr qsizetype kAllRows = std::numeric_limits<qsizetype>::max();
    static constexpr qsizetype kSearchLimit = 200;
    static constexpr qsizetype kCallLogLimit = 200;

    // The recipient id that everything sealed under the vault key is sealed to.
    static constexpr qint64 kVaultRecipient = 0;

    // Over an opened database; blobs is none for a database opened without a store key. dir is the
    // application support folder the database lives in (destroy removes its files there).
    LocalStore(std::unique_ptr<docdb::DocDb> db, QString dbName, std::unique_ptr<DiskBlobs> blobs,
               QString dir);
    ~LocalStore() override;
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Gets the store key from the key store and opens (converting when needed) the account's database in
    // dir. Fails as store_io::openAccountStore fails.
    static QCoro::Task<std::unique_ptr<LocalStore>> open(SecureKeyValue& keys, QString dir, QString dbName);
    // Marks the store closed and closes the database.
    void close();
    // Marks the store closed, closes the database and removes every file of the database name.
    void destroy();

    bool isClosed() const { return closed_; }
    const QString& dbName() const { return dbName_; }
    // For the store's own extensions (vault, export and import): the database and the blob store.
    docdb::DocDb& database() { return *db_; }
    // Changes whenever anything is written: the same count, the same records.
    quint64 writes() const { return db_->writes(); }
    DiskBlobs* blobs() const { return blobs_.get(); }
    // Writers of "messages" outside this class (and callers whose enclosing transaction rolled back a
    // write of this class) call this after the change, so that paging sees the rows as stored.
    void messagesChangedOutside() { index_.invalidate(); }

    // The number of file entries the last account import added, and the references of those it could not
    // write on this computer (it wrote every other one).
    int restoredFiles = 0;
    QStringList unrestoredFiles;

    // ---- Meta table ----

    // The stored value, or none.
    QCoro::Task<std::optional<Json>> meta(QString name);
    // The stored value as T (bool, an integer type, QString or Json), or none; a value of another type
    // fails the call with std::runtime_error.
    template <class T>
    QCoro::Task<std::optional<T>> metaAs(QString name);
    // Stores the value, or deletes the name when the value is null. Ignored on a closed store.
    QCoro::Task<void> setMeta(QString name, Json value);

    // anon_polls::VoteSaltStore
    QCoro::Task<Json> readMeta(QString name) override;
    QCoro::Task<void> writeMeta(QString name, Json value) override;

    // ---- Chats ----

    // Every chat record, in ascending chat id order.
    QCoro::Task<std::vector<Json>> chats();
    QCoro::Task<std::optional<Json>> chat(qint64 chatId);
    // Merges the server's chat object into the stored record; the stored "local" map is always kept.
    QCoro::Task<void> putChat(qint64 chatId, Json serverChat);
    // Merges the values into the chat's local map (a null value removes its key); creates
    // {"id", "local"} for a chat that has no record yet.
    QCoro::Task<void> setLocal(qint64 chatId, Json values);
    // Adds n to the local "unread"; a result below 1 removes it.
    QCoro::Task<void> addUnread(qint64 chatId, qint64 n);
    // Deletes the chat record and everything deleteMessagesOf deletes.
    QCoro::Task<void> removeChat(qint64 chatId);

    // ---- Messages ----

    // The plain row, or none (hidden rows are not looked at).
    QCoro::Task<std::optional<Json>> message(QString id);
    // Whether the id is a plain or a hidden row.
    QCoro::Task<bool> hasMessage(QString id);
    // The chat's latest rows (at most limit), oldest first.
    QCoro::Task<std::vector<Json>> messagesOf(qint64 chatId);
    QCoro::Task<std::vector<Json>> messagesOf(qint64 chatId, qsizetype limit);
    // Stores the row plain; with the vault public key (standard base64) sealed as a hidden row instead.
    // std::invalid_argument when the row has no text "id".
    QCoro::Task<void> putMessage(Json row);
    QCoro::Task<void> putMessage(Json row, QString vaultPublicKey);
    // A received message in one transaction: the row as putMessage stores it (sealed when a vault key is
    // given), the values merged into the chat's local map as setLocal does, and unread added as addUnread
    // does. Either all of it is stored or none.
    QCoro::Task<void> putReceived(qint64 chatId, Json row, std::optional<QString> vaultPublicKey, Json local,
                                  qint64 unread);
    // One plain received message for putReceivedAll: its row, the values for its chat's local map and the
    // unread count it adds.
    struct ReceivedRow {
        qint64 chatId = 0;
        Json row;
        Json local;
        qint64 unread = 0;
    };
    // Received messages in one transaction, each stored as putReceived stores it without a vault key, in
    // order; each chat's local map takes every change of its messages in turn. Either all of it is stored
    // or none. std::invalid_argument, before anything is stored, when a row has no text "id".
    QCoro::Task<void> putReceivedAll(const std::vector<ReceivedRow>& received);
    // The chat of the hidden row with this id, or none when no hidden row has it.
    QCoro::Task<std::optional<qint64>> vaultRowChat(QString id);
    // Queues a change for a hidden row of the chat while the vault is closed: the control map sealed to the
    // vault's public key, kept with the chat id and the time it was queued.
    QCoro::Task<void> queueVaultControl(qint64 chatId, Json control, QString vaultPublicKey);
    // Merges the map into the plain row (a null removes that field); nothing when there is no plain row.
    QCoro::Task<void> patchMessage(QString id, Json changes);
    // Deletes the row wherever it is, its transcript and its file.
    QCoro::Task<void> deleteMessage(QString id);
    // Deletes the chat's plain and hidden rows, queued hidden controls, transcripts and files; gives the
    // number of plain and hidden rows deleted.
    QCoro::Task<qsizetype> deleteMessagesOf(qint64 chatId);
    // The rows waiting in the send queue, oldest first.
    QCoro::Task<std::vector<Json>> queuedMessages();
    // Puts pending rows that carry their payload back into the send queue; gives how many.
    QCoro::Task<qsizetype> requeueUnsent();
    // Deletes the plain and hidden rows whose "expires" is before now (ISO-8601 UTC text); gives how many.
    QCoro::Task<qsizetype> deleteExpired(QString nowIso);
    // The rows marked to be wiped, in id order.
    QCoro::Task<std::vector<Json>> markedMessages();
    // The starred rows, newest first.
    QCoro::Task<std::vector<Json>> starred();
    // Plain rows whose body contains the text (ignoring case), newest first, at most 200.
    QCoro::Task<std::vector<Json>> search(QString text);
    // The call-log rows, newest first, at most 200.
    QCoro::Task<std::vector<Json>> callLogs();

    // ---- Transcripts ----

    QCoro::Task<void> putTranscript(QString messageId, qint64 chatId, QString text);
    // Message id to transcript text.
    QCoro::Task<QMap<QString, QString>> transcriptsOf(qint64 chatId);

    // ---- Files ----

    // Stores the bytes (in the blob store when there is one); with the vault public key sealed for the
    // hidden chats.
    QCoro::Task<void> putFile(QString mediaId, qint64 chatId, QByteArray bytes);
    QCoro::Task<void> putFile(QString mediaId, qint64 chatId, QByteArray bytes, QString vaultPublicKey);
    // The bytes, or none (missing, unreadable, or hidden and asked without the vault key pair).
    QCoro::Task<std::optional<QByteArray>> file(QString mediaId);
    QCoro::Task<std::optional<QByteArray>> file(QString mediaId, DeviceKeys vaultKeys);
    // A file that came with history someone shared: it serves only the rows of the chat it came with, and
    // never replaces a stored file (false then).
    QCoro::Task<bool> putSharedFile(QString mediaId, qint64 chatId, QByteArray bytes,
                                    std::optional<QString> vaultPublicKey);
    // The bytes as a row of the chat may show them: like file, but a file that came with shared history
    // is none for every other chat (and for no chat given).
    QCoro::Task<std::optional<QByteArray>> fileFor(QString mediaId, std::optional<qint64> chatId);
    QCoro::Task<std::optional<QByteArray>> fileFor(QString mediaId, std::optional<qint64> chatId,
                                                   DeviceKeys vaultKeys);
    // Where stored rows (plain and hidden) use one of the media ids: the row ids and chats that do.
    struct FileUse {
        QString rowId;
        qint64 chatId = 0;
    };
    QCoro::Task<QHash<QString, QList<FileUse>>> fileUses(QSet<QString> mediaIds);
    QCoro::Task<void> deleteFileOf(QString mediaId);
    // Deletes every file of the chat; gives how many.
    QCoro::Task<qsizetype> deleteFilesOf(qint64 chatId);
    // Chat id to the bytes its stored files take.
    QCoro::Task<QMap<qint64, qint64>> fileBytesByChat();

    // ---- Status posts ----

    // Stores the record under its text "sid"; std::invalid_argument without one.
    QCoro::Task<void> putStatus(Json record);
    QCoro::Task<void> patchStatus(QString sid, Json changes);
    QCoro::Task<void> deleteStatus(QString sid);
    // Deletes the records whose "exp" is before now, then gives the rest, oldest first.
    QCoro::Task<std::vector<Json>> statuses(QString nowIso);

    // ---- Hidden chats' rows, files and queued controls (store_vault.cpp) ----

    // A queued control of a hidden chat: its record key and its sealed text.
    struct VaultControl {
        docdb::Key key;
        QString sealed;
    };

    // The chat's hidden rows, oldest first by "at", each opened with the vault key pair; rows that do not
    // open are left out.
    QCoro::Task<std::vector<Json>> vaultMessagesOf(qint64 chatId, DeviceKeys vaultKeys);
    // The hidden row opened, or none when there is none or it does not open.
    QCoro::Task<std::optional<Json>> vaultMessage(QString id, DeviceKeys vaultKeys);
    // Whether a hidden row has this id.
    QCoro::Task<bool> inVault(QString id);
    // Opens the hidden row, merges the changes over it (a null removes that field) and seals it again;
    // nothing when the row does not open.
    QCoro::Task<void> patchVaultMessage(QString id, Json changes, DeviceKeys vaultKeys, QString vaultPublicKey);
    // The chat's queued controls, oldest first by "at".
    QCoro::Task<std::vector<VaultControl>> vaultControls(qint64 chatId);
    QCoro::Task<void> deleteVaultControl(docdb::Key key);
    // Hides the chat: seals every plain row (its transcript folded into it as "tr"), except the pending
    // rows the send queue still holds, and every plain file of the chat to the vault key, removes the
    // plain copies, marks the chat local "vault" (its last line "Hidden"), and rewrites the database file
    // so that no earlier line of the moved rows stays in it.
    QCoro::Task<void> moveIntoVault(qint64 chatId, QString vaultPublicKey);
    // Brings the chat back: every hidden row and file of the chat that opens becomes plain again (rows that
    // do not open stay hidden), and the chat local "vault" is removed.
    QCoro::Task<void> moveOutOfVault(qint64 chatId, DeviceKeys vaultKeys);

    // ---- Export and import for backups (store_export.cpp) ----

    // The ordinary chats' local maps by chat id text, their message rows (pending rows left out) and,
    // with files, their readable stored files: {"chats_local", "messages", "files"}.
    QCoro::Task<Json> exportAll(bool files);
    // The hidden chats' local maps, the sealed hidden rows by id, the queued hidden-chat controls and,
    // with files, the sealed hidden files: {"chats_local", "rows", "ctl", "files"}.
    QCoro::Task<Json> exportVault(bool files);
    // Merges an account export, adding only what this store lacks (its own values win). Gives the number
    // of message rows added and sets restoredFiles. A message or file entry that is not an object fails
    // the whole merge before anything is stored. Rows and files of a chat hidden here are sealed to the
    // vault's public key (without it they are passed over), and such a chat's list line stays "Hidden".
    // The files are written after the rows: one that cannot be is passed over and listed in
    // unrestoredFiles, and the import still succeeds.
    QCoro::Task<qint64> importAll(Json payload, std::optional<QString> vaultPublicKey = std::nullopt);
    // Merges a vault export the same way, marking its chats hidden; gives the number of hidden rows added.
    QCoro::Task<qint64> importVault(Json vault);

    // ---- Record helpers ----

    // The row without null values, nested objects cleaned in turn; lists and other values kept.
    static Json clean(const Json& row);

private:
    void checkOpen() const;
    std::optional<Json> metaValue(const QString& name) const;
    static void requireType(const Json& value, bool ok, const QString& name);

    // Synchronous bodies of the operations above.
    void mergeLocal(qint64 chatId, const std::function<void(Json& local)>& change);
    // setLocal's and addUnread's changes of a local map.
    static void mergeValues(Json& local, const Json& values);
    static void addToUnread(Json& local, qint64 n);
    std::vector<Json> latestOf(qint64 chatId, qsizetype limit);
    std::vector<Json> newestFirst(const QString& store, const docdb::Filter& filter, qsizetype limit) const;
    // matches reads only the named fields of a row; textTest, when given, rules rows out by the text of
    // the field textField before they are read.
    std::vector<Json> newestMatching(const QString& store, const std::vector<std::string>& fields,
                                     const docdb::Filter::Predicate& matches, qsizetype limit,
                                     const std::string& textField = {},
                                     const docdb::Filter::TextTest& textTest = {}) const;
    void storeMessage(const QString& id, const Json& row);
    void dropMessage(const QString& id);
    void patchRow(const QString& store, const QString& id, const Json& changes);
    qsizetype dropMessagesOf(qint64 chatId);
    void dropFile(const QString& mediaId);
    qsizetype dropFilesOf(qint64 chatId);
    void storeFile(const QString& mediaId, qint64 chatId, const QByteArray& bytes,
                   const QString* vaultPublicKey, bool shared = false);
    // With forChat, a file that came with shared history of another chat (or with no chat given) is none.
    std::optional<QByteArray> readFile(const QString& mediaId, const DeviceKeys* vaultKeys,
                                       const std::optional<qint64>* forChat = nullptr) const;
    void storeVaultRow(const QString& id, const Json& row, const QString& vaultPublicKey);
    // The record of the "vault" store that keeps the row sealed to the vault's public key.
    static Json vaultRecord(const Json& row, const QString& vaultPublicKey);

    std::unique_ptr<docdb::DocDb> db_;
    QString dbName_;
    std::unique_ptr<DiskBlobs> blobs_;
    QString dir_;
    bool closed_ = false;
    MessageIndex index_;
};

template <class T>
QCoro::Task<std::optional<T>> LocalStore::metaAs(QString name) {
    std::optional<Json> value = metaValue(name);
    if (!value) co_return std::nullopt;
    if constexpr (std::is_same_v<T, Json>) {
        co_return *value;
    } else if constexpr (std::is_same_v<T, bool>) {
        requireType(*value, value->is_boolean(), name);
        co_return value->template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        requireType(*value, value->is_number_integer(), name);
        co_return value->template get<T>();
    } else if constexpr (std::is_same_v<T, QString>) {
        requireType(*value, value->is_string(), name);
        co_return value->template get<QString>();
    } else {
        static_assert(std::is_same_v<T, Json>, "meta values are read as bool, integers, QString or Json");
    }
}
