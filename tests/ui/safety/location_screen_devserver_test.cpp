// The location screen over the local server hosted in-process, with the server's own map tiles: Ann shares
// her live location into the family chat from a position source of the test's; Bob's screen shows her
// pin and accuracy circle, follows her as she moves and shows that she stopped. Ann's own screen, its
// dialogs and sheet, and the pin card and screen are photographed on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include "core/safety/location_pin.h"
#include "core/safety/location_sharer.h"
#include "platform/map/map_view.h"
#include "platform/map/tile_layer.h"
#include "platform/map/vector_layer.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/safety/location_pin.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/place_picker.h"
#include "ui/safety/vector_map.h"
#include "ui/screens.h"
#include "ui/theme/app_fonts.h"

using test::await;
using test::Side;
using test::waitUntil;

namespace {

// Ann and Bob share one group chat and one navigator window, so a test opens the screen of either
// in the same place. They also share one fake position source: a test that wants Bob's own
// position unknown clears it after Ann's has gone out.
class LocationScreenTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    // Shared with LocationAccess after SetUp, so a change to fix or permission here is what the
    // screens and sharers find the next time they ask.
    std::shared_ptr<test::FakeLocationAccess> where = std::make_shared<test::FakeLocationAccess>();
    std::unique_ptr<Navigator> navigator;
    // Read when the fixture is constructed, before SetUp turns the tiles on, so TearDown can put
    // back the value found.
    bool wasShown = OurMap::shown();

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        // Both people have to be added first, since the chat is made from their user ids.
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Home"), ann.userId, {bob.userId}).id;
        openSession(ann);
        openSession(bob);
        LocationAccess::replace(where);
        OurMap::shown() = true;  // the pictures show the server's tiles
        // Drops what maps have shared so far, so the first map of a test asks its own server and
        // not the one of the test before.
        OurMap::forgetShared();
        // The last place outlives a screen, so without this a test could open its map where an
        // earlier one ended.
        LocationScreen::lastPlace().reset();
        navigator = std::make_unique<Navigator>();
        // A plain page lies at the bottom of the stack, so that a closed screen has something to
        // return to; the back arrow test looks for its name.
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        // The screens were built on the sessions, so they go first.
        navigator.reset();
        // The account's sharers live for the process in the program; here they go with their sessions.
        for (Side* side : {&ann, &bob})
            if (LocationSharer* sharer = sharerIfAny(*side->session)) {
                // Stopping has to finish while the session is still open, and only then is the
                // sharer deleted. A side that never shared has no sharer and is passed over.
                await(sharer->stopAll());
                delete sharer;
            }
        OurMap::shown() = wasShown;
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // The position is stamped with the present moment, which lets a marker read "seen just now".
    // The accuracy is in metres.
    Position at(double lat, double lng, double accuracy = 10) const {
        return {lat, lng, QDateTime::currentDateTimeUtc(), accuracy};
    }
    // Bob takes what has arrived until the condition holds.
    bool bobUntil(const std::function<bool()>& done) {
        QElapsedTimer spent;
        spent.start();
        // Gives up after 20 seconds and returns false, so the caller's ASSERT reports the failure
        // and the test does not hang.
        while (spent.elapsed() < 20000) {
            // The condition is asked only after a pull, so even one that already holds is judged
            // on the newest state.
            await(bob.session->pull());
            if (done()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }
    LocationScreen* open(Side& side) {
        auto* screen = new LocationScreen(*side.session, chatId);
        navigator->push(screen, "LocationScreen");
        // Waits until the search for the own position is over, found or not, so the tests see the
        // screen settled. It is an EXPECT, so the screen is returned even when the wait fails.
        EXPECT_TRUE(waitUntil([&] { return !screen->finding(); }));
        return screen;
    }
    // The tiles of the view have arrived and are drawn.
    static bool tilesDrawn(MapView* map) {
        screens::settle();
        // Nothing pending is also true before the first request, so at least one fetch is required
        // too. The vector layer decides where there is one; otherwise the first raster layer does.
        if (const auto& vector = map->vectorLayer()) return vector->fetches() > 0 && vector->pending() == 0;
        // A map that has not yet been given a layer counts as not drawn, so the wait goes on.
        if (map->tileLayers().isEmpty()) return false;
        const auto& layer = map->tileLayers().first();
        return layer->fetches() > 0 && layer->pending() == 0;
    }
    QString text(QWidget* in, const char* key) {
        auto* label = in->findChild<QWidget*>(QString::fromLatin1(key));
        // A missing widget gives "(none)" and no crash, so a failed comparison shows what was
        // lacking.
        if (!label) return QStringLiteral("(none)");
        if (auto* button = qobject_cast<QAbstractButton*>(label)) return button->accessibleName();
        return label->accessibleName();
    }
    // Markers are numbered from 0 in the order of the people shown, so the first person's is
    // map-person-0.
    static QString markerText(LocationScreen* screen, int index) {
        QWidget* marker = screen->map()->findChild<QWidget*>(QStringLiteral("map-person-") + QString::number(index));
        return marker ? marker->accessibleName() : QStringLiteral("(none)");
    }
};

TEST_F(LocationScreenTest, BobFollowsAnnsLiveLocationUntilSheStops) {
    // Bob's screen before anyone shares: the notice, no markers.
    LocationScreen* bobs = open(bob);
    EXPECT_TRUE(bobs->people().isEmpty());
    EXPECT_TRUE(bobs->findChild<QWidget*>("location-nobody")->isVisible());
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(bobs->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-nobody");
    // Closed so that the next opening shows what a fresh screen makes of a location already
    // shared.
    Navigator::closeRouteOf(bobs);
    screens::settle();

    // Ann shares "within about 1 mile", sent whenever she moves.
    LocationSharer& sharer = sharerFor(*ann.session);
    // The precision is set before sharing starts, so even the first position sent is already
    // blurred.
    await(sharer.applySettings(chatId, LocationSettings2{QStringLiteral("1mi"), 0, false}));
    where->fix = at(51.5007, -0.1246, 12);
    // The time is in seconds, here an hour. start() returns an error, so nullopt means that
    // sharing is on.
    ASSERT_EQ(await(sharer.start(chatId, 3600)), std::nullopt);
    ASSERT_TRUE(bobUntil([&] { return !bob.session->liveLocations(chatId).isEmpty(); }));

    where->fix.reset();  // Bob's own position is not known
    bobs = open(bob);
    ASSERT_EQ(bobs->people().size(), 1);
    const MapPerson first = bobs->people().first();
    // Blurring the same point again gives the same result, so the test can work out the exact
    // point Bob must see. It is compared with that and not with Ann's true position.
    const auto [lat0, lng0] = LocationPrecision::byId(QStringLiteral("1mi")).blur(51.5007, -0.1246);
    EXPECT_DOUBLE_EQ(first.point.latitude, lat0);
    EXPECT_DOUBLE_EQ(first.point.longitude, lng0);
    EXPECT_EQ(markerText(bobs, 0), QStringLiteral("@ann · within about 1 mile · seen just now"));
    ASSERT_EQ(bobs->map()->circles().size(), 1);
    // One mile is about 1609 metres: the circle shows how coarse the precision is, not the 12
    // metres of the fix.
    EXPECT_DOUBLE_EQ(bobs->map()->circles().first().radiusMetres, 1609);
    EXPECT_EQ(bobs->map()->circles().first().centre, first.point);
    EXPECT_NE(bobs->findChild<QWidget*>("jump-person-0"), nullptr);
    EXPECT_FALSE(bobs->findChild<QWidget*>("location-nobody")->isVisible());
    // Her point is in view: the screen starts on the first person.
    const QPointF shown = bobs->map()->screenPoint(first.point);
    // screenPoint() gives widget coordinates, so the point is in view when it lies in the map's
    // own rectangle.
    EXPECT_TRUE(bobs->map()->rect().contains(shown.toPoint()));
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(bobs->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-shared");

    // She moves across town; Bob's screen follows without being opened again.
    where->moveTo(at(51.5450, -0.0550, 15));
    // Worked out from the new place in the same way as before; the wait below ends only when
    // exactly this point has arrived.
    const auto [lat1, lng1] = LocationPrecision::byId(QStringLiteral("1mi")).blur(51.5450, -0.0550);
    ASSERT_TRUE(bobUntil([&] {
        // The list is checked for being empty first, because first() may not be called on an empty
        // list.
        return !bobs->people().isEmpty() && bobs->people().first().point == GeoPoint{lat1, lng1};
    }));
    EXPECT_EQ(bobs->map()->circles().first().centre, (GeoPoint{lat1, lng1}));
    QWidget* marker = bobs->map()->findChild<QWidget*>("map-person-0");
    ASSERT_NE(marker, nullptr);
    // The chip brings the map to the person and in to zoom 15, the same zoom the screen opens with
    // when the own position is known.
    bobs->findChild<QAbstractButton*>("jump-person-0")->click();
    EXPECT_DOUBLE_EQ(bobs->map()->camera().zoom, 15);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(bobs->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-moved");

    // She stops: her pin goes and the notice says nobody shares.
    await(sharer.stop(chatId));
    // The stop reaches Bob through the server like a position does, so it takes pulls until his
    // list is empty.
    ASSERT_TRUE(bobUntil([&] { return bobs->people().isEmpty(); }));
    EXPECT_TRUE(bobs->map()->circles().isEmpty());
    EXPECT_TRUE(bobs->findChild<QWidget*>("location-nobody")->isVisible());
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(bobs->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-stopped");
}

// Goes through Ann's sharing as she would, from asking for the duration over settings and pausing
// to a single pin. The steps build on each other: each starts from the state the one before has
// left.
TEST_F(LocationScreenTest, AnnStartsAndPausesFromHerScreenAndSendsAPin) {
    where->fix = at(48.2082, 16.3738, 9);
    LocationScreen* screen = open(ann);
    ASSERT_TRUE(screen->map()->findChild<QWidget*>("map-me-dot") != nullptr) << "my position found on opening";
    EXPECT_DOUBLE_EQ(screen->map()->camera().zoom, 15);
    EXPECT_EQ(text(screen, "share-location"), QStringLiteral("Share my location"));
    // The row holds more than one widget; its first text label carries the line that says what is
    // shared.
    EXPECT_EQ(screen->findChild<QWidget*>("location-what-i-share")->findChildren<TextLabel*>().first()->accessibleName(),
              QStringLiteral("Not sharing. When you do: exact, every 5 minutes"));

    // The duration is asked; "Not now" starts nothing.
    screen->findChild<QAbstractButton*>("share-location")->click();
    // The sheet is the navigator's top route and not a child of the screen, so its buttons are
    // searched for from the top.
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->findChild<QWidget*>("location-for-60"); }));
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }));
    screens::save(navigator.get(), "safety-map-how-long");
    navigator->top()->widget()->findChild<QAbstractButton*>("location-not-now")->click();
    // The sheet closes first; only when the screen is on top again is it certain that the answer
    // has been taken and nothing was started.
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget() == screen; }));
    EXPECT_FALSE(sharerFor(*ann.session).isSharing(chatId));

    // An hour it is.
    screen->findChild<QAbstractButton*>("share-location")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->findChild<QAbstractButton*>("location-for-60"); }));
    navigator->top()->widget()->findChild<QAbstractButton*>("location-for-60")->click();
    // The sharer switches on before the screen has followed, so both are waited for.
    ASSERT_TRUE(waitUntil([&] { return sharerFor(*ann.session).isSharing(chatId) && screen->sharingShown(); }));
    ASSERT_TRUE(waitUntil([&] { return text(screen, "share-location") == u"Pause sharing"; }));
    // Finds the label anew on each call, so it stays right if the row is rebuilt between two
    // looks.
    const auto shareRow = [&] {
        return screen->findChild<QWidget*>("location-what-i-share")->findChildren<TextLabel*>().first()->accessibleName();
    };
    // Once the first fix has gone out.
    ASSERT_TRUE(waitUntil([&] { return shareRow().startsWith(QStringLiteral("Sharing · ")); })) << shareRow().toStdString();
    const QString row = shareRow();
    // The end time depends on when the test runs, so only the words before and after it are
    // compared.
    EXPECT_TRUE(row.startsWith(QStringLiteral("Sharing · until "))) << row.toStdString();
    EXPECT_TRUE(row.endsWith(QStringLiteral(": exact, every 5 minutes"))) << row.toStdString();
    EXPECT_NE(screen->findChild<QWidget*>("jump-none"), nullptr) << "sharing alone shows the chips";
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }));
    screens::save(navigator.get(), "safety-map-location-sharing");
    {
        auto* bar = new LiveShareBar(*ann.session, chatId);
        EXPECT_FALSE(bar->isHidden()) << "shown while I share here";
        // The label may be cut to the width it has, so the test compares full(), the whole text
        // before any cut.
        const auto* words = bar->findChild<ElidedLabel*>();
        ASSERT_NE(words, nullptr);
        EXPECT_TRUE(words->full().startsWith(QStringLiteral("You're sharing your live location here until ")));
        QWidget* page = screens::page({bar}, 640);
        screens::save(page, "safety-map-live-share-bar", {640, 120});
        delete page;
    }

    // What I share here.
    screen->findChild<QAbstractButton*>("location-what-i-share")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->findChild<QWidget*>("location-settings-save"); }));
    // A toast still showing would lie over the sheet in the picture.
    hideToasts();
    screens::save(navigator.get(), "safety-map-settings");
    navigator->top()->widget()->findChild<QAbstractButton*>("location-precision-city")->click();
    navigator->top()->widget()->findChild<QAbstractButton*>("location-settings-save")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget() == screen; }));
    // The sharer keeps the precision by its id, so the choice made in the sheet is checked as
    // "city" and not by its label.
    EXPECT_EQ(sharerFor(*ann.session).settingsFor(chatId).precision, QStringLiteral("city"));

    // Pausing.
    screen->findChild<QAbstractButton*>("share-location")->click();
    // First the sharer stops, then the button's words follow; waiting for each in turn shows which
    // of the two failed.
    ASSERT_TRUE(waitUntil([&] { return !sharerFor(*ann.session).isSharing(chatId); }));
    ASSERT_TRUE(waitUntil([&] { return text(screen, "share-location") == u"Share my location"; }));

    // A one-off pin: the pin text goes to the chat and the screen closes.
    screen->findChild<QAbstractButton*>("send-current-location")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget() != screen; }));
    // Built from the same position and accuracy as the fix, so it must equal the message Bob
    // receives to the letter.
    const QString pin = pinText(48.2082, 16.3738, 9);
    ASSERT_TRUE(bobUntil([&] { return bob.bodies(chatId).contains(pin); }));
    // The place outlives the closed screen, so the next one can start there.
    EXPECT_EQ(LocationScreen::lastPlace(), (GeoPoint{48.2082, 16.3738}));
}

