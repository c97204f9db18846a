/*
 * Tests how QtLocationAccess turns a Qt position source into permissions, fixes and streams, using
 * a fake source in place of a real one. Sources hands the access a factory and remembers each
 * HandSource it makes; a test then sets that source's state or makes it emit a position or an
 * error, and checks what the access reports. Calling servicesOn() first makes sure that a source
 * exists to be driven. Answers to a pending request are queued with a zero timer, so they arrive
 * while the test is waiting for the result.
 */
#include "platform/qt_location_access.h"

#include <QCoro/QCoroTask>
#include <QGeoPositionInfoSource>
#include <QTimer>
#include <gtest/gtest.h>

#include "support/await.h"

namespace {

// A position source the test drives by hand.
class HandSource final : public QGeoPositionInfoSource {
public:
    explicit HandSource(QObject* parent) : QGeoPositionInfoSource(parent) {}

    QGeoPositionInfo lastKnownPosition(bool = false) const override { return last; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return failure; }
    // Only sets a flag; positions arrive solely when the test calls say().
    void startUpdates() override { running = true; }
    void stopUpdates() override { running = false; }
    // Records the request and starts no timer, so a time-out happens only when the test calls
    // fail().
    void requestUpdate(int timeout) override {
        asked = true;
        timeoutMs = timeout;
    }

    void say(double latitude, double longitude) {
        QGeoPositionInfo info(QGeoCoordinate(latitude, longitude), QDateTime::currentDateTimeUtc());
        info.setAttribute(QGeoPositionInfo::HorizontalAccuracy, 12);
        emit positionUpdated(info);
    }
    // The error is stored before the signal goes out, so a slot that calls error() already sees
    // it.
    void fail(Error error) {
        failure = error;
        emit errorOccurred(error);
    }

    QGeoPositionInfo last;
    Error failure = NoError;
    bool running = false;
    bool asked = false;
    // Stays -1 until an update has been requested.
    int timeoutMs = -1;
};

// Every source the access makes, newest last.
struct Sources {
    // Guarded pointers: the sources belong to the parent the access passes in, and an entry turns
    // null once its source is deleted.
    std::vector<QPointer<HandSource>> made;
    QtLocationAccess::SourceFactory factory() {
        // Captures this, so a Sources object must outlive the access that uses its factory; the
        // tests declare it first for that reason.
        return [this](QObject* parent) {
            auto* source = new HandSource(parent);
            made.emplace_back(source);
            return source;
        };
    }
};

}  // namespace

TEST(QtLocationAccess, NoSourceMeansServicesOffAndNoFix) {
    QtLocationAccess access([](QObject*) -> QGeoPositionInfoSource* { return nullptr; });
    EXPECT_FALSE(access.servicesOn());
    EXPECT_EQ(test::await(access.check()), LocationPermission::Denied);
    EXPECT_FALSE(access.lastKnown().has_value());
    EXPECT_THROW(test::await(access.current()), std::runtime_error);
    // Even without a source the caller gets a handle, so it need not treat this case separately.
    EXPECT_NE(access.stream([](const Position&) {}), nullptr);
}

TEST(QtLocationAccess, StreamSkipsPositionsWithin25MetresAndStopsWhenDropped) {
    Sources sources;
    QtLocationAccess access(sources.factory());
    ASSERT_TRUE(access.servicesOn());
    std::vector<Position> seen;
    auto stream = access.stream([&](const Position& p) { seen.push_back(p); });
    // The newest source is the one serving the stream.
    HandSource* source = sources.made.back();
    ASSERT_TRUE(source->running);

    // About 11 m, 22 m and 33 m north of the start (0.0001 degree of latitude is 11.1 m).
    source->say(51.5, -0.1);
    source->say(51.5001, -0.1);
    source->say(51.5002, -0.1);
    source->say(51.5003, -0.1);
    // The start is reported, 11 m and 22 m are skipped, and 33 m is reported. The distance counts
    // from the last reported position: each step is only about 11 m from the one before, so
    // comparing neighbours would have dropped the fourth as well.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[1].latitude, 51.5003);
    EXPECT_DOUBLE_EQ(seen[1].accuracy, 12);

    QPointer<HandSource> watched = source;
    stream.reset();
    // Checked without returning to the event loop, so dropping the handle must delete the source
    // at once and not merely schedule it.
    EXPECT_TRUE(watched.isNull());
}

