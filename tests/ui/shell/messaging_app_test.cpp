/*
 * Shows the MessagingApp root widget over a real AppState and checks which first page, cover or
 * lock it puts in front as that state changes. A test fills an in-memory key store, loads the
 * state, shows the app and then drives it through state calls, lifecycle events, clicks or a clock
 * moved by hand. Marker pages stand for the real screens, so a test reads an object name to learn
 * which maker ran and for whom. The key store, the temporary folder and the fake server outlive a
 * rebuild of app and state, which is how a test plays a restart. The app refers to the state, so
 * it has to go first whenever both are rebuilt.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_ring.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/shell/call_routes.h"
#include "ui/shell/messaging_app.h"
#include "ui/shell/root_covers.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// For user 3 named "u3" this gives device 30 and token "tu3". The user id is what ties the answer
// to account(3) in the tests that recover an account.
Json authAnswer(qint64 userId, const std::string& username) {
    return Json{{"user", {{"id", userId}, {"username", username}, {"display_name", nullptr}}},
                {"device_id", userId * 10},
                {"token", "t" + username},
                {"recovery_key", "one two three four five six seven eight nine ten eleven twelve"}};
}

// A page that only says which maker built it.
QWidget* marker(const QString& name) {
    // The object name matters more than the text: firstName(), findChild() and the isCallPage rule
    // all read it. The page has no parent yet, so whoever receives it has to take it over.
    auto* page = new QLabel(name);
    page->setObjectName(name);
    return page;
}

// Every maker builds a marker page named after its screen and counts its calls.
struct Makers {
    // Counts are kept by maker, not by page name: two homes for two accounts both count under
    // "home". The makers hold a pointer to this object, so it must still exist whenever one of
    // them runs.
    QMap<QString, int> built;
    RootPages pages() {
        RootPages pages;
        auto make = [this](const QString& name) {
            // The name is captured by value because the maker runs long after the call to make()
            // has returned.
            return [this, name](AppState&) {
                ++built[name];
                return marker(name);
            };
        };
        pages.recoveryPhrase = make("recovery-phrase");
        pages.phoneWait = make("phone-wait");
        pages.welcome = make("welcome");
        pages.setup = make("setup");
        // The account id in the name lets a test tell whose home was built. The active account is
        // dereferenced, so this maker may run only with a session.
        pages.home = [this](AppState& state) {
            ++built["home"];
            return marker("home-" + state.activeAccount()->id());
        };
        // The marker is named after the title it was given, not "lock". The widget that
        // lockShows() finds under "lock" is therefore the app's own, with this page as its
        // content.
        pages.lockScreen = [this](AppState&, const LockScreenArgs& args) {
            ++built["lock"];
            return marker(args.title);
        };
        // The decision rests on the page's object name and not on the route name, so "call-screen"
        // and "call-group" both count as call pages.
        pages.isCallPage = [](const QWidget* page) { return page->objectName().startsWith("call"); };
        pages.updateSteps = [this](QWidget*) { ++built["update"]; };
        return pages;
    }
};

class MessagingAppTest : public ::testing::Test {
protected:
    // The logout answer has to be in place before a test signs an account out. The theme starts
    // light, so a test that turns it dark has a known starting point.
    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        server.on("POST", "/api/v1/auth/logout", test::Reply::json(Json::object()));
        buildTheme(false);
    }
    void TearDown() override {
        // The app holds a reference to the state, so it is destroyed first. What follows is
        // process-wide and would otherwise leak into the next test: a manual clock, a pending call
        // answer or a text scale.
        app.reset();
        state.reset();
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        CallRing::instance().setAnswering(std::nullopt);
        ClockTimer::useManualTimeForTest(false);
        AppFonts::setScale(1.0);
        // The body font is read after the scale is back at 1.0, so that the application font
        // returns to its unscaled size.
        QApplication::setFont(AppFonts::body());
        Notifier::setInFront(true);
        Api::setInBackground(false);
        buildTheme(false);
    }

    // The values follow from the user id: account(7) is "u7" on device 70 with token "t7". Calling
    // it twice with one id gives the same account, so tests rebuild it freely to get its id().
    Account account(qint64 userId) const {
        return Account(Api::normaliseServer(server.base()), userId, QStringLiteral("u%1").arg(userId), std::nullopt,
                       userId * 10, QStringLiteral("t%1").arg(userId));
    }
    // Replaces the whole saved list. It has to run before load() for the state to start with these
    // accounts.
    void storeAccounts(const QList<Account>& accounts) {
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
    }
    // With enabled true the next load() starts locked. With false the delay is stored but the
    // state starts unlocked, and a test then turns the lock on through updateLock(), which does
    // not lock by itself.
    void lockWith(int after, bool enabled = true) {
        LockConfig config;
        config.enabled = enabled;
        config.after = after;
        secure->values()["lock.config"] = QString::fromUtf8(json::dump(config.toJson()));
    }
    // Leaves the state unloaded, so that a test can show the app first and watch it leave the
    // loading page. The store opener is set before any load, so failOpen can decide the outcome.
    AppState& makeState() {
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        state->openStore = [this](QString dbName) { return openStore(this, dbName); };
        return *state;
    }
    // The name is taken by value so that the coroutine keeps its own copy while it is suspended.
    static QCoro::Task<std::unique_ptr<LocalStore>> openStore(MessagingAppTest* self, QString dbName) {
        // Being inside a coroutine, the exception is kept in the task and reaches whoever awaits
        // it, as a failure during a real opening would. The flag is read at each opening, so a
        // test may change it between two loads.
        if (self->failOpen) throw std::runtime_error("written by a newer version");
        co_return co_await LocalStore::open(*self->secure, self->dir.path(), dbName);
    }
    AppState& load() {
        AppState& loaded = makeState();
        await(loaded.load());
        return loaded;
    }
    // Needs makeState() or load() first, since it dereferences the state. A maker left empty makes
    // the app use a page of its own, and settling lets the pending page and layout work finish
    // before the test looks.
    MessagingApp& show(RootPages pages = {}) {
        app = std::make_unique<MessagingApp>(*state, std::move(pages));
        app->resize(1280, 800);
        app->show();
        screens::settle();
        return *app;
    }
    QString firstName() const { return app->firstPageWidget()->objectName(); }
    // A missing lock widget counts as not shown. isVisible() also needs visible parents, so this
    // asks what is really on screen and not whether the lock exists.
    bool lockShows() const {
        auto* lock = app->findChild<QWidget*>("lock");
        return lock && lock->isVisible();
    }
    bool privacyShows() const { return app->findChild<QWidget*>("privacy-cover")->isVisible(); }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    // Declared after the state it refers to, so member destruction, which runs in reverse, also
    // takes the app down first.
    std::unique_ptr<MessagingApp> app;
    bool failOpen = false;
};

}  // namespace

// The rules in their order: each row also sets what later rules look at, so a row only passes when its
// rule is checked before theirs.
TEST_F(MessagingAppTest, FirstPageFollowsTheRulesInOrder) {
    struct Case {
        const char* name;
        bool signedIn;         // an account is saved and activated
        bool storeFails;       // its store cannot be opened
        bool recovered;        // an account came in by recovery words that still wait to be noted
        bool phoneWait;        // a phone sign-in waits
        bool setupForActive;   // the set-up mark names the active account
        bool setupForAnother;  // the set-up mark names an account that is not active
        FirstPage page;
        const char* shown;
    };
    // Two of the inputs count only in relation to the session. The same waiting phone sign-in
    // gives PhoneWait without an account and Home beside one, and a set-up mark gives Setup only
    // when it names the active account.
    const Case cases[] = {
        {"store problem", true, true, false, true, true, false, FirstPage::StoreProblem, "root-store-problem"},
        {"recovery words", false, false, true, true, true, false, FirstPage::RecoveryPhrase, "recovery-phrase"},
        {"phone wait", false, false, false, true, false, false, FirstPage::PhoneWait, "phone-wait"},
        {"phone wait beside a session", true, false, false, true, false, false, FirstPage::Home, "home-"},
        {"welcome", false, false, false, false, false, false, FirstPage::Welcome, "welcome"},
        {"set-up", true, false, false, true, true, false, FirstPage::Setup, "setup"},
        {"set-up of another account", true, false, false, false, false, true, FirstPage::Home, "home-"},
        {"home", true, false, false, false, false, false, FirstPage::Home, "home-"},
    };
    // The increment comes before the use, so the eight rows take ids 11 to 18 and never meet
    // account 3, which is recovered, or account 9, which stands for another account.
    qint64 userId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        state.reset();
        secure->values().clear();
        failOpen = c.storeFails;
        // An account of its own for each row: its store's key went with the cleared key store.
        const Account saved = account(++userId);
        if (c.signedIn) storeAccounts({saved});
        if (c.phoneWait) secure->values()["phone_signin.wait"] =
                R"({"server":"https://chat.example.org","request":"w1","ready_at":"2026-12-22T09:05:00.000Z"})";
        // In the recovery row the active account will be number 3 from the server's answer, not
        // the saved one. The mark names it, so the row would end at Setup if the recovery words
        // were not looked at first.
        if (c.setupForActive) secure->values()["setup.pending"] = c.recovered ? account(3).id() : saved.id();
        if (c.setupForAnother) secure->values()["setup.pending"] = account(9).id();

        Makers makers;
        // The app is shown over an unloaded state on purpose: the row then covers the step from
        // the loading page to the chosen one, not just a first build.
        AppState& loaded = makeState();
        show(makers.pages());
        EXPECT_EQ(app->firstPage(), FirstPage::Loading);
        EXPECT_EQ(firstName(), "root-loading");
        await(loaded.load());
        if (c.recovered) {
            server.on("POST", "/api/v1/auth/recover", test::Reply::json(authAnswer(3, "u3")));
            await(loaded.recover("u3", "one two"));
        }
        screens::settle();
        // The rule is asked directly and through the app, so a failure tells a wrong choice from a
        // root that did not follow it.
        EXPECT_EQ(firstPageFor(loaded).page, c.page);
        EXPECT_EQ(app->firstPage(), c.page);
        // A prefix is enough here because the table cannot know the home page's account id, which
        // is checked in full below.
        EXPECT_TRUE(firstName().startsWith(c.shown)) << firstName().toStdString();
        if (c.page == FirstPage::Home) {
            EXPECT_EQ(firstName(), "home-" + saved.id());
            // The key carries the account id, so a change of account changes the key and with it
            // the page, while other changes leave both alone.
            EXPECT_EQ(firstPageFor(loaded).key, "home-" + saved.id());
        }
    }
}

// A page that ends itself when clicked and goes on with its own bookkeeping afterwards, as screens do.
class EndingPage : public QWidget {
public:
    explicit EndingPage(std::function<void()> end) : m_end(std::move(end)) {}

protected:
    void mouseReleaseEvent(QMouseEvent*) override {
        // The two steps after m_end() are the point of this class. If the root deleted the page
        // during that call they would write to freed memory, so the page has to live until its
        // handler has returned.
        m_end();
        m_clicks += 1;
        update();
    }

private:
    std::function<void()> m_end;
    int m_clicks = 0;
};

// A first page that ends itself from its own handler (the recovery words' "done") is replaced safely.
TEST_F(MessagingAppTest, AFirstPageMayEndItselfFromItsOwnHandler) {
    server.on("POST", "/api/v1/auth/recover", test::Reply::json(authAnswer(3, "u3")));
    load();
    RootPages pages;
    pages.recoveryPhrase = [](AppState& state) {
        // Capturing the state by reference holds because TearDown() destroys the app, and the page
        // with it, before the state.
        auto* done = new EndingPage([&state] { state.clearRecovery(); });
        done->setObjectName("recovery-done");
        return done;
    };
    show(pages);
    await(state->recover("u3", "one two"));
    screens::settle();
    ASSERT_EQ(app->firstPage(), FirstPage::RecoveryPhrase);
    QTest::mouseClick(app->findChild<QWidget*>("recovery-done"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(app->firstPage(), FirstPage::Home);
    // The old page must leave the tree in the end: its removal may be put off past the handler,
    // but not past the settling.
    EXPECT_EQ(app->findChild<QWidget*>("recovery-done"), nullptr);
}

// Without a set-up walk-through of its own the program shows the stand-in page, whose "Skip set-up" still
// takes a new account on to its chats and clears the set-up mark.
TEST_F(MessagingAppTest, TheStandInSetUpPageLetsANewAccountOnToItsChats) {
    storeAccounts({account(1)});
    secure->values()["setup.pending"] = account(1).id();
    load();
    RootPages pages;
    pages.home = [](AppState& state) { return marker("home-" + state.activeAccount()->id()); };
    show(pages);
    ASSERT_EQ(app->firstPage(), FirstPage::Setup);
    screens::save(app.get(), "shell-root-setup-standin");
    auto* skip = app->firstPageWidget()->findChild<QPushButton*>("setup-skip-all");
    ASSERT_NE(skip, nullptr);
    EXPECT_EQ(skip->text(), "Skip set-up");
    QTest::mouseClick(skip, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return app->firstPage() == FirstPage::Home; }));
    EXPECT_EQ(firstName(), "home-" + account(1).id());
    // A mark left in the key store would bring the set-up page back at the next load, since it
    // names the active account.
    EXPECT_FALSE(secure->values().contains("setup.pending"));
}

TEST_F(MessagingAppTest, StoreProblemPageSaysWhyAndOffersTheUpdate) {
    storeAccounts({account(1)});
    // Must be set before load(), which is when the store is opened.
    failOpen = true;
    load();
    Makers makers;
    show(makers.pages());
    QWidget* page = app->firstPageWidget();
    QStringList texts;
    for (auto* label : page->findChildren<TextLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Can't open your chats"));
    EXPECT_TRUE(texts.contains(*state->storeProblem()));
    // The shown problem can carry text from an exception. Plain text format keeps characters such
    // as "<" from being read as markup.
    for (auto* label : page->findChildren<TextLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QTest::mouseClick(page->findChild<QWidget*>("store-problem-update"), Qt::LeftButton);
    EXPECT_EQ(makers.built["update"], 1);
}

TEST_F(MessagingAppTest, TheFirstPageIsBuiltOnlyWhenItsKeyChanges) {
    storeAccounts({account(1)});
    load();
    Makers makers;
    show(makers.pages());
    QWidget* home = app->firstPageWidget();
    // Both calls change the state without touching the first page's key. The same pointer and a
    // count of 1 show that the root compares keys instead of rebuilding at each change.
    await(state->setNotifPreview(false));
    await(state->setAppearance("dark"));
    screens::settle();
    EXPECT_EQ(app->firstPageWidget(), home);
    EXPECT_EQ(makers.built["home"], 1);
}

TEST_F(MessagingAppTest, SwitchingAccountsClosesThePagesAboveAndBuildsAFreshHome) {
    storeAccounts({account(1), account(2)});
    load();
    Makers makers;
    show(makers.pages());
    // Two pages above the first make three routes. Switching has to bring them down to one, as the
    // chats above belong to the account being left.
    app->navigator()->push(marker("chat"), "chat");
    app->navigator()->push(marker("details"), "details");
    await(state->openAccount(account(2).id(), std::nullopt, false));
    screens::settle();
    EXPECT_EQ(app->navigator()->routes().size(), 1);
    EXPECT_EQ(firstName(), "home-" + account(2).id());
    EXPECT_EQ(makers.built["home"], 2);

    // Losing the session (the last account signs out) closes them too.
    await(state->signOut(account(1).id()));
    // Account 1 was no longer the active one, so signing it out left a session running for this
    // page to sit on. Signing out account 2 is what ends it.
    app->navigator()->push(marker("chat"), "chat");
    await(state->signOut(account(2).id()));
    screens::settle();
    EXPECT_EQ(app->navigator()->routes().size(), 1);
    EXPECT_EQ(firstName(), "welcome");
}

TEST_F(MessagingAppTest, TheLockScreenCoversThePagesWhichStayAlive) {
    storeAccounts({account(1)});
    lockWith(30);
    load();
    Makers makers;
    show(makers.pages());
    ASSERT_TRUE(state->appLocked());
    EXPECT_TRUE(app->locked());
    EXPECT_TRUE(lockShows());
    EXPECT_EQ(makers.built["lock"], 1);
    EXPECT_NE(app->findChild<QWidget*>("Quilvaret is locked"), nullptr);
    // The home page lives on under the lock, out of sight.
    QWidget* home = app->firstPageWidget();
    // The page is hidden, not destroyed, so whatever it holds is still there after unlocking.
    EXPECT_FALSE(home->isVisible());
    EXPECT_EQ(app->firstPageWidget(), home);
    EXPECT_TRUE(Session::appLocked());
}

// Separates two questions: state->appLocked() says whether the lock is closed, app->locked()
// whether the root shows it. With recovery words waiting the first is true and the second false,
// and clearing the words lets the lock through without another relock().
TEST_F(MessagingAppTest, RecoveryWordsWaitingKeepTheLockAway) {
    lockWith(30);
    server.on("POST", "/api/v1/auth/recover", test::Reply::json(authAnswer(3, "u3")));
    load();
    show();
    await(state->recover("u3", "one two"));
    state->relock();
    screens::settle();
    ASSERT_TRUE(state->appLocked());
    EXPECT_FALSE(app->locked());
    EXPECT_FALSE(lockShows());
    state->clearRecovery();
    screens::settle();
    EXPECT_TRUE(app->locked());
    EXPECT_TRUE(lockShows());
}

TEST_F(MessagingAppTest, RelocksAfterTheLockDelayOnTheProgramsClock) {
    struct Case {
        int after;
        std::chrono::seconds away;
        bool locks;
    };
    // The delay itself already locks: 30 s away with a delay of 30 locks, 29 s does not. A delay
    // of 0 locks on any absence, even one of 0 s.
    const Case cases[] = {{30, 29s, false}, {30, 30s, true}, {0, 0s, true}, {60, 59s, false}, {60, 61s, true}};
    storeAccounts({account(1)});
    load();
    show();
    ClockTimer::useManualTimeForTest(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.after << " s delay, " << c.away.count() << " s away");
        // Unlocked, with the lock on.
        app.reset();
        state.reset();
        lockWith(c.after, false);
        load();
        show();
        // The lock is turned on only after loading. Stored as enabled it would start locked, and
        // the row could not tell a lock caused by the absence from one that was there before.
        LockConfig config = state->lockConfig();
        config.enabled = true;
        await(state->updateLock(config));
        ASSERT_FALSE(state->appLocked());

        app->lifecycleChanged(LifecycleState::Hidden);
        ClockTimer::advanceForTest(c.away);
        app->lifecycleChanged(LifecycleState::Resumed);
        EXPECT_EQ(state->appLocked(), c.locks);
        EXPECT_EQ(lockShows(), c.locks);
        // Coming back ends the absence whether or not it locked; otherwise the next one would be
        // counted from the old start.
        EXPECT_FALSE(app->awaySince().has_value());
    }
}

TEST_F(MessagingAppTest, AwayTimeStartsAtTheFirstHiddenOrPausedAndNeverWhenOnlyInactive) {
    storeAccounts({account(1)});
    lockWith(30, false);
    load();
    show();
    LockConfig config = state->lockConfig();
    config.enabled = true;
    await(state->updateLock(config));
    ClockTimer::useManualTimeForTest(true);

    // Losing the focus for long is no absence.
    app->lifecycleChanged(LifecycleState::Inactive);
    EXPECT_FALSE(app->awaySince().has_value());
    // 120 s is four times the 30 s delay, so an absence wrongly started by Inactive would lock
    // here.
    ClockTimer::advanceForTest(120s);
    app->lifecycleChanged(LifecycleState::Resumed);
    EXPECT_FALSE(state->appLocked());

    // Hidden, then paused: the absence counts from the first of them.
    app->lifecycleChanged(LifecycleState::Hidden);
    ClockTimer::advanceForTest(20s);
    app->lifecycleChanged(LifecycleState::Paused);
    // 20 s hidden and 10 s paused make exactly the 30 s delay. Counted from the pause it would be
    // 10 s, and nothing would lock.
    ClockTimer::advanceForTest(10s);
    app->lifecycleChanged(LifecycleState::Resumed);
    EXPECT_TRUE(state->appLocked());
}

TEST_F(MessagingAppTest, PrivacyCoverOnlyWhileAwayWithTheLockOnAndASession) {
    struct Case {
        const char* name;
        bool lockOn;
        bool signedIn;
        LifecycleState state;
        bool covered;
    };
    // The first two rows have the lock on, a session and a state of Hidden or Paused. Each later
    // row takes away one of these three and must lose the cover.
    const Case cases[] = {
        {"hidden", true, true, LifecycleState::Hidden, true},
        {"paused", true, true, LifecycleState::Paused, true},
        {"inactive", true, true, LifecycleState::Inactive, false},
        {"detached", true, true, LifecycleState::Detached, false},
        {"lock off", false, true, LifecycleState::Hidden, false},
        {"no session", true, false, LifecycleState::Hidden, false},
    };
    qint64 userId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        state.reset();
        secure->values().clear();
        if (c.signedIn) storeAccounts({account(++userId)});
        lockWith(30, false);
        load();
        show();
        LockConfig config = state->lockConfig();
        // The switch is set after loading so that the app is not already locked when it goes away,
        // which keeps the cover apart from the lock screen.
        config.enabled = c.lockOn;
        await(state->updateLock(config));

        app->lifecycleChanged(c.state);
        EXPECT_EQ(app->covered(), c.covered);
        EXPECT_EQ(privacyShows(), c.covered);
        // Inactive and detached leave the cover as it was; only coming back takes it away.
        app->lifecycleChanged(LifecycleState::Inactive);
        EXPECT_EQ(app->covered(), c.covered);
        app->lifecycleChanged(LifecycleState::Resumed);
        EXPECT_FALSE(app->covered());
        EXPECT_FALSE(privacyShows());
    }
}

TEST_F(MessagingAppTest, LifecycleSetsTheInFrontAndBackgroundFlags) {
    struct Case {
        LifecycleState state;
        bool inFront;
        bool background;
    };
    // The two flags are not opposites: Inactive is neither in front nor in the background. The
    // rows run one after another on the same app, so each also checks the change from the state
    // before it.
    const Case cases[] = {{LifecycleState::Resumed, true, false},
                          {LifecycleState::Inactive, false, false},
                          {LifecycleState::Hidden, false, true},
                          {LifecycleState::Paused, false, true},
                          {LifecycleState::Detached, false, true}};
    load();
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(AppLifecycle::name(c.state));
        app->lifecycleChanged(c.state);
        EXPECT_EQ(Notifier::inFront(), c.inFront);
        EXPECT_EQ(Api::inBackground(), c.background);
    }
}

TEST_F(MessagingAppTest, GoingAwayAndComingBackIsToldToTheSession) {
    QList<qint64> cleared;
    // The callback is static and refers to a local list, so it has to be taken off again before
    // this test returns.
    Session::clearChatNotifications = [&cleared](qint64 chatId) { cleared << chatId; };
    struct Case {
        int after;
        bool relocks;
    };
    // No manual clock is used: the app goes and returns within moments, which is enough for a
    // delay of 0 and far too short for 30 s.
    const Case cases[] = {{0, true}, {30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        app.reset();
        state.reset();
        storeAccounts({account(1)});
        lockWith(c.after, false);
        load();
        show();
        LockConfig config = state->lockConfig();
        config.enabled = true;
        await(state->updateLock(config));
        Session& session = *state->session();
        session.setOpenChat(5);
        // Drops whatever opening the chat itself reported, so that the count below covers the
        // return alone.
        cleared.clear();

        app->lifecycleChanged(LifecycleState::Hidden);
        EXPECT_FALSE(session.onScreen());
        app->lifecycleChanged(LifecycleState::Resumed);
        EXPECT_EQ(state->appLocked(), c.relocks);
        // The open chat is shown again only when no lock covers it; then its notices go.
        EXPECT_EQ(session.onScreen(), !c.relocks);
        EXPECT_EQ(cleared.size(), c.relocks ? 0 : 1);
        if (!c.relocks) {
            // value(0) gives 0 for an empty list, so a missing entry fails the comparison instead
            // of reading past the end.
            EXPECT_EQ(cleared.value(0), 5);
        }
    }
    Session::clearChatNotifications = nullptr;
}

TEST_F(MessagingAppTest, EscapePopsOnlyWhenUnlockedAndNeverTheFirstPage) {
    storeAccounts({account(1)});
    load();
    show();
    Navigator* navigator = app->navigator();
    app->activateWindow();
    // The first page stays.
    QTest::keyClick(app.get(), Qt::Key_Escape);
    EXPECT_EQ(navigator->routes().size(), 1);

    navigator->push(marker("chat"), "chat");
    // A dialog that is not dismissible makes escape() return false and keep the stack as it is, so
    // the test has to pop it itself.
    navigator->showOverlay(marker("menu"), RouteKind::Dialog, "menu", /*dismissible=*/false);
    EXPECT_FALSE(app->escape()) << "a dialog that must be answered stays";
    navigator->pop();
    navigator->showOverlay(marker("sheet"), RouteKind::Sheet, "sheet");
    EXPECT_TRUE(app->escape());
    // The sheet alone has gone. One press closes one route, and the next one takes the chat.
    EXPECT_EQ(navigator->top()->name(), "chat");
    QTest::keyClick(app.get(), Qt::Key_Escape);
    EXPECT_EQ(navigator->routes().size(), 1);

    // Locked: a popup in front closes, a page never does.
    app.reset();
    state.reset();
    lockWith(30);
    load();
    show();
    // The old navigator went with the old app, so the pointer has to be fetched again.
    navigator = app->navigator();
    ASSERT_TRUE(app->locked());
    navigator->push(marker("chat"), "chat");
    navigator->showOverlay(marker("menu"), RouteKind::Popup, "menu");
    // The stack is first page, chat and menu. Escape takes the menu and leaves 2 routes, and a
    // second try is refused because the chat is a page and the app is locked.
    EXPECT_TRUE(app->escape());
    EXPECT_EQ(navigator->routes().size(), 2);
    EXPECT_FALSE(app->escape());
    EXPECT_EQ(navigator->routes().size(), 2);
}

