// The account database at full size: 100,000 sealed message-sized records (QUILVARET_BENCH_RECORDS sets
// another number). Opening should take under 200 ms and less processor time, all threads together, than
// SQLCipher takes on one core to read the same records and parse each into the same JSON value; a commit
// must not depend on the database's size.
//
// Counters: file_MB (size of the database file), peak_MB (peak resident memory during the benchmark above
// what the process held before it), peak_per_file (peak_MB / file_MB), held_MB (memory the open database
// keeps), cpu_ms (processor time of every thread of the process during the open).
//
// The record map on its own, with as many records under integer keys or under message-id texts: a record
// found by its key (keys taken in a scattered order), and a walk that makes every record's key.
//
// With libsqlcipher-dev installed, the same records go into an SQLCipher database (one row per record:
// store, key and the record's JSON text) under the same 32-byte key, and two more cases run:
//   BM_SqlCipherRead        open, key, and step through every row reading its columns;
//   BM_SqlCipherReadParse   the same, and each row parsed into a JSON value kept in an ordered map, as
//                           the document database holds its records; it prints our_cpu_ratio, the open's
//                           cpu_ms over this case's processor time (below 1 is the goal).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>

#ifdef QUILVARET_HAVE_SQLCIPHER
#include <sqlite3.h>
#endif

#include "core/store/docdb.h"
#include "core/store/docdb_file.h"
#include "core/store/record_map.h"
#include "core/store/store_crypt.h"

namespace {

// QUILVARET_BENCH_RECORDS sets another size (10,000 or 300,000, to see how the open scales).
const int kRecords = [] {
    const int wanted = qEnvironmentVariableIntValue("QUILVARET_BENCH_RECORDS");
    return wanted > 0 ? wanted : 100'000;
}();

const QByteArray& storeKey() {
    static const QByteArray key(32, '\x42');
    return key;
}

// prefix + the number + suffix (built step by step: GCC 12 warns falsely on "literal" + std::string).
std::string numbered(const char* prefix, int n, const char* suffix = "") {
    std::string text(prefix);
    text += std::to_string(n);
    text += suffix;
    return text;
}

Json messageRow(int i) {
    std::string at = numbered("2024-05-", 10 + i % 18, "T12:");
    at += numbered("", 10 + i % 50, ":00.000Z");
    return Json{
        {"id", numbered("m", 1'000'000 + i)},
        {"chat_id", 1000 + i % 50},
        {"sender_member_id", 20 + i % 7},
        {"at", at},
        {"mine", i % 3 == 0},
        {"status", 3},
        {"kind", "text"},
        {"body", numbered("A message of ordinary length, with a few words about lunch, plans for the weekend and ", i)},
        {"payload", Json{{"t", "text"}, {"v", 1}, {"body", "same text as the body"}, {"ref", numbered("ref-", i)}}},
    };
}

// Writes the file line by line, so that building it leaves no trace in the peak memory of opening. With
// oneTransaction the records are the lines of one transaction, as a restore or a history import writes
// them; otherwise each is a transaction of its own.
QString writeDatabase(const QString& file, bool oneTransaction) {
    const auto codec = std::optional(StoreCrypt::codec(storeKey()));
    std::ofstream out(QFile::encodeName(file).toStdString(), std::ios::binary);
    out << docdb::file::headerLine(docdb::file::makeHeader(1, codec)).toStdString() << '\n';
    for (int i = 0; i < kRecords; ++i) {
        const Json row = messageRow(i);
        const bool more = oneTransaction && i + 1 < kRecords;
        out << docdb::file::recordLine(codec, "messages", docdb::Key(row["id"].get<std::string>()), &row, more)
                   .toStdString()
            << '\n';
    }
    return file;
}

QTemporaryDir& scratchDir() {
    static QTemporaryDir dir;
    return dir;
}

const QString& databaseFile(bool oneTransaction = false) {
    static const QString lines = writeDatabase(scratchDir().filePath("bench.db"), false);
    if (!oneTransaction) return lines;
    static const QString together = writeDatabase(scratchDir().filePath("together.db"), true);
    return together;
}

double fileMegabytes(bool oneTransaction = false) {
    return double(QFileInfo(databaseFile(oneTransaction)).size()) / (1 << 20);
}

// A line of /proc/self/status in MiB: VmHWM (peak resident memory) or VmRSS (resident now).
double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}
double peakMegabytes() { return statusMegabytes("VmHWM"); }

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Processor time of every thread of the process so far, in milliseconds.
double processCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time of the latest store open, for the ratio the SQLCipher case prints.
double lastOpenCpuMs = 0;

