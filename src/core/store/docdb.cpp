#include "core/store/docdb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/private_files.h"
#include "core/base/parallel.h"
#include "core/store/docdb_file.h"
#include "core/store/packed.h"

namespace docdb {

namespace {

// A database file may hold records in the clear (no key store): only its owner may read it.
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Compaction writes its gathered lines whenever they hold more than this many characters.
constexpr qsizetype kBatchChars = 5'000'000;
// Records sealed together before their lines are gathered.
constexpr size_t kSealBlock = 8192;

// The open databases by absolute path, so that deleting a file can close its database first. A conversion
// opens its databases on a worker thread, hence the lock.
std::map<QString, DocDb*>& openDatabases() {
    static std::map<QString, DocDb*> databases;
    return databases;
}
std::mutex& openDatabasesLock() {
    static std::mutex lock;
    return lock;
}

QString absolutePath(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

QString temporaryPath(const QString& path) {
    const QFileInfo info(path);
    return info.dir().filePath("~" + info.fileName());
}

// The comparison behind sorting and "less than": missing values first, then by type, then by value.
int typeRank(const Json* v) {
    if (!v) return 0;
    if (v->is_null()) return 1;
    if (v->is_boolean()) return 2;
    if (v->is_number()) return 3;
    if (v->is_string()) return 4;
    return 5;
}

// Nothing when the two values cannot be compared with each other.
std::optional<std::strong_ordering> compareComparable(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string()) {
        return compareUtf16(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    }
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            const double x = a.get<double>(), y = b.get<double>();
            if (x < y) return std::strong_ordering::less;
            if (y < x) return std::strong_ordering::greater;
            return std::strong_ordering::equal;
        }
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // One of them may lie beyond qint64: a negative one is smaller, the rest compare unsigned.
            auto negative = [](const Json& v) { return !v.is_number_unsigned() && v.get<qint64>() < 0; };
            if (negative(a)) return std::strong_ordering::less;
            if (negative(b)) return std::strong_ordering::greater;
            return a.get<quint64>() <=> b.get<quint64>();
        }
        return a.get<qint64>() <=> b.get<qint64>();
    }
    return std::nullopt;
}

std::strong_ordering compareForSort(const Json* a, const Json* b) {
    const int ra = typeRank(a), rb = typeRank(b);
    if (ra != rb) return ra <=> rb;
    if (!a) return std::strong_ordering::equal;
    if (auto order = compareComparable(*a, *b)) return *order;
    if (a->is_boolean()) return a->get<bool>() <=> b->get<bool>();
    return std::strong_ordering::equal;
}

const Json* fieldOf(const Json& value, const std::string& field) { return json::find(value, field); }

// A sort field of one record: a text as it lies in the packed record (a time as its milliseconds), any
// other value unpacked.
struct SortValue {
    int rank = 0;  // typeRank's, 0 for a missing field
    std::string_view text;
    std::optional<std::uint64_t> time;
    std::optional<Json> value;

    // A field read from the record's tree (its packed form has a part on disk).
    static SortValue of(const Json* field) {
        SortValue out;
        out.rank = typeRank(field);
        if (field) out.value = *field;
        return out;
    }
    // room: where a time's text is written.
    std::string_view textOf(char* room) const {
        if (time) {
            packed::writeTime(*time, room);
            return {room, packed::kTimeLength};
        }
        return value ? std::string_view(value->get_ref<const std::string&>()) : text;
    }

    static SortValue of(std::string_view packedField) {
        SortValue out;
        if (const auto text = packed::text(packedField)) {
            out.rank = 4;
            out.text = *text;
        } else if (const auto time = packed::time(packedField)) {
            out.rank = 4;
            out.time = time;
        } else {
            out.value = packed::unpack(packedField);
            out.rank = typeRank(&*out.value);
        }
        return out;
    }
    static std::strong_ordering compare(const SortValue& a, const SortValue& b) {
        if (a.rank != b.rank) return a.rank <=> b.rank;
        if (a.rank == 4) {
            if (a.time && b.time) return *a.time <=> *b.time;
            char at[2][packed::kTimeLength];
            return compareUtf16(a.textOf(at[0]), b.textOf(at[1]));
        }
        return compareForSort(a.value ? &*a.value : nullptr, b.value ? &*b.value : nullptr);
    }
};

