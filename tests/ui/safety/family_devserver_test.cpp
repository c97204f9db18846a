// A family group over the local server hosted in-process: Ann turns her group with Bob into a family group
// in the chat's details, picks Home on the map, and Bob shares his exact live location from a position
// source of the test's, with the clock in the test's hands; Ann's program is told when he arrives and
// leaves, and her strip follows him. The places screen's add and remove flows and the picker are photographed
// on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/models.h"
#include "core/safety/family_group.h"
#include "core/safety/family_places.h"
#include "core/safety/location_sharer.h"
#include "core/session/session.h"
#include "platform/map/map_view.h"
#include "platform/map/vector_layer.h"
#include "platform/map/tile_layer.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/safety/family.h"
#include "ui/safety/family_map.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/place_picker.h"
#include "ui/safety/vector_map.h"
#include "ui/screens.h"

using test::await;
using test::Side;
using test::waitUntil;

namespace {

const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-03-02T09:00:00Z"), Qt::ISODate);
const GeoPoint kHome{51.5010, -0.1400};
const double kMetre = 1.0 / 111'194.9;  // degrees of latitude per metre

class FamilyTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    std::shared_ptr<test::FakeLocationAccess> where = std::make_shared<test::FakeLocationAccess>();
    std::unique_ptr<Navigator> navigator;
    QStringList annAlerts;
    bool mapWasShown = OurMap::shown();

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        Clock::setNowForTest(kStart);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Family"), ann.userId, {bob.userId}).id;
        openSession(ann);
        openSession(bob);
        LocationAccess::replace(where);
        OurMap::shown() = true;  // the pictures show the server's tiles
        OurMap::forgetShared();
        family_switch::install();
        QObject::connect(ann.session.get(), &Session::banner, ann.session.get(),
                         [this](qint64 chat, const QString& line) {
                             if (chat == chatId) annAlerts << line;
                         });
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        hideToasts();
        navigator.reset();
        for (Side* side : {&ann, &bob})
            if (LocationSharer* sharer = sharerIfAny(*side->session)) {
                await(sharer->stopAll());
                delete sharer;
            }
        OurMap::shown() = mapWasShown;
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // The side takes what has arrived until the condition holds.
    static bool pullUntil(Side& side, const std::function<bool()>& done) {
        QElapsedTimer spent;
        spent.start();
        while (spent.elapsed() < 20000) {
            await(side.session->pull());
            if (done()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }
    void makeFamily() {
        await(FamilyGroup::setFamily(*ann.session, chatId, true, false));
        ASSERT_TRUE(pullUntil(bob, [&] { return bob.session->chatById(chatId)->family(); }));
    }
    QWidget* top() const { return navigator->top()->widget(); }
    template <class T = QWidget>
    T* find(const QString& key) const {
        // Rows made again wait hidden for their deletion, and the new ones show a moment later.
        const QList<T*> all = top()->findChildren<T*>(key);
        for (T* found : all)
            if (found->isVisibleTo(top())) return found;
        return all.isEmpty() ? nullptr : all.last();
    }
    void click(const QString& key) {
        auto* button = find<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        button->click();
    }
    // The map's tiles have arrived and are drawn.
    static bool tilesDrawn(MapView* map) {
        screens::settle();
        if (const auto& vector = map->vectorLayer()) return vector->fetches() > 0 && vector->pending() == 0;
        if (map->tileLayers().isEmpty()) return false;
        const auto& layer = map->tileLayers().first();
        return layer->fetches() > 0 && layer->pending() == 0;
    }
    // The details page scrolled to the family switch.
    void showSwitch() {
        screens::settle();
        if (auto* scroll = top()->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(find("family-switch"), 0, 200);
        screens::settle();
    }
    static QString toastText() { return currentPopup() ? currentPopup()->text() : QString(); }
    Position at(double lat, double lng, double accuracy = 10) const { return {lat, lng, Clock::now(), accuracy}; }
    // A page holding Ann's strip, at the top of a chat-sized column.
    FamilyStrip* showStrip() {
        auto* strip = new FamilyStrip(*ann.session, chatId);
        navigator->push(screens::page({strip}, 1280), "chat");
        screens::settle();
        return strip;
    }
    // The strip's grey line as it shows now.
    static QString stripLine(FamilyStrip* strip) {
        for (QWidget* line : strip->findChildren<QWidget*>("family-strip-map"))
            if (line->isVisibleTo(strip)) return line->accessibleName();
        return {};
    }
    QStringList chipTexts(FamilyStrip* strip) const {
        QStringList texts;
        for (QAbstractButton* chip : strip->findChildren<QAbstractButton*>())
            if (chip->objectName().startsWith(u"family-person-") && chip->isVisibleTo(strip)) texts << chip->accessibleName();
        return texts;
    }
    qint64 memberIdOf(Side& side, const QString& username) const {
        for (const Member& member : side.session->chatById(chatId)->members())
            if (member.username() == username) return json::optInt(member.map(), "member_id").value_or(0);
        return 0;
    }
    // Ann's device as if these live locations had arrived (member id to payload).
    void annReceived(const Json& byMember) {
        await(ann.session->setChatLocal(chatId, Json{{"locations", json::dump(byMember).toStdString()}}));
        ann.session->loadLocations(chatId);
        screens::settle();
    }
};

TEST_F(FamilyTest, TheSwitchInTheDetailsMakesAFamilyGroupWithItsBadge) {
    // Twenty people: the most a family group may have.
    QList<qint64> others{bob.userId};
    const char* cousins[] = {"amara", "ben.o", "chidi", "dara", "efe", "femi", "grace.o", "hana", "ike",
                             "jide", "kemi", "lola", "musa", "ngozi", "obi", "pele", "rita", "sade", "tunde"};
    for (int i = 0; i < 18; ++i) others << server.state().addUser(QString::fromLatin1(cousins[i])).id;
    const qint64 big = server.state().addChat(QStringLiteral("group"), QStringLiteral("Cousins"), ann.userId, others).id;
    others << server.state().addUser(QString::fromLatin1(cousins[18])).id;
    const qint64 bigger = server.state().addChat(QStringLiteral("group"), QStringLiteral("Clan"), ann.userId, others).id;
    await(ann.session->refreshChats());

    // 21 people: refused before anything is sent.
    navigator->push(new ChatInfoScreen(*ann.session, bigger), "ChatInfoScreen");
    screens::settle();
    ASSERT_NE(find<SwitchTile>("family-switch"), nullptr);
    find<SwitchTile>("family-switch")->click();
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "A family group can have up to 20 people. This one has 21: remove some first.");
    EXPECT_FALSE(find<SwitchTile>("family-switch")->isOn());
    EXPECT_FALSE(server.state().chat(bigger)->family.has_value());
    hideToasts();
    Navigator::closeRouteOf(top());

    navigator->push(new ChatInfoScreen(*ann.session, big), "ChatInfoScreen");
    screens::settle();
    EXPECT_EQ(find("family-badge"), nullptr);
    showSwitch();
    screens::save(navigator.get(), "safety-family-switch-off");
    find<SwitchTile>("family-switch")->click();
    // While the server is asked the switch shows the new value and cannot be touched.
    EXPECT_TRUE(find<SwitchTile>("family-switch")->isOn());
    EXPECT_FALSE(find<SwitchTile>("family-switch")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return find("family-badge") && find<SwitchTile>("family-switch")->isEnabled(); }));
    EXPECT_TRUE(find<SwitchTile>("family-switch")->isOn());
    EXPECT_EQ(server.state().chat(big)->family, true);
    EXPECT_TRUE(json::flag(ann.session->chatById(big)->local(), "family"));
    ASSERT_TRUE(pullUntil(bob, [&] { return bob.bodies(big).contains("made this a family group"); }));
    EXPECT_TRUE(bob.session->chatById(big)->family());
    showSwitch();
    screens::save(navigator.get(), "safety-family-switch-on");

