#include "core/store/store_io.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QCoro/QCoroFuture>
#include <cstdio>
#include <unistd.h>

#include "core/base/encoding.h"
#include "core/base/private_files.h"
#include "core/store/store_crypt.h"

namespace store_io {

namespace {

constexpr qint64 kShredBlock = 1 << 20;
constexpr qint64 kHeaderBytes = 4096;

QString sealedCopyPath(const QString& path) { return path + ".enc"; }
QString oldPlainPath(const QString& path) { return path + ".old"; }
QString compactionPath(const QString& dir, const QString& dbName) { return QDir(dir).filePath("~" + dbName + ".db"); }

bool exists(const QString& path) { return QFileInfo::exists(path); }

void renameOver(const QString& from, const QString& to) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throw docdb::Error("cannot rename a database file");
    }
}

// Runs work on a pool thread; the future carries its failure.
QFuture<void> runOnWorker(std::function<void()> work) {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

QFuture<void> startConversion(const QString& path, const docdb::RecordCodec& codec, const DiskBlobs* blobs) {
    return runOnWorker([path, codec, blobs] { convert(path, codec, *blobs); });
}

// Moves the contents of one plain "files" record of the chat into a blob; a record without contents is
// dropped. Contents that do not decode fail the conversion, which leaves the plain database as it is:
// dropping them would lose the file for good once the plain copy is shredded.
void convertFileRecord(const docdb::Record& record, const Json& chatId, docdb::Txn& sealed, const DiskBlobs& blobs) {
    const QString id = record.key.toString();
    if (json::flag(record.value, "vault")) {
        if (auto text = json::optString(record.value, "sealed")) {
            blobs.write(id, text->toUtf8());
            // The plain size where the record kept it; older records only give the envelope's rough size.
            const Json* size = json::find(record.value, "size");
            const qint64 bytes = size && size->is_number_integer() ? size->get<qint64>() : text->size() * 3 / 4;
            sealed.put("files", record.key, Json{{"chat_id", chatId}, {"vault", true}, {"size", bytes}});
            return;
        }
    }
    if (auto text = json::optString(record.value, "bytes")) {
        const std::optional<QByteArray> bytes = encoding::fromBase64(*text);
        if (!bytes)
            throw docdb::FormatError("file record " + id.toStdString() + " holds bytes that are not base64");
        blobs.write(id, *bytes);
        sealed.put("files", record.key, Json{{"chat_id", chatId}, {"size", bytes->size()}});
    }
}

void mustSync(bool synced) {
    if (!synced) throw docdb::Error("cannot flush the sealed copy to the disk");
}

// Thumbnails (base64 pictures of photos, videos, link previews and statuses) are most of what a store's
// messages weigh, and only the few on screen are read: they stay in the file until then.
docdb::OnDiskFields thumbnailsOnDisk() { return {{"th"}, 256}; }

QCoro::Task<OpenedDatabase> openStoreTask(QString dir, QString dbName, QByteArray key, bool hasKey) {
    const QString path = databasePath(dir, dbName);
    finishInterrupted(path);
    if (!hasKey) {
        // A file that is not plain (sealed, or a first line we cannot read) is left as it is.
        if (exists(path) && !isPlain(path)) throw StoreStateError(kLockedText);
        StoreCrypt::instance().setNotice(QString::fromUtf8(StoreCrypt::kNoticeText));
        co_return OpenedDatabase{docdb::DocDb::open(path, std::nullopt, thumbnailsOnDisk()), nullptr};
    }
    auto blobs = std::make_unique<DiskBlobs>(blobFolder(dir, dbName), key);
    const docdb::RecordCodec codec = StoreCrypt::codec(key);
    if (isPlain(path)) {
        StoreCrypt::instance().setConverting(true);
        try {
            // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
            QFuture<void> conversion = startConversion(path, codec, blobs.get());
            co_await conversion;
        } catch (...) {
            StoreCrypt::instance().setConverting(false);
            throw;
        }
        StoreCrypt::instance().setConverting(false);
    }
    co_return OpenedDatabase{docdb::DocDb::open(path, codec, thumbnailsOnDisk()), std::move(blobs)};
}

QCoro::Task<OpenedDatabase> openAccountStoreTask(SecureKeyValue* keys, QString dir, QString dbName) {
    const std::optional<QByteArray> key = co_await StoreCrypt::key(*keys, dbName);
    co_return co_await openStoreTask(dir, dbName, key.value_or(QByteArray()), key.has_value());
}

}  // namespace

QString databasePath(const QString& dir, const QString& dbName) { return QDir(dir).filePath(dbName + ".db"); }

QString blobFolder(const QString& dir, const QString& dbName) { return QDir(dir).filePath("blobs_" + dbName); }

