/*
 * Derives the value from elapsed clock time instead of adding up ticks, so a late tick causes no
 * drift. While running it is base_ plus the time since startedAt_ over the duration; while stopped
 * it is base_ alone. Each tick starts the next one until the end is reached.
 */
#include "ui/status/status_progress.h"

#include <algorithm>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"

StatusProgress::StatusProgress(QObject* parent) : QObject(parent), ticker_(new ClockTimer(this)) {
    connect(ticker_, &ClockTimer::timeout, this, &StatusProgress::tick);
}

qint64 StatusProgress::nowMs() const { return Clock::now().toMSecsSinceEpoch(); }

double StatusProgress::value() const {
    if (!running_) return base_;
    const double length = double(std::max<qint64>(1, duration_.count()));
    return std::clamp(base_ + double(nowMs() - startedAt_) / length, 0.0, 1.0);
}

void StatusProgress::setDuration(std::chrono::milliseconds duration) {
    if (running_) {
        // Banks the progress at the old pace first, or the value would jump: 3 s into 6 s is 0.5,
        // but would read 0.25 after a change to 12 s.
        base_ = value();
        startedAt_ = nowMs();
    }
    duration_ = std::max(duration, std::chrono::milliseconds(1));
}

void StatusProgress::forward(double from) {
    base_ = std::clamp(from, 0.0, 1.0);
    startedAt_ = nowMs();
    running_ = true;
    ticker_->start(kTick);
    emit ticked();
}

void StatusProgress::forward() { forward(value()); }

void StatusProgress::stop() {
    if (!running_) return;
    base_ = value();
    running_ = false;
    ticker_->stop();
    emit ticked();
}

void StatusProgress::reset() {
    base_ = 0;
    running_ = false;
    ticker_->stop();
    emit ticked();
}

void StatusProgress::tick() {
    if (!running_) return;
    if (value() >= 1.0) {
        base_ = 1.0;
        // Cleared before the signals, so a slot that calls forward from completed starts a new run
        // that nothing here undoes.
        running_ = false;
        emit ticked();
        emit completed();
        return;
    }
    ticker_->start(kTick);
    emit ticked();
}
