/*
 * Drives a real HomeShell inside a Navigator and checks what a person would see: which panes,
 * tabs, chats, banners, notifications and timed duties appear. A test first calls signIn(), which
 * builds the AppState over an in-memory key value, a temporary folder and a fake server, then
 * show(), which builds the shell on that state; actions follow, usually with screens::settle()
 * before the result is read. HomeDuties carries the callbacks through which a test answers for the
 * rest of the program or records what the shell asks for. Time, banner, notification cache and
 * theme are process-wide, so the fixture sets or clears them around each test.
 */
#include "ui/shell/home_shell.h"

#include <gtest/gtest.h>

#include "ui/assistant/ai_screen.h"
#include "ui/calls/calls_host.h"
#include "ui/channels/channels_tab.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_view.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/chats/chat_menu.h"
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "core/app/app_state.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/sessions.h"
#include "support/notifications.h"
#include "ui/accounts/left_behind.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/choices.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/settings/settings_screen.h"
#include "ui/shell/message_banner.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// The ids also show up in object names: the screen of chat 5 is looked up as "chat-5". Those names
// are written out as literals in the tests, so changing an id here means changing them too.
constexpr qint64 kClimbing = 5;
constexpr qint64 kBook = 6;

// Gives a gate callback a finished answer. The value is taken by copy and so lives in the
// coroutine's frame, independent of the caller's variable.
QCoro::Task<bool> answer(bool value) {
    co_return value;
}

class HomeShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        // The server's chat list is empty, so the chats a test sees are the ones put into the
        // local store.
        server.on("GET", "/api/v1/chats", test::Reply::json(Json{{"groups", Json::array()}}));
        server.on("POST", "/api/v1/auth/logout", test::Reply::json(Json::object()));
        buildTheme(false);
        // From here on ClockTimer moves only when a test calls advanceForTest, which lets the
        // tests check limits to the millisecond without waiting.
        ClockTimer::useManualTimeForTest(true);
    }
    // The navigator goes before the state because it owns the shell, and the shell was built on a
    // reference to *state. The switches that outlive the fixture are put back last, so the next
    // test starts from the same ground.
    void TearDown() override {
        MessageBanner::hide();
        navigator.reset();
        state.reset();
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        ClockTimer::useManualTimeForTest(false);
        buildTheme(false);
    }

    // The state of a signed-in account whose session knows two chats; or of nobody.
    void signIn(bool withAccount = true) {
        if (withAccount) {
            const Account account(Api::normaliseServer(server.base()), 1, QStringLiteral("maya.okafor"),
                                  QStringLiteral("Maya Okafor"), 10, QStringLiteral("t1"));
            // The account is written before the AppState exists, so load() below finds it already
            // stored and opens a session for it.
            secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({account})));
        } else {
            // The key value lives as long as the fixture, so a test that calls signIn() a second
            // time must remove the account left by the first call.
            secure->values().remove("accounts");
        }
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        // Must be set before load(), so that the session's store is opened in the temporary
        // folder. The lambda is itself a coroutine and reaches `this` through its closure, which
        // stays alive as a member of the state.
        state->openStore = [this](QString dbName) -> QCoro::Task<std::unique_ptr<LocalStore>> {
            co_return co_await LocalStore::open(*secure, dir.path(), dbName);
        };
        await(state->load());
        // Without an account there is no session, and nothing is stored. With one, the chats are
        // written to the store first and then read by loadCachedChats(), because the session does
        // not know a chat merely from its being in the store.
        if (Session* session = state->session()) {
            await(session->store().putChat(
                kClimbing, Json{{"id", kClimbing}, {"type", "group"}, {"title", "Climbing club"}}));
            await(session->store().putChat(kBook,
                                           Json{{"id", kBook}, {"type", "group"}, {"title", "Book circle"}}));
            await(session->loadCachedChats());
        }
    }

    // Can be called repeatedly in one test: assigning the new navigator destroys the old one
    // together with its shell. `shell` is a plain pointer that the navigator owns, so it dangles
    // after navigator.reset() until the next show().
    HomeShell& show(QSize size = {1280, 800}, HomeDuties duties = {}) {
        navigator = std::make_unique<Navigator>();
        shell = new HomeShell(*state, std::move(duties));
        navigator->push(shell, QStringLiteral("home"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
        return *shell;
    }
    void resize(QSize size) {
        navigator->resize(size);
        screens::settle();
        screens::settle();
    }
    // False both when no such widget exists and when it is hidden, itself or through a parent. The
    // search covers only the shell's descendants, so what it finds is in the shell and not on a
    // route above it.
    bool showing(const char* name) const {
        auto* widget = shell->findChild<QWidget*>(name);
        return widget && widget->isVisible();
    }
    // The object name of the top widget, which is not the name of its route: the shell is pushed
    // as "home" but answers "home-shell" here. Tests that need the route's name read
    // navigator->top()->name().
    QString topRoute() const { return navigator->top()->widget()->objectName(); }

    // Members are destroyed in reverse order, so the folder, key value and server outlive the
    // state, and the state outlives the navigator.
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;
    HomeShell* shell = nullptr;
};

}  // namespace

