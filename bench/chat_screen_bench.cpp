// The chat screen over a chat of 20,000 stored messages. Timed: opening the screen until the message list
// first paints its rows (the newest page of stored messages read, the rows built and the visible ones
// measured), which should stay under 50 ms; then scrolling the list from the newest message to the oldest
// and back, one visible height at a time with a paint at each step, the older pages loading on the way. The memory the screen adds over the whole run
// (peak resident memory growth) should stay under 30 MB. Both are printed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "core/session/session.h"
#include "core/store/store.h"
#include "bench_session.h"
#include "peak_memory.h"
#include "support/await.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"

namespace {

constexpr qint64 kChat = 7;
constexpr int kMessages = 20'000;

const char* const kTexts[] = {
    "On my way.",
    "Did anyone see where I left the blue folder? I think it was on the table by the window.",
    "Sounds good to me",
    ("The train is running about ten minutes late, so start without me and I'll catch up when I can. "
     "Order me the soup if they still have it."),
    "😂😂",
    "ok",
};

// The chat's newest stored messages, oldest first.
QCoro::Task<QList<Msg>> newestMessages(LocalStore* store, qint64 chatId, qsizetype newest) {
    std::vector<Json> rows = co_await store->messagesOf(chatId, newest);
    QList<Msg> out;
    out.reserve(qsizetype(rows.size()));
    for (Json& row : rows) out.append(Msg(std::move(row)));
    co_return out;
}

// One account's session over a store holding one group chat with many messages.
struct Seeded : BenchSession {
    Seeded() {
        test::await(store->putChat(kChat, Json{{"id", kChat}, {"type", "group"}, {"title", "Everyone"}, {"member_count", 8}}));
        for (int i = 0; i < kMessages; ++i) {
            char at[40];
            std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + i / 1700, 1 + (i / 60) % 28,
                          8 + (i / 4) % 12, i % 60);
            Json row{{"id", QStringLiteral("m%1").arg(i).toStdString()}, {"chat_id", kChat}, {"kind", "text"}, {"at", at},
                     {"body", kTexts[i % 6]}, {"status", 3}, {"read_sent", true}};
            if (i % 3 == 0) {
                row["mine"] = true;
            } else {
                row["from"] = 2 + i % 5;
            }
            test::await(store->putMessage(row), 60'000);
        }
        test::await(session->loadCachedChats());
    }
};

// One seeded account for both benchmarks, kept to the end of the run.
Seeded* theSeeded() {
    static Seeded* seeded = new Seeded;
    return seeded;
}

// Opens the busiest chat's screen and returns once it has painted with rows.
ChatScreen* openUntilPainted(Seeded& seeded) {
    auto* screen = new ChatScreen(*seeded.session, kChat);
    LocalStore* store = seeded.store.get();
    screen->loadMessages = [store](qint64 chatId, qsizetype newest) { return newestMessages(store, chatId, newest); };
    MessageListView* list = screen->listView();
    bool painted = false;
    // The watch ends here: later paints must not reach this frame's flag.
    const QMetaObject::Connection watch = QObject::connect(list, &MessageListView::painted, list, [&] {
        if (list->model()->rowCount() > 0) painted = true;
    });
    screen->resize(1280, 800);
    screen->show();
    while (!painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QObject::disconnect(watch);
    return screen;
}

void open_and_scroll(benchmark::State& state) {
    Seeded* seeded = theSeeded();
    static bool parts = false;
    if (!parts) {
        parts = true;
        QElapsedTimer clock;
        clock.start();
        const QList<Msg> all = test::await(newestMessages(seeded->store.get(), kChat, kMessages));
        const double readMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        MessageListModel model;
        model.setMessages(all);
        const double rowsMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        MessageListModel again;
        again.setMessages(all);
        const double againMs = double(clock.nsecsElapsed()) / 1e6;
        benchNote("every message: reading the stored messages %.1f ms, building the rows %.1f ms (%.1f ms again)\n",
                    readMs, rowsMs, againMs);
    }
    double firstPaintMs = 0;
    double scrollMs = 0;
    int steps = 0;
    int rows = 0;
    for (auto _ : state) {
        PeakMemory peak;
        peak.start();
        QElapsedTimer clock;
        clock.start();
        ChatScreen* screen = openUntilPainted(*seeded);
        MessageListView* list = screen->listView();
        firstPaintMs = double(clock.nsecsElapsed()) / 1e6;
        rows = list->model()->rowCount();

        clock.restart();
        steps = 0;
        const qreal step = list->visibleHeight();
        // Up to the oldest message, the pages it needs loading as the list nears its end.
        while (list->offset() < list->maxOffset() || !screen->allLoaded()) {
            list->jumpTo(list->offset() + step);
            list->viewport()->repaint();
            QCoreApplication::processEvents();
            ++steps;
            if (steps > 100'000) {
                state.SkipWithError("the oldest message was never reached");
                break;
            }
        }
        while (list->offset() > 0) {
            list->jumpTo(list->offset() - step);
            list->viewport()->repaint();
            ++steps;
        }
        scrollMs = double(clock.nsecsElapsed()) / 1e6;
        peak.report(state, "chat screen, 20,000 messages, opened and scrolled end to end");
        delete screen;
        QCoreApplication::processEvents();
    }
    state.counters["first_paint_ms"] = firstPaintMs;
    state.counters["scroll_ms"] = scrollMs;
    state.counters["scroll_step_ms"] = steps > 0 ? scrollMs / steps : 0;
    state.counters["scroll_steps"] = steps;
    state.counters["rows"] = rows;
    benchNote("first paint %.1f ms (%d rows); scroll end to end and back %.1f ms in %d steps (%.2f ms a step)\n",
              firstPaintMs, rows, scrollMs, steps, steps > 0 ? scrollMs / steps : 0);
}
BENCHMARK(open_and_scroll)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Opening alone, until the first paint with rows: the figure above without the scrolling, repeated.
void first_paint(benchmark::State& state) {
    Seeded* seeded = theSeeded();
    for (auto _ : state) {
        ChatScreen* screen = openUntilPainted(*seeded);
        state.PauseTiming();
        delete screen;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(first_paint)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return runScreenBenchmarks(argc, argv); }
