// Runs a task to its end in a nested event loop and hands back its value or rethrows its exception.
// (QCoro::waitFor never returns when the task throws.)
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace test {

namespace detail {

template <class T>
struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <class T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value = co_await std::move(task);
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (out->loop) out->loop->quit();
}

}  // namespace detail

// Throws std::runtime_error when the task has not ended within timeoutMs.
template <class T>
T await(QCoro::Task<T> task, int timeoutMs = 30000) {
    auto out = std::make_shared<detail::Outcome<T>>();
    detail::runInto(std::move(task), out);
    if (!out->done) {
        QEventLoop loop;
        out->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        out->loop = nullptr;
    }
    if (!out->done) throw std::runtime_error("task did not finish in time");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

}  // namespace test
