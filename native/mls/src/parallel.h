// Runs independent pieces of one operation (the signature checks of a commit's key packages, the
// welcome's secrets for each new member) on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace mls {

// Calls work(i) for every i below count, spread over the machine's cores once there are enough pieces
// to pay for the threads, and gives what each piece threw (nothing for those that did not).
template <class Work>
std::vector<std::exception_ptr> forEachIndex(std::size_t count, const Work& work, std::size_t piecesPerThread = 8)
{
    std::vector<std::exception_ptr> failures(count);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(cores, count / std::max<std::size_t>(piecesPerThread, 1));
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(run);
    run();
    for (auto& helper : helpers)
        helper.join();
    return failures;
}

// The same, rethrowing the exception of the lowest i that threw once every piece ran.
template <class Work>
void forEachIndexOrThrow(std::size_t count, const Work& work, std::size_t piecesPerThread = 8)
{
    for (const auto& failure : forEachIndex(count, work, piecesPerThread))
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace mls
