// The time of each benchmark of a run, kept as the run goes, for the ratios printed at its end. With
// --benchmark_repetitions the quickest repetition counts: the one least disturbed by the rest of the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RunTimes : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double each = run.real_accumulated_time / double(run.iterations);
                auto [kept, first] = seconds_.try_emplace(run.run_name.str(), each);
                if (!first) kept->second = std::min(kept->second, each);
            }
        ConsoleReporter::ReportRuns(runs);
    }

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
        std::printf("%-34s %8.3f ms  = %5.2fx %-28s", name.c_str(), ours * 1e3, ours / theirs,
                    reference.c_str());
        if (goal > 0) std::printf(" (goal: at most %.2fx)", goal);
        std::printf("\n");
    }

private:
    std::map<std::string, double> seconds_;
};
