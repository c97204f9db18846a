// Doubles for the panic recorder: a clock whose time moves only when the test says so, a microphone
// that delivers scripted chunks, and a location provider with a fixed answer.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <algorithm>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/safety/panic_recorder.h"
#include "platform/audio_capture.h"
#include "platform/location_access.h"

namespace test {

// Puts time, sound and position in the test's hands. FakePanicClock keeps timers and sleeping
// coroutines until advance reaches them, and then runs them on the caller's stack.
// FakeAudioCapture works on a FakeMic it shares with the test, so the test can still feed sound
// once the recorder owns the capture. FakeLocationAccess answers from its public fields and can
// spend time on the same clock. Nothing is locked, so all of it belongs on one thread.
class FakePanicClock final : public PanicClock {
public:
    explicit FakePanicClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL, Qt::UTC))
        : start_(std::move(start)) {}

    QDateTime now() override { return start_.addMSecs(now_.count()).toLocalTime(); }
    std::chrono::milliseconds elapsed() const { return now_; }

    QCoro::Task<void> sleep(std::chrono::milliseconds wait) override {
        const std::chrono::milliseconds at = now_ + wait;
        co_await Sleep{this, at};
    }
    std::unique_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fire) override {
        return add(now_ + period, period, std::move(fire));
    }
    std::unique_ptr<Timer> once(std::chrono::milliseconds wait, std::function<void()> fire) override {
        return add(now_ + wait, std::chrono::milliseconds(0), std::move(fire));
    }

    // Moves time on, firing timers and ending waits in time order as it passes them.
    void advance(std::chrono::milliseconds step) {
        // Each round handles the one entry that is due first, then searches again, because what it
        // ran may have added or cancelled others. With a 5 s timer, advancing 12 s from zero fires
        // at 5 s and 10 s, with elapsed() reading those times, and ends at 12 s.
        const std::chrono::milliseconds target = now_ + step;
        for (;;) {
            // Cancelled timers leave the list here and not when their handle dies, so a callback
            // may drop a handle freely.
            std::erase_if(timers_, [](const std::shared_ptr<Entry>& e) { return !e->alive; });
            // Shares ownership, so the entry outlives its removal from the list if the callback
            // cancels it and advances the clock itself.
            std::shared_ptr<Entry> timer;
            for (const auto& e : timers_)
                if (e->at <= target && (!timer || e->at < timer->at)) timer = e;
            auto waiter = std::min_element(waiters_.begin(), waiters_.end(),
                                           [](const Waiter& a, const Waiter& b) { return a.at < b.at; });
            const bool waiterDue = waiter != waiters_.end() && waiter->at <= target;
            if (!timer && !waiterDue) break;
            // At equal times the sleeping coroutine goes before the timer.
            if (waiterDue && (!timer || waiter->at <= timer->at)) {
                // Copied and erased before resuming: the coroutine may sleep again at once, which
                // appends to waiters_ and can move its elements.
                const Waiter w = *waiter;
                waiters_.erase(waiter);
                // An entry may already be overdue, and max keeps the time from running backwards
                // for it.
                now_ = std::max(now_, w.at);
                w.handle.resume();
                continue;
            }
            now_ = std::max(now_, timer->at);
            // Settled before the callback runs, so a nested advance doesn't fire the same tick
            // twice. The next time counts from the due time, which keeps the period from drifting;
            // a period of zero marks a one-shot timer.
            if (timer->period.count() > 0)
                timer->at += timer->period;
            else
                timer->alive = false;
            const std::function<void()> fire = timer->fire;
            fire();
        }
        now_ = target;
    }
    // Lets a test see that the code has reached its sleep before it moves the time.
    std::size_t waiting() const { return waiters_.size(); }

private:
    // Owned jointly by the clock's list and the Handle, so either may go first.
    struct Entry {
        std::chrono::milliseconds at;
        std::chrono::milliseconds period;
        std::function<void()> fire;
        bool alive = true;
    };
    struct Handle final : Timer {
        std::shared_ptr<Entry> entry;
        // Destroying the handle is what cancels a timer; the flag alone changes, and advance
        // clears the entry out later.
        ~Handle() override { entry->alive = false; }
    };
    // The coroutine handle isn't owned, so the coroutine has to exist still when its time comes.
    struct Waiter {
        std::chrono::milliseconds at;
        std::coroutine_handle<> handle;
    };
    struct Sleep {
        FakePanicClock* clock;
        std::chrono::milliseconds at;
        // A wait of zero or less goes on without suspending and never enters waiters_.
        bool await_ready() const { return clock->now_ >= at; }
        void await_suspend(std::coroutine_handle<> handle) { clock->waiters_.push_back({at, handle}); }
        void await_resume() const {}
    };

    std::unique_ptr<Timer> add(std::chrono::milliseconds at, std::chrono::milliseconds period, std::function<void()> fire) {
        auto entry = std::make_shared<Entry>(Entry{at, period, std::move(fire)});
        timers_.push_back(entry);
        auto handle = std::make_unique<Handle>();
        handle->entry = entry;
        return handle;
    }

    QDateTime start_;
    std::chrono::milliseconds now_{0};
    std::vector<std::shared_ptr<Entry>> timers_;
    std::vector<Waiter> waiters_;
};