    // Off again: never refused for size.
    find<SwitchTile>("family-switch")->click();
    ASSERT_TRUE(waitUntil([&] { return !find("family-badge") && find<SwitchTile>("family-switch")->isEnabled(); }));
    EXPECT_FALSE(find<SwitchTile>("family-switch")->isOn());
    ASSERT_TRUE(pullUntil(bob, [&] { return bob.bodies(big).contains("made this an ordinary group (not family)"); }));

    // The server refuses (Ann is no longer in charge there): its text as a toast, nothing stored.
    server.state().chat(big)->members.front().role = QStringLiteral("member");
    find<SwitchTile>("family-switch")->click();
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty() && find<SwitchTile>("family-switch")->isEnabled(); }));
    EXPECT_EQ(toastText(), "Only the group's owner and admins can change its rules.");
    EXPECT_FALSE(find<SwitchTile>("family-switch")->isOn());
    EXPECT_FALSE(json::flag(ann.session->chatById(big)->local(), "family"));
    hideToasts();

    // Without the line: stored and listed, nothing said.
    const qsizetype said = bob.bodies(chatId).size();
    await(FamilyGroup::setFamily(*ann.session, chatId, true, false));
    EXPECT_TRUE(ann.session->chatById(chatId)->family());
    await(bob.session->pull());
    EXPECT_EQ(bob.bodies(chatId).size(), said);

    // The badge on its own, in both themes.
    auto* badge = new FamilyBadge;
    QWidget* page = screens::page({badge}, 200);
    screens::save(page, "safety-family-badge", {200, 60});
    delete page;
}

