// A one-shot timer on the program's clock: a real timer normally; while a test drives the time by hand, it
// fires only when the test moves the time on, so tests run lifetimes and delays without sleeping.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(QObject* parent = nullptr);
    ~ClockTimer() override;

    // (Re)starts the timer; timeout() follows once after the delay.
    void start(std::chrono::milliseconds delay);
    void stop();
    bool isActive() const { return m_active; }

    // Hand-driven time for tests: pins Clock::now at its current value and holds every timer started
    // from now on until advanceForTest reaches it. Turning it off lets the clock run again.
    static void useManualTimeForTest(bool on);
    // Moves the pinned time on, firing due timers in the order they fall due.
    static void advanceForTest(std::chrono::milliseconds by);

signals:
    void timeout();

private:
    void fire();

    QTimer m_real;
    bool m_active = false;
    qint64 m_due = 0;      // hand-driven time of firing, in ms
    quint64 m_order = 0;   // start order, for timers due at the same moment
};
