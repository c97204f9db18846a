// The update's progress dialog and the version tile.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/updater.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/shell/update_banner.h"
#include "ui/shell/version_tile.h"
#include "ui/theme/theme.h"

namespace {

Json releaseAnswer(qint64 build, const QString& url) {
    return Json{{"release",
                 {{"version", "1.0.43"},
                  {"build", build},
                  {"windows", {{"url", url.toStdString()}, {"size", 1024}, {"sha256", std::string(64, '0')}}}}}};
}

class UpdateStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        BugLog::clearForTests();
        // updateHooks() hands out one shared object, so a copy is taken before the fields are
        // replaced. TearDown writes it back, which also drops the lambda that captures this
        // fixture.
        saved = updateHooks();
        updateHooks().tempFolder = temp.path();
        // Addresses are noted in place of starting a browser, and the true tells the caller that
        // opening worked.
        updateHooks().openBrowser = [this](const QUrl& address) {
            opened << address.toString();
            return true;
        };
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        navigator = std::make_unique<Navigator>();
        navigator->resize(900, 640);
        navigator->show();
        page = screens::page({});
        navigator->push(page, "settings");
    }
    void TearDown() override {
        hideToasts();
        // The navigator goes before the state, because pages on it, such as the version tile, were
        // built on that state.
        navigator.reset();
        state.reset();
        updateHooks() = saved;
        BugLog::clearForTests();
    }
    Route* routeNamed(const QString& name) const {
        for (Route* route : navigator->routes())
            if (route->name() == name) return route;
        return nullptr;
    }
    // Hidden popups are skipped, so a toast that has been dismissed but still exists does not
    // count.
    QStringList shownToasts() const {
        QStringList texts;
        for (PopupBox* box : navigator->findChildren<PopupBox*>())
            if (box->isVisible()) texts << box->text();
        return texts;
    }
    // Looks for the route every 5 ms, up to 200 times, so it gives up after about a second. The
    // waiting also runs the event loop, which lets a started task open its dialog. The ASSERT
    // macros need a function returning void and leave only this helper, so the calling test
    // carries on after a failure here.
    void clickWhenShown(const QString& route, const QString& button) {
        for (int i = 0; i < 200 && !routeNamed(route); ++i) QTest::qWait(5);
        ASSERT_NE(routeNamed(route), nullptr);
        auto* target = routeNamed(route)->widget()->findChild<QPushButton*>(button);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton);
    }

    UpdateHooks saved;
    QStringList opened;
    QTemporaryDir dir, temp;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;
    QWidget* page = nullptr;
};

TEST_F(UpdateStepsTest, AFailedDownloadClosesTheProgressDialogAndOpensTheBrowser) {
    // The progress dialog as it was when it went: the download may fail before the test could look.
    struct Watch : NavigatorObserver {
        bool shown = false, removed = false;
        QString line;
        bool indeterminate = false;
        void didPush(Route* route, Route*) override {
            // Once true it stays true, so later pushes of other routes do not wipe it out.
            shown = shown || route->name() == QLatin1String("update-progress");
        }
        void didRemove(Route* route, Route*) override {
            if (route->name() != QLatin1String("update-progress")) return;
            removed = true;
            // The card is read during the removal because afterwards the test has no route left to
            // ask. No fraction on the bar means that it was still indeterminate, with no progress
            // known.
            if (auto* card = qobject_cast<ProgressCard*>(route->widget())) {
                line = card->line();
                indeterminate = !card->bar()->fraction().has_value();
            }
        }
    } watch;
    navigator->addObserver(&watch);
    // Nothing listens on port 1, so the download fails at once.
    state->updates().apply(releaseAnswer(307, QStringLiteral("https://127.0.0.1:1/quilvaret-setup.exe")));
    ASSERT_TRUE(state->updates().release().has_value());
    // The task is kept and not awaited yet: it needs an answer to the confirm dialog, which the
    // next line gives. Awaiting it here would block before the click.
    auto steps = update_banner::showUpdateSteps(page, *state);
    clickWhenShown(QStringLiteral("confirm"), QStringLiteral("confirm-yes"));
    test::await(std::move(steps));
    // The observer is a local of this test, so it is taken off before it goes out of scope and
    // while the navigator still exists.
    navigator->removeObserver(&watch);

    EXPECT_TRUE(watch.shown);
    EXPECT_EQ(watch.line, QStringLiteral("Downloading..."));
    EXPECT_TRUE(watch.indeterminate);
    EXPECT_TRUE(watch.removed);
    EXPECT_EQ(routeNamed(QStringLiteral("update-progress")), nullptr);
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://127.0.0.1:1/quilvaret-setup.exe")});
    // SetUp cleared the log, so an entry found now was written during this test. Its beginning is
    // not compared, just how it ends.
    ASSERT_FALSE(BugLog::recent().isEmpty());
    EXPECT_TRUE(BugLog::recent().last().endsWith(QStringLiteral("update: download or installer failed")));
}