// The main road: Ann picks Home on the map; Bob, sharing, arrives and leaves; Ann's program is told.
TEST_F(FamilyTest, AnnPicksHomeOnTheMapAndIsToldWhenBobArrivesAndLeaves) {
    makeFamily();
    FamilyStrip* strip = showStrip();
    ASSERT_TRUE(strip->isVisible());
    EXPECT_EQ(stripLine(strip), "Nobody here is sharing their location");
    screens::save(strip, "safety-family-strip-nobody", {640, 44});

    // Places, from the strip.
    strip->findChild<QAbstractButton*>("family-places")->click();
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"FamilyPlacesScreen"; }));
    auto* places = static_cast<FamilyPlacesScreen*>(top());
    ASSERT_NE(find("places-none"), nullptr);
    screens::save(navigator.get(), "safety-family-places-empty");

    // "Add a place": Home, picked on the map.
    where->fix = at(kHome.latitude, kHome.longitude);  // Ann's device knows where it is: the picker starts there
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    EXPECT_EQ(find("place-where-0"), nullptr) << "nobody shares: no member to offer";
    click("place-quick-Home");
    EXPECT_EQ(find<TextField>("place-name")->text(), "Home");
    click("place-where-map");
    click("place-size-100");
    screens::save(navigator.get(), "safety-family-add-dialog");
    click("place-size-200");
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"PlacePickerScreen"; }));
    auto* picker = static_cast<PlacePickerScreen*>(top());
    EXPECT_NEAR(picker->at().latitude, kHome.latitude, 1e-9);
    EXPECT_NEAR(picker->at().longitude, kHome.longitude, 1e-9);
    EXPECT_DOUBLE_EQ(picker->map()->camera().zoom, 16);
    ASSERT_FALSE(picker->map()->circles().isEmpty());
    EXPECT_DOUBLE_EQ(picker->map()->circles().last().radiusMetres, 200);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(picker->map()); }, 20000));
    screens::save(navigator.get(), "safety-family-picker-start");

    // A drag: many camera changes, the circle drawn again at most once per frame, ending under the pin.
    MapView* map = picker->map();
    const int before = picker->redraws();
    const QPoint from = map->rect().center();
    QTest::mousePress(map, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 12; ++step) {
        const QPointF to(from + QPoint(step * 8, step * 3));
        QMouseEvent move(QEvent::MouseMove, to, map->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(map, &move);
    }
    QTest::mouseRelease(map, Qt::LeftButton, {}, from + QPoint(96, 36));
    screens::settle();
    EXPECT_GE(picker->redraws() - before, 1);
    EXPECT_LE(picker->redraws() - before, 2) << "twelve camera changes in one frame";
    const GeoPoint chosen = picker->at();
    EXPECT_NEAR(chosen.latitude, map->camera().centre.latitude, 1e-9);
    EXPECT_NEAR(chosen.longitude, map->camera().centre.longitude, 1e-9);
    EXPECT_NE(chosen, kHome);
    EXPECT_EQ(map->circles().last().centre, chosen);
    const QWidget* pin = map->findChild<QWidget*>("place-pick-pin");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->geometry().bottom() + 1, map->height() / 2);
    EXPECT_EQ(pin->x() + pin->width() / 2, map->width() / 2);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(map); }, 20000));
    screens::save(navigator.get(), "safety-family-picker-moved");
    click("place-pick-use");
    ASSERT_TRUE(waitUntil([&] { return top() == places && find("place-Home") != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith("Added \"Home\""); }));
    EXPECT_EQ(toastText(), "Added \"Home\". The family is told when someone sharing here arrives or leaves.");
    const QList<FamilyPlace> stored = FamilyPlaces::of(ann.session->chatById(chatId));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_DOUBLE_EQ(stored.first().lat, chosen.latitude);
    EXPECT_DOUBLE_EQ(stored.first().lng, chosen.longitude);
    EXPECT_DOUBLE_EQ(stored.first().r, 200);
    EXPECT_EQ(stored.first().by, "@ann");
    EXPECT_EQ(find("place-Home")->findChild<TextLabel*>("place-line")->text(), "within 200 m · added by @ann");
    hideToasts();
    screens::save(navigator.get(), "safety-family-places-one");
    ASSERT_TRUE(pullUntil(bob, [&] { return FamilyPlaces::of(bob.session->chatById(chatId)).size() == 1; }));
    Navigator::closeRouteOf(places);
    screens::settle();

    // Bob shares his exact location, from a kilometre north: he is outside, which nobody is told.
    const double homeLat = chosen.latitude;
    const double homeLng = chosen.longitude;
    await(sharerFor(*bob.session).applySettings(chatId, LocationSettings2{QStringLiteral("exact"), 0, false}));
    where->fix = at(homeLat + 1000 * kMetre, homeLng);
    ASSERT_EQ(await(sharerFor(*bob.session).start(chatId, 0)), std::nullopt);
    ASSERT_TRUE(pullUntil(ann, [&] { return chipTexts(strip) == QStringList{"@bob · just now"}; }));
    screens::save(strip, "safety-family-strip-sharing", {640, 44});
    EXPECT_TRUE(annAlerts.filter("Home").isEmpty());

    // A minute on he is home: Ann's program raises the arrival, and her strip says where he is.
    Clock::setNowForTest(kStart.addSecs(60));
    where->moveTo(at(homeLat + 20 * kMetre, homeLng));
    ASSERT_TRUE(pullUntil(ann, [&] { return annAlerts.contains("bob arrived at Home"); }));
    ASSERT_TRUE(pullUntil(ann, [&] { return chipTexts(strip) == QStringList{"@bob · at Home"}; }));
    EXPECT_TRUE(ann.bodies(chatId).contains("arrived at Home"));
    screens::save(strip, "safety-family-strip-at-place", {640, 44});

    // And ten minutes later he leaves: the departure, and the strip tells the time again.
    Clock::setNowForTest(kStart.addSecs(660));
    where->moveTo(at(homeLat + 600 * kMetre, homeLng));
    ASSERT_TRUE(pullUntil(ann, [&] { return annAlerts.contains("bob left Home"); }));
    ASSERT_TRUE(pullUntil(ann, [&] { return chipTexts(strip) == QStringList{"@bob · just now"}; }));
    EXPECT_EQ(annAlerts.filter("Home"), (QStringList{"bob arrived at Home", "bob left Home"}));

    // A tap on his chip opens the chat's map with Home on it.
    strip->findChild<QAbstractButton*>("family-person-@bob")->click();
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"LocationScreen"; }));
    auto* screen = static_cast<LocationScreen*>(top());
    ASSERT_FALSE(screen->map()->circles().isEmpty());
    EXPECT_EQ(screen->map()->circles().first().centre, chosen);
}