// The one-line labels shown in `root` whose text is wider than the label: they are cut without an ellipsis.
QStringList cutLabels(QWidget* root) {
    QStringList cut;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // Labels that are hidden, wrap their text or are empty cannot be cut in this way.
        // isVisibleTo() asks only about the widgets below root, so root itself need not be on the
        // screen.
        if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty()) continue;
        const QFontMetrics metrics(label->font());
        // A text of several lines is measured line by line, because horizontalAdvance() treats its
        // text as a single line.
        for (const QString& line : label->text().split(u'\n'))
            if (metrics.horizontalAdvance(line) > label->contentsRect().width())
                cut << label->objectName() + QStringLiteral(": ") + line;
    }
    // Each entry names the label and the line, so comparing with an empty list prints what was cut
    // and where.
    return cut;
}

// At 800 pixels wide every line on the screen fits or ends in an ellipsis; the hint that others show up
// in the jump row takes the room the row has, and is cut only when the row is narrower than its words.
TEST_F(LocationScreenTest, AtEightHundredPixelsEveryLineFitsOrEndsInAnEllipsis) {
    where->fix = at(51.5007, -0.1246, 12);
    // Ann shares and nobody else does, which is what puts the hint jump-none in the row in place
    // of people's chips.
    ASSERT_EQ(await(sharerFor(*ann.session).start(chatId, 0)), std::nullopt);
    navigator->resize(800, 800);
    LocationScreen* screen = open(ann);
    // The room the words need is measured in the chip's font, so the test does not depend on how
    // wide the letters are on this machine.
    const int words = QFontMetrics(AppFonts::chip()).horizontalAdvance(QStringLiteral("Others show here when they share"));
    struct Case {
        int width;
        bool whole;
    };
    // At 800 pixels the hint must fit whole, at 420 it must be cut.
    for (const Case& c : {Case{800, true}, Case{420, false}}) {
        SCOPED_TRACE(c.width);
        navigator->resize(c.width, 800);
        screens::settle();
        auto* none = screen->findChild<QAbstractButton*>("jump-none");
        ASSERT_NE(none, nullptr);
        // Inside the row, whole or cut.
        const QRect chip(none->mapTo(screen->map(), QPoint(0, 0)), none->size());
        // The chip's place is taken in the map's coordinates: on a map 420 pixels wide its last
        // pixel may lie at 408 at most.
        EXPECT_LE(chip.right(), screen->map()->width() - 12);
        // The words count as whole when the button, less 60 pixels, is at least as wide as they
        // are.
        EXPECT_EQ(none->width() - 60 >= words, c.whole) << none->width();
        EXPECT_EQ(cutLabels(screen), QStringList{});
    }
    navigator->resize(800, 800);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-only-me-800", {800, 800});

    // With someone else sharing: the people's chips.
    Navigator::closeRouteOf(screen);
    // Bob shares from the same fake source, so he stands where Ann does.
    ASSERT_EQ(await(sharerFor(*bob.session).start(chatId, 3600)), std::nullopt);
    screen = open(ann);
    // Ann's session is pulled inside the condition, because Bob's position reaches her only with a
    // pull.
    ASSERT_TRUE(waitUntil([&] {
        await(ann.session->pull());
        return screen->findChild<QWidget*>("jump-person-0") != nullptr;
    }, 20000));
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-800", {800, 800});
    EXPECT_EQ(cutLabels(screen), QStringList{});
    navigator->resize(1280, 800);
}

