// Location from the desktop's positioning service through Qt Positioning (GeoClue on Linux).
#pragma once

#include "platform/location_access.h"

#include <QObject>
#include <QPointer>

class QGeoPositionInfo;
class QGeoPositionInfoSource;

class QtLocationAccess final : public LocationAccess {
public:
    // Makes a position source owned by `parent`, or null when the desktop offers none.
    using SourceFactory = std::function<QGeoPositionInfoSource*(QObject* parent)>;

    // Positions closer than this to the last one a stream delivered are not delivered.
    static constexpr double kStreamMetres = 25.0;
    // Without a factory, Qt's default source for this desktop.
    explicit QtLocationAccess(SourceFactory makeSource = {});
    ~QtLocationAccess() override;

    bool servicesOn() override;
    // The desktop grants location as it grants the microphone: while-in-use wherever the position source
    // works, denied when there is none, it has closed or it refused this program a fix.
    QCoro::Task<LocationPermission> check() override;
    QCoro::Task<LocationPermission> ask() override;
    using LocationAccess::current;
    QCoro::Task<Position> current(std::chrono::milliseconds limit) override;
    std::optional<Position> lastKnown() override;
    std::unique_ptr<PositionStream> stream(std::function<void(const Position&)> onPosition) override;
    // The desktop has no standard page for either; the person opens their system settings.
    void openAppSettings() override {}
    void openLocationSettings() override {}

    static Position toPosition(const QGeoPositionInfo& info);

private:
    QGeoPositionInfoSource* source();
    LocationPermission granted();

    SourceFactory makeSource_;
    QObject owner_;
    QPointer<QGeoPositionInfoSource> source_;
    bool probed_ = false;
    bool refused_ = false;  // the service said this program may not have the location
};
