// The local store at a busy account's size: 50 chats with 2,000 messages each, in a sealed database with a
// blob store. Timed: opening the chat list, paging the newest 50 rows of a chat, the first page after the
// store opened (which builds the per-chat index once), and searches (the chat list's, a word typed letter by
// letter). Paging reads only the rows it gives;
// "page_by_full_find" shows what a find over every message would cost instead, and "index_newest50" the
// index's own part of a page. The first page after opening also prints index_MB, the heap the per-chat index
// holds.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>

#include "core/store/store.h"
#include "core/store/store_crypt.h"

namespace {

constexpr int kChats = 50;
constexpr int kPerChat = 2'000;

std::string numbered(const char* prefix, int n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

std::string timeOf(int i) {
    char at[40];
    std::snprintf(at, sizeof at, "2024-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i / 200'000 % 12,
                  1 + i / 7'200 % 28, i / 300 % 24, i / 5 % 60, i % 60);
    return at;
}

Json messageRow(int i) {
    const int chat = 1000 + i % kChats;
    return Json{
        {"id", numbered("m", 1'000'000 + i)},
        {"chat_id", chat},
        {"sender_member_id", 20 + i % 7},
        {"at", timeOf(i)},
        {"mine", i % 3 == 0},
        {"status", 3},
        {"kind", "text"},
        {"body", numbered(i % 97 ? "A message of ordinary length, about lunch, plans for the weekend and "
                                 : "Remember the Zeppelin tickets ",
                          i)},
        {"payload", Json{{"t", "text"}, {"v", 1}, {"ref", numbered("ref-", i)}}},
    };
}

// Tasks of the store finish before they return: their value is there at once.
template <class T>
QCoro::Task<> into(QCoro::Task<T> task, std::optional<T>* out) {
    *out = co_await std::move(task);
}

template <class T>
T now(QCoro::Task<T> task) {
    std::optional<T> out;
    into(std::move(task), &out);
    if (!out) throw std::runtime_error("store task did not finish at once");
    return std::move(*out);
}

struct Account {
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store;

    Account() {
        const QByteArray key(32, '\x42');
        auto db = docdb::DocDb::open(dir.filePath("msg_bench.db"), StoreCrypt::codec(key));
        db->transaction([](docdb::Txn& txn) {
            for (int c = 0; c < kChats; ++c)
                txn.put(LocalStore::kChats, 1000 + c,
                        Json{{"id", 1000 + c},
                             {"type", c % 4 ? "direct" : "group"},
                             {"title", numbered("Chat ", c)},
                             {"last_at", timeOf(kChats * kPerChat - kChats + c)},
                             {"local", {{"unread", c % 5}}}});
            for (int i = 0; i < kChats * kPerChat; ++i) {
                Json row = messageRow(i);
                const QString id = QString::fromStdString(row["id"].get<std::string>());
                txn.put(LocalStore::kMessages, id, std::move(row));
            }
        });
        store = std::make_unique<LocalStore>(
            std::move(db), "msg_bench", std::make_unique<DiskBlobs>(dir.filePath("blobs_msg_bench"), key),
            dir.path());
        now(store->messagesOf(1000, 1));  // builds the index, as the first chat opened after start does
    }
};

Account& account() {
    static Account instance;
    return instance;
}

void chatList(benchmark::State& state) {
    LocalStore& store = *account().store;
    for (auto _ : state) benchmark::DoNotOptimize(now(store.chats()));
}
BENCHMARK(chatList)->Unit(benchmark::kMicrosecond);

void pageNewest50(benchmark::State& state) {
    LocalStore& store = *account().store;
    int chat = 0;
    for (auto _ : state) {
        auto rows = now(store.messagesOf(1000 + chat++ % kChats, 50));
        if (rows.size() != 50) state.SkipWithError("short page");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(pageNewest50)->Unit(benchmark::kMicrosecond);

// For comparison: the same page from a find over every message of the account.
void pageByFullFind(benchmark::State& state) {
    LocalStore& store = *account().store;
    int chat = 0;
    for (auto _ : state) {
        const docdb::Finder finder{docdb::Filter::equals("chat_id", 1000 + chat++ % kChats),
                                   {docdb::SortOrder{"at", false}},
                                   qsizetype(50)};
        benchmark::DoNotOptimize(store.database().find(LocalStore::kMessages, finder));
    }
}
BENCHMARK(pageByFullFind)->Unit(benchmark::kMillisecond);

// Bytes of the heap in use, mapped chunks included.
double heapMegabytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1 << 20);
}

// The first page after opening: one pass over every message to build the index.
void firstPageAfterOpen(benchmark::State& state) {
    LocalStore& store = *account().store;
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();  // dropping the previous index is not part of opening
        store.messagesChangedOutside();
        const double before = heapMegabytes();
        state.ResumeTiming();
        benchmark::DoNotOptimize(now(store.messagesOf(1001, 50)));
        state.PauseTiming();  // the page is gone by now: what is left is the index
        held = heapMegabytes() - before;
        state.ResumeTiming();
    }
    state.counters["index_MB"] = held;
}
BENCHMARK(firstPageAfterOpen)->Unit(benchmark::kMillisecond);

// The index's part of a page: the newest 50 rows' times and ids of a chat.
void indexNewest50(benchmark::State& state) {
    MessageIndex index;
    index.build(account().store->database(), LocalStore::kMessages);
    int chat = 0;
    for (auto _ : state) benchmark::DoNotOptimize(index.newest(1000 + chat++ % kChats, 50));
}
BENCHMARK(indexNewest50)->Unit(benchmark::kMicrosecond);

void searchCommonWord(benchmark::State& state) {
    LocalStore& store = *account().store;
    for (auto _ : state) benchmark::DoNotOptimize(now(store.search("Weekend")));
}
BENCHMARK(searchCommonWord)->Unit(benchmark::kMillisecond);

void searchRareWord(benchmark::State& state) {
    LocalStore& store = *account().store;
    for (auto _ : state) benchmark::DoNotOptimize(now(store.search("zeppelin")));
}
BENCHMARK(searchRareWord)->Unit(benchmark::kMillisecond);

// The chat list's message search while a word is typed: one search over every message per keystroke.
// s_per_keystroke is the time of one of them.
void searchWhileTyping(benchmark::State& state) {
    LocalStore& store = *account().store;
    const QString word = QStringLiteral("zeppelin");
    for (auto _ : state) {
        for (qsizetype typed = 1; typed <= word.size(); ++typed) {
            benchmark::DoNotOptimize(now(store.search(word.left(typed))));
        }
    }
    state.counters["s_per_keystroke"] = benchmark::Counter(
        double(word.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(searchWhileTyping)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
