// "Last seen, photo and calls": the choices written through the local server change what the other
// people see (presence events, the profile picture); over a scripted server, the defaults before the
// user record is known, a failed change, tapping the current choice and the read-receipts switch.
#include "ui/chats/who_can_screen.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/kit/navigator.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Reply;

// Lists the types of the events the server holds for one device, in their order and with repeats.
// Tests use it to see what a person would hear without needing a session for that person.
QStringList eventTypes(dev::DevServer& server, qint64 deviceId) {
    QStringList out;
    for (const dev::ServerEvent& event : server.state().events(deviceId)) out << event.type;
    return out;
}

// The chosen value of each section, as the page shows it.
QString chosenIn(QWidget* page, const QString& setting) {
    // The value is cut out by length, because a setting can hold a hyphen itself. For
    // "whocan-last-seen-nobody" that is 7 + 9 + 1 = 17 characters, leaving "nobody".
    for (RadioTile* tile : page->findChildren<RadioTile*>())
        if (tile->chosen() && tile->objectName().startsWith("whocan-" + setting + "-"))
            return tile->objectName().mid(QStringLiteral("whocan-").size() + setting.size() + 1);
    // No chosen tile in the section gives an empty string, which equals none of the values the
    // tests expect.
    return {};
}

// Finds a row by object name and clicks its middle. The ASSERT leaves this helper alone and not
// the calling test, so after a wrong name the test runs on and fails again at its next wait.
void tap(QWidget* page, const QString& name) {
    auto* row = page->findChild<QAbstractButton*>(name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    QTest::mouseClick(row, Qt::LeftButton);
}

// Ann changes her settings on a real page while Bob and Cy stand for two kinds of people: Bob
// shares a direct chat with her, Cy just a group. That difference is what separates "contacts"
// from "everyone". Cy gets no session, so what he hears is read from the server's events.
class WhoCanWithDevServer : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId});
        server.state().addChat(QStringLiteral("group"), QStringLiteral("Climbers"), ann.userId, {cy.userId});
        openSession(ann);
        openSession(bob);
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        screen = new WhoCanScreen(*ann.session);
        window->push(screen, QStringLiteral("whocan"));
        window->resize(1280, 800);
        window->show();
        screens::settle();
    }
    // The window goes before the sides are closed, because the page in it was built on a reference
    // to Ann's session.
    void TearDown() override {
        hideToasts();
        window.reset();
        screens::settle();
        for (test::Side* side : {&ann, &bob, &cy}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
    // Asks the server's state again on each call, so a wait around it sees a change as soon as the
    // server has made it.
    const dev::User& annOnServer() { return *server.state().user(ann.userId); }
    // Ann's program moves between front and background; the server hears it with her next request.
    void annIn(bool background) {
        // Setting the flag alone tells the server nothing. The request for /me carries it over,
        // and awaiting that request means the server has heard before the events are read.
        ann.session->api().alwaysBackground = background;
        await(ann.session->api().get(QStringLiteral("/me")));
    }
    // Acknowledges all events waiting for Bob and Cy, so that a later look at their types shows
    // just what came after this call. Without it a presence event from one step would still be
    // there in the next.
    void clearEvents() {
        for (test::Side* side : {&bob, &cy}) {
            QList<qint64> ids;
            for (const dev::ServerEvent& event : server.state().events(side->deviceId)) ids << event.eventId;
            server.state().acknowledge(side->deviceId, {}, ids);
        }
    }

    test::Side ann, bob, cy;
    std::unique_ptr<Navigator> window;
    WhoCanScreen* screen = nullptr;
};

TEST_F(WhoCanWithDevServer, LastSeenChoicesDecideWhoHearsOfPresence) {
    // No user record has arrived yet, so the values checked next are the page's own defaults and
    // not something the server said.
    ASSERT_FALSE(ann.session->user().has_value());
    EXPECT_EQ(chosenIn(screen, "last-seen"), "contacts");
    EXPECT_EQ(chosenIn(screen, "photo"), "contacts");
    EXPECT_EQ(chosenIn(screen, "groups"), "contacts");
    EXPECT_TRUE(screen->findChild<SwitchTile*>("whocan-read-receipts")->isOn());
    // Who may call is a fact of the program, not a setting: it is drawn as one, with nothing to press.
    auto* calls = screen->findChild<FactRow*>("whocan-calls");
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls->title(), "My contacts");
    // The cast gives null for a widget that is not a button, which is the point of the check.
    EXPECT_EQ(qobject_cast<QAbstractButton*>(static_cast<QWidget*>(calls)), nullptr);
    EXPECT_EQ(calls->focusPolicy(), Qt::NoFocus);
    screens::save(window.get(), "chats-whocan-defaults");

    // Ann starts in front, matching the variable background below, so the first switch in the loop
    // is a real change of presence. The events from getting here are then thrown away.
    annIn(false);
    clearEvents();
    const struct {
        const char* choice;
        bool bobHears;  // in a direct chat with Ann
        bool cyHears;   // only in a group with her
    } steps[] = {{"nobody", false, false}, {"everyone", true, true}, {"contacts", true, false}};
    bool background = false;
    for (const auto& step : steps) {
        tap(screen, QStringLiteral("whocan-last-seen-") + step.choice);
        // A change has to reach three places: the server's record, the tile on the page and the
        // user record in Ann's session. The first two are waited for, after which the session must
        // agree.
        ASSERT_TRUE(test::waitUntil([&] { return annOnServer().lastSeenVisibility == step.choice; })) << step.choice;
        ASSERT_TRUE(test::waitUntil([&] { return chosenIn(screen, "last-seen") == step.choice; }));
        EXPECT_EQ(json::string(*ann.session->user(), "last_seen_visibility"), step.choice);
        // Each step turns the state over, to background, front and background again, so there is a
        // change to report each time. If no event comes for Bob or Cy, the choice held it back.
        background = !background;
        annIn(background);
        EXPECT_EQ(eventTypes(server, bob.deviceId).contains("presence"), step.bobHears) << step.choice;
        EXPECT_EQ(eventTypes(server, cy.deviceId).contains("presence"), step.cyHears) << step.choice;
        clearEvents();
    }
    // Bob's side shows what the server told him: Ann went offline just now.
    annIn(false);
    annIn(true);
    await(bob.session->pull());
    std::optional<Member> annSeen;
    for (const ChatInfo& chat : bob.session->chats())
        for (const Member& member : chat.members())
            if (member.username() == QStringLiteral("ann")) annSeen = member;
    ASSERT_TRUE(annSeen.has_value());
    EXPECT_EQ(annSeen->online(), false);
    EXPECT_TRUE(annSeen->lastSeen().has_value());
}

