// The timer of one shown status post: a value running from 0 to 1 over its duration (6 s unless a video sets
// its own length), which can stop and run on, and says when it has reached the end. It runs on the
// program's clock, so tests move it on without waiting.
#pragma once

#include <QObject>
#include <chrono>

class ClockTimer;

class StatusProgress : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPostTime{6000};
    static constexpr std::chrono::milliseconds kTick{30};

    explicit StatusProgress(QObject* parent = nullptr);

    std::chrono::milliseconds duration() const { return duration_; }
    // Keeps the value; a running progress goes on at the new pace.
    void setDuration(std::chrono::milliseconds duration);
    double value() const;
    bool running() const { return running_; }

    // Runs from the value (from where it stopped when none is given).
    void forward(double from);
    void forward();
    void stop();
    // Stopped at 0.
    void reset();

signals:
    // The value moved (on every tick while running, and on every start and stop).
    void ticked();
    // The value reached 1 while running.
    void completed();

private:
    void tick();
    qint64 nowMs() const;

    std::chrono::milliseconds duration_ = kPostTime;
    double base_ = 0;       // the value when it last started or stopped
    qint64 startedAt_ = 0;  // ms on the program's clock, while running
    bool running_ = false;
    ClockTimer* ticker_;
};