// Reads held records for a filter, one at a time: only the fields the filter reads, or the whole tree.
class FilterReader {
public:
    // whole gives a record's whole value (which may need its line read from the file).
    using Whole = std::function<Json(const RecordMap::Entry&, std::string_view packed)>;
    FilterReader(const Filter& filter, const RecordMap& records, Whole whole)
        : filter_(filter), records_(records), wholeOf_(std::move(whole)), equalField_(filter.equalField()),
          textField_(filter.textField()) {
        if (filter.fields()) projection_.emplace(*filter.fields());
    }
    bool matches(const RecordMap::Entry& entry, std::string_view packedValue) {
        if (!filter_.equalField().empty()) {
            // An equals filter reads its one field where it lies; only values it cannot compare so are
            // copied out.
            const auto value = packed::field(packedValue, equalField_);
            if (!value) return false;
            if (const auto equal = packed::equals(*value, filter_.equalValue())) return *equal;
        }
        if (filter_.textTest()) {
            const auto value = packed::field(packedValue, textField_);
            const auto text = value ? packed::text(*value) : std::nullopt;
            if (text && !filter_.textTest()(*text)) return false;
        }
        // The key is made only for the predicate, which few records reach in the scans that matter.
        if (projection_) {
            if (const Json* fields = projection_->of(packedValue)) return filter_.matches(records_.keyOf(entry), *fields);
            whole_ = wholeOf_(entry, packedValue);
            return filter_.matches(records_.keyOf(entry), projection_->ofRecord(whole_));
        }
        whole_ = wholeOf_(entry, packedValue);
        return filter_.matches(records_.keyOf(entry), whole_);
    }

private:
    const Filter& filter_;
    const RecordMap& records_;
    Whole wholeOf_;
    const packed::FieldName equalField_;
    const packed::FieldName textField_;
    std::optional<packed::Projection> projection_;
    Json whole_;
};

}  // namespace

// ---- Key --------------------------------------------------------------------------------------------

std::optional<Key> Key::fromJson(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return Key(qint64(u));
    }
    if (value.is_number_integer()) return Key(value.get<qint64>());
    if (value.is_string()) return Key(value.get<std::string>());
    return std::nullopt;
}

QString Key::toString() const {
    return isInt() ? QString::number(std::get<0>(value_)) : QString::fromStdString(std::get<1>(value_));
}

const std::string& Key::utf8() const {
    static const std::string empty;
    return isInt() ? empty : std::get<1>(value_);
}

Json Key::toJson() const { return isInt() ? Json(std::get<0>(value_)) : Json(std::get<1>(value_)); }

std::strong_ordering Key::operator<=>(const Key& other) const {
    if (value_.index() != other.value_.index()) return value_.index() <=> other.value_.index();
    if (isInt()) return std::get<0>(value_) <=> std::get<0>(other.value_);
    return compareUtf16(std::get<1>(value_), std::get<1>(other.value_));
}

std::strong_ordering compareUtf16(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    // The common prefix, eight bytes at a time.
    while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) return a.size() <=> b.size();
    // Below U+0080 the bytes are the units.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) return x <=> y;
    // Back to the start of the code point that differs.
    while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
    auto codePoint = [](std::string_view s, size_t at) -> char32_t {
        const auto c = static_cast<unsigned char>(s[at]);
        int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < length && at + size_t(k) < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[at + size_t(k)]) & 0x3F);
        }
        return cp;
    };
    // The first UTF-16 unit decides: supplementary code points start with a surrogate (D800-DBFF),
    // which sorts below U+E000-U+FFFF; equal high surrogates leave code point order.
    auto firstUnit = [](char32_t cp) -> char32_t { return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10); };
    const char32_t ca = codePoint(a, i), cb = codePoint(b, i);
    if (firstUnit(ca) != firstUnit(cb)) return firstUnit(ca) <=> firstUnit(cb);
    return ca <=> cb;
}

// ---- Filter -----------------------------------------------------------------------------------------

Filter Filter::equals(std::string field, Json value) {
    std::vector<std::string> fields{field};
    auto matches = [field, value](const Key&, const Json& record) {
        const Json* v = fieldOf(record, field);
        return v && *v == value;
    };
    Filter filter(std::move(fields), std::move(matches));
    filter.equalField_ = std::move(field);
    filter.equalValue_ = std::move(value);
    return filter;
}

Filter Filter::lessThan(std::string field, Json value) {
    std::vector<std::string> fields{field};
    auto matches = [field = std::move(field), value = std::move(value)](const Key&, const Json& record) {
        const Json* v = fieldOf(record, field);
        if (!v) return false;
        auto order = compareComparable(*v, value);
        return order && *order == std::strong_ordering::less;
    };
    return Filter(std::move(fields), std::move(matches));
}

Filter Filter::custom(Predicate predicate) { return Filter(std::nullopt, std::move(predicate)); }

Filter Filter::custom(std::vector<std::string> fields, Predicate predicate) {
    return Filter(std::move(fields), std::move(predicate));
}

Filter Filter::withTextTest(std::string field, TextTest test) && {
    textField_ = std::move(field);
    textTest_ = std::move(test);
    return std::move(*this);
}

Filter Filter::all(std::vector<Filter> filters) {
    // The fields of them all, when each names its own.
    std::optional<std::vector<std::string>> fields = std::vector<std::string>();
    for (const Filter& filter : filters) {
        if (!filter.fields()) {
            fields.reset();
            break;
        }
        for (const std::string& field : *filter.fields()) {
            if (std::find(fields->begin(), fields->end(), field) == fields->end()) fields->push_back(field);
        }
    }
    return Filter(std::move(fields), [filters = std::move(filters)](const Key& key, const Json& record) {
        return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.matches(key, record); });
    });
}

