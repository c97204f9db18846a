// The settings hub and its Account, Safety & panic and Help pages over a signed-in state: every entry
// opens its page and Back returns; the accounts on this device; the layout at window sizes; the SOS hold,
// the bug button, the server address and signing out; the choice sheet. Pictures of each in both themes.
#include "ui/settings/settings_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include "core/safety/sos_hold.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/settings/settings_layout.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::FakeServer;
using test::Reply;
using test::waitUntil;

QStringList keysOf(const QList<QWidget*>& rows) {
    QStringList keys;
    for (const QWidget* row : rows)
        keys << (qobject_cast<const SectionTitle*>(row) ? QStringLiteral("# ") + static_cast<const SectionTitle*>(row)->label()->text().toLower()
                                                      : row->objectName());
    return keys;
}

class SettingsTest : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        SosHold::setSeconds(SosHold::kDefault);
        hub = new SettingsScreen(state());
        navigator->push(hub, QStringLiteral("settings"));
        screens::settle();
    }

    Route* top() const { return navigator->top(); }
    QString topName() const { return top() ? top()->name() : QString(); }
    // The rows of the section page on top.
    SettingsPage* page() const { return qobject_cast<SettingsPage*>(top() ? top()->widget() : nullptr); }
    QStringList pageKeys() const { return page() ? keysOf(page()->rows()) : QStringList(); }

    void openSection(const QString& id) {
        clickIn(hub, QStringLiteral("settings-") + id);
        ASSERT_TRUE(waitUntil([&] { return topName() == QStringLiteral("settings-") + id; })) << id.toStdString();
        screens::settle();
    }
    void clickIn(QWidget* where, const QString& key) {
        auto* row = where->findChild<QAbstractButton*>(key);
        ASSERT_NE(row, nullptr) << key.toStdString();
        row->click();
    }
    // Leaves the screen on top as a person would: its back arrow, else the Escape key.
    void back() {
        QWidget* shown = top()->widget();
        for (auto* arrow : shown->findChildren<QAbstractButton*>(QStringLiteral("back")))
            if (arrow->isVisible()) {
                arrow->click();
                return;
            }
        QTest::keyClick(shown, Qt::Key_Escape);
    }
    // Adds another signed-in account on the given server; it becomes the active one.
    void addAccount(qint64 id, const QString& username, const QString& base, std::optional<QString> name = {}) {
        Json user{{"id", id}, {"username", username}};
        user["display_name"] = name ? Json(*name) : Json();
        await(state().addFrom(Json{{"user", user}, {"device_id", 20 + id}, {"token", "token-" + std::to_string(id)}}, base));
        screens::settle();
    }
    void answerPlainServer(FakeServer& other) {
        other.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        other.on("POST", "/api/v1/sync", Reply::json(Json{{"items", Json::array()}, {"events", Json::array()}}));
    }

    // Clicks the shown button of that name (a dialog that is closing may still be there).
    void clickShown(const QString& name) {
        for (auto* button : navigator->findChildren<QAbstractButton*>(name))
            if (button->isVisible()) {
                button->click();
                return;
            }
        FAIL() << "no shown " << name.toStdString();
    }
    bool confirmShown() {
        for (QWidget* card : navigator->findChildren<QWidget*>("confirm"))
            if (card->isVisible()) return true;
        return false;
    }

    SettingsScreen* hub = nullptr;
};

// Every entry of the hub and of the section pages, as one account on the built-in server sees them: each
// opens its screen (or runs its action) and Back comes back to the list it was tapped on.
TEST_F(SettingsTest, EveryEntryOpensItsScreenAndBackReturns) {
    EXPECT_EQ(keysOf(hub->rows()),
              (QStringList{"settings-me", "# settings", "settings-account", "settings-privacy", "settings-safety",
                           "settings-chats", "settings-notifications", "settings-storage", "settings-help"}));
    clickIn(hub, QStringLiteral("settings-me"));
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("ProfileScreen"); }));
    back();
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("settings"); }));

    struct Entry {
        const char* section;
        const char* key;
        const char* route;  // the screen's route, or the overlay's
    };
    const Entry entries[] = {
        {"account", "settings-profile", "ProfileScreen"},
        {"account", "settings-devices", "DevicesScreen"},
        {"account", "settings-phone", "PhoneScreen"},
        {"account", "settings-add-account", "WelcomeScreen"},
        {"account", "settings-sign-out", "confirm"},
        {"privacy", "privacy-checkup", "PrivacyCheckupScreen"},
        {"privacy", "settings-who-can", "WhoCanScreen"},
        {"privacy", "settings-reach", "SafetyScreen"},
        {"privacy", "default-privacy", "showRowSheet"},
        {"privacy", "privacy-advanced", "settings-privacy-advanced"},
        {"chats", "quick-replies-settings", "QuickRepliesScreen"},
        {"chats", "scheduled-tile", "ScheduledMessagesScreen"},
        {"storage", "manage-storage", "StorageScreen"},
        {"help", "report-problem", "BugReportScreen"},
        {"help", "setup-again", "SetupScreen"},
        {"help", "help-e2ee", "private-sheet"},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.key);
        const QString section = QString::fromLatin1(entry.section);
        openSection(section);
        SettingsPage* shown = page();
        ASSERT_NE(shown, nullptr);
        clickIn(shown, QString::fromLatin1(entry.key));
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String(entry.route); })) << topName().toStdString();
        screens::settle();
        if (top()->isPopup()) {
            navigator->pop();
        } else {
            back();
        }
        ASSERT_TRUE(waitUntil([&] { return top() && top()->widget() == shown; })) << topName().toStdString();
        back();
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("settings"); }));
    }
    // Nothing was signed out by the walk.
    EXPECT_EQ(state().accounts().size(), 1);
}

