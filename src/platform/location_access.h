// The device's location provider, as the program sees it. The access in use is process-wide and
// replaceable, so tests can put a source of their own in its place.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

struct Position {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    QDateTime time;        // when the fix was taken
    double accuracy = 0;   // metres
};

enum class LocationPermission { Denied, DeniedForever, WhileInUse, Always, Undetermined };

// A running subscription to positions; destroying it cancels it.
class PositionStream {
public:
    virtual ~PositionStream() = default;
};

class LocationAccess {
public:
    virtual ~LocationAccess() = default;

    virtual bool servicesOn() = 0;
    virtual QCoro::Task<LocationPermission> check() = 0;
    virtual QCoro::Task<LocationPermission> ask() = 0;
    // How long a fresh fix may take when the caller sets no limit of its own.
    static constexpr std::chrono::milliseconds kFixLimit{30'000};

    // One fresh fix at the best accuracy within the time limit; throws when none can be had in time.
    virtual QCoro::Task<Position> current(std::chrono::milliseconds limit) = 0;
    QCoro::Task<Position> current() { return current(kFixLimit); }
    virtual std::optional<Position> lastKnown() = 0;
    // Positions at high accuracy, none closer than 25 metres to the one before, until the stream is
    // destroyed.
    virtual std::unique_ptr<PositionStream> stream(std::function<void(const Position&)> onPosition) = 0;
    virtual void openAppSettings() = 0;
    virtual void openLocationSettings() = 0;

    // The access in use; by default one that reports location as switched off.
    static LocationAccess& instance();
    // Puts another access in place (nothing puts the default back).
    static void replace(std::shared_ptr<LocationAccess> access);
};
