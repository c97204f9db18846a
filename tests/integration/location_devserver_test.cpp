// Live location sharing and family places against the local server hosted in-process: Ann shares into
// her chat with Bob from a fake position source, with the clock and the sharer's timers in the test's
// hands; Bob's session keeps what arrives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/clock.h"
#include "core/chat/models.h"
#include "core/safety/family_places.h"
#include "core/safety/location_sharer.h"
#include "core/session/session.h"
#include "platform/location_access.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;
using test::Side;

// A position source that gives what the test feeds it.
class FakeLocation final : public LocationAccess {
public:
    struct Stream final : PositionStream {
        FakeLocation* owner;
        std::function<void(const Position&)> onPosition;
        ~Stream() override { owner->streams.erase(std::find(owner->streams.begin(), owner->streams.end(), this)); }
    };
    std::vector<Stream*> streams;
    std::optional<Position> fresh;

    bool servicesOn() override { return true; }
    QCoro::Task<LocationPermission> check() override { co_return LocationPermission::WhileInUse; }
    QCoro::Task<LocationPermission> ask() override { co_return LocationPermission::WhileInUse; }
    QCoro::Task<Position> current(std::chrono::milliseconds) override {
        if (!fresh) throw std::runtime_error("no fix");
        co_return *fresh;
    }
    std::optional<Position> lastKnown() override { return std::nullopt; }
    std::unique_ptr<PositionStream> stream(std::function<void(const Position&)> onPosition) override {
        auto made = std::make_unique<Stream>();
        made->owner = this;
        made->onPosition = std::move(onPosition);
        streams.push_back(made.get());
        return made;
    }
    void openAppSettings() override {}
    void openLocationSettings() override {}

    void move(const Position& position) {
        const std::vector<Stream*> now = streams;
        for (Stream* stream : now) stream->onPosition(position);
    }
};

// Timers that fire when the test moves the clock past them.
struct FakeTimers {
    struct Entry {
        QDateTime due;
        qint64 ms;
        bool repeat;
        std::function<void()> fire;
        std::shared_ptr<bool> alive;
    };
    struct Handle final : SharerTimer {
        std::shared_ptr<bool> alive;
        ~Handle() override { *alive = false; }
    };
    std::vector<Entry> entries;

    LocationSharer::TimerMaker maker() {
        return [this](qint64 ms, bool repeat, std::function<void()> fire) {
            auto handle = std::make_unique<Handle>();
            handle->alive = std::make_shared<bool>(true);
            entries.push_back({Clock::now().addMSecs(ms), ms, repeat, std::move(fire), handle->alive});
            return std::unique_ptr<SharerTimer>(std::move(handle));
        };
    }
    // Fires the earliest live timer due by `to`, moving the clock to its time; false when none is due.
    bool fireNext(const QDateTime& to) {
        auto next = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (*it->alive && it->due <= to && (next == entries.end() || it->due < next->due)) next = it;
        if (next == entries.end()) return false;
        Clock::setNowForTest(next->due);
        const std::function<void()> fire = next->fire;
        if (next->repeat) {
            next->due = next->due.addMSecs(next->ms);
        } else {
            *next->alive = false;
        }
        fire();
        return true;
    }
    int live() const {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return *e.alive; }));
    }
    // Fires once every live timer of at most `ms`, leaving the clock where it is (as after a sleep).
    int fireShort(qint64 ms) {
        std::vector<std::function<void()>> due;
        for (Entry& e : entries)
            if (*e.alive && e.ms <= ms) {
                due.push_back(e.fire);
                if (!e.repeat) *e.alive = false;
            }
        for (const auto& fire : due) fire();
        return static_cast<int>(due.size());
    }
};

const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-03-02T09:00:00Z"), Qt::ISODate);

class LocationDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    std::shared_ptr<FakeLocation> location = std::make_shared<FakeLocation>();
    FakeTimers timers;
    LocationSharer::TimerMaker realTimers;
    FamilyPlaces::SayOperation realSay;
    std::unique_ptr<LocationSharer> sharer;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        Clock::setNowForTest(kStart);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Home"), ann.userId, {bob.userId}).id;
        openSession(ann);
        openSession(bob);
        LocationAccess::replace(location);
        realTimers = LocationSharer::makeTimer();
        LocationSharer::makeTimer() = timers.maker();
        realSay = FamilyPlaces::say();
        sharer = std::make_unique<LocationSharer>(*ann.session);
    }
    void TearDown() override {
        sharer.reset();
        LocationSharer::makeTimer() = realTimers;
        FamilyPlaces::say() = realSay;
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Runs the event loop until Bob's device has `count` items waiting (what Ann started without waiting
    // has reached the server), then lets Bob take them.
    void bobReceives(size_t count) {
        QElapsedTimer spent;
        spent.start();
        while (server.state().inbox(bob.deviceId).size() < count && spent.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(server.state().inbox(bob.deviceId).size(), count);
        await(bob.session->pull());
    }
    void advanceTo(qint64 seconds) {
        const QDateTime to = kStart.addSecs(seconds);
        while (timers.fireNext(to)) {}
        Clock::setNowForTest(to);
    }
    Position at(double lat, double lng, double accuracy = 10) const { return {lat, lng, Clock::now(), accuracy}; }
    void setLocal(Json values) { await(ann.session->setChatLocal(chatId, std::move(values))); }
    Json annLocal() { return ann.session->chatById(chatId)->local(); }
    qint64 bodies(const QString& body) {
        const QStringList all = bob.bodies(chatId);
        return all.count(body);
    }
};

TEST_F(LocationDevServerTest, AQuarterHourShareReachesBobCoarsenedAndEndsByItself) {
    await(sharer->applySettings(chatId, LocationSettings2{QStringLiteral("1mi"), 600, false}));
    location->fresh = at(51.5007, -0.1246, 12);
    EXPECT_EQ(await(sharer->start(chatId, 900)), std::nullopt);
    EXPECT_TRUE(sharer->isSharing(chatId));
    EXPECT_TRUE(json::flag(annLocal(), "sharing"));
    EXPECT_EQ(json::optInt(annLocal(), "share_until"), kStart.addSecs(900).toMSecsSinceEpoch());
    EXPECT_FALSE(json::flag(annLocal(), "share_long"));

    bobReceives(2);  // the start line and the fresh fix
    EXPECT_EQ(bodies(QStringLiteral("started sharing live location for 15 minutes (click the pin at the top to see it)")), 1);
    const auto seen = [&]() { return bob.session->liveLocations(chatId); };
    ASSERT_EQ(seen().size(), 1);
    const Json first = seen().begin().value();
    const auto [lat0, lng0] = LocationPrecision::byId(QStringLiteral("1mi")).blur(51.5007, -0.1246);
    EXPECT_DOUBLE_EQ(first["lat"].get<double>(), lat0);
    EXPECT_DOUBLE_EQ(first["lng"].get<double>(), lng0);
    EXPECT_NE(first["lat"].get<double>(), 51.5007);
    EXPECT_DOUBLE_EQ(first["acc"].get<double>(), 1609);
    EXPECT_EQ(first["p"], "1mi");
    EXPECT_FALSE(first.contains("moved"));

    // A move is not sent on its own with a cadence; the tick at ten minutes sends it.
    advanceTo(60);
    location->move(at(51.55, -0.2, 30));
    advanceTo(600);
    bobReceives(1);
    const Json second = seen().begin().value();
    const auto [lat1, lng1] = LocationPrecision::byId(QStringLiteral("1mi")).blur(51.55, -0.2);
    EXPECT_DOUBLE_EQ(second["lat"].get<double>(), lat1);
    EXPECT_DOUBLE_EQ(second["lng"].get<double>(), lng1);

    // At fifteen minutes the share ends: Bob keeps no location of Ann and sees the stop line.
    advanceTo(900);
    bobReceives(2);
    EXPECT_TRUE(seen().isEmpty());
    EXPECT_EQ(bodies(QStringLiteral("stopped sharing live location")), 1);
    EXPECT_FALSE(sharer->isSharing(chatId));
    EXPECT_EQ(json::find(annLocal(), "sharing"), nullptr);
    EXPECT_EQ(json::find(annLocal(), "share_until"), nullptr);
    EXPECT_EQ(timers.live(), 0);
    EXPECT_TRUE(location->streams.empty());
}

// Timers count only the time the computer is awake; the share still ends at its time on the wall clock.
TEST_F(LocationDevServerTest, ATimedShareEndsAtItsWallClockEndAlsoAfterTheComputerSlept) {
    await(sharer->applySettings(chatId, LocationSettings2{QStringLiteral("exact"), 0, true}));
    location->fresh = at(51.5, -0.12);
    EXPECT_EQ(await(sharer->start(chatId, 3600)), std::nullopt);
    bobReceives(2);
    Clock::setNowForTest(kStart.addSecs(20));
    EXPECT_GE(timers.fireShort(60'000), 1);
    EXPECT_TRUE(sharer->isSharing(chatId)) << "before the end a check changes nothing";

    Clock::setNowForTest(kStart.addSecs(2 * 3600));  // woke two hours later; no timer has run meanwhile
    EXPECT_GE(timers.fireShort(60'000), 1);
    EXPECT_FALSE(sharer->isSharing(chatId));
    bobReceives(2);  // the stop payload and the stop line
    EXPECT_TRUE(bob.session->liveLocations(chatId).isEmpty());
    EXPECT_EQ(bodies(QStringLiteral("stopped sharing live location")), 1);
    EXPECT_EQ(json::find(annLocal(), "sharing"), nullptr);
    EXPECT_EQ(timers.live(), 0);
}

TEST_F(LocationDevServerTest, ArrivingAtAFamilyPlaceIsAnnouncedOnce) {
    setLocal(Json{{"family", true}});
    const FamilyPlace home = await(FamilyPlaces::add(*ann.session, chatId, 51.5, -0.12, QStringLiteral(" Home "), 200));
    EXPECT_EQ(home.n, "Home");
    bobReceives(1);
    EXPECT_EQ(FamilyPlaces::of(bob.session->chatById(chatId)).size(), 1);

    await(sharer->applySettings(chatId, LocationSettings2{QStringLiteral("exact"), 0, true}));
    location->fresh = at(51.51, -0.12);  // about 1.1 km north: outside, recorded silently
    EXPECT_EQ(await(sharer->start(chatId, 0)), std::nullopt);
    EXPECT_EQ(json::find(annLocal(), "share_until"), nullptr);
    EXPECT_TRUE(json::flag(annLocal(), "share_long"));
    EXPECT_EQ(timers.live(), 0);
    bobReceives(2);
    const QString exactly = QStringLiteral("started sharing live location (click the pin at the top to see it)");
    EXPECT_EQ(bodies(exactly), 1);

    advanceTo(60);
    location->move(at(51.5, -0.12));  // at the centre
    bobReceives(2);                   // the update and the arrival
    advanceTo(120);
    location->move(at(51.5013, -0.12));  // about 145 m on, still inside: sent, not announced again
    bobReceives(1);
    EXPECT_EQ(bodies(QStringLiteral("arrived at Home")), 1);
    const Json seen = bob.session->liveLocations(chatId).begin().value();
    EXPECT_DOUBLE_EQ(seen["lat"].get<double>(), 51.5013);
    EXPECT_EQ(seen["p"], "exact");
    const std::optional<FamilyPlace> placed = FamilyPlaces::placeAt(FamilyPlaces::of(bob.session->chatById(chatId)), seen);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->id, home.id);
}

// The arrive and leave rules, one fix at a time against a place of radius 200 m at (0, 0); lines are
// caught before they are sent.
TEST_F(LocationDevServerTest, ArriveAndLeaveVerdicts) {
    setLocal(Json{{"family", true}});
    QStringList said;
    FamilyPlaces::say() = [&said](Session&, qint64, QString line) -> QCoro::Task<void> {
        said << line;
        co_return;
    };
    const double metre = 1.0 / 111'194.9;  // degrees of latitude per metre on this sphere
    struct Fix {
        double metres;
        double accuracy;
        qint64 ageSeconds;
        bool exact;
        std::optional<bool> state;  // "place_in" for the place afterwards
        QStringList lines;
    };
    struct Case {
        const char* name;
        std::vector<Fix> fixes;
    };
    const std::vector<Case> cases = {
        {"first verdict is silent, then arrive and leave", {{500, 20, 0, true, false, {}},
                                                            {0, 20, 0, true, true, {"arrived at Home"}},
                                                            {300, 20, 0, true, false, {"left Home"}}}},
        {"on the radius is inside", {{500, 20, 0, true, false, {}}, {199.9, 20, 0, true, true, {"arrived at Home"}}}},
        {"the band keeps the state", {{0, 20, 0, true, true, {}}, {250, 20, 0, true, true, {}},
                                      {276, 20, 0, true, false, {"left Home"}}}},
        {"a wide fix widens the band", {{0, 120, 0, true, true, {}}, {310, 120, 0, true, true, {}},
                                        {330, 120, 0, true, false, {"left Home"}}}},
        {"an accuracy over 250 m decides nothing", {{0, 20, 0, true, true, {}}, {900, 251, 0, true, true, {}}}},
        {"an old fix is ignored", {{0, 20, 0, true, true, {}}, {900, 20, 31 * 60, true, true, {}}}},
        {"a coarse share is ignored", {{0, 20, 0, true, true, {}}, {900, 20, 0, false, true, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLocal(Json{{"place_in", nullptr},
                      {"family_places", R"([{"id":"h","n":"Home","lat":0,"lng":0,"r":200},{"id":"w","n":"Work","lat":10,"lng":10}])"}});
        for (const Fix& fix : c.fixes) {
            said.clear();
            await(FamilyPlaces::check(*ann.session, chatId, fix.exact, Clock::now().addSecs(-fix.ageSeconds),
                                      fix.metres * metre, 0, fix.accuracy));
            EXPECT_EQ(said, fix.lines);
            const std::optional<Json> state = json::parse(json::string(annLocal(), "place_in").toUtf8());
            ASSERT_TRUE(state.has_value());
            if (fix.state) {
                EXPECT_EQ((*state)["h"], *fix.state);
            }
            EXPECT_EQ((*state)["w"], false);  // the far place is outside from the first verdict on
        }
    }
    // Alerts switched off, or a chat that is not a family chat: nothing changes.
    for (const Json& off : {Json{{"place_alerts", false}}, Json{{"family", false}}}) {
        setLocal(Json{{"place_in", R"({"h":false})"}, {"place_alerts", nullptr}, {"family", true}});
        setLocal(off);
        said.clear();
        await(FamilyPlaces::check(*ann.session, chatId, true, Clock::now(), 0, 0, 10));
        EXPECT_TRUE(said.isEmpty());
        EXPECT_EQ(json::string(annLocal(), "place_in"), R"({"h":false})");
    }
}

TEST_F(LocationDevServerTest, PlacesAreCappedAndUnknownRemovalsSendNothing) {
    setLocal(Json{{"family", true}});
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(Json{{"id", std::to_string(i)}, {"n", "P"}, {"lat", 1}, {"lng", 1}});
    setLocal(Json{{"family_places", json::dump(nine).toStdString()}});
    await(FamilyPlaces::add(*ann.session, chatId, 2, 2, QStringLiteral("Tenth"), 100));
    EXPECT_EQ(FamilyPlaces::of(ann.session->chatById(chatId)).size(), 10);
    EXPECT_THROW(await(FamilyPlaces::add(*ann.session, chatId, 3, 3, QStringLiteral("Eleventh"), 100)), std::logic_error);
    await(FamilyPlaces::remove(*ann.session, chatId, QStringLiteral("nope")));
    bobReceives(1);
    EXPECT_EQ(FamilyPlaces::of(bob.session->chatById(chatId)).size(), 10);
    await(FamilyPlaces::remove(*ann.session, chatId, QStringLiteral("0")));
    bobReceives(1);
    EXPECT_EQ(bodies(QStringLiteral("removed the place \"P\"")), 1);
    EXPECT_EQ(FamilyPlaces::of(bob.session->chatById(chatId)).size(), 9);
    EXPECT_EQ(FamilyPlaces::placeCircles(*ann.session, chatId).size(), 9);
}

// A share that was running when the app closed: a silenced sharer keeps the marks, the next one picks the
// share up for the time left without a line, and once the end has passed it stops with {"t": "loc_off"}
// and no line.
TEST_F(LocationDevServerTest, MarkedSharesResumeOrEndAfterARestart) {
    location->fresh = at(51.5, -0.12);
    setLocal(Json{{"sharing", true}, {"share_until", kStart.addSecs(600).toMSecsSinceEpoch()}, {"share_long", false}});
    await(sharer->resume());
    EXPECT_TRUE(sharer->isSharing(chatId));
    EXPECT_EQ(sharer->until(chatId), kStart.addSecs(600));
    bobReceives(1);  // the fresh fix, no start line
    EXPECT_EQ(bob.bodies(chatId).size(), 0);
    ASSERT_EQ(bob.session->liveLocations(chatId).size(), 1);
    const Json sent = bob.session->liveLocations(chatId).begin().value();
    EXPECT_EQ(sent["moved"], kStart.toUTC().toString(Qt::ISODateWithMs).toStdString());

    await(sharer->stopAll());
    EXPECT_FALSE(sharer->isSharing(chatId));
    EXPECT_EQ(timers.live(), 0);
    EXPECT_TRUE(location->streams.empty());
    EXPECT_TRUE(json::flag(annLocal(), "sharing"));

    Clock::setNowForTest(kStart.addSecs(601));
    sharer = std::make_unique<LocationSharer>(*ann.session);
    await(sharer->resume());
    EXPECT_FALSE(sharer->isSharing(chatId));
    EXPECT_EQ(json::find(annLocal(), "sharing"), nullptr);
    bobReceives(1);  // only the stop payload
    EXPECT_TRUE(bob.session->liveLocations(chatId).isEmpty());
    EXPECT_EQ(bob.bodies(chatId).size(), 0);
}

// The account's session goes away while a share runs: the next position silences everything, and nothing
// more reaches Bob.
TEST_F(LocationDevServerTest, AClosedSessionSilencesTheShare) {
    location->fresh = at(51.5, -0.12);
    EXPECT_EQ(await(sharer->start(chatId, 900)), std::nullopt);
    bobReceives(2);
    await(bob.session->pull());
    closeSide(ann);
    location->move(at(52.5, -0.12));
    QElapsedTimer spent;
    spent.start();
    while (sharer->isSharing(chatId) && spent.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(sharer->isSharing(chatId));
    EXPECT_TRUE(location->streams.empty());
    EXPECT_EQ(timers.live(), 0);
    EXPECT_TRUE(server.state().inbox(bob.deviceId).empty());
}

TEST_F(LocationDevServerTest, StartingAgainKeepsSilentAndResetsTheEnd) {
    location->fresh = at(51.5, -0.12);
    EXPECT_EQ(await(sharer->start(chatId, 3600)), std::nullopt);
    bobReceives(2);
    advanceTo(100);
    EXPECT_EQ(await(sharer->start(chatId, 86400)), std::nullopt);
    EXPECT_EQ(sharer->until(chatId), kStart.addSecs(100 + 86400));
    EXPECT_TRUE(json::flag(annLocal(), "share_long"));
    EXPECT_EQ(location->streams.size(), 1u);
    bobReceives(1);  // the fresh fix only
    EXPECT_EQ(bob.bodies(chatId).size(), 1);
    advanceTo(3600);  // the first end no longer stops anything
    EXPECT_TRUE(sharer->isSharing(chatId));
}

// Without a fix a share sends nothing and the chat hears nothing of it; the first position from the
// stream goes out at once, whatever the cadence, with the start line after it. A share stopped before any
// fix ends without a line.
TEST_F(LocationDevServerTest, AShareWithoutAFixWaitsForTheFirstPositionBeforeTellingTheChat) {
    int changes = 0;
    QObject::connect(sharer.get(), &LocationSharer::changed, [&] { ++changes; });
    EXPECT_EQ(await(sharer->start(chatId, 0)), std::nullopt);
    EXPECT_TRUE(sharer->isSharing(chatId));
    EXPECT_FALSE(sharer->placed(chatId));
    QElapsedTimer spent;
    spent.start();
    while (spent.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(server.state().inbox(bob.deviceId).empty()) << "nothing goes out without a position";

    location->move(at(51.5, -0.12));
    bobReceives(2);  // the position, then the start line
    EXPECT_EQ(bodies(QStringLiteral("started sharing live location (click the pin at the top to see it)")), 1);
    EXPECT_EQ(bob.session->liveLocations(chatId).size(), 1);
    EXPECT_TRUE(sharer->placed(chatId));
    EXPECT_EQ(changes, 1);
    await(sharer->stop(chatId));
    bobReceives(2);
    EXPECT_EQ(bodies(QStringLiteral("stopped sharing live location")), 1);

    // Started and stopped again before any position: only the stop payload, no lines.
    const qsizetype lines = bob.bodies(chatId).size();
    EXPECT_EQ(await(sharer->start(chatId, 900)), std::nullopt);
    EXPECT_FALSE(sharer->placed(chatId));
    await(sharer->stop(chatId));
    bobReceives(1);
    EXPECT_EQ(bob.bodies(chatId).size(), lines);
    EXPECT_TRUE(bob.session->liveLocations(chatId).isEmpty());
}

TEST_F(LocationDevServerTest, BlockersAndTheAccountsSharer) {
    struct Switched final : LocationAccess {
        bool on;
        LocationPermission permission;
        Switched(bool o, LocationPermission p) : on(o), permission(p) {}
        bool servicesOn() override { return on; }
        QCoro::Task<LocationPermission> check() override { co_return permission; }
        QCoro::Task<LocationPermission> ask() override { co_return permission; }
        QCoro::Task<Position> current(std::chrono::milliseconds) override { throw std::runtime_error("none"); }
        std::optional<Position> lastKnown() override { return std::nullopt; }
        std::unique_ptr<PositionStream> stream(std::function<void(const Position&)>) override { return {}; }
        void openAppSettings() override {}
        void openLocationSettings() override {}
    };
    struct Case {
        bool on;
        LocationPermission permission;
        std::optional<QString> blocker;
        std::optional<QString> start;
    };
    const QString off = QStringLiteral("Location is switched off on this device.");
    const QString never = QStringLiteral("Quilvaret isn't allowed to use your location. You can allow it in the app's settings.");
    const Case cases[] = {
        {false, LocationPermission::Always, off, off},
        {true, LocationPermission::DeniedForever, never, never},
        {true, LocationPermission::Denied, std::nullopt,
         QStringLiteral("Quilvaret needs permission to use your location.")},
    };
    for (const Case& c : cases) {
        LocationAccess::replace(std::make_shared<Switched>(c.on, c.permission));
        EXPECT_EQ(await(LocationSharer::blocker()), c.blocker);
        EXPECT_EQ(await(sharer->start(chatId, 900)), c.start);
        EXPECT_FALSE(sharer->isSharing(chatId));
        EXPECT_EQ(json::find(annLocal(), "sharing"), nullptr);
    }
    LocationSharer& mine = sharerFor(*ann.session);
    EXPECT_EQ(&mine, &sharerFor(*ann.session));
    EXPECT_NE(&mine, &sharerFor(*bob.session));
}

}  // namespace
