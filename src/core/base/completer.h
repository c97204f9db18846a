// A result that is set from outside (a callback, a signal, a timer) and that any number of coroutines may
// await. The first completion or failure wins; later ones do nothing. A failure nobody awaits is simply
// kept, never reported.
#pragma once

#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

template <class T>
class Completer {
    struct State {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completer() : state_(std::make_shared<State>()) {}

    bool done() const { return state_->done; }

    template <class... V>
    bool complete(V&&... value) {
        if (state_->done) return false;
        if constexpr (std::is_void_v<T>) {
            state_->value = true;
        } else {
            state_->value.emplace(std::forward<V>(value)...);
        }
        finish();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (state_->done) return false;
        state_->error = std::move(error);
        finish();
        return true;
    }
    template <class E>
    bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const {
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

    // A task that ends with this result; keeps the state alive on its own.
    QCoro::Task<T> task() const { return wait(state_); }

private:
    // A named awaiter and value: GCC 12 destroys the frame's parameter twice when the operand of
    // "co_return co_await" throws.
    static QCoro::Task<T> wait(std::shared_ptr<State> state) {
        Awaiter awaiter{std::move(state)};
        if constexpr (std::is_void_v<T>) {
            co_await awaiter;
        } else {
            T value = co_await awaiter;
            co_return value;
        }
    }

    void finish() {
        state_->done = true;
        // Keep the state alive while waiters run: one of them may drop the last owner.
        auto keep = state_;
        auto waiters = std::move(keep->waiters);
        for (auto h : waiters) h.resume();
    }

    std::shared_ptr<State> state_;
};