// What the test sets and sees of the scripted microphone; shared with the capture the recorder owns.
struct FakeMic {
    bool permitted = true;
    bool aac = false;
    bool aacOpenFails = false;
    bool pcmOpenFails = false;
    // The format of the running stream, empty while none runs.
    std::optional<AudioStreamFormat> open;
    int opens = 0;
    std::function<void(QByteArray)> sink;

    // Delivers one chunk to the running stream; nothing when none runs.
    void say(const QByteArray& chunk) {
        if (sink) {
            // The callback may stop the capture, which clears sink; the copy keeps the running
            // function alive until it returns.
            auto keep = sink;
            keep(chunk);
        }
    }
};

class FakeAudioCapture final : public AudioCapture {
public:
    explicit FakeAudioCapture(std::shared_ptr<FakeMic> mic) : mic_(std::move(mic)) {}
    bool permitted() override { return mic_->permitted; }
    bool supportsAac() override { return mic_->aac; }
    void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) override {
        // AacLc looks at its own flag and other formats at the PCM one, so a test can fail one and
        // let a fallback open. A failed open leaves the mic's state and the count in opens
        // unchanged.
        if (format == AudioStreamFormat::AacLc ? mic_->aacOpenFails : mic_->pcmOpenFails)
            throw std::runtime_error("cannot open");
        mic_->open = format;
        ++mic_->opens;
        mic_->sink = std::move(onChunk);
    }
    void stop() override {
        mic_->open.reset();
        mic_->sink = nullptr;
    }

private:
    std::shared_ptr<FakeMic> mic_;
};

class FakeLocationAccess final : public LocationAccess {
public:
    LocationPermission permission = LocationPermission::WhileInUse;
    // While empty, current throws and lastKnown returns nothing.
    std::optional<Position> fix;
    int asked = 0;
    // With a clock, each fix takes this long on it (and ignores the limit, as a slow provider may).
    std::shared_ptr<FakePanicClock> clock;
    std::chrono::milliseconds fixTakes{0};
    std::vector<std::chrono::milliseconds> limits;

    bool servicesOn() override { return true; }
    QCoro::Task<LocationPermission> check() override { co_return permission; }
    QCoro::Task<LocationPermission> ask() override {
        ++asked;
        co_return permission;
    }
    QCoro::Task<Position> current(std::chrono::milliseconds limit) override {
        // Noted before the wait, so requests that end in a failure are listed too.
        limits.push_back(limit);
        // Ends only when the test advances the clock. fix is read afterwards, so a moveTo during
        // the wait decides the answer.
        if (clock && fixTakes.count() > 0) co_await clock->sleep(fixTakes);
        if (!fix) throw std::runtime_error("no fix");
        co_return *fix;
    }
    std::optional<Position> lastKnown() override { return fix; }
    // Streams that follow `moveTo`.
    struct Stream final : PositionStream {
        FakeLocationAccess* owner = nullptr;
        std::function<void(const Position&)> onPosition;
        // The stream takes itself off the owner's list, so the owner must outlive it.
        ~Stream() override { std::erase(owner->streams, this); }
    };
    // Plain pointers, because the caller of stream owns the objects.
    std::vector<Stream*> streams;
    std::unique_ptr<PositionStream> stream(std::function<void(const Position&)> onPosition) override {
        auto made = std::make_unique<Stream>();
        made->owner = this;
        made->onPosition = std::move(onPosition);
        streams.push_back(made.get());
        return made;
    }
    // The device is there now: the next fix and every running stream say so.
    void moveTo(const Position& position) {
        fix = position;
        // A callback may open another stream and so change the list; the loop runs over a copy,
        // and the new stream first hears the next move.
        const std::vector<Stream*> now = streams;
        for (Stream* stream : now) stream->onPosition(position);
    }
    // Counts both settings pages together.
    int opened = 0;
    void openAppSettings() override { ++opened; }
    void openLocationSettings() override { ++opened; }
};

}  // namespace test
