// The embedded document database: named stores of JSON records, held in memory (in a compact form, see
// packed.h and record_map.h; large texts it is told of stay in the file, see OnDiskFields) and kept on disk
// as a log of JSON lines (one header line, then one line per stored or deleted record). Every committed
// transaction appends its lines; compaction rewrites the file when too many lines are obsolete.
// With a record codec every record line is sealed (see docdb_file.h for the container format).
//
// All of it runs on one thread. Reads outside a transaction see committed records; a transaction's
// reads see its own writes; a transaction that throws leaves memory and file as they were.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "core/store/key.h"
#include "core/store/record_map.h"

namespace docdb {

// Any failure of the database (closed database, file that cannot be written, ...).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The file, or one line of it, is not in the database's format ("not a sealed record: ..." for lines).
class FormatError : public Error {
public:
    using Error::Error;
};
// The header's codec signature does not match the codec the database was opened with.
class CodecSignatureError : public Error {
public:
    using Error::Error;
};

// Seals and opens the bytes of one record line. Both must be safe to call from several threads at once.
struct RecordCodec {
    QString signature;  // ASCII, the same for every database of the program
    std::function<QByteArray(QByteArrayView plain)> seal;
    // Nothing when the bytes do not open (wrong key, damaged bytes).
    std::function<std::optional<QByteArray>(QByteArrayView sealed)> open;
};

// One record line from a record object, and back: sealed lines are base64 text of the codec's sealed
// JSON. decodeLine throws FormatError("not a sealed record: <kind>"); it never shows the line.
QByteArray encodeLine(const RecordCodec& codec, const Json& object);
Json decodeLine(const RecordCodec& codec, QByteArrayView line);

// A condition on a record: a field of its value equals or is less than a value, a custom predicate,
// or all of several conditions.
class Filter {
public:
    using Predicate = std::function<bool(const Key& key, const Json& value)>;

    // The field's value equals the given value (objects and lists element by element); a missing
    // field never matches.
    static Filter equals(std::string field, Json value);
    // Both are texts (compared by UTF-16 code units) or both numbers, and the field's is smaller.
    static Filter lessThan(std::string field, Json value);
    // The predicate sees the whole record.
    static Filter custom(Predicate predicate);
    // The predicate sees only the named fields of the record (those it holds), as a map: a find then
    // reads only them of each record. For predicates that read nothing else of a record's value.
    static Filter custom(std::vector<std::string> fields, Predicate predicate);
    static Filter all(std::vector<Filter> filters);

    // A quick test of one text field, read where it lies before anything of the record is copied out:
    // false rules the record out, true leaves it to the predicate, as does a field that is not a text.
    using TextTest = std::function<bool(std::string_view text)>;
    Filter withTextTest(std::string field, TextTest test) &&;
    const std::string& textField() const { return textField_; }
    const TextTest& textTest() const { return textTest_; }

    // An equals filter's field (empty for other filters) and value, which a find compares in place.
    const std::string& equalField() const { return equalField_; }
    const Json& equalValue() const { return equalValue_; }

    bool matches(const Key& key, const Json& value) const { return predicate_(key, value); }
    // The fields the filter reads, or nothing when it reads the whole record.
    const std::optional<std::vector<std::string>>& fields() const { return fields_; }

private:
    Filter(std::optional<std::vector<std::string>> fields, Predicate predicate)
        : fields_(std::move(fields)), predicate_(std::move(predicate)) {}
    std::optional<std::vector<std::string>> fields_;
    Predicate predicate_;
    std::string textField_;
    TextTest textTest_;
    std::string equalField_;
    Json equalValue_;
};

// Where a record's line lies in the database file.
struct LineRef {
    quint64 offset = 0;
    quint64 length = 0;
    bool operator==(const LineRef&) const = default;
};

// Large texts that few reads need, which stay in the database file rather than in memory: texts of at
// least minBytes held under one of the names, in a record's maps at any depth. Reading such a record reads
// its line again; finds that only look at other fields do not.
struct OnDiskFields {
    std::vector<std::string> names;
    size_t minBytes = 256;
    bool empty() const { return names.empty(); }
};

struct SortOrder {
    std::string field;
    bool ascending = true;
};

// A find: records that match the filter, sorted by the sort orders (a missing value first in ascending
// order; ties by ascending key), at most limit of them. Without sort orders: ascending key order.
struct Finder {
    std::optional<Filter> filter;
    std::vector<SortOrder> sortOrders;
    std::optional<qsizetype> limit;
};

struct Record {
    Key key;
    Json value;
};

class DocDb;

// Reads and writes inside one transaction of a database; handed to DocDb::transaction's body.
class Txn {
public:
    std::optional<Json> get(const QString& store, const Key& key) const;
    bool exists(const QString& store, const Key& key) const;
    std::vector<Record> find(const QString& store, const Finder& finder) const;
    std::vector<Record> find(const QString& store) const { return find(store, Finder{}); }
    std::optional<Record> findFirst(const QString& store, const Finder& finder) const;
    qsizetype count(const QString& store) const;
    qsizetype count(const QString& store, const Filter& filter) const;
    QStringList storeNames() const;