QCoro::Task<OpenedDatabase> openStore(const QString& dir, const QString& dbName, const std::optional<QByteArray>& key) {
    return openStoreTask(dir, dbName, key.value_or(QByteArray()), key.has_value());
}

QCoro::Task<OpenedDatabase> openAccountStore(SecureKeyValue& keys, const QString& dir, const QString& dbName) {
    return openAccountStoreTask(&keys, dir, dbName);
}

void deleteStore(const QString& dir, const QString& dbName) {
    const QString path = databasePath(dir, dbName);
    shred(path);
    try {
        docdb::DocDb::deleteFile(path);
    } catch (const docdb::Error&) {
    }
    shred(sealedCopyPath(path));
    shred(oldPlainPath(path));
    shred(compactionPath(dir, dbName));
    QDir blobs(blobFolder(dir, dbName));
    if (blobs.exists()) blobs.removeRecursively();
}

std::optional<Json> readHeader(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) return Json();
    const QString text = QString::fromUtf8(file.read(kHeaderBytes));
    const QString firstLine = text.left(text.indexOf('\n')).trimmed();
    if (firstLine.isEmpty()) return Json::object();
    auto header = json::parse(firstLine.toUtf8());
    if (!header || !header->is_object()) return Json();
    return header;
}

bool isSealed(const QString& path) {
    const auto header = readHeader(path);
    return header && header->is_object() && header->contains("codec");
}

bool isPlain(const QString& path) {
    const auto header = readHeader(path);
    return header && header->is_object() && !header->contains("codec");
}

void finishInterrupted(const QString& path) {
    const QString sealedCopy = sealedCopyPath(path), oldPlain = oldPlainPath(path);
    if (exists(oldPlain) && !exists(path)) {
        if (!exists(sealedCopy)) {
            // The plain database goes back to its place and is converted again.
            renameOver(oldPlain, path);
            return;
        }
        // The sealed copy was complete before the plain file moved aside.
        renameOver(sealedCopy, path);
    } else if (exists(sealedCopy)) {
        shred(sealedCopy);  // an incomplete sealed copy; P is still the plain database
    }
    // The plain database is shredded only once the sealed one is on the disk under its name.
    if (exists(oldPlain) && private_files::syncFolder(QFileInfo(path).absolutePath())) shred(oldPlain);
}

qint64 convert(const QString& path, const docdb::RecordCodec& codec, const DiskBlobs& blobs) {
    QElapsedTimer stopwatch;
    stopwatch.start();
    qint64 converted = 0;
    const QString sealedCopy = sealedCopyPath(path);
    {
        auto plain = docdb::DocDb::open(path, std::nullopt);
        docdb::DocDb::deleteFile(sealedCopy);
        auto sealed = docdb::DocDb::open(sealedCopy, codec);
        QStringList stores = plain->storeNames();
        stores.removeAll("files");
        if (!stores.isEmpty()) {
            docdb::DocDb::copyStores(*plain, *sealed, stores);
            for (const QString& store : stores) converted += sealed->count(store);
        }
        blobs.removeAll();
        sealed->transaction([&](docdb::Txn& txn) {
            for (const docdb::Record& record : plain->find("files")) {
                const Json* chat = json::find(record.value, "chat_id");
                if (!chat || !chat->is_number_integer()) continue;
                convertFileRecord(record, *chat, txn, blobs);
                ++converted;
            }
        });
        sealed->close();
        plain->close();
    }
    // The sealed copy, its blobs and their names reach the disk before the plain database is touched: a
    // power cut after the renames must find complete files under them.
    const QString folder = QFileInfo(path).absolutePath();
    mustSync(private_files::syncFile(sealedCopy));
    mustSync(blobs.syncAll());
    mustSync(private_files::syncFolder(folder));
    renameOver(path, oldPlainPath(path));
    renameOver(sealedCopy, path);
    // The renames too, before the shredding writes zeros into the plain database.
    mustSync(private_files::syncFolder(folder));
    shred(oldPlainPath(path));
    std::fprintf(stderr, "store sealed: %lld records in %lld ms\n", static_cast<long long>(converted),
                 static_cast<long long>(stopwatch.elapsed()));
    return converted;
}

void shred(const QString& path) {
    QFile file(path);
    if (!file.exists()) return;
    const qint64 length = file.size();
    if (file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        const QByteArray zeros(kShredBlock, '\0');
        for (qint64 done = 0; done < length;) {
            const qint64 block = std::min(kShredBlock, length - done);
            if (file.write(zeros.constData(), block) != block) break;
            done += block;
        }
        file.flush();
        ::fsync(file.handle());
        file.close();
    }
    if (file.exists()) file.remove();
}

}  // namespace store_io
