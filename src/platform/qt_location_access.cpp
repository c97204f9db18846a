/*
 * Answers permission questions, one-off fixes and running streams from position sources that one
 * factory makes. A shared source, made on first need, serves the permission state and the last
 * known position, while each fix and each stream gets a source of its own. A refusal met on the
 * way is kept in refused_, which turns later permission answers to denied until a fix succeeds.
 */
#include "platform/qt_location_access.h"

#include <QCoro/QCoroSignal>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// NoError gets the general text too: current() passes it when a fix did arrive but was not valid.
const char* describe(QGeoPositionInfoSource::Error error) {
    switch (error) {
    case QGeoPositionInfoSource::AccessError: return "location access was refused";
    case QGeoPositionInfoSource::ClosedError: return "the location service closed";
    case QGeoPositionInfoSource::UpdateTimeoutError: return "no position came in time";
    case QGeoPositionInfoSource::UnknownSourceError: break;
    case QGeoPositionInfoSource::NoError: break;
    }
    return "the location service failed";
}

// Says when a one-off fix has come or failed.
class FixWait final : public QObject {
    Q_OBJECT
signals:
    void settled();
};

// Carries a stream's source and its 25-metre filter; destroying it stops the updates.
class QtPositionStream final : public PositionStream {
public:
    QtPositionStream(QGeoPositionInfoSource* source, std::function<void(const Position&)> onPosition)
        : source_(source) {
        // The source is also the context of the connection, so deleting the source ends it and the
        // lambda can't run on a destroyed stream.
        QObject::connect(source, &QGeoPositionInfoSource::positionUpdated, source,
                         [this, onPosition = std::move(onPosition)](const QGeoPositionInfo& info) {
                             if (!info.isValid()) return;
                             const QGeoCoordinate at = info.coordinate();
                             // The first valid position passes because last_ starts invalid. last_
                             // moves only on delivery, so small steps add up: walking 10 metres at
                             // a time, 10 and 20 are held back and 30 is delivered.
                             if (last_.isValid() && last_.distanceTo(at) < QtLocationAccess::kStreamMetres) return;
                             last_ = at;
                             onPosition(QtLocationAccess::toPosition(info));
                         });
        source->startUpdates();
    }
    ~QtPositionStream() override {
        // The source is a child of the access object's owner_ as well; if that went first, the
        // source is gone and the QPointer is null.
        if (!source_) return;
        source_->stopUpdates();
        delete source_.data();
    }

private:
    QPointer<QGeoPositionInfoSource> source_;
    QGeoCoordinate last_;
};

}  // namespace

QtLocationAccess::QtLocationAccess(SourceFactory makeSource) : makeSource_(std::move(makeSource)) {
    if (!makeSource_) {
        makeSource_ = [](QObject* parent) { return QGeoPositionInfoSource::createDefaultSource(parent); };
    }
}

QtLocationAccess::~QtLocationAccess() = default;

QGeoPositionInfoSource* QtLocationAccess::source() {
    if (!probed_) {
        // Set before the factory answers, so a desktop without a source is asked once and null is
        // returned from then on.
        probed_ = true;
        source_ = makeSource_(&owner_);
        if (source_) source_->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
    }
    return source_;
}

bool QtLocationAccess::servicesOn() {
    QGeoPositionInfoSource* s = source();
    // A refusal still counts as services on; it shows in granted() instead.
    return s && s->error() != QGeoPositionInfoSource::ClosedError;
}

LocationPermission QtLocationAccess::granted() {
    QGeoPositionInfoSource* s = source();
    if (!s || refused_) return LocationPermission::Denied;
    const QGeoPositionInfoSource::Error error = s->error();
    // Remembered, so the answer stays denied even if the source's error changes afterwards.
    if (error == QGeoPositionInfoSource::AccessError) refused_ = true;
    // Time-outs and unknown failures are no denial: the next fix may work.
    if (error == QGeoPositionInfoSource::AccessError || error == QGeoPositionInfoSource::ClosedError)
        return LocationPermission::Denied;
    return LocationPermission::WhileInUse;
}

