// Reading an assistant answer (blocks, then each block's inline runs, as the answer's view does) on
// answers of one size: an ordinary one with headings, lists, links, code and a small table, and hostile
// ones built from a single unit that never completes or that asks for a huge table. Each hostile answer's
// time is printed at the end against the ordinary answer's in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/text/ai_markdown.h"
#include "run_times.h"

namespace {

constexpr qsizetype kSize = 48 * 1024;

const QString kOrdinary = QStringLiteral(
    "## Planting plan\n\n"
    "Here is **what to sow** this month, with `spacing` in cm and a [guide](https://garden.example/sow).\n\n"
    "- Beans: sow *after* the last frost\n"
    "  - climbing ones need canes\n"
    "1. Dig the bed\n"
    "2. Rake it _fine_\n\n"
    "> Water in the evening.\n\n"
    "| crop | spacing | weeks |\n"
    "|:-----|:-------:|------:|\n"
    "| beans | 15 | 10 |\n"
    "| peas | 5 | 12 |\n\n"
    "```\nrows = bed / spacing\n```\n\n");

// The unit repeated up to the size (the last copy cut off).
QString filled(const QString& head, const QString& unit) {
    QString text = head;
    while (text.size() < kSize) text += unit;
    text.truncate(kSize);
    return text;
}

struct Answer {
    const char* name;
    QString text;
};

const QList<Answer>& answers() {
    static const QList<Answer> all = {
        {"ordinary", filled({}, kOrdinary)},
        {"brackets", filled({}, QStringLiteral("["))},
        {"open_links", filled({}, QStringLiteral("[a]("))},
        {"open_titles", filled({}, QStringLiteral("[a](b \""))},
        {"open_autolinks", filled({}, QStringLiteral("<https://"))},
        {"emphasis", filled({}, QStringLiteral("*_~~**__"))},
        {"backticks", filled({}, QStringLiteral("`` ` "))},
        {"wide_table", filled(QString(2000, u'|') + QStringLiteral("\n|-|\n"), QStringLiteral("|\n"))},
        {"tall_table", filled(QStringLiteral("|a|b|c|d|\n|-|-|-|-|\n"), QStringLiteral("|\n"))},
        {"heading_blanks", filled(QStringLiteral("# a"), QStringLiteral(" "))},
    };
    return all;
}

void readAnswer(benchmark::State& state, const Answer& answer) {
    for (auto _ : state) {
        qsizetype runs = 0;
        for (const ai_markdown::Block& block : ai_markdown::parse(answer.text)) {
            runs += ai_markdown::inlineRuns(block.text).size();
            for (const QString& cell : block.header) runs += ai_markdown::inlineRuns(cell).size();
            for (const QStringList& row : block.rows)
                for (const QString& cell : row) runs += ai_markdown::inlineRuns(cell).size();
        }
        benchmark::DoNotOptimize(runs);
    }
    state.SetBytesProcessed(state.iterations() * answer.text.size() * 2);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Answer& answer : answers())
        benchmark::RegisterBenchmark((std::string("read/") + answer.name).c_str(), readAnswer, answer)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RunTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    benchNote("\nEach answer of %lld characters against the ordinary one:\n", static_cast<long long>(kSize));
    for (const Answer& answer : answers().mid(1))
        times.printRatio(std::string("read/") + answer.name, "read/ordinary", 3.0);
    return 0;
}
