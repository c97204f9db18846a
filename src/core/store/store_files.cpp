// The local store's stored files and status posts.
#include "core/crypto/sealed.h"
#include "core/store/store.h"

namespace {

using docdb::Filter;
using docdb::Finder;
using docdb::SortOrder;

// A record's stored text field's length in characters, or 0.
qint64 textLength(const Json& record, std::string_view field) {
    const Json* value = json::find(record, field);
    // A string's size() counts bytes, which equals characters for the base64 text that base64Bytes
    // and fileBytesByChat measure.
    return value && value->is_string() ? qint64(value->get_ref<const std::string&>().size()) : 0;
}

// The number of bytes a base64 text of a record's field decodes to, padding taken off; 0 without one.
qint64 base64Bytes(const Json& record, std::string_view field) {
    const Json* value = json::find(record, field);
    if (!value || !value->is_string()) return 0;
    const std::string& text = value->get_ref<const std::string&>();
    qint64 length = qint64(text.size());
    qint64 padding = 0;
    while (padding < 2 && length - padding > 0 && text[size_t(length - padding - 1)] == '=') ++padding;
    // Four base64 characters carry three bytes: "TWE=" has length 4 and padding 1, so 3 * 3 / 4
    // gives 2 after the integer division.
    return (length - padding) * 3 / 4;
}

// The plain bytes an envelope payload {"b": base64} carries, or none.
std::optional<QByteArray> bytesOfPayload(const std::optional<Json>& payload) {
    // A missing payload or a payload without "b" gives none, which keeps "nothing to read" apart
    // from a file that is truly empty.
    if (!payload) return std::nullopt;
    const auto encoded = json::optString(*payload, "b");
    if (!encoded) return std::nullopt;
    return QByteArray::fromBase64(encoded->toLatin1());
}

}  // namespace

// ---- Files ----

void LocalStore::storeFile(const QString& mediaId, qint64 chatId, const QByteArray& bytes,
                           const QString* vaultPublicKey, bool shared) {
    checkOpen();
    // The plain size is kept with every record, so that the room files take is known without reading them.
    Json record{{"chat_id", chatId}};
    // Written only when true, so a record without the flag counts as not shared; readFile compares
    // chats only for records that carry it.
    if (shared) record["shared"] = true;
    if (!vaultPublicKey) {
        // With a blob store the record holds only the facts about the file and the bytes lie there
        // under the same id. Without one, the bytes go into the record as base64, since JSON text
        // can't hold raw bytes.
        record["size"] = bytes.size();
        if (blobs_)
            blobs_->write(mediaId, bytes);
        else
            record["bytes"] = QString::fromLatin1(bytes.toBase64());
    } else {
        // The bytes are wrapped as {"b": base64} before sealing; bytesOfPayload undoes this
        // wrapping when readFile opens the envelope.
        const QString envelope = Sealed::seal(Json{{"b", QString::fromLatin1(bytes.toBase64())}},
                                              {{kVaultRecipient, *vaultPublicKey}});
        // This flag is what makes readFile ask for keys and open an envelope instead of returning
        // the stored bytes as they are.
        record["vault"] = true;
        // This is the size of the plain bytes, not of the longer envelope, so fileBytesByChat sums
        // hidden and plain files alike.
        record["size"] = bytes.size();
        if (blobs_)
            blobs_->write(mediaId, envelope.toUtf8());
        else
            record["sealed"] = envelope;
    }
    // The record goes in after the blob, so it first appears once the blob write has returned and
    // never points at contents not yet written.
    db_->put(kFiles, mediaId, std::move(record));
}

QCoro::Task<void> LocalStore::putFile(QString mediaId, qint64 chatId, QByteArray bytes) {
    storeFile(mediaId, chatId, bytes, nullptr);
    co_return;
}

QCoro::Task<void> LocalStore::putFile(QString mediaId, qint64 chatId, QByteArray bytes,
                                      QString vaultPublicKey) {
    // The key is a by-value parameter living in the coroutine's frame, so its address stays good
    // for the whole call.
    storeFile(mediaId, chatId, bytes, &vaultPublicKey);
    co_return;
}