TEST_F(MessagingAppTest, TextSizeScale) {
    struct Case {
        const char* size;
        qreal platform;
        qreal scale;
    };
    // The rows for small and large fit a factor of 0.9 or 1.15 times the platform's scale, held
    // between 0.8 and 3.0: 0.9 × 0.85 = 0.765 is raised to 0.8, and 1.15 × 3.0 = 3.45 is cut to
    // 3.0. The medium and system rows give 1.0 although their platform scales are 2.0 and 0.5.
    const Case cases[] = {{"large", 1.0, 1.15}, {"small", 0.85, 0.8}, {"small", 1.0, 0.9},
                          {"medium", 2.0, 1.0}, {"system", 0.5, 1.0}, {"large", 3.0, 3.0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(MessagingApp::textScale(c.size, c.platform), c.scale) << c.size << " " << c.platform;

    // The page shown keeps its place and its texts grow and shrink with the setting.
    load();
    show();
    QWidget* page = app->firstPageWidget();
    auto* title = page->findChild<TextLabel*>();
    ASSERT_NE(title, nullptr);
    // Taken before any setting changes. The later checks are all measured against this size, not
    // against the one before.
    const qreal size = title->font().pointSizeF();
    await(state->setTextSize("large"));
    EXPECT_DOUBLE_EQ(AppFonts::scale(), 1.15);
    EXPECT_EQ(app->firstPageWidget(), page);
    EXPECT_NEAR(title->font().pointSizeF(), size * 1.15, 0.01);
    EXPECT_NEAR(QApplication::font().pointSizeF(), AppFonts::body().pointSizeF(), 0.01);
    await(state->setTextSize("small"));
    // 0.9 of the first size and not of the enlarged one: compounding would give 1.15 × 0.9 =
    // 1.035. Each change has to start from the unscaled size.
    EXPECT_NEAR(title->font().pointSizeF(), size * 0.9, 0.01);
    // A new theme keeps the scale.
    await(state->setAppearance("dark"));
    EXPECT_NEAR(title->font().pointSizeF(), size * 0.9, 0.01);
    // A page built now is built at the scale and stays right at the next change.
    app->navigator()->push(makePlaceholderPage("Later", "later"), "later");
    auto* later = app->findChild<QWidget*>("later")->findChild<TextLabel*>();
    EXPECT_NEAR(later->font().pointSizeF(), size * 0.9, 0.01);
    await(state->setTextSize("large"));
    // This label was built at 0.9 and has never been seen at 1.0. Reaching 1.15 shows that its
    // unscaled size is known and that 0.9 was not taken as its base.
    EXPECT_NEAR(later->font().pointSizeF(), size * 1.15, 0.01);
    await(state->setTextSize("medium"));
    EXPECT_DOUBLE_EQ(AppFonts::scale(), 1.0);
    EXPECT_NEAR(title->font().pointSizeF(), size, 0.01);
}

TEST_F(MessagingAppTest, OnlyTheSystemAppearanceFollowsTheDesktopBrightness) {
    load();
    show();
    for (const char* appearance : {"light", "dark", "system"}) {
        SCOPED_TRACE(appearance);
        await(state->setAppearance(appearance));
        const bool before = AppColors::dark();
        // Reporting the opposite of what is shown makes any reaction visible; the same brightness
        // would pass even if a fixed appearance followed it.
        app->platformBrightnessChanged(!before);
        const bool follows = QLatin1String(appearance) == QLatin1String("system");
        EXPECT_EQ(AppColors::dark(), follows ? !before : before);
        EXPECT_EQ(Theme::palette().color(QPalette::Window), AppColors::ground());
    }
}

TEST_F(MessagingAppTest, StoreConversionCoversTheFirstPageWhichStaysBuilt) {
    storeAccounts({account(1)});
    load();
    show();
    QWidget* home = app->firstPageWidget();
    auto* cover = app->findChild<QWidget*>("store-update-cover");
    ASSERT_NE(cover, nullptr);
    EXPECT_FALSE(cover->isVisible());
    StoreCrypt::instance().setConverting(true);
    // Nothing is settled between the switch and this check, so the cover has to appear within the
    // call to setConverting().
    EXPECT_TRUE(cover->isVisible());
    QStringList texts;
    for (auto* label : cover->findChildren<TextLabel*>()) texts << label->text();
    EXPECT_EQ(texts, QStringList({"Updating your chats…", "Just this once. It only takes a moment."}));
    StoreCrypt::instance().setConverting(false);
    EXPECT_FALSE(cover->isVisible());
    EXPECT_EQ(app->firstPageWidget(), home);
}

// Locked, with the lock screen and the pages around it as the root lays them out.
class LockedCallTest : public MessagingAppTest {
protected:
    void SetUp() override {
        MessagingAppTest::SetUp();
        storeAccounts({account(1)});
        lockWith(30);
        load();
        show(makers.pages());
        ASSERT_TRUE(app->locked());
        // Connected after the app is shown, so anything raised during the first showing is not
        // counted and bio starts at 0. The capture holds because TearDown() destroys the app
        // before this fixture goes.
        QObject::connect(app->bioTrigger(), &BioTrigger::raised, [this] { ++bio; });
    }
    bool barShows() const { return app->findChild<QWidget*>("lock-back-to-call")->isVisible(); }
    bool connectingShows() const { return app->findChild<QWidget*>("call-connecting")->isVisible(); }
    bool contentShows() const { return app->navigator()->isVisible(); }

    // A member and not a local, because the pages shown in SetUp() hold pointers to it for the
    // whole test.
    Makers makers;
    int bio = 0;
};

TEST_F(LockedCallTest, ACallPageInFrontSetsTheLockAsideUntilItIsGone) {
    Navigator* navigator = app->navigator();
    navigator->push(marker("call-screen"), "call");
    screens::settle();
    EXPECT_FALSE(lockShows());
    EXPECT_TRUE(contentShows());
    EXPECT_TRUE(app->callOverLock());
    EXPECT_TRUE(app->callSeenWhileLocked());
    EXPECT_FALSE(barShows());
    EXPECT_EQ(bio, 0);

    // A popup over the call page changes nothing.
    navigator->showOverlay(marker("menu"), RouteKind::Popup, "menu");
    screens::settle();
    EXPECT_FALSE(lockShows());
    // Takes the menu alone. The call page goes with the next pop, and that is what brings the lock
    // back.
    navigator->pop();

    navigator->pop();
    screens::settle();
    EXPECT_TRUE(lockShows());
    EXPECT_FALSE(contentShows());
    EXPECT_FALSE(app->callOverLock());
    EXPECT_FALSE(app->callSeenWhileLocked());
    EXPECT_EQ(bio, 1) << "the lock screen offers biometrics again";
}

TEST_F(LockedCallTest, BackToTheCallBarLeadsDownToACallPageUnderOtherPages) {
    Navigator* navigator = app->navigator();
    navigator->push(marker("chat"), "chat");
    screens::settle();
    EXPECT_FALSE(barShows()) << "no call page, no bar";

    navigator->push(marker("call-screen"), "call");
    navigator->push(marker("details"), "details");
    navigator->showOverlay(marker("menu"), RouteKind::Dialog, "menu");
    screens::settle();
    // The lock looks at what is in front: with the details page above the call it covers the pages
    // again, and the bar becomes the way back.
    EXPECT_TRUE(lockShows());
    ASSERT_TRUE(barShows());
    QTest::mouseClick(app->findChild<QWidget*>("lock-back-to-call"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(navigator->top()->name(), "call");
    // Five routes were stacked: home, chat, call, details and menu. Going back takes the two above
    // the call and leaves 3, so the chat beneath it survives.
    EXPECT_EQ(navigator->routes().size(), 3);
    EXPECT_FALSE(lockShows());
    EXPECT_FALSE(barShows());
}

TEST_F(LockedCallTest, AnAnswerFromTheRingerShowsConnectingForAtMost15Seconds) {
    ClockTimer::useManualTimeForTest(true);
    // The answer is already 5 s old, which leaves 10 of the 15 s. That is why it still shows after
    // 9999 ms and ends with the next millisecond.
    CallRing::instance().setAnswering(Clock::now().addSecs(-5));
    screens::settle();
    EXPECT_TRUE(connectingShows());
    EXPECT_FALSE(lockShows());
    EXPECT_TRUE(app->callOverLock());
    ClockTimer::advanceForTest(9999ms);
    EXPECT_TRUE(connectingShows());
    ClockTimer::advanceForTest(1ms);
    screens::settle();
    EXPECT_FALSE(connectingShows());
    // Running out also clears the shared answer and does not just hide the page, so nothing can
    // bring it up again later.
    EXPECT_FALSE(CallRing::instance().answering().has_value());
    EXPECT_TRUE(lockShows());
    EXPECT_EQ(bio, 1);

    // "Unlock instead" drops it at once.
    CallRing::instance().setAnswering(Clock::now());
    screens::settle();
    ASSERT_TRUE(connectingShows());
    QTest::mouseClick(app->findChild<QWidget*>("call-connecting-unlock"), Qt::LeftButton);
    screens::settle();
    EXPECT_FALSE(connectingShows());
    EXPECT_TRUE(lockShows());
    EXPECT_EQ(bio, 2);

    // An answer older than 15 s shows nothing.
    CallRing::instance().setAnswering(Clock::now().addSecs(-15));
    // At exactly 15 s no time is left, so the limit itself already counts as too old.
    screens::settle();
    EXPECT_FALSE(connectingShows());
}

TEST_F(LockedCallTest, TheCallPageArrivingEndsTheAnswer) {
    CallRing::instance().setAnswering(Clock::now());
    screens::settle();
    ASSERT_TRUE(connectingShows());
    app->navigator()->push(marker("call-screen"), "call");
    screens::settle();
    // The page takes over from the answer without a gap: the answer is dropped, yet the lock stays
    // aside because a call page is now in front.
    EXPECT_FALSE(CallRing::instance().answering().has_value());
    EXPECT_FALSE(connectingShows());
    EXPECT_FALSE(lockShows());
}

TEST_F(MessagingAppTest, CallRoutesKnowsWhichRoutesAreCallPages) {
    load();
    Makers makers;
    show(makers.pages());
    CallRoutes* routes = app->callRoutes();
    Navigator* navigator = app->navigator();
    EXPECT_FALSE(routes->callOnTop());
    EXPECT_FALSE(routes->callUnder());
    const int before = routes->changes();
    navigator->push(marker("call-screen"), "call");
    EXPECT_TRUE(routes->callOnTop());
    EXPECT_TRUE(routes->callUnder());
    // The popup's page is named like a call page, but popups are passed over by their kind, so the
    // answer comes from the page beneath.
    navigator->showOverlay(marker("call-menu"), RouteKind::Popup, "menu");
    EXPECT_TRUE(routes->callOnTop()) << "popups are looked through";
    navigator->pop();
    navigator->push(marker("chat"), "chat");
    EXPECT_FALSE(routes->callOnTop());
    EXPECT_TRUE(routes->callUnder());
    // The chat on top gives way to the new page. Its route is called "group-call", which the rule
    // would not match; the page's own name "call-group" decides.
    navigator->replace(nullptr, marker("call-group"), "group-call");
    EXPECT_TRUE(routes->callOnTop());
    // Five steps were made: push, overlay, pop, push and replace. The replacement counts once and
    // not as a pop and a push.
    EXPECT_EQ(routes->changes(), before + 5);
}

// Saves a picture of each state the root can show and compares nothing itself. The order matters,
// as later pictures build on the accounts and the app left by earlier ones.
TEST_F(MessagingAppTest, Pictures) {
    // Loading, and welcome for a fresh profile.
    makeState();
    // Shown before load(), as the loading page is gone once the state is loaded.
    show();
    screens::save(app.get(), "shell-root-loading");
    await(state->load());
    screens::settle();
    screens::save(app.get(), "shell-root-welcome");
    app.reset();
    state.reset();

    storeAccounts({account(1)});
    failOpen = true;
    load();
    show();
    screens::save(app.get(), "shell-root-store-problem");
    app.reset();
    state.reset();

    // The account is still in the key store, so allowing the store to open is enough to reach the
    // home page.
    failOpen = false;
    load();
    RootPages callAware;
    callAware.isCallPage = [](const QWidget* page) { return page->objectName() == "call-screen"; };
    show(callAware);
    screens::save(app.get(), "shell-root-home");
    StoreCrypt::instance().setConverting(true);
    screens::save(app.get(), "shell-root-store-update");
    StoreCrypt::instance().setConverting(false);
    LockConfig config = state->lockConfig();
    config.enabled = true;
    await(state->updateLock(config));
    app->lifecycleChanged(LifecycleState::Hidden);
    screens::save(app.get(), "shell-root-privacy-cover");
    app->lifecycleChanged(LifecycleState::Resumed);
    // Locks at once whatever the delay, so the picture does not depend on how long the app was
    // away.
    state->relock();
    screens::save(app.get(), "shell-root-locked");
    CallRing::instance().setAnswering(Clock::now());
    screens::save(app.get(), "shell-root-call-connecting");
    // The answer has to go before the last picture, or the connecting page would stand in place of
    // the bar.
    CallRing::instance().setAnswering(std::nullopt);
    app->navigator()->push(makePlaceholderPage("Call", "call-screen"), "call");
    // The chat goes on top of the call page because the bar is offered only for a call that lies
    // under another page.
    app->navigator()->push(makePlaceholderPage("Chat", "chat"), "chat");
    screens::settle();
    screens::save(app.get(), "shell-root-back-to-call");
}
