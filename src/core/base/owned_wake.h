// A wait on the event loop that ends early with its owner: awaiting `OwnedWake{owner, delay}` resumes
// after the delay, or at once when `owner` is destroyed first (the waiter then checks whether what it
// works on still exists). A wait without an owner does not suspend. Without the early end, a coroutine
// waiting on an object that went would never finish and its frame would never be freed.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

struct OwnedWake {
    QObject* owner = nullptr;
    std::chrono::milliseconds delay{0};

    bool await_ready() const noexcept { return owner == nullptr; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        auto* waker = new QObject(owner);
        auto resumed = std::make_shared<bool>(false);
        auto wake = [waiting, resumed] {
            if (!std::exchange(*resumed, true)) waiting.resume();
        };
        QObject::connect(waker, &QObject::destroyed, wake);
        QTimer::singleShot(delay, waker, [waker, wake] {
            waker->deleteLater();
            wake();
        });
    }
    void await_resume() const noexcept {}
};