TEST_F(WhoCanWithDevServer, PhotoChoicesDecideWhoSeesThePictureAndReceiptsCanBeOff) {
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    await(ann.session->setMyAvatar(png, QStringLiteral("me.png")));
    const QString path = QStringLiteral("/users/%1/avatar").arg(ann.userId);
    // Asks in two ways whether Bob may see the picture: is it named in his chat list, and can he
    // download it? The server must give the same answer to both, since a picture hidden in one
    // place and open in the other would still leak.
    const auto bobSeesPicture = [&] {
        await(bob.session->refreshChats());
        bool listed = false;
        for (const ChatInfo& chat : bob.session->chats())
            if (const std::optional<Json> other = chat.other()) listed = listed || json::optInt(*other, "avatar").has_value();
        bool fetched = true;
        try {
            // A refused download arrives as an ApiException, which counts here as an answer and
            // not as a failed test.
            await(bob.session->api().download(path));
        } catch (const ApiException&) {
            fetched = false;
        }
        EXPECT_EQ(listed, fetched);
        return fetched;
    };
    EXPECT_TRUE(bobSeesPicture()) << "the server's start: everyone";

    tap(screen, QStringLiteral("whocan-photo-nobody"));
    ASSERT_TRUE(test::waitUntil([&] { return annOnServer().avatarVisibility == QStringLiteral("nobody"); }));
    // Waiting for the tile as well means the first change is finished before the next tap.
    ASSERT_TRUE(test::waitUntil([&] { return chosenIn(screen, "photo") == "nobody"; }));
    EXPECT_FALSE(bobSeesPicture());
    tap(screen, QStringLiteral("whocan-photo-contacts"));
    ASSERT_TRUE(test::waitUntil([&] { return annOnServer().avatarVisibility == QStringLiteral("contacts"); }));
    EXPECT_TRUE(bobSeesPicture()) << "Bob has a direct chat with Ann";

    tap(screen, QStringLiteral("whocan-groups-everyone"));
    ASSERT_TRUE(test::waitUntil([&] { return json::string(*ann.session->user(), "groups_from") == "everyone"; }));
    EXPECT_EQ(annOnServer().groupsFrom, "everyone");
    EXPECT_EQ(chosenIn(screen, "groups"), "everyone");

    auto* receipts = screen->findChild<SwitchTile*>("whocan-read-receipts");
    // The click goes to the switch at the end of the tile.
    QTest::mouseClick(receipts->toggle(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !annOnServer().readReceipts; }));
    ASSERT_TRUE(test::waitUntil([&] { return !receipts->isOn(); }));
    EXPECT_EQ(receipts->line(), QString::fromUtf8(WhoCanScreen::kReceiptsOff));
    EXPECT_EQ(ann.session->user()->at("read_receipts"), false);
    screens::settle();
    screens::save(window.get(), "chats-whocan-changed");
    // The end of the page: read receipts and who can call.
    auto* scroller = screen->findChild<QScrollArea*>();
    ASSERT_TRUE(scroller);
    // This section lies below the visible part of the page, so it is scrolled to the end for the
    // second picture.
    scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
    screens::settle();
    screens::save(window.get(), "chats-whocan-changed-end");
}