    void put(const QString& store, const Key& key, Json value);
    // True when the store held the record.
    bool remove(const QString& store, const Key& key);
    // Stores the value under one more than the store's last integer key, skipping keys in use.
    Key add(const QString& store, Json value);
    // Deletes every record the filter finds; gives how many.
    qsizetype removeWhere(const QString& store, const Filter& filter);

private:
    friend class DocDb;
    explicit Txn(DocDb& db) : db_(db) {}
    DocDb& db_;
};

class DocDb {
public:
    // Opens the database file at path, creating it (0600, and missing folders 0700) when it is missing,
    // sealed with the codec when one is given. Throws CodecSignatureError when the file was written with
    // another codec (or none), FormatError when it cannot be read, Error when it cannot be written or
    // is already open. Nothing on disk changes when opening fails.
    static std::unique_ptr<DocDb> open(const QString& path, const std::optional<RecordCodec>& codec,
                                       OnDiskFields onDisk = {});
    // Closes the database open at path, if any, then deletes the file. Throws Error when it stays.
    static void deleteFile(const QString& path);

    ~DocDb();
    DocDb(const DocDb&) = delete;
    DocDb& operator=(const DocDb&) = delete;

    void close();
    bool isOpen() const { return open_; }
    const QString& path() const { return path_; }
    bool sealed() const { return codec_.has_value(); }
    int version() const { return version_; }
    // Header and record lines loaded or appended since the last load or compaction.
    qint64 lineCount() const { return lineCount_; }
    // Record lines among those that replaced or deleted a record the store already held.
    qint64 obsoleteCount() const { return obsoleteCount_; }

    // Reads of committed records (inside a transaction: with its writes).
    std::optional<Json> get(const QString& store, const Key& key) const;
    bool exists(const QString& store, const Key& key) const;
    std::vector<Record> find(const QString& store, const Finder& finder) const;
    std::vector<Record> find(const QString& store) const { return find(store, Finder{}); }
    std::optional<Record> findFirst(const QString& store, const Finder& finder) const;
    qsizetype count(const QString& store) const;
    qsizetype count(const QString& store, const Filter& filter) const;
    // The names of the stores that hold at least one record, in name order.
    QStringList storeNames() const;

    // How many transactions were begun on it: two reads that saw the same count read the same records.
    quint64 writes() const { return writes_; }

    // Writes, each one transaction of its own.
    void put(const QString& store, const Key& key, Json value);
    bool remove(const QString& store, const Key& key);
    Key add(const QString& store, Json value);
    qsizetype removeWhere(const QString& store, const Filter& filter);

    // Runs body as one transaction and commits it: its lines are appended to the file together. When
    // body throws, or the file cannot be written, every change is undone (in memory, and in the file any
    // part of its lines that was written) and the failure propagates.
    // A transaction started inside another one joins it.
    template <class Body>
    auto transaction(Body&& body) -> std::invoke_result_t<Body, Txn&> {
        if (inTransaction_) {
            Txn txn(*this);
            return body(txn);
        }
        beginTransaction();
        try {
            Txn txn(*this);
            if constexpr (std::is_void_v<std::invoke_result_t<Body, Txn&>>) {
                body(txn);
                commitTransaction();
            } else {
                auto result = body(txn);
                commitTransaction();
                return result;
            }
        } catch (...) {
            rollbackTransaction();
            throw;
        }
    }