TEST_F(HomeShellTest, PanesFollowTheWindowSize) {
    struct Case {
        QSize size;
        bool twoPanes;
        int listWidth;  // in two panes
        int barHeight;  // in one pane: short below 500 px
    };
    // Each pair sits on both sides of a limit. Two panes need at least 700 px of width and 480 px
    // of height: 700x480 has them, 699x480 and 700x479 do not. The list grows from 340 to 400 px
    // between the widths 1199 and 1200. A 0 marks a value that does not apply to that layout and
    // is not compared.
    const Case cases[] = {
        {{700, 480}, true, 340, 0}, {{699, 480}, false, 0, 56},  {{700, 479}, false, 0, 56},
        {{600, 800}, false, 0, 72}, {{1199, 800}, true, 340, 0}, {{1200, 800}, true, 400, 0},
    };
    signIn();
    show();
    // One shell goes through all the sizes, so the cases also cover switching back and forth
    // between the layouts, not only starting in one.
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()).toStdString());
        resize(c.size);
        EXPECT_EQ(shell->wideNow(), c.twoPanes);
        EXPECT_EQ(showing("home-rail"), c.twoPanes);
        EXPECT_EQ(showing("home-bar"), !c.twoPanes);
        EXPECT_EQ(showing("home-empty-pane"), c.twoPanes);
        auto* list = shell->findChild<QWidget*>("home-chat-list");
        ASSERT_TRUE(list && list->isVisible());
        // In one pane the list takes the full window width, for example 699 px at 699x480.
        EXPECT_EQ(list->width(), c.twoPanes ? c.listWidth : c.size.width());
        if (!c.twoPanes) {
            EXPECT_EQ(shell->findChild<QWidget*>("home-bar")->height(), c.barHeight);
        }
    }
}

TEST_F(HomeShellTest, AnOpenChatMovesBetweenPaneAndPageWithTheWidth) {
    signIn();
    show();
    shell->openChat(kClimbing);
    screens::settle();
    EXPECT_EQ(shell->selectedChat(), kClimbing);
    EXPECT_TRUE(showing("chat-5"));

    resize({600, 800});
    // selectedChat() speaks only of the pane, so it empties when the chat becomes a page. The
    // session's openChatId() stays, because the chat is still open.
    EXPECT_EQ(shell->selectedChat(), std::nullopt);
    EXPECT_EQ(topRoute(), QStringLiteral("chat-5"));
    EXPECT_EQ(state->session()->openChatId(), kClimbing);

    // Another tab while the page shows: widening brings the chat back to the pane under Chats.
    shell->setTab(HomeShell::Calls);
    resize({1280, 800});
    EXPECT_EQ(topRoute(), QStringLiteral("home-shell"));
    EXPECT_EQ(shell->selectedChat(), kClimbing);
    // Calls was chosen under the page, yet the shell ends on Chats: the pane belongs to that tab,
    // and the chat would otherwise be hidden after widening.
    EXPECT_EQ(shell->tab(), int(HomeShell::Chats));
    EXPECT_TRUE(showing("chat-5"));
}

// Narrowing the window while the pane's chat has its attach sheet open: the sheet closes with the pane
// rather than float over the list, the chat goes on as a page with what was typed, and widening again
// brings back both panes.
TEST_F(HomeShellTest, NarrowingWithTheAttachSheetOpenMovesTheChatAndItsTextToAPage) {
    signIn();
    HomeDuties duties;
    // Supplies the real chat screen, passing `embedded` and `close` through, because the test
    // types into its composer and opens its attach sheet.
    duties.chatScreen = [](AppState& app, qint64 chatId, bool embedded, std::function<void()> close) {
        return ChatScreen::create(app, chatId, embedded, std::move(close));
    };
    show({1280, 800}, std::move(duties));
    shell->openChat(kClimbing);
    screens::settle();
    auto* pane = shell->findChild<ChatScreen*>(QStringLiteral("chat-5"));
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(pane->writer(), nullptr);
    QTest::keyClicks(pane->writer()->field(), QStringLiteral("Half a thought"));
    // Started without waiting for its end, since the test has to go on while the sheet is still
    // open.
    runDetached(pane->files()->openAttachSheet(), "test");
    screens::settle();
    ASSERT_EQ(navigator->top()->name(), QStringLiteral("showAttachSheet"));

    resize({600, 800});
    ASSERT_TRUE(test::waitUntil([&] { return topRoute() == QLatin1String("chat-5"); })) << topRoute().toStdString();
    // Looks at every route and not just the top one, so a sheet left underneath the new page would
    // be noticed as well.
    for (Route* route : navigator->routes()) EXPECT_NE(route->name(), QStringLiteral("showAttachSheet"));
    // The text is read from the screen now on top, and `pane` is not used again, so the check
    // holds whether the move keeps the same widget or builds another.
    auto* page = qobject_cast<ChatScreen*>(navigator->top()->widget());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->input(), QStringLiteral("Half a thought"));
    screens::save(navigator.get(), QStringLiteral("shell-narrowed-with-attach-sheet"), {600, 800});

    resize({1280, 800});
    EXPECT_EQ(topRoute(), QStringLiteral("home-shell"));
    EXPECT_EQ(shell->selectedChat(), kClimbing);
    EXPECT_TRUE(showing("chat-5"));
    EXPECT_TRUE(showing("home-chat-list"));
}

