// A pending result that several coroutines may await at once: the first caller starts the work, later
// callers join it, and every waiter gets the same value (or the same exception).
#pragma once

#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

template <class T>
class SharedResult {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    // Starts `task` at once; it runs to its end even when nobody awaits the result.
    static SharedResult start(QCoro::Task<T> task) {
        SharedResult result;
        result.state_ = std::make_shared<State>();
        run(result.state_, std::move(task));
        return result;
    }

    bool done() const { return state_ && state_->done; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const {
            if (state->error) std::rethrow_exception(state->error);
            return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    static QCoro::Task<> run(std::shared_ptr<State> state, QCoro::Task<T> task) {
        try {
            state->value = co_await std::move(task);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        auto waiters = std::move(state->waiters);
        for (auto h : waiters) h.resume();
    }

    std::shared_ptr<State> state_;
};
