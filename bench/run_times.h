// The time of each benchmark of a run, kept as the run goes, for the ratios printed at its end. With
// --benchmark_repetitions the quickest repetition counts: the one least disturbed by the rest of the machine.
// The runs themselves go to the reporter --benchmark_format names, so a JSON run stays JSON.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_note.h"

class RunTimes : public benchmark::BenchmarkReporter {
public:
    // Call after benchmark::Initialize, which reads the format.
    RunTimes() : shown_(benchmark::CreateDefaultDisplayReporter()) {}

    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double each = run.real_accumulated_time / double(run.iterations);
                auto [kept, first] = seconds_.try_emplace(run.run_name.str(), each);
                if (!first) kept->second = std::min(kept->second, each);
            }
        shown_->ReportRuns(runs);
    }
    void Finalize() override { shown_->Finalize(); }

    // Real seconds per iteration of the named benchmark, or 0 when it did not run.
    double seconds(const std::string& name) const {
        const auto found = seconds_.find(name);
        return found == seconds_.end() ? 0 : found->second;
    }

    // One line: how many times the reference's time the named benchmark took, against the goal when
    // there is one (a goal of 0 is none).
    void printRatio(const std::string& name, const std::string& reference, double goal = 0) const {
        const double ours = seconds(name), theirs = seconds(reference);
        if (ours <= 0 || theirs <= 0) return;
        if (goal > 0)
            benchNote("%-34s %8.3f ms  = %5.2fx %-28s (goal: at most %.2fx)\n", name.c_str(), ours * 1e3,
                      ours / theirs, reference.c_str(), goal);
        else
            benchNote("%-34s %8.3f ms  = %5.2fx %s\n", name.c_str(), ours * 1e3, ours / theirs, reference.c_str());
    }

private:
    benchmark::BenchmarkReporter* shown_;  // the library's own, kept for the run's life
    std::map<std::string, double> seconds_;
};