// ---- Txn --------------------------------------------------------------------------------------------

std::optional<Json> Txn::get(const QString& store, const Key& key) const { return db_.get(store, key); }
bool Txn::exists(const QString& store, const Key& key) const { return db_.exists(store, key); }
std::vector<Record> Txn::find(const QString& store, const Finder& finder) const { return db_.find(store, finder); }
std::optional<Record> Txn::findFirst(const QString& store, const Finder& finder) const {
    return db_.findFirst(store, finder);
}
qsizetype Txn::count(const QString& store) const { return db_.count(store); }
qsizetype Txn::count(const QString& store, const Filter& filter) const { return db_.count(store, filter); }
QStringList Txn::storeNames() const { return db_.storeNames(); }
void Txn::put(const QString& store, const Key& key, Json value) { db_.putRecord(store, key, std::move(value)); }
bool Txn::remove(const QString& store, const Key& key) { return db_.removeRecord(store, key); }
Key Txn::add(const QString& store, Json value) { return db_.addRecord(store, std::move(value)); }
qsizetype Txn::removeWhere(const QString& store, const Filter& filter) {
    std::vector<Key> keys;
    if (const auto* s = db_.storeOf(store)) {
        FilterReader reader(filter, s->records, [&](const RecordMap::Entry& entry, std::string_view value) {
            return db_.wholeValue(store, s->records.keyOf(entry), value);
        });
        s->records.forEach([&](const RecordMap::Entry& entry) {
            if (reader.matches(entry, s->records.valueOf(entry))) keys.push_back(s->records.keyOf(entry));
        });
    }
    for (const auto& key : keys) db_.removeRecord(store, key);
    return qsizetype(keys.size());
}

// ---- DocDb: opening and loading ---------------------------------------------------------------------

DocDb::DocDb(QString path, std::optional<RecordCodec> codec, OnDiskFields onDisk)
    : path_(std::move(path)), codec_(std::move(codec)), onDisk_(std::move(onDisk)) {}

DocDb::~DocDb() { close(); }

std::unique_ptr<DocDb> DocDb::open(const QString& path, const std::optional<RecordCodec>& codec,
                                   OnDiskFields onDisk) {
    const QString absolute = absolutePath(path);
    {
        std::lock_guard guard(openDatabasesLock());
        if (openDatabases().count(absolute)) throw Error("database already open");
    }
    std::unique_ptr<DocDb> db(new DocDb(absolute, codec, std::move(onDisk)));
    if (!QFileInfo::exists(absolute)) {
        const QString temporary = temporaryPath(absolute);
        if (QFileInfo::exists(temporary)) {
            // A compaction stopped after the old file was gone: its complete rewrite is the file.
            if (!QFile::rename(temporary, absolute)) throw Error("cannot finish an earlier compaction");
        } else {
            if (!private_files::makeFolder(QFileInfo(absolute).absolutePath())) {
                throw Error("cannot create the database folder");
            }
            QFile file(absolute);
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)) throw Error("cannot create the database file");
        }
    }
    db->load();
    std::lock_guard guard(openDatabasesLock());
    if (!openDatabases().try_emplace(absolute, db.get()).second) throw Error("database already open");
    db->open_ = true;
    return db;
}

void DocDb::deleteFile(const QString& path) {
    const QString absolute = absolutePath(path);
    DocDb* open = nullptr;
    {
        std::lock_guard guard(openDatabasesLock());
        auto it = openDatabases().find(absolute);
        if (it != openDatabases().end()) open = it->second;
    }
    if (open) open->close();
    if (QFileInfo::exists(absolute) && !QFile::remove(absolute)) throw Error("cannot delete the database file");
}

void DocDb::close() {
    if (!open_) return;
    open_ = false;
    std::lock_guard guard(openDatabasesLock());
    openDatabases().erase(path_);
    stores_.clear();
}

namespace {

// The file in pieces of about this size, each ending at a line feed, for the first reading.
constexpr qint64 kReadChunk = 1 << 20;

// Hands out the file's lines a piece at a time, so that the whole file is never held next to its records.
// A piece that is not valid UTF-8 fails the reading.
class ChunkedLines {
public:
    explicit ChunkedLines(QFile& file) : file_(file) {}

    template <class Piece>
    bool next(Piece& piece) {
        buffer_.remove(0, consumed_);
        offset_ += consumed_;
        consumed_ = 0;
        for (;;) {
            const qsizetype held = buffer_.size();
            buffer_.resize(held + kReadChunk);
            const qint64 read = file_.read(buffer_.data() + held, kReadChunk);
            if (read < 0) throw Error("cannot read the database file");
            buffer_.resize(held + read);
            const bool end = read == 0 || file_.atEnd();
            const qsizetype cut = buffer_.lastIndexOf('\n');
            if (end || cut >= 0) {
                consumed_ = end ? buffer_.size() : cut + 1;
                break;
            }
        }
        const QByteArrayView bytes(buffer_.constData(), consumed_);
        if (!file::isValidUtf8(bytes)) throw FormatError("invalid UTF-8");
        piece.lines = file::splitLines(bytes);
        piece.start = bytes.data();
        piece.offset = offset_;
        return !bytes.isEmpty();
    }

private:
    QFile& file_;
    QByteArray buffer_;
    qsizetype consumed_ = 0;
    qint64 offset_ = 0;  // of the buffer's first byte in the file
};

}  // namespace