TEST_F(FamilyTest, TheStripFollowsEachMembersState) {
    // Not a family chat: no strip at all, no circles.
    auto* plain = new FamilyStrip(*ann.session, chatId);
    QWidget* holder = screens::page({plain}, 640);
    screens::settle();
    EXPECT_TRUE(plain->isHidden());
    EXPECT_EQ(plain->sizeHint(), QSize(0, 0));
    EXPECT_TRUE(familyMapCircles(*ann.session, chatId).isEmpty());
    delete holder;

    makeFamily();
    await(ann.session->setChatLocal(
        chatId, Json{{"family_places", R"([{"id":"h","n":"Home","lat":51.5,"lng":-0.12,"r":200}])"}}));
    FamilyStrip* strip = showStrip();
    // Only I share.
    where->fix = at(51.6, -0.12);
    ASSERT_EQ(await(sharerFor(*ann.session).start(chatId, 0)), std::nullopt);
    strip->refresh();
    screens::settle();
    EXPECT_EQ(stripLine(strip), "Only you are sharing your location");
    screens::save(strip, "safety-family-strip-only-me", {640, 44});

    // Bob exactly at home, Bob's rough share would be at home too but is never placed, someone gone from the
    // chat, and a share without a time.
    const QString seen = Clock::now().addSecs(-20 * 60).toUTC().toString(Qt::ISODateWithMs);
    const qint64 bobId = memberIdOf(ann, "bob");
    const qint64 annId = memberIdOf(ann, "ann");
    annReceived(Json{{std::to_string(bobId), {{"lat", 51.5001}, {"lng", -0.12}, {"p", "exact"}, {"at", seen.toStdString()}}},
                     {"999999", {{"lat", 51.7}, {"lng", -0.12}, {"at", seen.toStdString()}}},
                     {std::to_string(annId), {{"lat", 51.5}, {"lng", -0.12}, {"p", "city"}}}});
    const QStringList texts = chipTexts(strip);
    ASSERT_EQ(texts.size(), 3);
    EXPECT_TRUE(texts.contains("@bob · at Home"));
    EXPECT_TRUE(texts.contains("You · sharing")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Member · 20 min ago")) << texts.join('|').toStdString();
    screens::save(strip, "safety-family-strip-people", {640, 44});

    // Bob's share turns rough: never "at" a place.
    annReceived(Json{{std::to_string(bobId), {{"lat", 51.5001}, {"lng", -0.12}, {"p", "city"}, {"at", seen.toStdString()}}}});
    EXPECT_EQ(chipTexts(strip), QStringList{"@bob · 20 min ago"});
    // The places screen offers no line for a rough share, nor for mine.
    navigator->push(new FamilyPlacesScreen(*ann.session, chatId), "FamilyPlacesScreen");
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    EXPECT_EQ(find("place-where-0"), nullptr);
    click("place-cancel");
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"FamilyPlacesScreen"; }));
    // Exact again: "Where @bob is now" puts the place at his point.
    annReceived(Json{{std::to_string(bobId), {{"lat", 51.53}, {"lng", -0.1}, {"at", seen.toStdString()}}},
                     {std::to_string(annId), {{"lat", 51.5}, {"lng", -0.12}}}});
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-where-0") != nullptr; }));
    EXPECT_EQ(find("place-where-1"), nullptr) << "my own share is no offer";
    EXPECT_EQ(find<Tile>("place-where-0")->title(), "Where @bob is now");
    find<TextField>("place-name")->setText(QStringLiteral("Bob's school"));
    click("place-where-0");
    click("place-size-500");
    screens::save(navigator.get(), "safety-family-add-dialog-offer");
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return FamilyPlaces::of(ann.session->chatById(chatId)).size() == 2; }));
    const FamilyPlace school = FamilyPlaces::of(ann.session->chatById(chatId)).last();
    EXPECT_EQ(school.n, "Bob's school");
    EXPECT_DOUBLE_EQ(school.lat, 51.53);
    EXPECT_DOUBLE_EQ(school.r, 500);
}