// Without a fix the screen and the chat's bar say that nothing is shared yet; the first fix turns both
// into the usual lines.
TEST_F(LocationScreenTest, WithoutAFixTheScreenAndTheBarSayNothingIsSharedYet) {
    where->fix.reset();
    LocationScreen* screen = open(ann);
    screen->findChild<QAbstractButton*>("share-location")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->findChild<QAbstractButton*>("location-for-0"); }));
    navigator->top()->widget()->findChild<QAbstractButton*>("location-for-0")->click();
    // Sharing counts as on although there is no position yet: the choice is kept, and the first
    // fix is sent when it comes.
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget() == screen && sharerFor(*ann.session).isSharing(chatId); }));
    const auto row = [&] {
        return screen->findChild<QWidget*>("location-what-i-share")->findChildren<TextLabel*>().first()->accessibleName();
    };
    ASSERT_TRUE(waitUntil([&] { return text(screen, "share-location") == u"Pause sharing"; }));
    EXPECT_EQ(row(), QStringLiteral("Waiting for your position, nothing sent yet · until you stop: exact, every 5 minutes"));
    // Made once while waiting and kept, so the check after the first fix shows that the same bar
    // changes its words by itself.
    auto* bar = new LiveShareBar(*ann.session, chatId);
    const auto* words = bar->findChild<ElidedLabel*>();
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->full(), QStringLiteral("Your position isn't known yet. Nothing is shared until it is."));
    hideToasts();
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }, 20000));
    screens::save(navigator.get(), "safety-map-location-waiting-for-fix");
    QWidget* page = screens::page({bar}, 640);
    screens::save(page, "safety-map-live-share-bar-waiting", {640, 120});

    where->moveTo(at(48.2082, 16.3738, 9));
    ASSERT_TRUE(waitUntil([&] { return row().startsWith(QStringLiteral("Sharing · until you stop")); })) << row().toStdString();
    // No end was chosen, so the line stops after "here" and names no time.
    EXPECT_EQ(words->full(), QStringLiteral("You're sharing your live location here"));
    // words points into the bar on this page, so the page goes only after the last look at it.
    delete page;
}

