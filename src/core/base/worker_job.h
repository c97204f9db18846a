// One costly step run on a pooled worker thread while the event loop goes on: the awaiting coroutine
// resumes on its own thread with the step's value or exception. The step gets and gives values only; it
// shares no object with the caller.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace worker_job {

template <class Job>
QCoro::Task<std::invoke_result_t<Job>> run(Job job) {
    using T = std::invoke_result_t<Job>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, job = std::move(job)]() mutable {
        try {
            promise->addResult(job());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    co_return co_await future;
}

}  // namespace worker_job