TEST_F(HomeShellTest, TheListShowsTheSessionsChatsAndOpensOne) {
    signIn();
    show({600, 800});
    auto* pane = shell->findChild<ChatListPane*>("home-chat-list");
    ASSERT_NE(pane, nullptr);
    QStringList names;
    int first = -1;
    // Rows that are not chat entries are skipped. `first` keeps the first entry's row for the
    // click below, while the names are sorted so that the list's own order does not matter.
    for (int row = 1; row < pane->model()->rowCount(); ++row) {
        if (pane->model()->item(row).kind != ChatListModel::Kind::Entry) continue;
        if (first < 0) first = row;
        names << pane->model()->index(row, 0).data().toString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{"Book circle", "Climbing club"}));
    // visualRect gives viewport coordinates, which is why the click goes to the viewport and not
    // to the view.
    const QRect rect = pane->view()->visualRect(pane->model()->index(first, 0));
    QTest::mouseClick(pane->view()->viewport(), Qt::LeftButton, {}, rect.center());
    screens::settle();
    // Which chat stands first is not fixed here, so only the start of the name is checked.
    EXPECT_TRUE(topRoute().startsWith("chat-"));
}

// back() returns false when it used the step inside the shell and true when nothing is left to
// undo. In one pane the step is from Calls to Chats; in two panes it is closing the selected chat.
// The second call in each half finds nothing more and returns true.
TEST_F(HomeShellTest, BackStepsInsideTheShellBeforeLeavingIt) {
    signIn();
    show({600, 800});
    shell->setTab(HomeShell::Calls);
    EXPECT_FALSE(shell->back());
    EXPECT_EQ(shell->tab(), int(HomeShell::Chats));
    EXPECT_TRUE(shell->back());

    resize({1280, 800});
    shell->openChat(kBook);
    EXPECT_FALSE(shell->back());
    EXPECT_EQ(shell->selectedChat(), std::nullopt);
    EXPECT_TRUE(shell->back());
}