QCoro::Task<bool> LocalStore::putSharedFile(QString mediaId, qint64 chatId, QByteArray bytes,
                                            std::optional<QString> vaultPublicKey) {
    checkOpen();
    // The first file stored under an id stays: a second put returns false and changes nothing,
    // whatever chat it names. There is no suspension between this check and the store, so no other
    // coroutine on the same thread can slip in between.
    if (db_->get(kFiles, mediaId)) co_return false;
    storeFile(mediaId, chatId, bytes, vaultPublicKey ? &*vaultPublicKey : nullptr, true);
    co_return true;
}

// Returns the plain bytes, or none for every case it can't serve: no record, wrong chat, no keys,
// or no contents. A null forChat skips the chat check, while a pointer to an empty optional means
// a reader without a chat, who gets no shared file.
std::optional<QByteArray> LocalStore::readFile(const QString& mediaId, const DeviceKeys* vaultKeys,
                                               const std::optional<qint64>* forChat) const {
    checkOpen();
    const auto record = db_->get(kFiles, mediaId);
    if (!record) return std::nullopt;
    if (forChat && json::flag(*record, "shared")) {
        const Json* chat = json::find(*record, "chat_id");
        // A shared record of chat 7 is given to a reader of chat 7 only; a reader of chat 9, or a
        // record without a usable chat id, ends here.
        if (!*forChat || !chat || json::toInt(*chat) != **forChat) return std::nullopt;
    }
    if (!json::flag(*record, "vault")) {
        if (blobs_) return blobs_->read(mediaId);
        const auto encoded = json::optString(*record, "bytes");
        if (!encoded) return std::nullopt;
        return QByteArray::fromBase64(encoded->toLatin1());
    }
    // A hidden file asked for without keys reads as absent; the envelope itself is never handed
    // out.
    if (!vaultKeys) return std::nullopt;
    std::optional<QString> envelope;
    if (blobs_) {
        // A missing blob leaves the envelope unset, so it ends in the same empty answer as a
        // record without "sealed".
        if (auto sealed = blobs_->read(mediaId)) envelope = QString::fromUtf8(*sealed);
    } else {
        envelope = json::optString(*record, "sealed");
    }
    if (!envelope) return std::nullopt;
    return bytesOfPayload(Sealed::open(*envelope, kVaultRecipient, *vaultKeys));
}

QCoro::Task<std::optional<QByteArray>> LocalStore::file(QString mediaId) {
    co_return readFile(mediaId, nullptr);
}

QCoro::Task<std::optional<QByteArray>> LocalStore::file(QString mediaId, DeviceKeys vaultKeys) {
    co_return readFile(mediaId, &vaultKeys);
}

QCoro::Task<std::optional<QByteArray>> LocalStore::fileFor(QString mediaId, std::optional<qint64> chatId) {
    // The address of the optional is never null, even when the optional is empty, so the chat
    // check is always on along this path.
    co_return readFile(mediaId, nullptr, &chatId);
}

QCoro::Task<std::optional<QByteArray>> LocalStore::fileFor(QString mediaId, std::optional<qint64> chatId,
                                                           DeviceKeys vaultKeys) {
    co_return readFile(mediaId, &vaultKeys, &chatId);
}

// Looks through plain and hidden messages for rows that name one of the given files. An id without
// a use has no entry in the result, rather than an empty list.
QCoro::Task<QHash<QString, QList<LocalStore::FileUse>>> LocalStore::fileUses(QSet<QString> mediaIds) {
    checkOpen();
    QHash<QString, QList<FileUse>> uses;
    if (mediaIds.isEmpty()) co_return uses;
    // A plain row names its file in "media"."media_id", a hidden row's record in "file".
    const auto note = [&](const docdb::Key& key, const Json* chat, const Json* media) {
        if (!media || !media->is_string()) return;
        const QString id = QString::fromStdString(media->get<std::string>());
        if (!mediaIds.contains(id)) return;
        // A row whose chat id is missing or doesn't convert is still reported, under chat 0, so
        // that the use isn't lost.
        uses[id].append({key.toString(), chat ? json::toInt(*chat).value_or(0) : 0});
    };
    auto plain = [&](const docdb::Key& key, const Json& row) {
        const Json* media = json::find(row, "media");
        note(key, json::find(row, "chat_id"), media && media->is_object() ? json::find(*media, "media_id") : nullptr);
        // Matching nothing is deliberate: the work is done in the callback, and find has no rows
        // to collect.
        return false;
    };
    db_->find(kMessages, Finder{Filter::custom({"chat_id", "media"}, plain), {}, {}});
    auto hidden = [&](const docdb::Key& key, const Json& row) {
        note(key, json::find(row, "chat_id"), json::find(row, "file"));
        return false;
    };
    db_->find(kVault, Finder{Filter::custom({"chat_id", "file"}, hidden), {}, {}});
    co_return uses;
}

