#include "core/base/parallel.h"

#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace parallel {

namespace {

// A fixed set of worker threads, made on first use and kept for the process's life, that runs one batch
// of work at a time with the calling thread taking part. A forked child gets a pool of its own: the
// parent's threads do not exist in it.
class WorkerPool {
public:
    static WorkerPool& instance() {
        std::lock_guard guard(made);
        if (!pool || owner != ::getpid()) {
            // The parent's pool stays behind in a child unfreed: its threads cannot be joined there.
            // Four threads at most: past that the threads' allocations wait on one another in the kernel
            // (a database opens no sooner with eight, for a third more processor time).
            pool = new WorkerPool(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4) - 1);
            owner = ::getpid();
        }
        return *pool;
    }

    // Ends and joins this process's threads, once no batch runs.
    static void stop() {
        std::lock_guard guard(made);
        if (!pool || owner != ::getpid()) return;
        delete std::exchange(pool, nullptr);
    }

    ~WorkerPool() {
        std::lock_guard batchGuard(batch_);
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    size_t threads() const { return workers_.size() + 1; }

    // Runs body(i) for every i in [0, count); the first failure is rethrown once every part has stopped.
    // Batches from several threads take turns.
    void run(size_t count, const std::function<void(size_t)>& body) {
        std::lock_guard batchGuard(batch_);
        // A batch started from inside a batch runs on its caller alone.
        struct Inside {
            bool was = std::exchange(inWorker, true);
            ~Inside() { inWorker = was; }
        } inside;
        {
            std::lock_guard guard(lock_);
            body_ = &body;
            count_ = count;
            next_.store(0);
            failure_ = nullptr;
            busy_ = workers_.size();
            ++generation_;
        }
        wake_.notify_all();
        work();
        std::unique_lock guard(lock_);
        finished_.wait(guard, [&] { return busy_ == 0; });
        body_ = nullptr;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

    static bool onWorker() { return inWorker; }

private:
    explicit WorkerPool(size_t count) {
        for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { loop(); });
    }

    void loop() {
        inWorker = true;
        quint64 seen = 0;
        for (;;) {
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return generation_ != seen || stopping_; });
                if (stopping_) return;
                seen = generation_;
            }
            work();
            std::lock_guard guard(lock_);
            if (--busy_ == 0) finished_.notify_one();
        }
    }

    // Takes indices in small blocks until none are left.
    void work() {
        constexpr size_t kBlock = 16;
        for (;;) {
            const size_t start = next_.fetch_add(kBlock);
            if (start >= count_) return;
            try {
                for (size_t i = start; i < std::min(count_, start + kBlock); ++i) (*body_)(i);
            } catch (...) {
                next_.store(count_);
                std::lock_guard guard(lock_);
                if (!failure_) failure_ = std::current_exception();
                return;
            }
        }
    }

    static thread_local bool inWorker;
    static inline std::mutex made;
    static inline WorkerPool* pool = nullptr;
    static inline pid_t owner = 0;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::mutex batch_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(size_t)>* body_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    quint64 generation_ = 0;
    std::exception_ptr failure_;
};

thread_local bool WorkerPool::inWorker = false;

}  // namespace

void forEach(size_t count, const std::function<void(size_t)>& body, size_t minCount) {
    if (count < std::max<size_t>(minCount, 2) || WorkerPool::onWorker() || std::thread::hardware_concurrency() < 2) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    WorkerPool::instance().run(count, body);
}

void stopWorkers() {
    WorkerPool::stop();
}

}  // namespace parallel