TEST_F(SettingsTest, PagesHoldTheirRowsInOrderAndHideThoseWithoutAScreen) {
    openSection(QStringLiteral("account"));
    EXPECT_EQ(pageKeys(), (QStringList{"settings-profile", "settings-devices", "settings-phone", "settings-add-account",
                                       "settings-sign-out"}));
    EXPECT_EQ(page()->findChild<Tile*>("settings-add-account")->title(), QStringLiteral("Add another account (1 of 5)"));
    EXPECT_EQ(page()->findChild<Tile*>("settings-phone")->line(),
              QStringLiteral("Optional: lets people who have your number find you"));
    // Someone under 18 is told why the number stays hidden, at once.
    session().setUser(Json{{"id", 1}, {"under_18", true}});
    emit session().changed();
    ASSERT_TRUE(waitUntil([&] { return page()->findChild<Tile*>("settings-phone")->line().startsWith("Optional. People"); }));
    screens::save(top()->widget(), QStringLiteral("settings-account-one-account"));
    back();

    openSection(QStringLiteral("safety"));
    EXPECT_EQ(pageKeys(), (QStringList{"sos-hold"}));
    back();
    openSection(QStringLiteral("help"));
    // On the built-in server there is no server row: six rows, less the web install tile of a browser build.
    EXPECT_EQ(pageKeys(), (QStringList{"version-tile", "report-problem", "help-bug-button", "setup-again", "help-e2ee"}));
    screens::save(top()->widget(), QStringLiteral("settings-help-default-server"));
    back();
    for (const char* id : {"privacy", "chats", "notifications", "storage"}) {
        openSection(QString::fromLatin1(id));
        screens::save(top()->widget(), QStringLiteral("settings-hub-page-%1").arg(QString::fromLatin1(id)));
        back();
    }
}

TEST_F(SettingsTest, SosHoldIsStoredAndShown) {
    openSection(QStringLiteral("safety"));
    auto* choice = page()->findChild<QComboBox*>("sos-hold-seconds");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->currentText(), QStringLiteral("3 s"));
    EXPECT_EQ(choice->count(), 5);
    screens::save(top()->widget(), QStringLiteral("settings-safety-page"));
    choice->setCurrentIndex(4);
    emit choice->activated(4);
    ASSERT_TRUE(waitUntil([&] { return await(device->secure->read("sos_hold")) == std::optional<QString>("5"); }));
    EXPECT_EQ(SosHold::seconds(), 5);
    screens::settle();
    EXPECT_EQ(page()->findChild<QComboBox*>("sos-hold-seconds")->currentText(), QStringLiteral("5 s"));
}

TEST_F(SettingsTest, BugButtonSwitchChangesTheReportLineAtOnce) {
    openSection(QStringLiteral("help"));
    await(state().setBugButton(true));
    screens::settle();
    const auto line = [&] { return page()->findChild<Tile*>("report-problem")->line(); };
    EXPECT_TRUE(line().endsWith("click X to leave it out."));
    clickIn(page(), QStringLiteral("help-bug-button"));
    ASSERT_TRUE(waitUntil([&] { return !state().bugButton(); }));
    ASSERT_TRUE(waitUntil([&] { return line() == QLatin1String("Tell us what went wrong. Add a picture if it helps."); }));
    EXPECT_FALSE(page()->findChild<SwitchTile*>("help-bug-button")->isOn());
    EXPECT_EQ(await(device->secure->read("bug_button")), std::optional<QString>("0"));
}