TEST(QtLocationAccess, LocationIsGrantedWhereverThePositionSourceWorks) {
    struct Case {
        const char* name;
        QGeoPositionInfoSource::Error state;
        LocationPermission expected;
    };
    const std::vector<Case> cases = {
        {"a working source, never asked for a fix", QGeoPositionInfoSource::NoError, LocationPermission::WhileInUse},
        {"a source whose last fix timed out", QGeoPositionInfoSource::UpdateTimeoutError, LocationPermission::WhileInUse},
        {"a source that has closed", QGeoPositionInfoSource::ClosedError, LocationPermission::Denied},
        {"a source that refused this program", QGeoPositionInfoSource::AccessError, LocationPermission::Denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sources sources;
        QtLocationAccess access(sources.factory());
        ASSERT_TRUE(access.servicesOn());  // makes the source the access asks
        ASSERT_EQ(sources.made.size(), 1u);
        // Set without emitting a signal, so check() has to ask the source for its current error. A
        // time-out says nothing about permission and stays granted, whereas a closed or refusing
        // source counts as denied.
        sources.made.front()->failure = c.state;
        EXPECT_EQ(test::await(access.check()), c.expected);
    }
}

TEST(QtLocationAccess, CurrentAnswersWithTheNextFixOrTheFailure) {
    Sources sources;
    QtLocationAccess access(sources.factory());
    ASSERT_TRUE(access.servicesOn());

    // Queues act and then starts the request. The timer can fire only once await is processing
    // events, by which time the request has reached the source.
    const auto answer = [&](auto&& act) {
        QTimer::singleShot(0, [&] { act(sources.made.back().data()); });
        return test::await(access.current());
    };
    EXPECT_EQ(test::await(access.check()), LocationPermission::WhileInUse) << "granted before any fix";
    const Position got = answer([](HandSource* s) {
        EXPECT_TRUE(s->asked);
        // The limit used when the caller gives none is 30 seconds.
        EXPECT_EQ(s->timeoutMs, 30'000);
        s->say(48.85, 2.35);
    });
    EXPECT_DOUBLE_EQ(got.latitude, 48.85);
    EXPECT_DOUBLE_EQ(got.longitude, 2.35);

    EXPECT_THROW(answer([](HandSource* s) { s->fail(QGeoPositionInfoSource::UpdateTimeoutError); }),
                 std::runtime_error);
    EXPECT_EQ(test::await(access.check()), LocationPermission::WhileInUse);

    // A refusal turns the answers to denied; asking again and being refused again is final.
    EXPECT_THROW(answer([](HandSource* s) { s->fail(QGeoPositionInfoSource::AccessError); }), std::runtime_error);
    EXPECT_EQ(test::await(access.check()), LocationPermission::Denied);
    // The source is looked up when the timer fires, so one made by ask() itself would be the one
    // that refuses.
    QTimer::singleShot(0, [&] { sources.made.back()->fail(QGeoPositionInfoSource::AccessError); });
    EXPECT_EQ(test::await(access.ask()), LocationPermission::DeniedForever);
}

TEST(QtLocationAccess, AFixAsksTheServiceWithinTheCallersLimit) {
    Sources sources;
    QtLocationAccess access(sources.factory());
    ASSERT_TRUE(access.servicesOn());
    QTimer::singleShot(0, [&] {
        // The caller's 5 seconds reach the source as 5000 ms, in place of the default 30000.
        EXPECT_EQ(sources.made.back()->timeoutMs, 5'000);
        sources.made.back()->fail(QGeoPositionInfoSource::UpdateTimeoutError);
    });
    EXPECT_THROW(test::await(access.current(std::chrono::seconds(5))), std::runtime_error);
    EXPECT_EQ(test::await(access.check()), LocationPermission::WhileInUse) << "a time-out refuses nothing";
}

TEST(QtLocationAccess, LastKnownComesFromTheSource) {
    Sources sources;
    QtLocationAccess access(sources.factory());
    ASSERT_TRUE(access.servicesOn());
    // A default-constructed position is invalid and must come back as no value, not as
    // coordinates.
    EXPECT_FALSE(access.lastKnown().has_value());
    // Qt counts a position as valid only with both a coordinate and a time stamp, so both are
    // given. No signal is sent: the access has to ask the source.
    sources.made.front()->last = QGeoPositionInfo(QGeoCoordinate(1, 2), QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(access.lastKnown().has_value());
    EXPECT_DOUBLE_EQ(access.lastKnown()->latitude, 1);
}