TEST_F(UpdateStepsTest, TheProgressDialogInItsStates) {
    struct Case {
        const char* name;
        std::optional<double> fraction;
        const char* line;
    };
    // An empty fraction stands for a download of unknown progress, 0.42 for one under way and 1.0
    // for the install step, where the line changes as well.
    const Case cases[] = {{"starting", std::nullopt, "Downloading..."},
                          {"downloading", 0.42, "Downloading..."},
                          {"installing", 1.0, "Installing. Quilvaret opens again by itself."}};
    for (const Case& c : cases) {
        // QPointer turns null by itself if the card is deleted, so the pointer cannot dangle after
        // dismiss().
        QPointer<ProgressCard> card =
            ProgressCard::show(page, QStringLiteral("Updating to 1.0.43"), QStringLiteral("update-progress"));
        ASSERT_TRUE(card);
        card->setFraction(c.fraction);
        card->setLine(QString::fromUtf8(c.line));
        screens::save(navigator.get(), QStringLiteral("shell-update-progress-%1").arg(QLatin1String(c.name)),
                      {900, 640});
        card->dismiss();
        // The next round pushes a card under the same route name, so this one has to be gone first
        // or routeNamed() could find the old one.
        screens::settle();
        EXPECT_EQ(routeNamed(QStringLiteral("update-progress")), nullptr);
    }
}

TEST_F(UpdateStepsTest, TheVersionTileOffersTheReleaseOrChecks) {
    auto* tile = new VersionTile(*state);
    auto* holder = screens::page({tile});
    navigator->push(holder, "about");
    screens::settle();
    // The running build is 306. That is why an answer with 306 below counts as nothing newer and
    // one with 307 as an offer.
    EXPECT_EQ(tile->title(), QStringLiteral("Version 1.0.42 (build 306)"));
    EXPECT_EQ(tile->line(), QStringLiteral("Click to check for updates"));
    screens::save(navigator.get(), QStringLiteral("shell-version-tile-current"), {900, 640});

    // A check that finds nothing newer says so.
    server.on("GET", "/api/v1/app/release", test::Reply::json(releaseAnswer(306, QStringLiteral("https://e.org/s.exe"))));
    QTest::mouseClick(tile, Qt::LeftButton);
    // The check goes over the fake server and ends some time after the click, so the toast is
    // polled for up to 400 times 5 ms, about two seconds.
    for (int i = 0; i < 400 && shownToasts().isEmpty(); ++i) QTest::qWait(5);
    ASSERT_FALSE(shownToasts().isEmpty());
    EXPECT_EQ(shownToasts().first(), QStringLiteral("You have the newest version."));
    hideToasts();

    state->updates().apply(releaseAnswer(307, QStringLiteral("https://e.org/s.exe")));
    // The tile is read right after apply() with no wait between, so it has to follow the updater
    // at once and without a click.
    EXPECT_EQ(tile->line(), QStringLiteral("1.0.43 is ready: click to update"));
    screens::save(navigator.get(), QStringLiteral("shell-version-tile-offered"), {900, 640});
    // With a release on offer, a tap opens the update dialog.
    QTest::mouseClick(tile, Qt::LeftButton);
    // Answering no ends the steps here, before a download starts.
    clickWhenShown(QStringLiteral("confirm"), QStringLiteral("confirm-no"));
}

}  // namespace