TEST_F(SettingsTest, SigningOutAsksThenClosesThePagesAndSignsOut) {
    server.on("POST", "/api/v1/auth/logout", Reply::json(Json::object()));
    openSection(QStringLiteral("account"));
    clickIn(page(), QStringLiteral("settings-sign-out"));
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    screens::save(navigator.get(), QStringLiteral("settings-account-sign-out-confirm"));
    clickShown(QStringLiteral("confirm-no"));
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    EXPECT_EQ(state().accounts().size(), 1);

    clickIn(page(), QStringLiteral("settings-sign-out"));
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    clickShown(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([&] { return state().accounts().isEmpty(); }));
    EXPECT_EQ(server.count("POST", "/api/v1/auth/logout"), 1);
    EXPECT_EQ(topName(), QStringLiteral("settings"));
    // Without a session the tab is empty, without its bar.
    ASSERT_TRUE(waitUntil([&] { return hub->rows().isEmpty(); }));
    EXPECT_FALSE(hub->findChild<QWidget*>("settings-bar")->isVisible());
}

TEST_F(SettingsTest, SeveralAccountsAreListedWithTheirMarksAndTheAddRowCounts) {
    addAccount(2, QStringLiteral("bob"), server.base());
    ASSERT_EQ(state().accounts().size(), 2);
    ASSERT_TRUE(waitUntil([&] { return hub->rows().size() > 9; }));
    const QString alice = state().accounts()[0].id();
    const QString bob = state().accounts()[1].id();
    EXPECT_EQ(keysOf(hub->rows()), (QStringList{"settings-me", "# accounts on this device", "account-" + alice,
                                                "account-" + bob, "settings-add-account", "# settings", "settings-account",
                                                "settings-privacy", "settings-safety", "settings-chats",
                                                "settings-notifications", "settings-storage", "settings-help"}));
    auto* bobRow = hub->findChild<QAbstractButton*>("account-" + bob);
    auto* aliceRow = hub->findChild<QAbstractButton*>("account-" + alice);
    // Bob is active: a filled mark and no tap; his name is missing, so the title is his username alone.
    EXPECT_NE(bobRow->findChild<QWidget*>("account-active"), nullptr);
    EXPECT_FALSE(bobRow->property("opens").toBool());
    EXPECT_EQ(bobRow->findChild<QLabel*>("tile-title")->text(), QStringLiteral("@bob"));
    EXPECT_TRUE(bobRow->findChild<QLabel*>("tile-line")->isHidden());
    EXPECT_EQ(aliceRow->findChild<QLabel*>("tile-line")->text(), QStringLiteral("@alice"));
    EXPECT_TRUE(aliceRow->property("opens").toBool());
    EXPECT_EQ(hub->findChild<Tile*>("settings-add-account")->title(), QStringLiteral("Add another account (2 of 5)"));
    // The header of an account without a name asks for one (in amber: see the picture).
    QLabel* line = nullptr;
    for (auto* label : hub->findChildren<QLabel*>("settings-me-line"))
        if (label->isVisible()) line = label;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QStringLiteral("Add your name"));
    screens::save(navigator.get(), QStringLiteral("settings-hub-two-accounts"));

    // With more than one account the Account page has no add or sign-out rows.
    openSection(QStringLiteral("account"));
    EXPECT_EQ(pageKeys().last(), QStringLiteral("settings-phone"));
    back();

    const std::pair<const char*, const char*> more[] = {{"dev.shah", "Dev Shah"}, {"eva.holm", "Eva Holm"}, {"finn.roe", "Finn Roe"}};
    for (qint64 id = 3; id <= 5; ++id)
        addAccount(id, QString::fromLatin1(more[id - 3].first), server.base(), QString::fromLatin1(more[id - 3].second));
    ASSERT_EQ(state().accounts().size(), 5);
    ASSERT_TRUE(waitUntil([&] { return hub->findChild<QAbstractButton*>("account-" + state().accounts()[4].id()); }));
    EXPECT_EQ(hub->findChild<QWidget*>("settings-add-account"), nullptr);
    int accountRows = 0;
    for (const QString& key : keysOf(hub->rows())) accountRows += key.startsWith("account-");
    EXPECT_EQ(accountRows, 5);

    // Tapping another account's row switches to it.
    auto* first = hub->findChild<QAbstractButton*>("account-" + alice);
    first->click();
    ASSERT_TRUE(waitUntil([&] { return state().session() && state().session()->account().id() == alice; }));
}