// Here each test writes the server's replies itself, which allows failures and lets the exact
// requests be checked. There are no other people, just one session and its page.
class WhoCanScripted : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        openSession(QStringLiteral("whocan"));
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        window->resize(1280, 800);
        window->show();
    }
    void TearDown() override {
        hideToasts();
        window.reset();
        screens::settle();
        SessionHarness::TearDown();
    }
    // Tests call this after setting their replies and the user record, so the page starts from
    // that state.
    WhoCanScreen* open() {
        auto* page = new WhoCanScreen(*session);
        window->push(page, QStringLiteral("whocan"));
        screens::settle();
        return page;
    }
    std::unique_ptr<Navigator> window;
};

TEST_F(WhoCanScripted, AChangeBeforeTheRecordMakesOneHoldingOnlyThatKey) {
    // The reply is an empty object, so the value that ends up in the user record has to come from
    // the choice that was sent.
    server.on("PUT", "/api/v1/me/privacy", Reply::json(Json::object()));
    WhoCanScreen* page = open();
    // With no record "contacts" is already the chosen value, so this tap changes nothing.
    tap(page, QStringLiteral("whocan-last-seen-contacts"));
    screens::settle();
    EXPECT_EQ(server.count("PUT", "/api/v1/me/privacy"), 0) << "the current choice sends nothing";

    tap(page, QStringLiteral("whocan-last-seen-nobody"));
    ASSERT_TRUE(test::waitUntil([&] { return session->user().has_value(); }));
    // The request and the record use different keys for the same thing: "last_seen" is sent and
    // "last_seen_visibility" is kept. The new record holds that one key, so the other settings
    // still show their defaults.
    EXPECT_EQ(server.requests("PUT", "/api/v1/me/privacy").at(0).json(), (Json{{"last_seen", "nobody"}}));
    EXPECT_EQ(*session->user(), (Json{{"last_seen_visibility", "nobody"}}));
    EXPECT_EQ(chosenIn(page, "last-seen"), "nobody");
    // Reads the font from the label on each call, so the same question can be asked again after
    // the theme has changed.
    const auto titleWeight = [&](const QString& name) {
        return page->findChild<RadioTile*>(name)->findChild<TextLabel*>("tile-title")->font().weight();
    };
    EXPECT_GT(titleWeight("whocan-last-seen-nobody"), QFont::Normal) << "the chosen title is bold";
    EXPECT_EQ(titleWeight("whocan-last-seen-contacts"), QFont::Normal);
    // A theme change keeps the chosen title bold.
    buildTheme(true);
    // Going back also leaves the theme as SetUp built it.
    buildTheme(false);
    EXPECT_GT(titleWeight("whocan-last-seen-nobody"), QFont::Normal);
}

TEST_F(WhoCanScripted, AFailedChangeKeepsTheFormerChoice) {
    server.on("PUT", "/api/v1/me/privacy", Reply::json(Json{{"message", "Not now."}}, 503));
    // The record is set before the page opens. It holds a null for read receipts, which is not the
    // same as a missing key or as false.
    session->setUser(Json{{"groups_from", "everyone"}, {"read_receipts", nullptr}});
    WhoCanScreen* page = open();
    EXPECT_EQ(chosenIn(page, "groups"), "everyone");
    auto* receipts = page->findChild<SwitchTile*>("whocan-read-receipts");
    EXPECT_TRUE(receipts->isOn()) << "null counts as on";
    EXPECT_EQ(receipts->line(), QString::fromUtf8(WhoCanScreen::kReceiptsOn));

    tap(page, QStringLiteral("whocan-groups-contacts"));
    // Waiting for the first request before the second click settles their order, so request 0 is
    // the groups change and request 1 is the receipts change.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/me/privacy") == 1; }));
    QTest::mouseClick(receipts->toggle(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return server.count("PUT", "/api/v1/me/privacy") == 2; }));
    screens::settle();
    // The condition never comes true, so this just lets events run for 50 ms. That nothing changed
    // cannot be waited for, and the failed answers need time to arrive before the checks below say
    // anything.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.requests("PUT", "/api/v1/me/privacy").at(1).json(), (Json{{"read_receipts", false}}));
    EXPECT_EQ(chosenIn(page, "groups"), "everyone");
    EXPECT_TRUE(receipts->isOn());
    // The whole record is compared, so neither failed change left a trace and the null was not
    // turned into a value.
    EXPECT_EQ(*session->user(), (Json{{"groups_from", "everyone"}, {"read_receipts", nullptr}}));
}

}  // namespace