QCoro::Task<LocationPermission> QtLocationAccess::check() { co_return granted(); }

QCoro::Task<LocationPermission> QtLocationAccess::ask() {
    if (!source()) co_return LocationPermission::Denied;
    // The service asks the person itself when a fix is first wanted; a refusal after that is final
    // until they change it in the system settings.
    try {
        // The position is thrown away. The fix is run for its effect on refused_, which current()
        // sets on a refusal and clears on success.
        co_await current();
    } catch (const std::exception&) {
        // only a refusal decides the answer; other failures leave the access as it was
    }
    // Tested ahead of granted(), which would answer the same flag with plain Denied.
    if (refused_) co_return LocationPermission::DeniedForever;
    co_return granted();
}

QCoro::Task<Position> QtLocationAccess::current(std::chrono::milliseconds limit) {
    QPointer<QGeoPositionInfoSource> s = source();
    if (!s) throw std::runtime_error("no location service");

    // A fresh source per fix keeps a running stream's updates out of the answer.
    QPointer<QGeoPositionInfoSource> fix = makeSource_(&owner_);
    if (!fix) throw std::runtime_error("no location service");
    fix->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);

    FixWait done;
    std::optional<QGeoPositionInfo> got;
    QGeoPositionInfoSource::Error failed = QGeoPositionInfoSource::NoError;
    // The first outcome wins; the guard ignores a second position or an error that comes after it.
    // Using done as the context ends both connections before the captured locals go.
    QObject::connect(fix, &QGeoPositionInfoSource::positionUpdated, &done, [&](const QGeoPositionInfo& info) {
        if (got || failed != QGeoPositionInfoSource::NoError) return;
        got = info;
        emit done.settled();
    });
    QObject::connect(fix, &QGeoPositionInfoSource::errorOccurred, &done, [&](QGeoPositionInfoSource::Error error) {
        if (got || failed != QGeoPositionInfoSource::NoError) return;
        failed = error;
        emit done.settled();
    });
    // At least 1 ms, because Qt takes a time-out of 0 as the source's own default.
    fix->requestUpdate(static_cast<int>(std::max<qint64>(1, limit.count())));
    // The source may answer inside requestUpdate(). The signal has then passed already and waiting
    // for it would not end, so the results are looked at first.
    if (!got && failed == QGeoPositionInfoSource::NoError) co_await qCoro(&done, &FixWait::settled);
    if (fix) delete fix.data();

    // Recorded before the throw below, so ask() finds it after catching the exception.
    if (failed == QGeoPositionInfoSource::AccessError) refused_ = true;
    if (!got || !got->isValid()) throw std::runtime_error(describe(failed));
    refused_ = false;
    co_return toPosition(*got);
}

// Doesn't wait for a fix: gives what the service remembers, or nothing when that is missing or not
// valid.
std::optional<Position> QtLocationAccess::lastKnown() {
    QGeoPositionInfoSource* s = source();
    if (!s) return std::nullopt;
    const QGeoPositionInfo info = s->lastKnownPosition();
    if (!info.isValid()) return std::nullopt;
    return toPosition(info);
}

std::unique_ptr<PositionStream> QtLocationAccess::stream(std::function<void(const Position&)> onPosition) {
    QGeoPositionInfoSource* s = source() ? makeSource_(&owner_) : nullptr;
    // With no source the caller still gets a stream object, so it needs no null check.
    if (!s) return std::make_unique<PositionStream>();
    s->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
    return std::make_unique<QtPositionStream>(s, std::move(onPosition));
}

Position QtLocationAccess::toPosition(const QGeoPositionInfo& info) {
    Position position;
    position.latitude = info.coordinate().latitude();
    position.longitude = info.coordinate().longitude();
    position.time = info.timestamp();
    if (info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)) {
        const double accuracy = info.attribute(QGeoPositionInfo::HorizontalAccuracy);
        // A service may report NaN or infinity here; the field then keeps its default.
        if (std::isfinite(accuracy)) position.accuracy = accuracy;
    }
    return position;
}

#include "qt_location_access.moc"