DocDb::LoadState DocDb::readLines(const std::function<bool(LinePiece&)>& nextLines, Damage policy) {
    stores_.clear();
    LoadState state;
    bool atTail = false;
    auto damage = [&](const char* what) {
        if (policy == Damage::FailBeforeTail && !atTail) throw FormatError(what);
        state.damaged = true;
    };
    auto takeHeader = [&](Json header) {
        file::checkSignature(header, codec_);
        state.version = int(json::optInt(header, "version").value_or(1));
        state.header = std::move(header);
    };
    LinePiece piece;
    const std::vector<QByteArrayView>& lines = piece.lines;
    // The record lines by store, put in place once the file is read.
    std::vector<std::pair<Store*, std::vector<LoadedLine>>> pending;
    std::vector<LoadedLine>* lastLines = nullptr;
    size_t lastPending = 0;
    std::string lastStoreName;
    Store* lastStore = nullptr;
    // A transaction whose last line has not been read yet: its lines go in place as they come, and for
    // each store it wrote to, its place in pending, how many lines the store had before it and the
    // largest integer key it wrote. Once its last line is read they count; when the file ends first they
    // are cut off again, a torn tail.
    struct OpenLines {
        size_t at = 0;
        size_t from = 0;
        std::optional<qint64> lastIntKey;
    };
    std::vector<OpenLines> openFrom;
    bool inOpen = false;
    bool firstLine = true;
    while (nextLines(piece)) {
        state.lines += qint64(lines.size());
        size_t first = 0;
        if (firstLine && !lines.empty()) {
            firstLine = false;
            auto header = json::parse(lines[0]);
            const Json* version = header ? json::find(*header, "version") : nullptr;
            if (header && header->is_object() && version && !version->is_null()) {
                takeHeader(std::move(*header));
                first = 1;
            } else if (codec_) {
                throw FormatError("invalid database format");
            }
        }
        std::vector<file::ParsedLine> parsed = file::parseLines(lines, first, codec_);
        for (size_t i = 0; i < parsed.size(); ++i) {
            auto& line = parsed[i];
            atTail = i + 1 == parsed.size();
            switch (line.kind) {
            case file::ParsedLine::Kind::Bad:
                damage("invalid record line");
                continue;
            case file::ParsedLine::Kind::Other:
                if (codec_) throw FormatError("invalid database format");
                damage("invalid line");
                continue;
            case file::ParsedLine::Kind::Header:
                takeHeader(std::move(line.value));
                continue;
            case file::ParsedLine::Kind::Record:
                break;
            }
            if (!line.deleted && !line.hasValue) {
                damage("record line without value");
                continue;
            }
            if (!lastStore || line.store != lastStoreName) {
                lastStoreName = line.store;
                Store* store = &stores_[QString::fromStdString(line.store)];
                auto held = std::find_if(pending.begin(), pending.end(), [store](const auto& p) { return p.first == store; });
                if (held == pending.end()) held = pending.insert(pending.end(), {store, {}});
                lastStore = store;
                lastLines = &held->second;
                lastPending = size_t(held - pending.begin());
            }
            // The value goes into the store's blocks at once, as it is to be held (large texts left in
            // the file), so that the reading never holds a line's value twice.
            std::optional<std::string> smaller;
            if (!line.deleted) {
                const QByteArrayView text = lines[first + i];
                smaller = leftOnDisk(line.packed, {quint64(piece.offset + (text.data() - piece.start)), quint64(text.size())});
            }
            const std::string_view value = line.deleted ? std::string_view() : smaller ? *smaller : line.packed;
            const LoadedLine loaded{lastStore->records.hold(*line.key, value), line.deleted};
            const std::optional<qint64> intKey = line.key->isInt() ? std::optional(line.key->toInt()) : std::nullopt;
            if (line.more || inOpen) {
                inOpen = true;
                auto mark = std::find_if(openFrom.begin(), openFrom.end(), [&](const auto& o) { return o.at == lastPending; });
                if (mark == openFrom.end()) mark = openFrom.insert(openFrom.end(), {lastPending, lastLines->size(), {}});
                if (intKey) mark->lastIntKey = std::max(mark->lastIntKey.value_or(*intKey), *intKey);
                lastLines->push_back(loaded);
                if (line.more) continue;
                for (const auto& open : openFrom) {
                    Store* store = pending[open.at].first;
                    if (open.lastIntKey) store->lastIntKey = std::max(store->lastIntKey, *open.lastIntKey);
                }
                openFrom.clear();
                inOpen = false;
                continue;
            }
            if (intKey) lastStore->lastIntKey = std::max(lastStore->lastIntKey, *intKey);
            lastLines->push_back(loaded);
        }
    }
    // An append cut short inside a transaction's lines: the file is rewritten without them.
    if (inOpen) {
        for (const auto& open : openFrom) {
            auto& [store, kept] = pending[open.at];
            for (size_t k = open.from; k < kept.size(); ++k) store->records.drop(kept[k].held);
            kept.erase(kept.begin() + std::ptrdiff_t(open.from), kept.end());
        }
        state.damaged = true;
    }
    for (auto& [store, lines] : pending) settle(*store, lines, state);
    return state;
}