// Removes both halves of a file. The record goes first, so stopping in between leaves a blob
// without a record rather than a record without its contents.
void LocalStore::dropFile(const QString& mediaId) {
    db_->remove(kFiles, mediaId);
    if (blobs_) blobs_->remove(mediaId);
}

QCoro::Task<void> LocalStore::deleteFileOf(QString mediaId) {
    checkOpen();
    dropFile(mediaId);
    co_return;
}

qsizetype LocalStore::dropFilesOf(qint64 chatId) {
    // The matches are gathered before the first removal, so dropping files doesn't disturb the
    // walk over them.
    const auto files = db_->find(kFiles, Finder{Filter::equals("chat_id", chatId), {}, {}});
    for (const docdb::Record& record : files) dropFile(record.key.toString());
    return qsizetype(files.size());
}

QCoro::Task<qsizetype> LocalStore::deleteFilesOf(qint64 chatId) {
    checkOpen();
    co_return dropFilesOf(chatId);
}

QCoro::Task<QMap<qint64, qint64>> LocalStore::fileBytesByChat() {
    checkOpen();
    QMap<qint64, qint64> totals;
    // Summed inside the find, so that no record (base64 contents included) is copied out.
    auto add = [&totals](const docdb::Key&, const Json& record) {
        const Json* chat = json::find(record, "chat_id");
        const auto chatId = chat ? json::toInt(*chat) : std::nullopt;
        // A record without a usable chat id belongs to no total and is left out.
        if (!chatId) return false;
        const Json* size = json::find(record, "size");
        qint64 bytes = 0;
        if (size && size->is_number_integer()) {
            bytes = size->get<qint64>();
        } else {
            // Records stored before their size was kept: a plain one from its base64 text; a hidden one only
            // roughly, from its sealed envelope.
            const Json* text = json::find(record, "bytes");
            // An envelope of 4000 characters counts as 3000 bytes. A record with neither text,
            // such as one whose contents are a blob, adds 0.
            bytes = text && text->is_string() ? base64Bytes(record, "bytes") : textLength(record, "sealed") * 3 / 4;
        }
        totals[*chatId] += bytes;
        return false;
    };
    db_->find(kFiles, Finder{Filter::custom({"chat_id", "size", "bytes", "sealed"}, add), {}, {}});
    co_return totals;
}

// ---- Status posts ----

QCoro::Task<void> LocalStore::putStatus(Json record) {
    checkOpen();
    const auto sid = json::optString(record, "sid");
    // Thrown inside a coroutine, this reaches the caller when the task is awaited.
    if (!sid) throw std::invalid_argument("status record without a text \"sid\"");
    db_->put(kStatus, *sid, clean(record));
    co_return;
}

QCoro::Task<void> LocalStore::patchStatus(QString sid, Json changes) {
    patchRow(kStatus, sid, changes);
    co_return;
}

QCoro::Task<void> LocalStore::deleteStatus(QString sid) {
    checkOpen();
    db_->remove(kStatus, sid);
    co_return;
}

QCoro::Task<std::vector<Json>> LocalStore::statuses(QString nowIso) {
    checkOpen();
    // Reading also purges: expired posts are deleted before the find, so the list can't contain
    // them. The test is strict, so a post whose "exp" equals nowIso stays.
    db_->removeWhere(kStatus, Filter::lessThan("exp", nowIso));
    std::vector<Json> out;
    for (docdb::Record& record : db_->find(kStatus, Finder{std::nullopt, {SortOrder{"at", true}}, {}}))
        out.push_back(std::move(record.value));
    co_return out;
}
