// Runs independent pieces of one operation (the signature checks of a commit's key packages, the
// welcome's secrets for each new member) on several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace mls {

// Threads started once, on first use, that help whichever thread runs an operation: a piece of a few
// signatures is worth spreading only when no thread has to be started for it.
class Helpers {
public:
    static Helpers& shared()
    {
        static Helpers helpers(std::max(1u, std::thread::hardware_concurrency()) - 1);
        return helpers;
    }

    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }

    std::size_t size() const { return threads_.size(); }

    // Calls body on this thread and on up to `wanted` helpers at once, returning when every call has
    // returned. While the helpers work for another caller (or on a helper itself), body runs here alone,
    // and so it does in a forked child, which has none of the helpers' threads (waking them there would
    // wait for ever on the sleepers the child's copy of the state still counts).
    void run(std::size_t wanted, const std::function<void()>& body)
    {
        if (wanted == 0 || ::getpid() != owner_) {
            body();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (job_ != nullptr || onHelper()) {
            lock.unlock();
            body();
            return;
        }
        Job job{&body, std::min(wanted, threads_.size())};
        job_ = &job;
        lock.unlock();
        // As many helpers as the job wants, not all of them: the others sleep on.
        for (std::size_t i = 0; i < job.wanted; ++i)
            wake_.notify_one();
        body();
        lock.lock();
        // Helpers that have not taken the job by now find nothing left to do: they need not start.
        job.wanted = job.taken;
        finished_.wait(lock, [&] { return job.done == job.taken; });
        job_ = nullptr;
    }

private:
    struct Job {
        const std::function<void()>* body;
        std::size_t wanted;
        std::size_t taken = 0;
        std::size_t done = 0;
    };

    explicit Helpers(std::size_t count) : owner_(::getpid())
    {
        threads_.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            threads_.emplace_back([this] { serve(); });
    }

    // Whether the calling thread is one of the helpers. Found by its id, not with a thread-local flag: a
    // library loaded at run time gets its thread-local storage made on demand in every thread that
    // touches it, which the leak checker of sanitized builds cannot walk.
    bool onHelper() const
    {
        const std::thread::id me = std::this_thread::get_id();
        return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& thread) { return thread.get_id() == me; });
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || (job_ != nullptr && job_->taken < job_->wanted); });
            if (stop_)
                return;
            Job* job = job_;
            ++job->taken;
            lock.unlock();
            (*job->body)();
            lock.lock();
            if (++job->done == job->taken)
                finished_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Job* job_ = nullptr;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Below this many pieces, handing some to helpers costs more than it saves (a single member's key
// package, whose two halves take about a tenth of a millisecond each).
inline constexpr std::size_t kFewestSpreadPieces = 4;

// Calls work(i) for every i below count, spread over the machine's cores, piecesPerThread pieces or more
// to a thread, once there are kFewestSpreadPieces; gives what each piece threw (nothing for those that
// did not).
template <class Work>
std::vector<std::exception_ptr> forEachIndex(std::size_t count, const Work& work, std::size_t piecesPerThread = 1)
{
    std::vector<std::exception_ptr> failures(count);
    const std::size_t threads = count < kFewestSpreadPieces ? 1 : count / std::max<std::size_t>(piecesPerThread, 1);
    std::atomic<std::size_t> next{0};
    const std::function<void()> run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    Helpers::shared().run(threads > 1 ? threads - 1 : 0, run);
    return failures;
}

// The same, rethrowing the exception of the lowest i that threw once every piece ran.
template <class Work>
void forEachIndexOrThrow(std::size_t count, const Work& work, std::size_t piecesPerThread = 1)
{
    for (const auto& failure : forEachIndex(count, work, piecesPerThread))
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace mls