void DocDb::settle(Store& store, std::vector<LoadedLine>& lines, LoadState& state) {
    RecordMap& records = store.records;
    // The lines in key order, each key's in the file's order: sorted in parts on the workers, then merged.
    std::vector<quint32> order(lines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = quint32(i);
    const auto byKey = [&](quint32 a, quint32 b) { return records.compare(lines[a].held, lines[b].held) < 0; };
    constexpr size_t kPartLines = 2048;
    const size_t parts = std::clamp<size_t>(order.size() / kPartLines, 1, 64);
    const auto bound = [&](size_t part) { return order.begin() + std::ptrdiff_t(order.size() * part / parts); };
    parallel::forEach(parts, [&](size_t part) { std::stable_sort(bound(part), bound(part + 1), byKey); }, 2);
    for (size_t width = 1; width < parts; width *= 2) {
        const size_t merges = (parts + 2 * width - 1) / (2 * width);
        parallel::forEach(merges, [&](size_t m) {
            const size_t first = m * 2 * width;
            const size_t middle = std::min(parts, first + width), last = std::min(parts, first + 2 * width);
            if (middle < last) std::inplace_merge(bound(first), bound(middle), bound(last), byKey);
        }, 2);
    }
    // The last line of each key decides; every line that replaced or deleted a record held then is
    // obsolete. The lines that do not decide, and deletions, let their bytes go.
    std::vector<RecordMap::Entry> kept;
    kept.reserve(order.size());
    for (size_t i = 0; i < order.size();) {
        size_t end = i + 1;
        while (end < order.size() && records.compare(lines[order[end]].held, lines[order[i]].held) == 0) ++end;
        bool held = false;
        for (size_t k = i; k < end; ++k) {
            if (held) ++state.obsolete;
            const LoadedLine& line = lines[order[k]];
            held = !line.deleted;
            if (k + 1 < end || line.deleted) records.drop(line.held);
        }
        if (held) kept.push_back(lines[order[end - 1]].held);
        i = end;
    }
    std::vector<LoadedLine>().swap(lines);
    std::vector<quint32>().swap(order);
    records.adopt(kept);
}

void DocDb::load() {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) throw Error("cannot read the database file");
    LoadState state;
    const qint64 size = file.size();
    // A file that does not end with a line break ends with a line that a later append would run into.
    bool openEnded = false;
    if (size > 0 && file.seek(size - 1)) {
        char last = 0;
        openEnded = file.getChar(&last) && last != '\n' && last != '\r';
    }
    file.seek(0);
    try {
        ChunkedLines chunks(file);
        state = readLines([&](LinePiece& piece) { return chunks.next(piece); }, Damage::Skip);
    } catch (const Error&) {
        // The second reading: the raw bytes split at every line break, pieces that are not UTF-8 dropped,
        // and any other damage fails the open.
        file.seek(0);
        const QByteArray bytes = file.readAll();
        bool given = false;
        state = readLines(
            [&](LinePiece& piece) {
                if (given) return false;
                given = true;
                piece.lines.clear();
                piece.start = bytes.constData();
                piece.offset = 0;
                for (QByteArrayView line : file::splitRawPieces(bytes)) {
                    if (file::isValidUtf8(line)) piece.lines.push_back(line);
                }
                return true;
            },
            Damage::FailBeforeTail);
        state.damaged = true;
    }
    file.close();
    // Parsing leaves many small freed blocks behind; give the pages back.
    ::malloc_trim(0);

    const bool hadHeader = !state.header.is_null();
    header_ = hadHeader ? std::move(state.header) : file::makeHeader(1, codec_);
    version_ = hadHeader ? state.version : 1;
    lineCount_ = state.lines;
    obsoleteCount_ = state.obsolete;
    fileSize_ = size;

    if (state.damaged || needsCompaction() || (!hadHeader && lineCount_ > 0)) {
        compact();
        return;
    }
    // The last line read whole: it gets its line break. (A cut one was damage, and compaction dropped it.)
    if (openEnded) append("\n");
    if (!hadHeader) {
        append(file::headerLine(header_) + '\n');
        lineCount_ = 1;
    }
}

void DocDb::append(QByteArrayView bytes) {
    const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot write the database file");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < fileSize_) {
        ::close(fd);
        throw Error("cannot write the database file");
    }
    auto cutOff = [&] { return ::ftruncate(fd, fileSize_) == 0; };
    // An earlier append whose cut-off failed left bytes after the last good line: they go first.
    const bool done = (info.st_size == fileSize_ || cutOff()) &&
                      ::lseek(fd, fileSize_, SEEK_SET) == fileSize_ && private_files::writeAll(fd, bytes);
    if (!done) {
        // Whatever part of the lines reached the file goes again: the next append must start a new line,
        // and a commit that failed must not come back at the next opening.
        if (!cutOff()) std::fprintf(stderr, "store: cannot cut off a failed write\n");
        ::close(fd);
        throw Error("cannot write the database file");
    }
    ::close(fd);
    fileSize_ += bytes.size();
}