TEST_F(FamilyTest, AddingAndRemovingPlaces) {
    makeFamily();
    auto* screen = new FamilyPlacesScreen(*ann.session, chatId);
    navigator->push(screen, "FamilyPlacesScreen");
    screens::settle();

    // A blank name stores nothing.
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    find<TextField>("place-name")->setText(QStringLiteral("   "));
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "Give the place a name, like Home or School.");
    EXPECT_TRUE(FamilyPlaces::of(ann.session->chatById(chatId)).isEmpty());
    hideToasts();

    // Names are cut at 40.
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    find<TextField>("place-name")->setText(QString(45, u'x'));
    EXPECT_EQ(find<TextField>("place-name")->text().size(), 40);
    EXPECT_EQ(find<TextLabel>("place-name-count")->text(), "40/40");
    click("place-cancel");

    // Without a position the dialog starts on picking on the map, and "Where I am now" says why; chosen
    // anyway, it gives the toast and stores nothing.
    where->fix.reset();
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    EXPECT_FALSE(find<RadioTile>("place-where-me")->chosen());
    EXPECT_TRUE(find<RadioTile>("place-where-map")->chosen());
    EXPECT_EQ(find<Tile>("place-where-me")->line(), "Your position isn't known yet");
    click("place-quick-Work");
    screens::save(navigator.get(), "safety-family-add-dialog-no-position");
    click("place-where-me");
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "Can't find where you are. Is location on and allowed for Quilvaret?");
    EXPECT_TRUE(FamilyPlaces::of(ann.session->chatById(chatId)).isEmpty());
    EXPECT_FALSE(screen->busy());
    hideToasts();

    // With a position: added at it.
    where->fix = at(48.2082, 16.3738);
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    click("place-quick-Work");
    click("place-size-100");
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return FamilyPlaces::of(ann.session->chatById(chatId)).size() == 1; }));
    EXPECT_DOUBLE_EQ(FamilyPlaces::of(ann.session->chatById(chatId)).first().lat, 48.2082);
    ASSERT_TRUE(waitUntil([&] { return find("place-Work") != nullptr && !screen->busy(); }));
    hideToasts();

    // Picking on the map and going back adds nothing.
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return find("place-save") != nullptr; }));
    click("place-quick-School");
    click("place-where-map");
    click("place-save");
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"PlacePickerScreen"; }));
    click("back");
    ASSERT_TRUE(waitUntil([&] { return top() == screen; }));
    screens::settle();
    EXPECT_EQ(FamilyPlaces::of(ann.session->chatById(chatId)).size(), 1);
    EXPECT_EQ(currentPopup(), nullptr);

    // Removing asks; only yes removes.
    click("place-remove-Work");
    ASSERT_TRUE(waitUntil([&] { return find("place-remove-yes") != nullptr; }));
    screens::save(navigator.get(), "safety-family-remove-dialog");
    click("confirm-no");
    ASSERT_TRUE(waitUntil([&] { return top() == screen; }));
    EXPECT_EQ(FamilyPlaces::of(ann.session->chatById(chatId)).size(), 1);
    click("place-remove-Work");
    ASSERT_TRUE(waitUntil([&] { return find("place-remove-yes") != nullptr; }));
    click("place-remove-yes");
    ASSERT_TRUE(waitUntil([&] { return FamilyPlaces::of(ann.session->chatById(chatId)).isEmpty(); }));
    ASSERT_TRUE(pullUntil(bob, [&] { return bob.bodies(chatId).contains("removed the place \"Work\""); }));

    // Ten places: the add button opens nothing but the toast.
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i)
        ten.push_back(Json{{"id", std::to_string(i)}, {"n", QStringLiteral("Place %1").arg(i + 1).toStdString()},
                           {"lat", 51.5 + i * 0.01}, {"lng", -0.12}, {"r", 100 + 50 * i}, {"by", "@bob"}});
    await(ann.session->setChatLocal(chatId, Json{{"family_places", json::dump(ten).toStdString()}}));
    screens::settle();
    click("place-add");
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "A family group can keep up to 10 places. Remove one first.");
    EXPECT_EQ(find("place-save"), nullptr);
    hideToasts();
    screens::save(navigator.get(), "safety-family-places-full");

    // My arrive and leave switch: its line follows my precision here; turning it off is kept on this device.
    auto* alerts = find<SwitchTile>("place-alerts-mine");
    ASSERT_NE(alerts, nullptr);
    EXPECT_TRUE(alerts->isOn());
    EXPECT_EQ(alerts->line(), "Only while you share your live location here. Your choice, on this device.");
    alerts->click();
    ASSERT_TRUE(waitUntil([&] { return !FamilyPlaces::alertsOn(ann.session->chatById(chatId)); }));
    await(sharerFor(*ann.session).applySettings(chatId, LocationSettings2{QStringLiteral("city"), 300, true}));
    ASSERT_TRUE(waitUntil([&] {
        auto* now = find<SwitchTile>("place-alerts-mine");
        return now && !now->isOn() && now->line().startsWith(u"Only works when you share your exact location");
    }));
    EXPECT_EQ(find<SwitchTile>("place-alerts-mine")->line(),
              "Only works when you share your exact location here (you share a rough one now).");
    screens::save(navigator.get(), "safety-family-places-rough");
}

