// Where an account's database and blob files live, and how they are opened, converted from the plain
// form of earlier versions, recovered after an interrupted conversion, and destroyed.
//
// In the application support folder, for a database name N: the database file N + ".db" (P), its
// compaction file "~" + N + ".db", the sealed copy P + ".enc" (E) written during a conversion, the plain
// database P + ".old" (O) during a conversion's last steps, and the blob folder "blobs_" + N.
#pragma once

#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/store/disk_blobs.h"
#include "core/store/docdb.h"

class SecureKeyValue;

// Opening cannot go on in the present state (a sealed database and no store key); what() is for the user.
class StoreStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OpenedDatabase {
    std::unique_ptr<docdb::DocDb> db;
    std::unique_ptr<DiskBlobs> blobs;  // none for a database opened without a key
};

namespace store_io {

inline constexpr const char* kLockedText =
    "The chats on this device are locked to its key store, which can't be used right now. Restart the device and "
    "open Quilvaret again.";

QString databasePath(const QString& dir, const QString& dbName);
QString blobFolder(const QString& dir, const QString& dbName);

// Opens the database sealed under the key, converting a plain one first; without a key opens it plain
// and sets the notice, or fails with StoreStateError when it is sealed.
QCoro::Task<OpenedDatabase> openStore(const QString& dir, const QString& dbName, const std::optional<QByteArray>& key);
// The store key from the key store, then openStore.
QCoro::Task<OpenedDatabase> openAccountStore(SecureKeyValue& keys, const QString& dir, const QString& dbName);
// Removes every file of the database name; the database files are overwritten with zeros first.
void deleteStore(const QString& dir, const QString& dbName);

// The steps, for the program's own use and for tests.

// The first line of P as a JSON object (an empty line gives an empty object); nothing when P is missing;
// null when the first line is not a JSON object.
std::optional<Json> readHeader(const QString& path);
bool isSealed(const QString& path);
bool isPlain(const QString& path);
// Finishes or undoes a conversion of P that was cut short.
void finishInterrupted(const QString& path);
// Converts the plain database at P into a sealed one, moving stored file contents into blobs; gives the
// number of records converted.
qint64 convert(const QString& path, const docdb::RecordCodec& codec, const DiskBlobs& blobs);
// Overwrites the file with zeros in blocks of 1 MiB, then deletes it; failures are ignored.
void shred(const QString& path);

}  // namespace store_io