// ---- DocDb: reads -----------------------------------------------------------------------------------

void DocDb::checkOpen() const {
    if (!open_) throw Error("database closed");
}

const DocDb::Store* DocDb::storeOf(const QString& name) const {
    checkOpen();
    auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : &it->second;
}

DocDb::Store& DocDb::storeFor(const QString& name) {
    checkOpen();
    return stores_[name];
}

std::optional<Json> DocDb::get(const QString& store, const Key& key) const {
    const Store* s = storeOf(store);
    if (!s) return std::nullopt;
    const auto value = s->records.find(key);
    if (!value) return std::nullopt;
    return wholeValue(store, key, *value);
}

Json DocDb::wholeValue(const QString& store, const Key& key, std::string_view value) const {
    std::optional<LineRef> onDisk;
    Json whole = packed::unpack(value, &onDisk);
    if (!onDisk) return whole;
    return readValue(store, key, *onDisk);
}

Json DocDb::readValue(const QString& store, const Key& key, LineRef line) const {
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot read the database file");
    QByteArray bytes(qsizetype(line.length), Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(line.offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
    file::ParsedLine parsed;
    if (done == bytes.size()) parsed = file::parseLine(bytes, codec_);
    if (parsed.kind != file::ParsedLine::Kind::Record || parsed.deleted || !parsed.hasValue || !parsed.key ||
        *parsed.key != key || parsed.store != store.toStdString()) {
        throw Error("a record's line in the database file is not the one it was");
    }
    return packed::unpack(parsed.packed);
}

std::optional<std::string> DocDb::leftOnDisk(std::string_view value, LineRef line) const {
    if (onDisk_.empty() || (value.size() < onDisk_.minBytes && !packed::holdsOnDisk(value))) return std::nullopt;
    return packed::leaveOnDisk(value, onDisk_, line);
}

bool DocDb::exists(const QString& store, const Key& key) const {
    const Store* s = storeOf(store);
    return s && s->records.contains(key);
}

std::vector<Record> DocDb::find(const QString& store, const Finder& finder) const {
    const Store* s = storeOf(store);
    if (!s) return {};
    const RecordMap& records = s->records;
    std::vector<Row> matches;
    const auto whole = [&](const RecordMap::Entry& entry, std::string_view value) {
        return wholeValue(store, records.keyOf(entry), value);
    };
    if (finder.filter) {
        FilterReader reader(*finder.filter, records, whole);
        records.forEach([&](const RecordMap::Entry& entry) {
            const std::string_view value = records.valueOf(entry);
            if (reader.matches(entry, value)) matches.push_back({&entry, value});
        });
    } else {
        matches.reserve(records.size());
        records.forEach([&](const RecordMap::Entry& entry) { matches.push_back({&entry, records.valueOf(entry)}); });
    }
    const size_t limit = finder.limit ? size_t(std::max<qsizetype>(0, *finder.limit)) : matches.size();
    if (!finder.sortOrders.empty()) {
        // The sort fields of every match, read once: texts stay where they lie in the record, other
        // values are unpacked.
        const size_t orders = finder.sortOrders.size();
        std::vector<SortValue> sortValues(matches.size() * orders);
        std::vector<packed::FieldName> names;
        for (const SortOrder& order : finder.sortOrders) names.emplace_back(order.field);
        for (size_t i = 0; i < matches.size(); ++i) {
            for (size_t o = 0; o < orders; ++o) {
                const std::string& name = finder.sortOrders[o].field;
                const auto field = packed::field(matches[i].value, names[o]);
                if (!field) continue;
                if (packed::holdsOnDisk(*field)) {
                    const Json record = whole(*matches[i].entry, matches[i].value);
                    sortValues[i * orders + o] = SortValue::of(fieldOf(record, name));
                } else {
                    sortValues[i * orders + o] = SortValue::of(*field);
                }
            }
        }
        std::vector<size_t> order(matches.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Ties fall back to ascending key order, which the matches already have: the comparison ends with
        // their places, so that only the first limit of them need be put in order.
        auto before = [&](size_t a, size_t b) {
            for (size_t o = 0; o < orders; ++o) {
                const auto c = SortValue::compare(sortValues[a * orders + o], sortValues[b * orders + o]);
                if (c != std::strong_ordering::equal) return finder.sortOrders[o].ascending ? c < 0 : c > 0;
            }
            return a < b;
        };
        const size_t kept = std::min(limit, order.size());
        if (kept < order.size()) {
            std::partial_sort(order.begin(), order.begin() + qsizetype(kept), order.end(), before);
            order.resize(kept);
        } else {
            std::sort(order.begin(), order.end(), before);
        }
        std::vector<Row> sorted;
        sorted.reserve(order.size());
        for (size_t i : order) sorted.push_back(matches[i]);
        matches = std::move(sorted);
    }
    std::vector<Record> out;
    out.reserve(std::min(limit, matches.size()));
    for (size_t i = 0; i < matches.size() && i < limit; ++i) {
        Key key = records.keyOf(*matches[i].entry);
        Json value = wholeValue(store, key, matches[i].value);
        out.push_back({std::move(key), std::move(value)});
    }
    return out;
}

std::optional<Record> DocDb::findFirst(const QString& store, const Finder& finder) const {
    Finder one = finder;
    one.limit = 1;
    auto found = find(store, one);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

qsizetype DocDb::count(const QString& store) const {
    const Store* s = storeOf(store);
    return s ? qsizetype(s->records.size()) : 0;
}

qsizetype DocDb::count(const QString& store, const Filter& filter) const {
    const Store* s = storeOf(store);
    if (!s) return 0;
    FilterReader reader(filter, s->records, [&](const RecordMap::Entry& entry, std::string_view value) {
        return wholeValue(store, s->records.keyOf(entry), value);
    });
    qsizetype n = 0;
    s->records.forEach([&](const RecordMap::Entry& entry) {
        if (reader.matches(entry, s->records.valueOf(entry))) ++n;
    });
    return n;
}

QStringList DocDb::storeNames() const {
    checkOpen();
    QStringList names;
    for (const auto& [name, store] : stores_) {
        if (!store.records.empty()) names << name;
    }
    return names;
}

// ---- DocDb: writes and transactions -----------------------------------------------------------------

void DocDb::put(const QString& store, const Key& key, Json value) {
    transaction([&](Txn& txn) { txn.put(store, key, std::move(value)); });
}

bool DocDb::remove(const QString& store, const Key& key) {
    return transaction([&](Txn& txn) { return txn.remove(store, key); });
}

Key DocDb::add(const QString& store, Json value) {
    return transaction([&](Txn& txn) { return txn.add(store, std::move(value)); });
}

qsizetype DocDb::removeWhere(const QString& store, const Filter& filter) {
    return transaction([&](Txn& txn) { return txn.removeWhere(store, filter); });
}

void DocDb::beginTransaction() {
    checkOpen();
    inTransaction_ = true;
    ++writes_;
    undo_.clear();
    touched_.clear();
    lastIntKeysBefore_.clear();
}

size_t DocDb::touch(const QString& store, Store& s, const Key& key) {
    auto [touched, fresh] = touched_.try_emplace({store, key}, undo_.size());
    if (!fresh) return touched->second;
    const auto held = s.records.find(key);
    undo_.push_back({store, key, held ? std::optional<std::string>(*held) : std::nullopt, std::nullopt});
    return touched->second;
}

void DocDb::putRecord(const QString& store, const Key& key, Json value) {
    Store& s = storeFor(store);
    std::string packedValue = packed::pack(value);
    const size_t change = touch(store, s, key);
    s.records.put(key, packedValue);
    undo_[change].after = std::move(value);
}

bool DocDb::removeRecord(const QString& store, const Key& key) {
    Store& s = storeFor(store);
    if (!s.records.contains(key)) return false;
    const size_t change = touch(store, s, key);
    s.records.erase(key);
    undo_[change].after.reset();
    return true;
}

Key DocDb::addRecord(const QString& store, Json value) {
    Store& s = storeFor(store);
    lastIntKeysBefore_.try_emplace(store, s.lastIntKey);
    qint64 next = s.lastIntKey + 1;
    while (s.records.contains(Key(next))) ++next;
    s.lastIntKey = next;
    putRecord(store, Key(next), std::move(value));
    return Key(next);
}

void DocDb::commitTransaction() {
    QByteArray lines;
    qint64 added = 0, obsolete = 0;
    // The records written whose large texts can now be read from their lines.
    std::vector<std::pair<const Undo*, std::string>> toDisk;
    // The changes that leave a line: every line but the last is marked, so that a reading never takes a
    // part of the transaction without the rest.
    std::vector<const Undo*> written;
    written.reserve(undo_.size());
    for (const Undo& change : undo_) {
        // Added and removed again: nothing to write.
        if (change.before || stores_.at(change.store).records.contains(change.key)) written.push_back(&change);
    }
    for (size_t i = 0; i < written.size(); ++i) {
        const Undo& change = *written[i];
        const Store& s = stores_.at(change.store);
        const auto now = s.records.find(change.key);
        const bool held = change.before.has_value();
        const Json* value = nullptr;
        Json unpacked;
        if (now) {
            if (!change.after) unpacked = wholeValue(change.store, change.key, *now);
            value = change.after ? &*change.after : &unpacked;
        }
        const QByteArray line =
            file::recordLine(codec_, change.store.toStdString(), change.key, value, i + 1 < written.size());
        if (now) {
            if (auto onDisk = leftOnDisk(*now, {quint64(fileSize_ + lines.size()), quint64(line.size())}))
                toDisk.emplace_back(&change, std::move(*onDisk));
        }
        lines += line;
        lines += '\n';
        ++added;
        if (held) ++obsolete;
    }
    if (added > 0) append(lines);
    for (const auto& [change, value] : toDisk) stores_.at(change->store).records.put(change->key, value);
    lineCount_ += added;
    obsoleteCount_ += obsolete;
    inTransaction_ = false;
    undo_.clear();
    touched_.clear();
    lastIntKeysBefore_.clear();
    if (needsCompaction()) {
        try {
            compact();
        } catch (const std::exception& e) {
            // The commit is on disk; the log stays valid and is compacted at a later commit or opening.
            std::fprintf(stderr, "store: compaction failed: %s\n", e.what());
        }
    }
}

void DocDb::rollbackTransaction() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        auto& records = stores_[it->store].records;
        if (it->before) {
            records.put(it->key, *it->before);
        } else {
            records.erase(it->key);
        }
    }
    for (auto& [store, lastIntKey] : lastIntKeysBefore_) stores_[store].lastIntKey = lastIntKey;
    inTransaction_ = false;
    undo_.clear();
    touched_.clear();
    lastIntKeysBefore_.clear();
}

bool DocDb::needsCompaction() const { return obsoleteCount_ > 5 && double(obsoleteCount_) > 0.2 * double(lineCount_); }

void DocDb::copyStores(const DocDb& source, DocDb& target, const QStringList& stores) {
    target.transaction([&](Txn& txn) {
        for (const QString& store : stores) {
            const Store* s = source.storeOf(store);
            if (!s) continue;
            s->records.forEach([&](const RecordMap::Entry& entry) {
                Key key = s->records.keyOf(entry);
                Json value = source.wholeValue(store, key, s->records.valueOf(entry));
                txn.put(store, key, std::move(value));
            });
        }
    });
}

// ---- DocDb: compaction ------------------------------------------------------------------------------

void DocDb::compact() {
    const QString temporary = temporaryPath(path_);
    if (QFileInfo::exists(temporary)) QFile::remove(temporary);
    try {
        writeCompacted(temporary);
    } catch (...) {
        // A rewrite that could not finish is no use to a later opening: the database file stays as it was.
        QFile::remove(temporary);
        throw;
    }
}

void DocDb::writeCompacted(const QString& temporary) {
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)) throw Error("cannot create the compaction file");

    QByteArray batch = file::headerLine(header_) + '\n';
    qint64 written = 1;
    qint64 bytes = 0;
    auto flush = [&] {
        if (out.write(batch) != batch.size()) throw Error("cannot write the compaction file");
        bytes += batch.size();
        batch.clear();
    };

    struct Entry {
        const QString* name;
        const std::string* store;
        const RecordMap* records;
        const RecordMap::Entry* entry;
    };
    std::vector<std::string> storeNames;
    storeNames.reserve(stores_.size());
    std::vector<Entry> entries;
    for (const auto& [name, store] : stores_) storeNames.push_back(name.toStdString());
    size_t index = 0;
    for (const auto& [name, store] : stores_) {
        store.records.forEach([&](const RecordMap::Entry& entry) {
            entries.push_back({&name, &storeNames[index], &store.records, &entry});
        });
        ++index;
    }

    // The records with parts on disk, held again with the places of their new lines once the file is replaced.
    struct Moved {
        const QString* store;
        Key key;
        std::string value;
    };
    std::vector<Moved> moved;
    std::vector<QByteArray> lines;
    for (size_t start = 0; start < entries.size(); start += kSealBlock) {
        const size_t count = std::min(kSealBlock, entries.size() - start);
        lines.assign(count, QByteArray());
        file::parallelFor(count, [&](size_t i) {
            const Entry& e = entries[start + i];
            const Json value = wholeValue(*e.name, e.records->keyOf(*e.entry), e.records->valueOf(*e.entry));
            lines[i] = file::recordLine(codec_, *e.store, e.records->keyOf(*e.entry), &value);
        });
        for (size_t i = 0; i < count; ++i) {
            const QByteArray& line = lines[i];
            const Entry& e = entries[start + i];
            const LineRef where{quint64(bytes + batch.size()), quint64(line.size())};
            if (auto value = leftOnDisk(e.records->valueOf(*e.entry), where))
                moved.push_back({e.name, e.records->keyOf(*e.entry), std::move(*value)});
            batch += line;
            batch += '\n';
            ++written;
            if (batch.size() > kBatchChars) flush();
        }
    }
    flush();
    if (!out.flush() || ::fsync(out.handle()) != 0) throw Error("cannot write the compaction file");
    out.close();
    // rename() replaces the old file in one step; an opening still finishes a rewrite whose old file is gone.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path_).constData()) != 0) {
        throw Error("cannot replace the database file");
    }
    lineCount_ = written;
    obsoleteCount_ = 0;
    fileSize_ = bytes;
    for (const Moved& m : moved) stores_.at(*m.store).records.put(m.key, m.value);
}

}  // namespace docdb