    // Copies the named stores of source into target in one transaction of target, keys unchanged.
    static void copyStores(const DocDb& source, DocDb& target, const QStringList& stores);

    // Rewrites the file with only the records held, under the temporary name "~" + the file's name.
    void compact();

private:
    friend class Txn;
    // Records are held packed (packed.h): their trees are built when they are read.
    struct Store {
        RecordMap records;
        qint64 lastIntKey = 0;
    };
    // A held record as a find sees it.
    struct Row {
        const RecordMap::Entry* entry;
        std::string_view value;  // packed
    };
    struct Undo {
        QString store;
        Key key;
        std::optional<std::string> before;  // packed
        std::optional<Json> after;          // the value the transaction left, for its line
    };

    struct LoadState {
        Json header;
        int version = 0;
        qint64 lines = 0;
        qint64 obsolete = 0;
        bool damaged = false;
    };

    // A record line as the reading found it.
    // A record line as the reading holds it: its key and value already in its store's blocks.
    struct LoadedLine {
        RecordMap::Entry held;
        bool deleted = false;
    };
    // The lines of one piece of the file, and where the piece starts in memory and in the file.
    struct LinePiece {
        std::vector<QByteArrayView> lines;
        const char* start = nullptr;
        qint64 offset = 0;
    };

    DocDb(QString path, std::optional<RecordCodec> codec, OnDiskFields onDisk);
    void load();
    // Puts a store's lines, read in the file's order, in place.
    void settle(Store& store, std::vector<LoadedLine>& lines, LoadState& state);
    // One reading of the file, lines a piece at a time.
    // How a reading treats a line it cannot use: skip it (counting the file as damaged), or fail the
    // reading unless the line is the last one (the end of the file, where an interrupted write leaves a
    // cut line); the latter reads all lines in one piece.
    enum class Damage { Skip, FailBeforeTail };
    LoadState readLines(const std::function<bool(LinePiece&)>& nextLines, Damage damage);
    // Appends the bytes at the file's last good length. A write that fails part-way is cut off again, so
    // the file ends where it ended before.
    void append(QByteArrayView bytes);
    void checkOpen() const;
    // A held record's value whole: from memory, or from its line when part of it lies on disk.
    Json wholeValue(const QString& store, const Key& key, std::string_view packed) const;
    // The value of the record line at line, which must be the store's record under key.
    Json readValue(const QString& store, const Key& key, LineRef line) const;
    // The packed value to hold for a record whose line lies at line.
    std::optional<std::string> leftOnDisk(std::string_view packed, LineRef line) const;
    const Store* storeOf(const QString& name) const;
    Store& storeFor(const QString& name);

    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    // Keeps what the record was before the transaction first changed it; gives its entry in undo_.
    size_t touch(const QString& store, Store& s, const Key& key);
    bool needsCompaction() const;
    // The compaction's rewrite under its temporary name, moved over the file once complete.
    void writeCompacted(const QString& temporary);

    void putRecord(const QString& store, const Key& key, Json value);
    bool removeRecord(const QString& store, const Key& key);
    Key addRecord(const QString& store, Json value);

    QString path_;
    std::optional<RecordCodec> codec_;
    OnDiskFields onDisk_;
    bool open_ = false;
    int version_ = 0;
    Json header_;
    qint64 lineCount_ = 0;
    qint64 obsoleteCount_ = 0;
    // The file's length after the last complete write: every line up to here ends with a line break.
    qint64 fileSize_ = 0;
    std::map<QString, Store> stores_;

    bool inTransaction_ = false;
    quint64 writes_ = 0;
    std::vector<Undo> undo_;
    std::map<std::pair<QString, Key>, size_t> touched_;
    std::map<QString, qint64> lastIntKeysBefore_;
};

}  // namespace docdb