TEST_F(HomeShellTest, LockedAreasOpenOnlyWhenTheGateAnswersYes) {
    signIn();
    struct Case {
        HomeShell::Tab tab;
        bool unlocked;
        const char* area;
        const char* title;
    };
    // Both areas are tried with a refusal and with consent, and the question has to be the same
    // either way.
    const Case cases[] = {
        {HomeShell::Ai, false, "ai", "Unlock AI chats"},
        {HomeShell::Ai, true, "ai", "Unlock AI chats"},
        {HomeShell::Settings, false, "settings", "Unlock settings"},
        {HomeShell::Settings, true, "settings", "Unlock settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QStringList asked;
        HomeDuties duties;
        duties.unlockArea = [&asked, &c](QWidget*, QString area, QString title) {
            asked << area + ": " + title;
            return answer(c.unlocked);
        };
        show({1280, 800}, std::move(duties));
        // Starting from Calls makes a refusal visible: the tab must stay on Calls, which differs
        // both from the locked area and from the shell's first tab, Chats.
        await(shell->setTab(HomeShell::Calls));
        await(shell->setTab(c.tab));
        // Exactly one entry is expected although two tabs were set, so the move to Calls must not
        // ask, and the area must not ask twice.
        EXPECT_EQ(asked, QStringList{QString(c.area) + ": " + c.title});
        EXPECT_EQ(shell->tab(), c.unlocked ? int(c.tab) : int(HomeShell::Calls));
    }
}

// Only the shown tab is marked, on the rail as on the bar: after a refused gate, after coming back from
// settings, and after a click on the tab already shown.
TEST_F(HomeShellTest, TheRailMarksTheShownTabWhateverIsClicked) {
    signIn();
    bool open = false;
    HomeDuties duties;
    // `open` is captured by reference, so setting it to true later changes the gate's answer for
    // the same shell.
    duties.unlockArea = [&open](QWidget*, QString, QString) { return answer(open); };
    show({1280, 800}, std::move(duties));
    // Collects every visible checked tab button instead of looking for one, so two marks at once,
    // or none, fail the comparison too.
    auto marked = [this] {
        QStringList keys;
        for (QAbstractButton* button : shell->findChildren<QAbstractButton*>())
            if (button->objectName().startsWith(QStringLiteral("home-tab-")) && button->isVisible() && button->isChecked())
                keys << button->objectName();
        return keys;
    };
    // The same key can name more than one button, so the visible one is taken. The ASSERT leaves
    // only this lambda, not the test, and it needs the lambda to return void.
    auto clickTab = [this](const char* key) {
        QWidget* button = nullptr;
        for (QWidget* candidate : shell->findChildren<QWidget*>(QStringLiteral("home-tab-") + QLatin1String(key)))
            if (candidate->isVisible()) button = candidate;
        ASSERT_NE(button, nullptr) << key;
        QTest::mouseClick(button, Qt::LeftButton);
        screens::settle();
    };
    ASSERT_EQ(marked(), QStringList{"home-tab-chats"});
    clickTab("settings");  // the gate says no
    EXPECT_EQ(shell->tab(), int(HomeShell::Chats));
    EXPECT_EQ(marked(), QStringList{"home-tab-chats"});
    open = true;
    clickTab("settings");
    ASSERT_EQ(shell->tab(), int(HomeShell::Settings));
    EXPECT_EQ(marked(), QStringList{"home-tab-settings"});
    clickTab("chats");
    ASSERT_EQ(shell->tab(), int(HomeShell::Chats));
    EXPECT_EQ(marked(), QStringList{"home-tab-chats"});
    // A click on a checkable button normally flips its state, so clicking the shown tab could
    // clear its mark with no other tab taking it.
    clickTab("chats");
    EXPECT_EQ(marked(), QStringList{"home-tab-chats"}) << "a click on the shown tab keeps its mark";
    screens::save(navigator.get(), QStringLiteral("shell-home-rail-marked"));
}

// A finished task for the newChat duty; the id it holds is the chat the shell then opens.
QCoro::Task<std::optional<qint64>> made(std::optional<qint64> chatId) {
    co_return chatId;
}

TEST_F(HomeShellTest, FindAndNewChatWorkOnlyWhileNoLockCovers) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        // The navigator, and with it the shell, has to go before signIn() replaces the state it
        // was built on.
        navigator.reset();
        state.reset();
        signIn();
        int newChats = 0;
        HomeDuties duties;
        duties.newChat = [&newChats](QWidget*, AppState&, Session&) {
            ++newChats;
            return made(kBook);
        };
        show({1280, 800}, std::move(duties));
        if (locked) {
            // Turning the lock on in the configuration comes first; relock() then makes it cover
            // the app, which the ASSERT confirms before any key is pressed.
            LockConfig config = state->lockConfig();
            config.enabled = true;
            await(state->updateLock(config));
            state->relock();
            ASSERT_TRUE(state->appLocked());
        }
        QList<int> asked;
        QObject::connect(shell, &HomeShell::searchFocusRequested, [&asked](int count) { asked << count; });
        // No unlockArea duty is given here, so Settings opens without a question. It serves as a
        // start from which a jump to Chats can be seen.
        await(shell->setTab(HomeShell::Settings));
        QTest::keyClick(shell, Qt::Key_F, Qt::ControlModifier);
        // Ctrl+F goes to Chats and sends one focus request with the count 1. Under the lock the
        // tab stays and nothing is sent.
        EXPECT_EQ(shell->tab(), locked ? int(HomeShell::Settings) : int(HomeShell::Chats));
        EXPECT_EQ(asked, locked ? QList<int>{} : QList<int>{1});

        await(shell->setTab(HomeShell::Calls));
        QTest::keyClick(shell, Qt::Key_N, Qt::ControlModifier);
        screens::settle();
        // Ctrl+N runs the duty once, and the id it returns, kBook, becomes the selected chat on
        // the Chats tab. Under the lock the duty is not even called.
        EXPECT_EQ(newChats, locked ? 0 : 1);
        EXPECT_EQ(shell->tab(), locked ? int(HomeShell::Calls) : int(HomeShell::Chats));
        EXPECT_EQ(shell->selectedChat(), locked ? std::nullopt : std::optional<qint64>(kBook));
    }
}