// A scratch copy of the database file, for benchmarks that change it.
QString scratchCopy() {
    const QString copy = databaseFile() + ".scratch.db";
    QFile::remove(copy);
    QFile::copy(databaseFile(), copy);
    return copy;
}

// Memory above what the process held before the benchmark (Qt and the benchmark library).
void reportMemory(benchmark::State& state, double startMegabytes, bool oneTransaction = false) {
    state.counters["file_MB"] = fileMegabytes(oneTransaction);
    state.counters["peak_MB"] = peakMegabytes() - startMegabytes;
    state.counters["peak_per_file"] = (peakMegabytes() - startMegabytes) / fileMegabytes(oneTransaction);
}

void openSealed(benchmark::State& state, bool oneTransaction) {
    databaseFile(oneTransaction);
    const double before = statusMegabytes("VmRSS");
    double held = 0;
    double cpu = 0;
    resetPeak();
    for (auto _ : state) {
        const double cpuBefore = processCpuMs();
        auto db = docdb::DocDb::open(databaseFile(oneTransaction), StoreCrypt::codec(storeKey()));
        if (db->count("messages") != qsizetype(kRecords)) state.SkipWithError("the open gave another number of records");
        cpu = processCpuMs() - cpuBefore;
        held = statusMegabytes("VmRSS") - before;
        state.PauseTiming();  // closing and freeing the records is not part of opening
        db.reset();
        state.ResumeTiming();
    }
    reportMemory(state, before, oneTransaction);
    state.counters["held_MB"] = held;
    state.counters["cpu_ms"] = cpu;
    if (!oneTransaction) lastOpenCpuMs = cpu;
}

void BM_OpenSealed(benchmark::State& state) { openSealed(state, false); }
// The same records as the lines of one transaction.
void BM_OpenSealedOneTransaction(benchmark::State& state) { openSealed(state, true); }

void BM_CommitOne(benchmark::State& state) {
    auto db = docdb::DocDb::open(scratchCopy(), StoreCrypt::codec(storeKey()));
    const double before = statusMegabytes("VmRSS");
    resetPeak();
    int i = 0;
    for (auto _ : state) {
        // New keys only: overwrites would make the log compact itself in the middle of the timing.
        const Json row = messageRow(kRecords + i++);
        db->put("messages", docdb::Key(row["id"].get<std::string>()), row);
    }
    reportMemory(state, before);
}

void BM_Compact(benchmark::State& state) {
    auto db = docdb::DocDb::open(scratchCopy(), StoreCrypt::codec(storeKey()));
    const double before = statusMegabytes("VmRSS");
    resetPeak();
    for (auto _ : state) db->compact();
    reportMemory(state, before);
}

// A record map of kRecords message-sized values, under integer keys (every third integer) or under
// message-id texts, read in key order as an opening reads them.
template <bool IntKeys>
docdb::Key mapKey(int i) {
    if constexpr (IntKeys) return docdb::Key(qint64(i) * 3);
    return docdb::Key(numbered("m", 1'000'000 + i));
}

template <bool IntKeys>
const docdb::RecordMap& recordMap() {
    static const docdb::RecordMap map = [] {
        docdb::RecordMap records;
        const std::string value(300, 'v');
        for (int i = 0; i < kRecords; ++i) records.append(mapKey<IntKeys>(i), value);
        return records;
    }();
    return map;
}

template <bool IntKeys>
void BM_RecordMapFind(benchmark::State& state) {
    const docdb::RecordMap& map = recordMap<IntKeys>();
    std::mt19937 random(5);
    std::vector<docdb::Key> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(mapKey<IntKeys>(int(random() % kRecords)));
    size_t n = 0;
    for (auto _ : state) {
        const auto value = map.find(keys[n++ % keys.size()]);
        if (!value) state.SkipWithError("a held key was not found");
        benchmark::DoNotOptimize(value);
    }
}

