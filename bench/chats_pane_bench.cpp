// The chats tab of a very busy account: 5,000 chats and 10,000 stored messages. Timed: one keystroke in
// the search field, from the changed text to the painted list (the rows, the name filter, the message
// search and a paint of the visible rows). Each keystroke is one frame and should take under 16 ms; the
// slowest keystroke of each run is reported as max_ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>

#include "core/app/app_state.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kChats = 5'000;
constexpr int kMessages = 10'000;

std::string timeOf(int i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    return at;
}

Json chatRow(int i) {
    Json chat{{"id", 10'000 + i}, {"member_count", 6}};
    if (i % 3 == 0) {
        chat["type"] = "group";
        chat["title"] = "Weekend hikers Ümlaut " + std::to_string(i);
    } else {
        chat["type"] = "direct";
        chat["other"] = Json{{"user_id", 100'000 + i},
                             {"username", "person." + std::to_string(i)},
                             {"display_name", "Person Número " + std::to_string(i)}};
    }
    return chat;
}

Json localOf(int i) {
    Json local{{"last_text", "See you tomorrow at the station " + std::to_string(i)}, {"unread", i % 4}};
    if (i % 9 != 0) local["last_at"] = timeOf(i);
    if (i % 50 == 0) local["pinned"] = true;
    if (i % 13 == 0) local["archived"] = true;
    return local;
}

// A signed-in account whose server cannot be reached, with the busy account's chats and messages.
struct BusyAccount {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<AppState> state;

    BusyAccount() {
        NotifyCache::setFolder(dir.filePath("files"));
        const QString server = QStringLiteral("http://127.0.0.1:9");
        const Account account(Api::normaliseServer(server), 1, QStringLiteral("alice"), std::nullopt, 10,
                              QStringLiteral("t1"));
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({account})));
        state = std::make_unique<AppState>(secure, dir.path(), server);
        state->openStore = [this](QString dbName) -> QCoro::Task<std::unique_ptr<LocalStore>> {
            co_return co_await LocalStore::open(*secure, dir.path(), dbName);
        };
        test::await(state->load());
        Session& session = *state->session();
        for (int i = 0; i < kChats; ++i) {
            test::await(session.store().putChat(10'000 + i, chatRow(i)));
            test::await(session.store().setLocal(10'000 + i, localOf(i)));
        }
        for (int i = 0; i < kMessages; ++i)
            test::await(session.store().putMessage(Json{{"id", "m" + std::to_string(i)},
                                                       {"chat_id", 10'000 + i % kChats},
                                                       {"kind", "text"},
                                                       {"body", "Are we still on for the station at " + std::to_string(i)},
                                                       {"at", timeOf(i)}}));
        test::await(session.loadCachedChats());
    }
    ~BusyAccount() {
        state->dispose();
        NotifyCache::setFolder({});
    }
};

// The busy account's chats tab in a window of a phone's width, shown and settled.
struct ShownPane {
    BusyAccount account;
    // The light theme is built before the pane, which takes its colours as it is made.
    static AppState& inLightTheme(AppState& state) {
        buildTheme(false);
        return state;
    }
    ChatListPane pane{inLightTheme(*account.state)};
    ShownPane() {
        pane.resize(420, 800);
        pane.show();
        QCoreApplication::processEvents();
    }
};

void typeWhat(benchmark::State& state, const QString& text) {
    ShownPane shown;
    ChatListPane& pane = shown.pane;
    pane.findChat();
    QCoreApplication::processEvents();
    double slowest = 0;
    double total = 0;
    qint64 strokes = 0;
    for (auto _ : state) {
        for (int n = 1; n <= text.size(); ++n) {
            QElapsedTimer frame;
            frame.start();
            pane.setQuery(text.left(n));
            const double typed = frame.nsecsElapsed() / 1e6;
            // The frame: the delayed layout, the message search's answer and the paint.
            QCoreApplication::processEvents();
            const double settled = frame.nsecsElapsed() / 1e6;
            pane.repaint();
            const double ms = frame.nsecsElapsed() / 1e6;
            // CHATS_BENCH_EACH=1 prints every keystroke's time, and its parts: the rebuild on the changed
            // text, the events that follow and the paint.
            if (qEnvironmentVariableIsSet("CHATS_BENCH_EACH"))
                std::fprintf(stderr, "%d: %.2f ms (text %.2f, events %.2f, paint %.2f)\n", n, ms, typed,
                             settled - typed, ms - settled);
            slowest = std::max(slowest, ms);
            total += ms;
            ++strokes;
        }
        pane.setQuery(QString());
        QCoreApplication::processEvents();
    }
    state.counters["max_ms"] = slowest;
    state.counters["mean_ms"] = strokes ? total / double(strokes) : 0;
    state.counters["rows"] = double(pane.model()->rowCount());
}

void type_a_name(benchmark::State& state) {
    typeWhat(state, QStringLiteral("person numero 12"));
}
BENCHMARK(type_a_name)->Unit(benchmark::kMillisecond)->Iterations(3);

void type_a_message(benchmark::State& state) {
    typeWhat(state, QStringLiteral("the station at 77"));
}
BENCHMARK(type_a_message)->Unit(benchmark::kMillisecond)->Iterations(3);

// Rows never drawn before: the list scrolled down a page at a time, each page painted; every row that
// comes into view has its picture made. Reported per page (ms per page, and its slowest page).
void scroll_new_rows(benchmark::State& state) {
    ShownPane shown;
    ChatListPane& pane = shown.pane;
    pane.repaint();
    QScrollBar* bar = pane.view()->verticalScrollBar();
    const int page = pane.view()->viewport()->height();
    double slowest = 0;
    double total = 0;
    qint64 pages = 0;
    for (auto _ : state) {
        if (bar->value() + page > bar->maximum()) {
            state.PauseTiming();
            bar->setValue(0);
            pane.repaint();
            state.ResumeTiming();
        }
        QElapsedTimer frame;
        frame.start();
        bar->setValue(bar->value() + page);
        pane.view()->viewport()->repaint();
        const double ms = frame.nsecsElapsed() / 1e6;
        slowest = std::max(slowest, ms);
        total += ms;
        ++pages;
    }
    state.counters["max_ms"] = slowest;
    state.counters["mean_ms"] = pages ? total / double(pages) : 0;
}
BENCHMARK(scroll_new_rows)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