// Without permission the button leads to the settings and never to the question of how long; "My
// location" without a position answers with a popup.
TEST_F(LocationScreenTest, LocationOffOrNotAllowedAsksToTurnItOnFirst) {
    where->permission = LocationPermission::DeniedForever;
    LocationScreen* screen = open(ann);
    screen->findChild<QAbstractButton*>("share-location")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->findChild<QWidget*>("location-open-settings"); }));
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(screen->map()); }));
    screens::save(navigator.get(), "safety-map-turn-on-not-allowed");
    EXPECT_EQ(navigator->top()->widget()->findChild<QWidget*>("location-for-60"), nullptr) << "no duration asked";
    navigator->top()->widget()->findChild<QAbstractButton*>("location-open-settings")->click();
    // The fake counts how often the settings were opened, so exactly one click must have got
    // through and the real settings stay closed.
    ASSERT_TRUE(waitUntil([&] { return where->opened == 1; }));
    EXPECT_FALSE(sharerFor(*ann.session).isSharing(chatId));

    // No position for "My location".
    where->fix.reset();
    screen->findChild<QAbstractButton*>("map-my-location")->click();
    ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr; }));
}

// The three full-size maps draw the server's vector style; a server without one leaves them on its raster
// tiles, and the next map asks again.
TEST_F(LocationScreenTest, TheMapsDrawTheServersVectorStyleOrFallBackToItsRasterTiles) {
    const PinPlace pin{51.5072, -0.1276};
    for (const bool styled : {true, false}) {
        server.state().mapStyle = styled;
        // Without this the second round could go on with the style the first one had fetched and
        // never notice that the server has none.
        OurMap::forgetShared();
        const QString suffix = styled ? QString() : QStringLiteral("-style-failed");
        // An ASSERT in here leaves only the lambda, so after one map fails the others are still
        // looked at.
        const auto check = [&](MapView* map, const char* name) {
            // Which layer a map uses is known only once the server has answered, so either kind
            // ends the wait; the checks below then tell which one it must be.
            ASSERT_TRUE(waitUntil([&] { return map->vectorLayer() || !map->tileLayers().isEmpty(); }, 20000)) << name;
            EXPECT_EQ(map->vectorLayer() != nullptr, styled) << name;
            EXPECT_EQ(map->tileLayers().isEmpty(), styled) << name;
            ASSERT_TRUE(waitUntil([&] { return tilesDrawn(map); }, 20000)) << name;
            if (styled) {
                EXPECT_GT(map->vectorLayer()->cachedBytes(), 0) << name << ": the server's tiles are read";
            }
            // The suffix keeps the two rounds apart: the picker gives location-vector-picker and
            // location-vector-picker-style-failed.
            screens::save(navigator.get(), QStringLiteral("location-vector-%1%2").arg(QLatin1String(name), suffix));
        };
        LocationScreen* screen = open(bob);
        check(screen->map(), "location");
        Navigator::closeRouteOf(screen);
        screens::settle();

        auto* picker = new PlacePickerScreen(*ann.session, chatId, QStringLiteral("Home"), 500, std::nullopt);
        navigator->push(picker, "PlacePickerScreen");
        check(picker->map(), "picker");
        Navigator::closeRouteOf(picker);
        screens::settle();

        auto* pinScreen = new PinScreen(&ann.session->api(), pin);
        navigator->push(pinScreen, "PinScreen");
        // Moved before the check, so the tiles waited for and the picture belong to this wider
        // view.
        pinScreen->map()->moveTo({pin.latitude, pin.longitude}, 6);
        check(pinScreen->map(), "pin");
        Navigator::closeRouteOf(pinScreen);
        screens::settle();
    }
    // Gives the server its style back after the last round, which ran without one.
    server.state().mapStyle = true;
}