template <bool IntKeys>
void BM_RecordMapWalk(benchmark::State& state) {
    const docdb::RecordMap& map = recordMap<IntKeys>();
    for (auto _ : state) {
        qint64 sum = 0;
        map.forEach([&](const docdb::RecordMap::Entry& entry) {
            const docdb::Key key = map.keyOf(entry);
            sum += IntKeys ? key.toInt() : qint64(key.utf8().size());
            sum += qint64(map.valueOf(entry).size());
        });
        benchmark::DoNotOptimize(sum);
    }
}

#ifdef QUILVARET_HAVE_SQLCIPHER

const char* const kSqlCipherTable = "CREATE TABLE records (store TEXT, key TEXT, value TEXT, PRIMARY KEY (store, key))";

std::string keyPragma() {
    std::string pragma = "PRAGMA key = \"x'";
    pragma += storeKey().toHex().toStdString();
    pragma += "'\"";
    return pragma;
}

bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The same 100,000 records in an SQLCipher database under the same key.
const QString& sqlCipherFile() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath("bench.sqlcipher");
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(file).constData(), &db);
        exec(db, keyPragma());
        exec(db, kSqlCipherTable);
        exec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO records VALUES ('messages', ?, ?)", -1, &insert, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            const Json row = messageRow(i);
            const std::string key = row["id"].get<std::string>();
            const std::string value = row.dump();
            sqlite3_bind_text(insert, 1, key.c_str(), int(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(db, "COMMIT");
        sqlite3_close(db);
        return file;
    }();
    return path;
}

// Opens the SQLCipher file and steps through every row; `take` sees each row's key and value text.
template <class Take>
qint64 readSqlCipher(Take take) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(sqlCipherFile()).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("SQLCipher: cannot open");
    exec(db, keyPragma());
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT store, key, value FROM records", -1, &select, nullptr) != SQLITE_OK)
        throw std::runtime_error("SQLCipher: the key does not open the file");
    qint64 rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        const int keySize = sqlite3_column_bytes(select, 1);
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
        const int valueSize = sqlite3_column_bytes(select, 2);
        take(std::string_view(key, size_t(keySize)), std::string_view(value, size_t(valueSize)));
        ++rows;
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return rows;
}

void BM_SqlCipherRead(benchmark::State& state) {
    sqlCipherFile();
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuMs();
        size_t bytes = 0;
        const qint64 rows = readSqlCipher([&](std::string_view, std::string_view value) { bytes += value.size(); });
        if (rows != kRecords) state.SkipWithError("SQLCipher gave another number of rows");
        benchmark::DoNotOptimize(bytes);
        cpu = processCpuMs() - cpuBefore;
    }
    state.counters["cpu_ms"] = cpu;
}

void BM_SqlCipherReadParse(benchmark::State& state) {
    sqlCipherFile();
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuMs();
        std::map<std::string, Json> records;
        readSqlCipher([&](std::string_view key, std::string_view value) {
            std::optional<Json> parsed = json::parse(QByteArrayView(value.data(), qsizetype(value.size())));
            records.emplace_hint(records.end(), std::string(key), std::move(parsed).value_or(Json()));
        });
        if (records.size() != size_t(kRecords)) state.SkipWithError("SQLCipher gave another number of rows");
        cpu = processCpuMs() - cpuBefore;
    }
    state.counters["cpu_ms"] = cpu;
    if (lastOpenCpuMs > 0) state.counters["our_cpu_ratio"] = lastOpenCpuMs / cpu;
}

#endif

BENCHMARK(BM_OpenSealed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenSealedOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1);
#ifdef QUILVARET_HAVE_SQLCIPHER
BENCHMARK(BM_SqlCipherRead)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqlCipherReadParse)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif
BENCHMARK(BM_CommitOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecordMapFind<true>)->Name("BM_RecordMapFindIntKey")->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RecordMapFind<false>)->Name("BM_RecordMapFindTextKey")->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RecordMapWalk<true>)->Name("BM_RecordMapWalkIntKeys")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordMapWalk<false>)->Name("BM_RecordMapWalkTextKeys")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