TEST_F(SettingsTest, AccountOnAnotherServerShowsItsHostAndTheServerRow) {
    FakeServer other;
    answerPlainServer(other);
    addAccount(7, QStringLiteral("carol"), other.base(), QStringLiteral("Carol"));
    ASSERT_TRUE(waitUntil([&] { return hub->findChild<QLabel*>("settings-me-line") &&
                                       hub->findChild<QLabel*>("settings-me-line")->text().startsWith("@carol"); }));
    // Both servers are on 127.0.0.1, which is the built-in server's host: no suffix.
    EXPECT_EQ(hub->findChild<QLabel*>("settings-me-line")->text(), QStringLiteral("@carol"));
    openSection(QStringLiteral("help"));
    auto* row = page()->findChild<Tile*>("help-server");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title(), QStringLiteral("Connected by long polling"));
    EXPECT_EQ(row->line(), other.base() + QStringLiteral("\nClick to change the server address"));
    screens::save(top()->widget(), QStringLiteral("settings-help-other-server"));

    // Blank: nothing happens.
    row->click();
    answerAsk(QStringLiteral("   "));
    EXPECT_EQ(other.count("GET", "/api/v1/me"), 0);
    // A server that does not answer leaves the account as it was and says why.
    row = page()->findChild<Tile*>("help-server");
    row->click();
    answerAsk(QStringLiteral("http://127.0.0.1:9"));
    ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(state().accounts().last().server(), other.base());
    hideToasts();
    // One that knows the account takes it; the account is then on the built-in server and the row goes.
    server.on("GET", "/api/v1/me", Reply::json(Json{{"user", {{"id", 7}, {"username", "carol"}}}}));
    page()->findChild<Tile*>("help-server")->click();
    answerAsk(server.base());
    ASSERT_TRUE(waitUntil([&] { return state().accounts().last().server() == server.base(); }));
    ASSERT_TRUE(waitUntil([&] { return toastText() == QLatin1String("Server address changed"); }));
    ASSERT_TRUE(waitUntil([&] { return page() && page()->findChild<Tile*>("help-server") == nullptr; }));
}

// The hub's layout follows the room it has: one list, one column of cards, or cards two by two.
TEST_F(SettingsTest, LayoutFollowsTheWindowSize) {
    auto* layout = hub->hubLayout();
    // One account, not an administrator: the header, then one group of seven sections.
    EXPECT_EQ(settings::hubEstimate(SettingsLayout::shapeOf(hub->rows())), 108 + 12 + 70 + 7 * 64);
    struct Case {
        QSize size;
        bool cards;
        bool two;
        int maxWidth;
        const char* picture;
    };
    const Case cases[] = {
        {{1280, 800}, true, false, 760, "settings-hub-cards"},
        {{800, 900}, false, false, 640, "settings-hub-list"},
        {{800, 560}, true, true, 960, "settings-hub-two-per-row"},
        {{600, 500}, false, false, 640, "settings-hub-narrow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        navigator->resize(c.size);
        screens::settle();
        ASSERT_TRUE(layout->shown());
        EXPECT_EQ(layout->shown()->cards, c.cards);
        EXPECT_EQ(layout->shown()->two, c.two);
        EXPECT_EQ(layout->shown()->maxWidth, c.maxWidth);
        EXPECT_EQ(layout->cards().size(), c.cards ? 2 : 0);
        if (c.two) {
            // Tiles two by two, each half the card's inner width.
            auto* account = hub->findChild<QWidget*>("settings-account");
            auto* privacy = hub->findChild<QWidget*>("settings-privacy");
            EXPECT_EQ(account->y(), privacy->y());
            EXPECT_LE(qAbs(account->width() - privacy->width()), 1);
            EXPECT_EQ(privacy->x(), account->width());
        }
        screens::save(navigator.get(), QString::fromLatin1(c.picture), c.size);
    }
}

TEST_F(SettingsTest, ChoiceSheetMarksTheCurrentValueAndAnswersTheTap) {
    const QList<SettingsChoice> choices{{"light", "Light", Icon::Star}, {"dark", "Dark", Icon::Mood}};
    std::optional<std::optional<QString>> answer;
    auto ask = [&]() -> QCoro::Task<void> { answer = co_await SettingsScreen::pick(hub, "Appearance", "dark", choices); };
    QCoro::Task<void> asking = ask();
    ASSERT_TRUE(waitUntil([&] { return find("pick-dark") != nullptr; }));
    EXPECT_NE(find("pick-dark")->findChild<QWidget*>("pick-current"), nullptr);
    EXPECT_EQ(find("pick-light")->findChild<QWidget*>("pick-current"), nullptr);
    EXPECT_EQ(labelText("pick-title"), QStringLiteral("Appearance"));
    screens::save(navigator.get(), QStringLiteral("settings-hub-choice-sheet"));
    click("pick-light");
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::optional<QString>("light"));

    answer.reset();
    QCoro::Task<void> again = ask();
    ASSERT_TRUE(waitUntil([&] { return find("pick-dark") != nullptr && top()->isPopup(); }));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
