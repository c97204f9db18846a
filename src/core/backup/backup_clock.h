// Starts the hourly keyed backups while the program is in the front: it counts from the last backup when
// the program comes to the front, fires once an hour after that, and stops counting in the background.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

class ClockTimer;

class BackupClock : public QObject {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<void>()>;
    using LastReader = std::function<std::optional<QDateTime>()>;
    using NowReader = std::function<QDateTime()>;

    // now defaults to the program's clock.
    BackupClock(Action run, LastReader last, NowReader now = {},
                std::chrono::milliseconds every = std::chrono::hours(1), QObject* parent = nullptr);
    ~BackupClock() override;

    // Follows the application's state changes (when the program has a graphical application object) and
    // acts as if the program had just come to the front.
    void start();
    // Stops following the application's state and acts as if the program had gone to the background.
    void stop();

public Q_SLOTS:
    // Active: to the front; suspended or hidden: to the background; inactive changes nothing.
    void didChangeAppLifecycleState(Qt::ApplicationState state);

public:

    bool foreground() const { return foreground_; }
    bool running() const { return running_; }
    bool timerPending() const;
    const std::optional<QDateTime>& lastTick() const { return lastTick_; }

private:
    void _opened();
    void _closed();
    void _tick();
    void _arm(std::chrono::milliseconds delay);
    QCoro::Task<void> _runOnce();

    Action run_;
    LastReader last_;
    NowReader now_;
    std::chrono::milliseconds every_;
    ClockTimer* timer_ = nullptr;
    std::optional<QDateTime> lastTick_;
    bool foreground_ = false;
    bool running_ = false;
};
