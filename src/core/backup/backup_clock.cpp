/*
 * Calls an action at a fixed interval while the program is in the foreground. Coming to the front
 * arms a timer for what is left of the interval; its timeout leads to _tick, which starts the
 * action and arms the next full interval, and going to the background drops the timer. A null
 * timer_ means that nothing is pending, and running_ keeps a second run from starting while the
 * first is still suspended.
 */
#include "core/backup/backup_clock.h"

#include <QCoreApplication>
#include <QPointer>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"

namespace {
constexpr std::chrono::milliseconds kShortest = std::chrono::seconds(60);
}

BackupClock::BackupClock(Action run, LastReader last, NowReader now, std::chrono::milliseconds every,
                         QObject* parent)
    : QObject(parent),
      run_(std::move(run)),
      last_(std::move(last)),
      now_(now ? std::move(now) : NowReader([] { return Clock::now(); })),
      every_(every) {}

BackupClock::~BackupClock() = default;

bool BackupClock::timerPending() const { return timer_ != nullptr; }

namespace {
// The program logic does not link the GUI module, so the application's state signal is joined by name.
constexpr const char* kStateSignal = "applicationStateChanged(Qt::ApplicationState)";

bool hasStateSignal() {
    // A plain QCoreApplication has no such signal, and a connect by name would then fail at run
    // time.
    return QCoreApplication::instance() &&
           QCoreApplication::instance()->metaObject()->indexOfSignal(kStateSignal) >= 0;
}
}  // namespace

void BackupClock::start() {
    if (hasStateSignal()) {
        connect(QCoreApplication::instance(), SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                SLOT(didChangeAppLifecycleState(Qt::ApplicationState)), Qt::UniqueConnection);
    }
    _opened();
}

void BackupClock::stop() {
    if (hasStateSignal()) {
        disconnect(QCoreApplication::instance(), SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                   SLOT(didChangeAppLifecycleState(Qt::ApplicationState)));
    }
    _closed();
}

void BackupClock::didChangeAppLifecycleState(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        _opened();
        break;
    case Qt::ApplicationSuspended:
    case Qt::ApplicationHidden:
        _closed();
        break;
    case Qt::ApplicationInactive:
        break;
    }
}

void BackupClock::_opened() {
    foreground_ = true;
    // A pending timer keeps its deadline, so a repeated Active state does not push the next backup
    // back.
    if (timer_) return;
    std::optional<QDateTime> ref = lastTick_;
    if (!ref && last_) ref = last_();
    std::chrono::milliseconds delay = kShortest;
    if (ref) delay = every_ - std::chrono::milliseconds(ref->msecsTo(now_()));
    // With an interval of an hour, a last backup 20 minutes ago gives 40 minutes; one 3 hours ago
    // gives minus 2 hours, which is raised to kShortest.
    _arm(delay >= kShortest ? delay : kShortest);
}

void BackupClock::_closed() {
    foreground_ = false;
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
}

void BackupClock::_arm(std::chrono::milliseconds delay) {
    timer_ = new ClockTimer(this);
    ClockTimer* armed = timer_;
    connect(armed, &ClockTimer::timeout, this, [this, armed] {
        if (timer_ != armed) return;
        _tick();
    });
    armed->start(delay);
}

void BackupClock::_tick() {
    if (timer_) {
        // This runs inside the timer's own timeout, so the timer must outlive the call and is
        // deleted from the event loop.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    if (!foreground_) return;
    lastTick_ = now_();
    if (!running_ && run_) {
        // Set before the call, because an action that never suspends finishes inside _runOnce,
        // which then clears the flag.
        running_ = true;
        _runOnce();
    }
    // Armed even while a slow run goes on; a tick that finds running_ set skips the action but
    // still moves lastTick_.
    _arm(every_);
}

QCoro::Task<void> BackupClock::_runOnce() {
    // The clock may be destroyed while the action is suspended; the pointer is null then and
    // running_ is left alone.
    QPointer<BackupClock> self(this);
    try {
        co_await run_();
    } catch (const std::exception&) {
        // The action reports its own failures; the clock only carries on.
    }
    if (self) running_ = false;
}
