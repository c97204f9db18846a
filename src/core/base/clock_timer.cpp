/*
 * Runs one-shot timers either on a QTimer or, in manual mode, from a shared list of waiting timers
 * that advanceForTest works through. Both routes end in fire, which emits timeout.
 */
#include "core/base/clock_timer.h"

#include <QList>

#include "core/base/clock.h"

namespace {

bool manual = false;
qint64 manualNow = 0;  // ms since manual time was turned on
QDateTime manualStart;
quint64 nextOrder = 0;

QList<ClockTimer*>& waiting() {
    static QList<ClockTimer*> timers;
    return timers;
}

}  // namespace

ClockTimer::ClockTimer(QObject* parent) : QObject(parent) {
    m_real.setSingleShot(true);
    connect(&m_real, &QTimer::timeout, this, &ClockTimer::fire);
}

// The list holds bare pointers, so a timer must leave it before it dies.
ClockTimer::~ClockTimer() { waiting().removeAll(this); }

void ClockTimer::start(std::chrono::milliseconds delay) {
    stop();
    m_active = true;
    if (manual) {
        // Started at 500 with a delay of 200, the timer falls due at 700.
        m_due = manualNow + delay.count();
        m_order = nextOrder++;
        waiting().append(this);
    } else {
        m_real.start(delay);
    }
}

void ClockTimer::stop() {
    m_active = false;
    m_real.stop();
    waiting().removeAll(this);
}

void ClockTimer::fire() {
    if (!m_active) return;
    // Cleared before the signal, so that a slot can start this timer again.
    m_active = false;
    waiting().removeAll(this);
    emit timeout();
}

void ClockTimer::useManualTimeForTest(bool on) {
    manual = on;
    manualNow = 0;
    waiting().clear();
    if (on) {
        manualStart = Clock::now();
        Clock::setNowForTest(manualStart);
    } else {
        Clock::setNowForTest(std::nullopt);
    }
}

void ClockTimer::advanceForTest(std::chrono::milliseconds by) {
    const qint64 target = manualNow + by.count();
    // The list is searched anew each round because a slot may start or stop timers. Moving on by
    // 200, a timer due at 100 whose slot starts one of 50 gives firings at 100 and 150.
    for (;;) {
        ClockTimer* next = nullptr;
        for (ClockTimer* timer : waiting())
            if (timer->m_due <= target &&
                (!next || timer->m_due < next->m_due || (timer->m_due == next->m_due && timer->m_order < next->m_order)))
                next = timer;
        if (!next) break;
        manualNow = next->m_due;
        Clock::setNowForTest(manualStart.addMSecs(manualNow));
        next->fire();
    }
    manualNow = target;
    Clock::setNowForTest(manualStart.addMSecs(manualNow));
}