TEST_F(LocationScreenTest, TheBackArrowLeavesTheScreen) {
    LocationScreen* screen = open(ann);
    auto* back = screen->findChild<QAbstractButton*>(QStringLiteral("back"));
    ASSERT_NE(back, nullptr);
    back->click();
    screens::settle();
    // This is the plain page from SetUp, so exactly the location screen has gone.
    EXPECT_EQ(navigator->top()->name(), QStringLiteral("home")) << "one click is enough";
}

TEST_F(LocationScreenTest, APinShowsAsAMapCardAndOpensItsScreen) {
    const PinPlace place{51.5072, -0.1276};
    auto* card = new PinCard(&ann.session->api(), place, QStringLiteral("Location (within 12 m)"));
    QWidget* page = screens::page({card}, 320);
    navigator->push(page, "pin");
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(card->map()); }));
    // Kept to compare after the click, which must open the screen and leave the card's map where
    // it was.
    const MapCamera before = card->map()->camera();
    EXPECT_FALSE(card->map()->interactive()) << "the card's map never moves";
    screens::save(navigator.get(), "safety-map-pin-card", {420, 260});

    QTest::mouseClick(card, Qt::LeftButton, {}, {120, 60});
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->widget()->objectName() == u"PinScreen"; }));
    // The object name was checked just before, and the cast relies on it; nothing checks the type
    // here.
    auto* pinScreen = static_cast<PinScreen*>(navigator->top()->widget());
    navigator->resize(1280, 800);
    screens::settle();
    EXPECT_EQ(card->map()->camera(), before);
    EXPECT_TRUE(pinScreen->map()->interactive());
    QWidget* marker = pinScreen->map()->findChild<QWidget*>("pin-marker");
    ASSERT_NE(marker, nullptr);
    ASSERT_TRUE(waitUntil([&] { return tilesDrawn(pinScreen->map()); }));
    const QPointF spot = pinScreen->map()->screenPoint({place.latitude, place.longitude});
    // The marker stands on its point: bottom() is the last pixel inside, so with a top of 360 and
    // a height of 40 it is 399, and 1 more gives the lower edge at 400. One pixel is left for
    // rounding.
    EXPECT_NEAR(marker->geometry().bottom() + 1, spot.y(), 1);
    screens::save(navigator.get(), "safety-map-pin-screen");

    QList<QUrl> opened;
    const auto realOpener = pinOpener();
    // Takes the place of the opener for the whole process, so no browser starts and the link is
    // only noted. It refers to the local list, so the real opener has to be back before the test
    // ends.
    pinOpener() = [&opened](const QUrl& url) {
        opened << url;
        return true;
    };
    pinScreen->findChild<QAbstractButton*>("pin-open-elsewhere")->click();
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first(), pinLink(place));
    pinOpener() = realOpener;
}

}  // namespace