TEST_F(FamilyTest, ThePickerWithoutAStartPoint) {
    makeFamily();
    auto* picker = new PlacePickerScreen(*ann.session, chatId, QStringLiteral("Grandma's"), 500, std::nullopt);
    navigator->push(picker, "PlacePickerScreen");
    screens::settle();
    EXPECT_EQ(picker->at(), PlacePickerScreen::kDefaultPoint);
    EXPECT_NEAR(picker->map()->camera().centre.latitude, PlacePickerScreen::kDefaultPoint.latitude, 1e-9);
    EXPECT_DOUBLE_EQ(picker->map()->camera().zoom, 5);
    EXPECT_DOUBLE_EQ(picker->map()->minZoom(), worldZoom(picker->map()->size()));
    picker->map()->moveTo(picker->map()->camera().centre, 0);
    EXPECT_DOUBLE_EQ(picker->map()->camera().zoom, worldZoom(picker->map()->size())) << "never zoomed out past the world";
    picker->map()->moveTo({89, 0});
    const GeoPoint topEdge = picker->map()->geoPoint(QPointF(picker->map()->width() / 2.0, 0));
    EXPECT_LE(topEdge.latitude, 85.06);
    picker->map()->moveTo(PlacePickerScreen::kDefaultPoint, 5);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(picker->map()); }, 20000));
    screens::save(navigator.get(), "safety-family-picker-default");
    // "Use this spot" without a move: the default point.
    std::optional<GeoPoint> chosen;
    auto* page = new QWidget;
    navigator->replace(navigator->top(), page, "home2");
    runDetached([](QPointer<QWidget> context, Session* session, qint64 chat, std::optional<GeoPoint>* out) -> QCoro::Task<void> {
        *out = co_await PlacePickerScreen::pick(context, *session, chat, QStringLiteral("Grandma's"), 500, std::nullopt);
    }(page, ann.session.get(), chatId, &chosen), "test");
    ASSERT_TRUE(waitUntil([&] { return top()->objectName() == u"PlacePickerScreen"; }));
    click("place-pick-use");
    ASSERT_TRUE(waitUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, PlacePickerScreen::kDefaultPoint);
}

}  // namespace