TEST_F(HomeShellTest, TheShortcutsDialogListsEveryKey) {
    signIn();
    show();
    QTest::keyClick(shell, Qt::Key_Slash, Qt::ControlModifier);
    screens::settle();
    QWidget* dialog = navigator->top()->widget();
    ASSERT_EQ(dialog->objectName(), QStringLiteral("home-shortcuts"));
    // The chips are compared in the order they are found, so moving a key in the dialog changes
    // this list as well. Their common width of 112 px keeps the texts beside them in line.
    QStringList keys;
    for (Chip* chip : dialog->findChildren<Chip*>()) {
        keys << chip->text();
        EXPECT_EQ(chip->width(), 112);
    }
    EXPECT_EQ(keys,
              (QStringList{"Ctrl + N", "Ctrl + F", "Enter", "Shift + Enter", "Ctrl + V", "Esc", "Ctrl + /"}));
    screens::save(navigator.get(), "shell-home-shortcuts");
    QTest::mouseClick(dialog->findChild<QWidget*>("home-shortcuts-close"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(navigator->top()->widget(), shell);
}

TEST_F(HomeShellTest, TheChannelsDotFollowsTheUnreadChannels) {
    signIn();
    Session& session = *state->session();
    // Two cached channels with posts: 9 is followed, 10 belongs to the account itself. Only 9 may
    // count as unread, hence the 1 expected below, although 10 has the higher last post.
    await(
        session.store().setMeta(QString::fromLatin1(ChannelsModel::kCacheMeta),
                                Json::array({Json{{"id", 9}, {"name", "Trail news"}, {"last_post_id", 3}, {"following", true}},
                                             Json{{"id", 10}, {"name", "My own news"}, {"last_post_id", 5}, {"role", "owner"}}})));
    show();
    auto dot = [this] { return shell->findChild<QWidget*>("home-tab-channels")->property("dot").toBool(); };
    // Writing the cache alone changes nothing; the dot appears after load() has read the channels
    // into the model.
    EXPECT_FALSE(dot());
    await(session.channels().load());
    EXPECT_EQ(session.channels().unreadCount(), 1);
    EXPECT_TRUE(dot());
    screens::save(navigator.get(), "shell-home-channels-dot");
    await(session.channels().markSeen(session.channels().channels().first()));
    EXPECT_FALSE(dot());
}

// Runs once with and once without an account. Without one only resumeChat runs, the one duty
// recorded here that takes no Session.
TEST_F(HomeShellTest, TimedDutiesRunOnlyWithASession) {
    for (const bool withSession : {true, false}) {
        SCOPED_TRACE(withSession);
        navigator.reset();
        state.reset();
        signIn(withSession);
        QStringList ran;
        int clockStops = 0;
        int undone = 0;
        HomeDuties duties;
        duties.contactCheck = [&ran](Session&) { ran << "contacts"; };
        duties.backupIfDue = [&ran](Session&) { ran << "backup"; };
        // This duty and setUp each return a function that ends what they began. The counters show
        // that the shell calls each of them exactly once, when it is destroyed.
        duties.startBackupClock = [&ran, &clockStops](Session&) {
            ran << "clock";
            return [&clockStops] { ++clockStops; };
        };
        duties.setUp = [&ran, &undone](QWidget*, AppState&, Session&) {
            ran << "hooks";
            return [&undone] { ++undone; };
        };
        duties.afterFirstFrame = [&ran](QWidget*, AppState&, Session&) { ran << "restore offer"; };
        duties.resumeChat = [&ran](QWidget*, AppState&) { ran << "resume"; };
        show({1280, 800}, std::move(duties));
        const QStringList atStart = withSession
                                        ? QStringList{"hooks", "contacts", "clock", "resume", "restore offer"}
                                        : QStringList{"resume"};
        EXPECT_EQ(ran, atStart);
        // One millisecond short of the delay nothing may have run; the next millisecond brings the
        // first "backup".
        ClockTimer::advanceForTest(HomeShell::kBackupDelay - 1ms);
        EXPECT_EQ(ran, atStart);
        ClockTimer::advanceForTest(1ms);
        // The clock already stands at kBackupDelay, so adding kPeriodic - kBackupDelay brings it
        // to kPeriodic exactly and gives "contacts", "backup". Another kPeriodic brings it to
        // twice that and gives the same pair again, which makes the five later entries.
        ClockTimer::advanceForTest(HomeShell::kPeriodic - HomeShell::kBackupDelay);
        ClockTimer::advanceForTest(HomeShell::kPeriodic);
        const QStringList later =
            withSession ? atStart + QStringList{"backup", "contacts", "backup", "contacts", "backup"}
                        : atStart;
        EXPECT_EQ(ran, later);
        // Destroys the shell while the counters captured by its duties still exist, and before
        // they are read.
        navigator.reset();
        EXPECT_EQ(clockStops, withSession ? 1 : 0);
        EXPECT_EQ(undone, withSession ? 1 : 0);
    }
}

TEST_F(HomeShellTest, TheBannerShowsTheNewestLineForFourSeconds) {
    signIn();
    show();
    Session& session = *state->session();
    emit session.banner(kClimbing, QStringLiteral("Rope is packed"));
    ASSERT_NE(MessageBanner::current(), nullptr);
    EXPECT_EQ(MessageBanner::current()->title(), QStringLiteral("Climbing club"));
    ClockTimer::advanceForTest(1s);
    // Comes 1 s into the first banner's time. The second line replaces the first at once instead
    // of waiting behind it, and starts its own four seconds, so it ends at 5 s.
    emit session.banner(kBook, QStringLiteral("Chapter 3 tonight"));
    ASSERT_NE(MessageBanner::current(), nullptr);
    EXPECT_EQ(MessageBanner::chat(), kBook);
    EXPECT_EQ(MessageBanner::current()->line(), QStringLiteral("Chapter 3 tonight"));
    EXPECT_EQ(MessageBanner::current()->accessibleName(),
              QStringLiteral("New message from Book circle: Chapter 3 tonight. Click to open."));
    // The first banner's time would end here; the second one's has 1 s left.
    ClockTimer::advanceForTest(3s);
    EXPECT_EQ(MessageBanner::chat(), kBook);
    ClockTimer::advanceForTest(1s - 1ms);
    EXPECT_NE(MessageBanner::current(), nullptr);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(MessageBanner::current(), nullptr);
    EXPECT_EQ(MessageBanner::chat(), std::nullopt);
    // Hiding with no banner shown changes nothing.
    MessageBanner::hide();
    EXPECT_EQ(MessageBanner::chat(), std::nullopt);
}

// Away from the window the session's lines become desktop notifications instead of banners: the chat's
// name and line, nothing of a chat locked here, "New message" as the title of a chat not known yet.
TEST_F(HomeShellTest, AwayFromTheWindowLinesBecomeNotifications) {
    auto service = std::make_shared<test::RecordingNotifications>();
    // Has to come before show(), because the shell starts the service when it first appears.
    Notifier::resetForTests(service);
    signIn();
    show();
    EXPECT_EQ(service->starts, 1) << "the service is set up when the shell first shows";
    Session& session = *state->session();
    // The lock must hide the chat's name and text, while the tone still takes effect: "soft"
    // returns below in the category id "messages_tone_soft".
    await(session.setChatLocal(kBook, Json{{"lock", true}, {"tone", "soft"}}));

    Notifier::setInFront(false);
    emit session.banner(kClimbing, QStringLiteral("Rope is packed"));
    emit session.banner(kBook, QStringLiteral("Chapter 3 tonight"));
    // Chat 99 is not among the session's chats, so there is no title to show for it.
    emit session.banner(99, QStringLiteral("Who is this?"));
    screens::settle();
    EXPECT_EQ(MessageBanner::current(), nullptr);
    ASSERT_EQ(service->shown.size(), 3);
    EXPECT_EQ(service->shown[0].title, QStringLiteral("Climbing club"));
    EXPECT_EQ(service->shown[0].body, QStringLiteral("Rope is packed"));
    EXPECT_EQ(service->shown[0].details.buttons.size(), 3);
    // The locked chat gets a fixed title and body and no buttons, while the open chat above has
    // its own name, its line and three buttons.
    EXPECT_EQ(service->shown[1].title, QStringLiteral("Quilvaret"));
    EXPECT_EQ(service->shown[1].body, QStringLiteral("New message"));
    EXPECT_TRUE(service->shown[1].details.buttons.isEmpty());
    EXPECT_EQ(service->shown[1].details.category.id, QStringLiteral("messages_tone_soft"));
    EXPECT_EQ(service->shown[2].title, QStringLiteral("New message"));

    // Back in front: the banner again, and no notification.
    Notifier::setInFront(true);
    emit session.banner(kClimbing, QStringLiteral("Harness too"));
    screens::settle();
    EXPECT_EQ(MessageBanner::chat(), kClimbing);
    EXPECT_EQ(service->shown.size(), 3);
    // TearDown does not touch the Notifier, so the test resets it itself.
    Notifier::resetForTests();
}

TEST_F(HomeShellTest, OnlyTheBannersOwnChatWithdrawsIt) {
    signIn();
    show();
    Session& session = *state->session();
    emit session.banner(kClimbing, QStringLiteral("Rope is packed"));
    // A withdrawal for another chat must leave the banner alone; only the matching id takes it
    // down.
    emit session.withdrawn(kBook);
    EXPECT_EQ(MessageBanner::chat(), kClimbing);
    emit session.withdrawn(kClimbing);
    EXPECT_EQ(MessageBanner::chat(), std::nullopt);
    EXPECT_EQ(MessageBanner::current(), nullptr);
}

TEST_F(HomeShellTest, ATapHidesTheBannerBeforeTheChatOpens) {
    signIn();
    show();
    // Starts at -1, which is neither a chat nor empty. If the tap never ran the callback the value
    // would stay -1 and the check for nullopt would fail.
    std::optional<qint64> bannerAtOpen = -1;
    MessageBanner::show(
        shell, kBook, QStringLiteral("Book circle"),
        [&bannerAtOpen] { bannerAtOpen = MessageBanner::chat(); }, QStringLiteral("Chapter 3"));
    screens::settle();
    BannerView* view = MessageBanner::current();
    ASSERT_NE(view, nullptr);
    // The banner has to be gone by the time its callback runs, so chat() is already empty inside
    // it.
    QTest::mouseClick(view, Qt::LeftButton, {}, view->rect().center());
    EXPECT_EQ(bannerAtOpen, std::nullopt);
    EXPECT_EQ(MessageBanner::current(), nullptr);

    // An upward swipe only dismisses it.
    int taps = 0;
    MessageBanner::show(
        shell, kBook, QStringLiteral("Book circle"), [&taps] { ++taps; }, QStringLiteral("Chapter 3"));
    screens::settle();
    view = MessageBanner::current();
    ASSERT_NE(view, nullptr);
    // The pointer is released 40 px above where it was pressed, from y 50 to y 10, which counts as
    // a swipe and not as a tap.
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 50));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_EQ(MessageBanner::current(), nullptr);
    EXPECT_EQ(taps, 0);

    // Through the shell the tap opens the chat in the pane.
    emit state->session()->banner(kClimbing, QStringLiteral("Rope is packed"));
    screens::settle();
    view = MessageBanner::current();
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(view, Qt::LeftButton, {}, view->rect().center());
    EXPECT_EQ(shell->selectedChat(), kClimbing);
}

