// The channel screen over a channel of 200 posts (texts with markup, polls, reactions, files). Timed:
// loading the posts page by page as the reader nears the top (each page's cards built and laid out), and
// then painting the feed from the newest post to the oldest and back, one visible height at a time; the
// mean and the slowest paint of one step are printed, and should stay well under a frame (16 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "bench_note.h"
#include "bench_session.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "ui/channels/channel_screen.h"

namespace {

// Measures how a channel screen copes with a feed made in memory. postMap turns a post number into
// its JSON, pageOf hands those posts out in pages, and the benchmark scrolls the screen to its top
// until it holds them all, then repaints it step by step. This count ties the steps together: the
// load loop ends only when the screen holds this many posts, so pageOf must be able to serve them
// all. The page source is shared static state, set before the screen is made and emptied after the
// run.
constexpr int kPosts = 200;

const char* const kTexts[] = {
    "*Ferry* times change on _Monday_: the first boat leaves at `06:10` and the last at 22:40.",
    "Market on the quay this Saturday.\n- fish from 07:00\n- flowers from 09:00\n> ask @harbour_desk for a stall",
    "Storm warning until tonight. Stay off the breakwater.",
    ("~Old~ timetable withdrawn; new one attached below. Thanks to everyone who wrote in with corrections and ideas "
     "for the winter service."),
};

// The number alone decides the post, so each run draws the same feed. Post 45 takes text 1 (45 %
// 4), reactions of 6 and 1, and a poll with multi set, since 45 % 20 is 5; post 15 gets a poll
// without it. Polls end in 5 and files in 8, so no post is both.
Json postMap(int id) {
    Json map{{"id", id}, {"kind", "text"}, {"body", kTexts[id % 4]}, {"created_at", "2026-12-17T09:30:00Z"},
             {"views", 1000 + id * 37}, {"comments", id % 7}};
    if (id % 3 == 0) map["reactions"] = {{"👍", id % 40 + 1}, {"❤️", id % 9 + 1}};
    if (id % 10 == 5) {
        map["kind"] = "poll";
        map["poll"] = {{"question", "Which winter timetable?"}, {"options", {"Early", "Late", "Both"}}, {"multi", id % 20 == 5},
                       {"votes", {{"0", 12}, {"1", 30}, {"2", 4}}}, {"voters", 46}};
    }
    if (id % 10 == 8) {
        map["kind"] = "file";
        map["file"] = true;
        map["file_name"] = "timetable-winter.pdf";
        map["file_bytes"] = 482'113;
    }
    return map;
}

// Newest first, counting down from just below the given id, or from 200 when there is none. A
// request for posts before 1 starts at 0 and gives an empty page.
QCoro::Task<QList<ChannelPost>> pageOf(ChannelInfo, std::optional<qint64> before) {
    QList<ChannelPost> page;
    for (int id = before ? int(*before) - 1 : kPosts; id >= 1 && page.size() < ChannelScreen::kPageSize; --id)
        page.append(ChannelPost(postMap(id)));
    co_return page;
}

using Seeded = BenchSession;

// Handling events can queue further ones, so several rounds are run; the count is fixed so that a
// steady flow of events cannot hold it here.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void paint_200_posts(benchmark::State& state) {
    // Made on first use, before the timed loop, and shared by the repetitions.
    static Seeded* seeded = new Seeded;
    ChannelScreen::postSource() = pageOf;
    const ChannelInfo channel(Json{{"id", 5}, {"kind", "public"}, {"name", "Harbour news"}, {"code", "Harbour12345"},
                                   {"followers", 1260}, {"following", true}, {"interaction", "comments"}});
    double loadMs = 0, meanMs = 0, worstMs = 0;
    int steps = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto* screen = new ChannelScreen(seeded->session->channels(), channel);
        screen->resize(1280, 800);
        screen->show();
        while (!screen->posts()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        settle();
        QScrollBar* bar = screen->feed()->verticalScrollBar();
        // Each pass goes to the top, waits for the older page and lets its cards settle before the
        // size is checked again.
        while (screen->posts()->size() < kPosts) {
            bar->setValue(0);
            while (screen->loadingOlder()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            settle();
        }
        loadMs = double(clock.nsecsElapsed()) / 1e6;

        const int step = screen->feed()->viewport()->height();
        double total = 0;
        worstMs = 0;
        steps = 0;
        auto paintAt = [&](int value) {
            bar->setValue(value);
            QElapsedTimer one;
            one.start();
            // repaint draws before it returns, so the clock covers it; the scroll bar's move is
            // already done and not counted.
            screen->feed()->viewport()->repaint();
            const double ms = double(one.nsecsElapsed()) / 1e6;
            total += ms;
            worstMs = std::max(worstMs, ms);
            ++steps;
        };
        // The way up stops short of 0 and the way down starts there. With a maximum of 2000 and a
        // step of 700 the paints are at 2000, 1300, 600, then 0, 700, 1400.
        for (int value = bar->maximum(); value > 0; value -= step) paintAt(value);
        for (int value = 0; value < bar->maximum(); value += step) paintAt(value);
        meanMs = total / std::max(steps, 1);
        delete screen;
        QCoreApplication::processEvents();
    }
    ChannelScreen::postSource() = {};
    state.counters["load_200_ms"] = loadMs;
    state.counters["paint_mean_ms"] = meanMs;
    state.counters["paint_worst_ms"] = worstMs;
    state.counters["paint_steps"] = steps;
    benchNote("200 posts loaded page by page in %.1f ms; one screen's paint: mean %.2f ms, slowest %.2f ms (%d steps)\n",
                loadMs, meanMs, worstMs, steps);
}
// One iteration per repetition, since the figures kept are those of the last pass; each repetition
// loads a new screen.
BENCHMARK(paint_200_posts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) { return runScreenBenchmarks(argc, argv); }
