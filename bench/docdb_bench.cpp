// The account database at full size: 100,000 sealed message-sized records. Opening must stay under 2 s
// and under three times the file size in memory; a commit must not depend on the database's size.
//
// Counters: file_MB (size of the database file), peak_MB (peak resident memory during the benchmark above
// what the process held before it), peak_per_file (peak_MB / file_MB), held_MB (memory the open database
// keeps).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fstream>
#include <string>

#include "core/store/docdb.h"
#include "core/store/docdb_file.h"
#include "core/store/store_crypt.h"

namespace {

constexpr int kRecords = 100'000;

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

// Writes the file line by line, so that building it leaves no trace in the peak memory of opening.
const QString& databaseFile() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath("bench.db");
        const auto codec = std::optional(StoreCrypt::codec(storeKey()));
        std::ofstream out(QFile::encodeName(file).toStdString(), std::ios::binary);
        out << docdb::file::headerLine(docdb::file::makeHeader(1, codec)).toStdString() << '\n';
        for (int i = 0; i < kRecords; ++i) {
            const Json row = messageRow(i);
            out << docdb::file::recordLine(codec, "messages", docdb::Key(row["id"].get<std::string>()), &row)
                       .toStdString()
                << '\n';
        }
        return file;
    }();
    return path;
}

double fileMegabytes() { return double(QFileInfo(databaseFile()).size()) / (1 << 20); }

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

// A scratch copy of the database file, for benchmarks that change it.
QString scratchCopy() {
    const QString copy = databaseFile() + ".scratch.db";
    QFile::remove(copy);
    QFile::copy(databaseFile(), copy);
    return copy;
}

// Memory above what the process held before the benchmark (Qt and the benchmark library).
void reportMemory(benchmark::State& state, double startMegabytes) {
    state.counters["file_MB"] = fileMegabytes();
    state.counters["peak_MB"] = peakMegabytes() - startMegabytes;
    state.counters["peak_per_file"] = (peakMegabytes() - startMegabytes) / fileMegabytes();
}

void BM_OpenSealed(benchmark::State& state) {
    databaseFile();
    const double before = statusMegabytes("VmRSS");
    double held = 0;
    resetPeak();
    for (auto _ : state) {
        auto db = docdb::DocDb::open(databaseFile(), StoreCrypt::codec(storeKey()));
        benchmark::DoNotOptimize(db->count("messages"));
        held = statusMegabytes("VmRSS") - before;
    }
    reportMemory(state, before);
    state.counters["held_MB"] = held;
}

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

BENCHMARK(BM_OpenSealed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CommitOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