TEST_F(HomeShellTest, Pictures) {
    signIn();
    // What a person who has used the program a while has on each tab: a direct chat and its calls, and
    // the channels they follow.
    constexpr qint64 kBea = 7;
    Session& session = *state->session();
    await(session.store().putChat(
        kBea, Json{{"id", kBea}, {"type", "direct"},
                   {"other", Json{{"user_id", 2}, {"username", "bea.marsh"}, {"display_name", "Bea Marsh"}}}}));
    await(session.loadCachedChats());
    const auto [out, in, group] = test::CallLogKinds();
    await(session.logCall(kBea, std::nullopt, true, out));
    await(session.logCall(kClimbing, QStringLiteral("Missed"), false, group));
    await(session.logCall(kBea, QStringLiteral("Missed"), false, in));
    auto channel = [](qint64 id, const char* name, Json extra) {
        Json map{{"id", id}, {"kind", "public"}, {"name", name}, {"code", "Code" + std::to_string(id) + "abcdefg"},
                 {"followers", 12}, {"following", true}};
        // Keys in `extra` replace the defaults above: the first channel's 12 followers become
        // 1260, while its "following" stays true.
        for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
        return map;
    };
    server.on("GET", "/api/v1/channels",
              test::Reply::json(Json{{"channels", Json::array({
                  channel(1, "Allotment news", {{"last_post_id", 9}, {"verified", true}, {"followers", 1260},
                                                {"last_post_at", "2026-12-17T09:30:00Z"}}),
                  channel(2, "Riverside market", {{"last_post_id", 4}, {"followers", 310},
                                                  {"last_post_at", "2026-12-16T18:00:00Z"}}),
                  channel(3, "Climbing wall times", {{"role", "owner"}, {"followers", 48}}),
              })}}));
    // The program's own tabs, so the pictures show what a person sees on each.
    HomeDuties duties;
    duties.callsTab = &calls_host::callsTab;
    // Builds the real screens by tab and returns null for a tab it has none for; Calls comes from
    // the callsTab duty instead.
    duties.tabScreen = [](AppState& appState, int tab) -> QWidget* {
        if (tab == HomeShell::Channels) return new ChannelsTab(appState);
        if (tab == HomeShell::Ai) return new AiScreen(appState);
        return tab == HomeShell::Settings ? new SettingsScreen(appState) : nullptr;
    };
    show({1280, 800}, std::move(duties));
    screens::save(navigator.get(), "shell-home-two-pane");
    shell->openChat(kClimbing);
    screens::save(navigator.get(), "shell-home-two-pane-chat");
    for (const auto& [tab, name] : {std::pair{HomeShell::Channels, "channels"},
                                    {HomeShell::Calls, "calls"},
                                    {HomeShell::Ai, "ai"},
                                    {HomeShell::Settings, "settings"}}) {
        await(shell->setTab(tab));
        screens::settle();
        // With the duties supplying the screens, no widget named "home-screen-" plus the tab may
        // be in the shell.
        EXPECT_EQ(shell->findChild<QWidget*>(QStringLiteral("home-screen-") + QLatin1String(name)), nullptr) << name;
        // No control of the new tab is handed the focus (and its keyboard ring) by the switch.
        EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr) << name;
        screens::save(navigator.get(), QStringLiteral("shell-home-tab-%1").arg(name));
    }
    await(shell->setTab(HomeShell::Chats));
    emit state->session()->banner(kBook,
                                  QStringLiteral("Chapter 3 tonight: bring the notes from last week and a "
                                                 "snack for the break, the café closes early"));
    screens::settle();
    // Lets 300 ms of real time pass with events handled. The banner's own time runs on the manual
    // ClockTimer, which stands still, so it is still up for the picture.
    QTest::qWait(300);
    screens::save(navigator.get(), "shell-home-banner");
    MessageBanner::hide();
    // Closes the chat opened earlier; otherwise narrowing would move it to a page covering the
    // list that the next pictures are meant to show.
    shell->back();
    resize({600, 800});
    screens::save(navigator.get(), "shell-home-one-pane", {600, 800});
    screens::save(navigator.get(), "shell-home-one-pane-short", {600, 470});
}

