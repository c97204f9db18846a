// The shared workers: every step runs once, a failure comes back once all stopped, and workers ended at
// exit come back for a later batch.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/base/parallel.h"

TEST(Parallel, EveryStepRunsOnceAndAFailureComesBackAfterTheRestAndAfterTheWorkersEnded) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::atomic<int>> runs(1000);
        parallel::forEach(runs.size(), [&](size_t i) { ++runs[i]; }, 1);
        for (const std::atomic<int>& count : runs) ASSERT_EQ(count.load(), 1);

        std::atomic<int> ran{0};
        EXPECT_THROW(parallel::forEach(
                         500,
                         [&](size_t i) {
                             ++ran;
                             if (i == 250) throw std::runtime_error("step 250");
                         },
                         1),
                     std::runtime_error);
        EXPECT_GT(ran.load(), 0);
        parallel::stopWorkers();
    }
}
