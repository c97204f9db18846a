// The program's one source of the current time. Code that compares with "now" asks this clock, so tests can
// pin the time instead of waiting for it.
#pragma once

#include <QDateTime>
#include <optional>
#include <utility>

class Clock {
public:
    // The current local time, or the pinned time (in local time) while a test has set one.
    static QDateTime now() { return fixedNow_ ? fixedNow_->toLocalTime() : QDateTime::currentDateTime(); }
    // The same instant as milliseconds since the epoch, without a local time's conversions.
    static qint64 nowMs() {
        return fixedNow_ ? fixedNow_->toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    }

    // Pins now to a fixed time; nothing returns to the real clock.
    static void setNowForTest(std::optional<QDateTime> fixed) { fixedNow_ = std::move(fixed); }

private:
    static inline std::optional<QDateTime> fixedNow_;
};