// Chats left behind by a username change stay out of the list: the row at its head leads to their page,
// and a chat tapped there opens in the shell's pane once the page has closed.
TEST_F(HomeShellTest, TheLeftBehindRowLeadsToItsPageWhichOpensAChatInTheShell) {
    // The id returns in the names "left-behind-7" and "chat-7" further down.
    constexpr qint64 kOld = 7;
    signIn();
    Session* session = state->session();
    // "left_behind" keeps the chat out of the list, and "left_behind_as" is the former username
    // that the row shows in its title.
    await(session->store().putChat(kOld, Json{{"id", kOld},
                                              {"type", "group"},
                                              {"title", "Old choir"},
                                              {"left_behind", true},
                                              {"left_behind_as", "maya.before"}}));
    await(session->loadCachedChats());
    show();
    auto* pane = shell->findChild<ChatListPane*>("home-chat-list");
    ASSERT_NE(pane, nullptr);
    // Starts at row 0, unlike the other walks through this model, so no row of any kind can carry
    // the old chat's title.
    for (int row = 0; row < pane->model()->rowCount(); ++row)
        EXPECT_NE(pane->model()->index(row, 0).data().toString(), "Old choir");
    auto* row = shell->findChild<LeftBehindRow*>("left-behind-folder");
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->isVisible());
    EXPECT_EQ(row->title(), "Before @maya.before");
    EXPECT_EQ(row->line(), "1 chat you left behind · read-only");
    screens::save(navigator.get(), "shell-home-left-behind-row");

    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    screens::settle();
    EXPECT_EQ(navigator->top()->name(), QStringLiteral("left-behind"));
    auto* page = qobject_cast<LeftBehindScreen*>(navigator->top()->widget());
    ASSERT_NE(page, nullptr);
    screens::save(navigator.get(), "shell-left-behind-page");
    auto* chat = page->findChild<QAbstractButton*>(QStringLiteral("left-behind-%1").arg(kOld));
    ASSERT_NE(chat, nullptr);
    QTest::mouseClick(chat, Qt::LeftButton, {}, QPoint(40, chat->height() / 2));
    screens::settle();
    // Two things must have happened: the page has closed, leaving the shell on top, and the chosen
    // chat is in the pane.
    EXPECT_EQ(topRoute(), QStringLiteral("home-shell"));
    EXPECT_EQ(shell->selectedChat(), kOld);
    EXPECT_TRUE(showing("chat-7"));
}

TEST_F(HomeShellTest, AChatListHitOpensTheChatAtItsMessageHoweverFarBack) {
    signIn();
    Session* session = state->session();
    ASSERT_TRUE(session);
    // A switch shared by all message lists, so it is turned on again at the end of the test.
    MessageListView::setAnimationsForTest(false);
    // More messages than one page of the store: the hit is among the oldest.
    for (int i = 0; i < 700; ++i) {
        const QString at = QDateTime(QDate(2026, 12, 1), QTime(8, 0)).addSecs(i * 60).toUTC().toString(Qt::ISODate);
        await(session->store().putMessage(Json{{"id", QStringLiteral("m%1").arg(i).toStdString()},
                                               {"chat_id", kClimbing}, {"kind", "text"}, {"status", 3},
                                               {"body", QStringLiteral("Route %1").arg(i).toStdString()},
                                               {"at", at.toStdString()}}));
    }
    HomeShell& home = show();
    auto* pane = home.findChild<ChatListPane*>(QStringLiteral("home-chat-list"));
    ASSERT_TRUE(pane);
    // Looks the screen up anew on each try, because it does not exist until the chat opens, and
    // waits up to 5 s for the message to be loaded and highlighted.
    auto flashed = [&](const QString& id) {
        return test::waitUntil([&] {
            auto* screen = home.findChild<ChatScreen*>(QStringLiteral("chat-5"));
            return screen && screen->flash() == id;
        }, 5000);
    };
    emit pane->openChat(kClimbing, QStringLiteral("m10"));
    EXPECT_TRUE(flashed(QStringLiteral("m10")));
    // The jump is kept on the session until the chat takes it; left there, it could be applied
    // again at a later opening.
    EXPECT_FALSE(session->pendingJump.has_value());
    // With the chat already open, a second hit jumps in the same screen.
    QPointer<ChatScreen> open = home.findChild<ChatScreen*>(QStringLiteral("chat-5"));
    emit pane->openChat(kClimbing, QStringLiteral("m600"));
    EXPECT_TRUE(flashed(QStringLiteral("m600")));
    EXPECT_EQ(home.findChild<ChatScreen*>(QStringLiteral("chat-5")), open.data());
    MessageListView::setAnimationsForTest(true);
}

TEST_F(HomeShellTest, TheListsMenusReachTheRowMenuTheBroadcastAndTheStarredPage) {
    signIn();
    show({600, 800});
    auto* pane = shell->findChild<ChatListPane*>("home-chat-list");
    ASSERT_NE(pane, nullptr);
    // A secondary click on a chat row opens its menu; a choice is written to the chat.
    int row = 1;
    while (row < pane->model()->rowCount() &&
           pane->model()->index(row, 0).data(ChatListModel::kChatIdRole).toLongLong() != kBook)
        ++row;
    ASSERT_LT(row, pane->model()->rowCount());
    QTest::mouseClick(pane->view()->viewport(), Qt::RightButton, {},
                      pane->view()->visualRect(pane->model()->index(row, 0)).center());
    screens::settle();
    // Searched from the navigator, because the menu need not be a child of the shell.
    auto* favourite = navigator->findChild<QAbstractButton*>("chat-menu-fav");
    ASSERT_NE(favourite, nullptr);
    favourite->click();
    // The choice is saved asynchronously, so the chat is read again on each try, for at most 3 s.
    ASSERT_TRUE(test::waitUntil([&] { return state->session()->chatById(kBook)->favourite(); }, 3000));

    emit pane->broadcastWanted();
    screens::settle();
    EXPECT_NE(navigator->findChild<BroadcastDialog*>(), nullptr);
    // Takes the dialog off again, so that the starred page opens over the shell and not over the
    // dialog.
    navigator->pop();
    screens::settle();

    emit pane->starredWanted();
    screens::settle();
    EXPECT_EQ(topRoute(), "chats-starred");
}
