#include "ui/shell/home_actions.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "core/app/app_state.h"
#include "core/app/resume.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_ring.h"
#include "core/calls/tones.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "platform/audio_capture.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/notifications.h"
#include "support/panic_doubles.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/shell/home_shell.h"
#include "ui/shell/message_banner.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

constexpr qint64 kClimbing = 5;
constexpr qint64 kBook = 6;
constexpr qint64 kRequest = 8;

class HomeActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        server.on("GET", "/api/v1/chats", test::Reply::json(Json{{"groups", Json::array()}}));
        server.on("POST", "/api/v1/auth/logout", test::Reply::json(Json::object()));
        buildTheme(false);
        ClockTimer::useManualTimeForTest(true);
        Notifier::resetForTests(desktop);
        await(Notifier::init(false));
        Tones::player = [this](const QString& tone) { tones << tone; };
        // The shell follows an engine that only takes the states the test sets.
        makeCallsForTest = [](Session& owner) { return new CallManager(static_cast<QObject*>(&owner)); };
    }
    void TearDown() override {
        MessageBanner::hide();
        navigator.reset();
        state.reset();
        Tones::player = nullptr;
        makeCallsForTest = nullptr;
        CallRing::instance().setActionHandler(nullptr);
        Notifier::resetForTests();
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        ClockTimer::useManualTimeForTest(false);
        buildTheme(false);
    }

    void signIn(int accounts = 1) {
        QList<Account> list;
        const std::pair<const char*, const char*> people[] = {{"maya.okafor", "Maya Okafor"}, {"theo.grant", "Theo Grant"},
                                                              {"ines.silva", "Ines Silva"}};
        for (int i = 1; i <= accounts; ++i)
            list << Account(Api::normaliseServer(server.base()), i, QString::fromLatin1(people[i - 1].first),
                            QString::fromLatin1(people[i - 1].second), 10 * i, QStringLiteral("t%1").arg(i));
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(list)));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        state->openStore = [this](QString dbName) -> QCoro::Task<std::unique_ptr<LocalStore>> {
            co_return co_await LocalStore::open(*secure, dir.path(), dbName);
        };
        await(state->load());
        putChat(kClimbing, Json{{"id", kClimbing}, {"type", "group"}, {"title", "Climbing club"}});
        putChat(kBook, Json{{"id", kBook}, {"type", "group"}, {"title", "Book circle"}});
    }
    Session& session() { return *state->session(); }
    void putChat(qint64 id, Json row, Json local = Json::object()) {
        await(session().store().putChat(id, std::move(row)));
        if (!local.empty()) await(session().store().setLocal(id, std::move(local)));
        await(session().loadCachedChats());
    }
    Json localOf(qint64 id) { return session().chatById(id)->local(); }

    HomeShell& show(QSize size = {1280, 800}, HomeActionHooks hooks = {}) {
        navigator = std::make_unique<Navigator>();
        HomeDuties duties;
        duties.actions = std::move(hooks);
        shell = new HomeShell(*state, std::move(duties));
        navigator->push(shell, QStringLiteral("home"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
        return *shell;
    }
    HomeActions& actions() { return *shell->actions(); }
    // Hooks whose unlock gate notes each area and title it is asked for and answers with `answer`.
    static HomeActionHooks gated(QStringList& asked, bool& answer) {
        HomeActionHooks hooks;
        hooks.unlockArea = [&asked, &answer](QWidget*, QString area, QString title) -> QCoro::Task<bool> {
            asked << area + QLatin1Char('/') + title;
            return [](bool value) -> QCoro::Task<bool> { co_return value; }(answer);
        };
        return hooks;
    }
    // Moves the program's clock on and lets what it woke run.
    void advance(std::chrono::milliseconds by) {
        ClockTimer::advanceForTest(by);
        screens::settle();
    }
    QString topRoute() const { return navigator->top()->name(); }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<test::RecordingNotifications> desktop = std::make_shared<test::RecordingNotifications>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;
    HomeShell* shell = nullptr;
    QStringList tones;
};

}  // namespace

// A mark-as-read for a chat the list does not hold yet waits for it; one that never comes is dropped
// silently after 20 rounds of 500 ms.
TEST_F(HomeActionsTest, ActionsWaitForTheChatToBeListed) {
    signIn();
    show();
    Notifier::respond(QStringLiteral("read"), QStringLiteral("7"), std::nullopt);
    Notifier::respond(QStringLiteral("read"), QStringLiteral("9"), std::nullopt);
    advance(3s);
    EXPECT_TRUE(desktop->removed.isEmpty());
    putChat(7, Json{{"id", 7}, {"type", "group"}, {"title", "Late chat"}}, Json{{"unread", 2}});
    advance(500ms);
    EXPECT_EQ(session().chatById(7)->unread(), 0);
    EXPECT_EQ(desktop->removed, QList<qint64>{7});

    advance(HomeActions::kChatRound * HomeActions::kChatRounds);
    putChat(9, Json{{"id", 9}, {"type", "group"}, {"title", "Too late"}}, Json{{"unread", 1}});
    advance(2s);
    EXPECT_EQ(session().chatById(9)->unread(), 1);
    EXPECT_EQ(desktop->removed, QList<qint64>{7});
}

// A reply that cannot be sent leaves the chat unread, says why on the console and still removes the
// notification; a locked or hidden chat is not touched at all.
TEST_F(HomeActionsTest, AFailedReplyMarksNothingRead) {
    signIn();
    putChat(kClimbing, Json{{"id", kClimbing}, {"type", "group"}, {"title", "Climbing club"}}, Json{{"unread", 3}});
    putChat(11, Json{{"id", 11}, {"type", "group"}, {"title", "Locked"}}, Json{{"unread", 1}, {"lock", true}});
    putChat(12, Json{{"id", 12}, {"type", "group"}, {"title", "Hidden"}}, Json{{"unread", 1}, {"vault", true}});
    show();
    testing::internal::CaptureStderr();
    Notifier::respond(QStringLiteral("reply"), QStringLiteral("5"), QStringLiteral("  on my way  "));
    for (int i = 0; i < 50 && desktop->removed.isEmpty(); ++i) QTest::qWait(20);
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("notification action: "), std::string::npos) << console;
    EXPECT_EQ(session().chatById(kClimbing)->unread(), 3);
    EXPECT_EQ(desktop->removed, QList<qint64>{kClimbing});

    Notifier::respond(QStringLiteral("read"), QStringLiteral("11"), std::nullopt);
    Notifier::respond(QStringLiteral("read"), QStringLiteral("12"), std::nullopt);
    advance(1s);
    EXPECT_EQ(session().chatById(11)->unread(), 1);
    EXPECT_EQ(session().chatById(12)->unread(), 1);
    EXPECT_EQ(desktop->removed, QList<qint64>{kClimbing});
}

// Request notifications: a mute lasts 8 hours from now; a block blocks, declines the request and says so
// on the notice line, or says why it could not.
TEST_F(HomeActionsTest, RequestActionsMuteAndBlock) {
    ClockTimer::useManualTimeForTest(false);
    Clock::setNowForTest(QDateTime::fromString(QStringLiteral("2026-12-18T10:00:00.000Z"), Qt::ISODateWithMs));
    ClockTimer::useManualTimeForTest(true);
    signIn();
    putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true}, {"from", {{"username", "mallory"}}}},
            Json{{"muted", true}});
    show();
    Notifier::respond(QStringLiteral("mute"), QStringLiteral("8"), std::nullopt);
    advance(0ms);
    EXPECT_EQ(json::find(localOf(kRequest), "muted"), nullptr);
    EXPECT_EQ(json::string(localOf(kRequest), "muted_until"), QStringLiteral("2026-12-18T18:00:00.000Z"));
    EXPECT_EQ(desktop->removed, QList<qint64>{kRequest});
    ASSERT_TRUE(session().chatById(kRequest));

    server.on("POST", "/api/v1/blocks", test::Reply::json(Json::object()));
    server.on("POST", "/api/v1/chats/8/decline", test::Reply::json(Json::object()));
    Notifier::respond(QStringLiteral("block"), QStringLiteral("8"), std::nullopt);
    for (int i = 0; i < 50 && !session().notice(); ++i) QTest::qWait(20);
    EXPECT_EQ(session().notice(), QStringLiteral("Blocked @mallory. They can't message you or find you. Unblock "
                                                 "them in Settings > Privacy > Who can reach you."));
    EXPECT_EQ(server.count("POST", "/api/v1/chats/8/decline"), 1);

    // The declined request left the list; it comes back for the next try.
    session().clearNotice();
    putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true}, {"from", {{"username", "mallory"}}}});
    server.on("POST", "/api/v1/blocks", test::Reply::json(Json{{"error", "Too many requests"}}, 429));
    Notifier::respond(QStringLiteral("block"), QStringLiteral("8"), std::nullopt);
    for (int i = 0; i < 50 && !session().notice(); ++i) QTest::qWait(20);
    ASSERT_TRUE(session().notice());
    EXPECT_TRUE(session().notice()->startsWith(QStringLiteral("Couldn't block @mallory: "))) << session().notice()->toStdString();
    EXPECT_EQ(server.count("POST", "/api/v1/chats/8/decline"), 1);
}

// The same emergency text shows one dialog within 10 minutes and again after them; "Open" leads to the
// watch list of the recording the latest alert names, else to the panic screen.
TEST_F(HomeActionsTest, EmergencyDialogOncePerTextAndTenMinutes) {
    signIn(2);
    int sounds = 0;
    QStringList opened;
    HomeActionHooks hooks;
    hooks.alertSound = [&sounds] { ++sounds; };
    hooks.panicWatchList = [&opened](Session&, QString username, std::optional<QString> recording) {
        opened << username + QLatin1Char('/') + recording.value_or(QStringLiteral("-"));
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("watch"));
        return page;
    };
    hooks.panicScreen = [&opened](Session&, AppState&) {
        opened << QStringLiteral("panic");
        return new QWidget;
    };
    show({1280, 800}, hooks);
    const QString text = QStringLiteral("@ann started a panic recording.");
    emit session().emergency(text);
    screens::settle();
    ASSERT_EQ(topRoute(), QStringLiteral("emergency"));
    auto* body = navigator->findChild<QLabel*>(QStringLiteral("emergency-text"));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->text(), QStringLiteral("@ann started a panic recording.\n\nYou're their trusted contact on Maya Okafor "
                                           "(@maya.okafor). Watch their recording as it arrives and try to reach them. If they "
                                           "may be in danger, call the emergency services."));
    screens::save(navigator.get(), QStringLiteral("shell-home-emergency"));
    // Its choice is made only by its buttons: a click beside it and Esc leave it open.
    QWidget* card = navigator->findChild<QWidget*>(QStringLiteral("emergency"));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->parentWidget(), nullptr);
    QTest::mouseClick(card->parentWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    screens::settle();
    EXPECT_EQ(topRoute(), QStringLiteral("emergency"));
    EXPECT_FALSE(navigator->top()->dismissible());
    // A second one while the dialog shows, and the same text again, show nothing more.
    emit session().emergency(QStringLiteral("@bo started a panic recording."));
    screens::settle();
    EXPECT_EQ(sounds, 1);
    QTest::mouseClick(navigator->findChild<QWidget*>(QStringLiteral("emergency-later")), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(topRoute(), QStringLiteral("home"));
    advance(599s);
    emit session().emergency(text);
    screens::settle();
    EXPECT_EQ(topRoute(), QStringLiteral("home"));
    advance(1s);
    session().panicV2().setLatestAlert(Json{{"action", "watch"}, {"from_username", "ann"}, {"recording_id", "r9"}});
    emit session().emergency(text);
    screens::settle();
    ASSERT_EQ(topRoute(), QStringLiteral("emergency"));
    EXPECT_EQ(sounds, 2);
    QTest::mouseClick(navigator->findChild<QWidget*>(QStringLiteral("emergency-open")), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(topRoute(), QStringLiteral("panic"));
    EXPECT_EQ(opened, QStringList{"ann/r9"});
}

TEST_F(HomeActionsTest, TheEmergencyTextNamesTheAccountOnlyWhenThereAreSeveral) {
    EXPECT_EQ(HomeActions::emergencyText(QStringLiteral("Help"), std::nullopt, std::nullopt),
              QStringLiteral("Help\n\nYou're their trusted contact. Watch their recording as it arrives and try to "
                             "reach them. If they may be in danger, call the emergency services."));
    EXPECT_EQ(HomeActions::reportDoneText(QStringLiteral("spam")), QStringLiteral("Reported. Thank you."));
}

// In front and unlocked a line is a banner with the chat's tone; a hidden chat's banner names neither the
// chat nor the text; away from the window it is a desktop notification.
TEST_F(HomeActionsTest, LinesBecomeBannersOrNotifications) {
    signIn();
    putChat(11, Json{{"id", 11}, {"type", "group"}, {"title", "Locked"}}, Json{{"lock", true}, {"tone", "bell"}});
    putChat(kBook, Json{{"id", kBook}, {"type", "group"}, {"title", "Book circle"}}, Json{{"tone", "chime"}});
    show();
    emit session().banner(kBook, QStringLiteral("Chapter 3 tonight"));
    ASSERT_NE(MessageBanner::current(), nullptr);
    EXPECT_EQ(MessageBanner::current()->title(), QStringLiteral("Book circle"));
    EXPECT_EQ(MessageBanner::current()->line(), QStringLiteral("Chapter 3 tonight"));
    for (const qint64 hidden : {qint64(11), qint64(99)}) {
        emit session().banner(hidden, QStringLiteral("secret plans"));
        ASSERT_NE(MessageBanner::current(), nullptr);
        EXPECT_EQ(MessageBanner::current()->title(), QStringLiteral("Quilvaret"));
        EXPECT_EQ(MessageBanner::current()->line(), QStringLiteral("New message"));
    }
    EXPECT_EQ(tones, (QStringList{"chime", "bell", "default"}));
    EXPECT_TRUE(desktop->shown.isEmpty());

    MessageBanner::hide();
    Notifier::setInFront(false);
    emit session().banner(kBook, QStringLiteral("Chapter 4"));
    screens::settle();
    EXPECT_EQ(MessageBanner::current(), nullptr);
    ASSERT_EQ(desktop->shown.size(), 1);
    EXPECT_EQ(desktop->shown[0].id, kBook);
}

// "answer" waits up to 15 s for the call to ring in; "callback" during another call only opens the chat;
// another account's call goes to that account.
TEST_F(HomeActionsTest, CallActionsFollowTheEngine) {
    signIn();
    show({600, 800});
    CallManager& calls = callsFor(session());
    CallRing::instance().action(QStringLiteral("answer"), kClimbing, false, std::nullopt);
    advance(14s);
    calls.setState(CallStatus::ringingIn, kClimbing);
    screens::settle();
    // The ring screen opened with the chat's name; the answer took the call.
    advance(500ms);
    EXPECT_EQ(calls.status(), CallStatus::connecting);
    EXPECT_EQ(topRoute(), QStringLiteral("call"));
    EXPECT_TRUE(actions().ringScreenOpen());
    EXPECT_TRUE(actions().busyHere());
    EXPECT_TRUE(state->busyHere && state->busyHere());
    navigator->pop();
    screens::settle();
    EXPECT_FALSE(actions().ringScreenOpen());

    // Too late: nothing answers a call that rings after 30 rounds.
    calls.setState(CallStatus::idle, std::nullopt);
    CallRing::instance().action(QStringLiteral("answer"), kBook, false, std::nullopt);
    advance(15s);
    calls.setState(CallStatus::ringingIn, kBook, false, true);
    advance(1s);
    EXPECT_EQ(calls.status(), CallStatus::ringingIn);
    EXPECT_EQ(topRoute(), QStringLiteral("home"));  // a waiting call opens no ring screen

    // A call back while a call runs opens the chat as a page only.
    calls.setState(CallStatus::active, kBook);
    CallRing::instance().action(QStringLiteral("callback"), kClimbing, false, std::nullopt);
    advance(0ms);
    EXPECT_EQ(topRoute(), QStringLiteral("chat"));
    EXPECT_EQ(calls.chatId(), kBook);
    navigator->pop();
    screens::settle();

    // Idle: the chat opens and the call starts.
    calls.setState(CallStatus::ended, std::nullopt);
    CallRing::instance().action(QStringLiteral("callback"), kClimbing, true, std::nullopt);
    advance(100ms);
    EXPECT_EQ(calls.status(), CallStatus::ringingOut);
    EXPECT_TRUE(calls.video());
    EXPECT_EQ(topRoute(), QStringLiteral("call"));
}

// In the narrow layout, opening the chat that is already the open page opens no second page.
TEST_F(HomeActionsTest, TheOpenChatPageIsNotOpenedTwice) {
    signIn();
    HomeShell& home = show({600, 800});
    home.openChat(kBook);
    advance(0ms);
    ASSERT_EQ(topRoute(), QStringLiteral("chat"));
    const qsizetype pages = navigator->routes().size();
    home.openChat(kBook);
    advance(0ms);
    EXPECT_EQ(navigator->routes().size(), pages);
    home.openChat(kClimbing);
    advance(0ms);
    EXPECT_EQ(navigator->routes().size(), pages + 1);
}

// A chat saved for resumption reopens at the first show, once.
TEST_F(HomeActionsTest, TheSavedChatReopensOnce) {
    signIn();
    await(Resume::remember(*secure, session().account().id(), kBook));
    advance(180s);
    show({600, 800});
    advance(0ms);
    EXPECT_EQ(topRoute(), QStringLiteral("chat"));
    EXPECT_EQ(session().openChatId(), kBook);
    EXPECT_FALSE(secure->values().contains(QStringLiteral("resume.chat")));
}

// A chat kept for this account by a hand-off opens as soon as the state changes.
TEST_F(HomeActionsTest, TheHandedOffChatOpens) {
    signIn();
    show();
    await(state->openAccount(session().account().id(), kClimbing, false));
    advance(0ms);
    screens::settle();
    EXPECT_EQ(shell->selectedChat(), kClimbing);
    EXPECT_EQ(state->pendingChat(), std::nullopt);
}

// A report from a request's notification opens the chat, asks why and what else, and sends the ids of the
// last 5 messages of the others with the last sender; the chat page goes when the user left the chat.
TEST_F(HomeActionsTest, AReportSendsTheOthersLastFiveMessages) {
    struct Case {
        int theirs;
        QStringList ids;
        std::optional<qint64> member;
    };
    const Case cases[] = {
        {8, {"t3", "t4", "t5", "t6", "t7"}, 107},
        {3, {"t0", "t1", "t2"}, 102},
        {0, {}, std::nullopt},
    };
    signIn();
    show({600, 800});
    server.on("POST", "/api/v1/reports", test::Reply::json(Json::object()));
    qint64 chatId = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theirs);
        ++chatId;
        putChat(chatId, Json{{"id", chatId}, {"type", "group"}, {"title", "Strangers"}, {"request", true},
                             {"from", {{"username", "mallory"}}}});
        for (int i = 0; i < c.theirs; ++i) {
            const QString at = QStringLiteral("2026-12-17T11:%1:00Z").arg(10 + i);
            await(session().store().putMessage(Json{{"id", QStringLiteral("t%1").arg(i).toStdString()},
                                                    {"chat_id", chatId}, {"body", "hi"}, {"from", 100 + i},
                                                    {"at", at.toStdString()}}));
            await(session().store().putMessage(Json{{"id", QStringLiteral("m%1").arg(i).toStdString()},
                                                    {"chat_id", chatId}, {"body", "who?"}, {"mine", true},
                                                    {"at", at.toStdString()}}));
        }
        Notifier::respond(QStringLiteral("report"), QString::number(chatId), std::nullopt);
        advance(0ms);
        EXPECT_EQ(topRoute(), QStringLiteral("chat"));
        advance(HomeActions::kReportPause);
        ASSERT_EQ(topRoute(), QStringLiteral("pickReportReason"));
        QTest::mouseClick(navigator->findChild<QWidget*>(QStringLiteral("report-spam")), Qt::LeftButton);
        screens::settle();
        ASSERT_EQ(topRoute(), QStringLiteral("confirmReport"));
        EXPECT_NE(navigator->findChild<QWidget*>(QStringLiteral("report-block")), nullptr);
        QTest::mouseClick(navigator->findChild<QWidget*>(QStringLiteral("report-leave")), Qt::LeftButton);
        QTest::mouseClick(navigator->findChild<QWidget*>(QStringLiteral("report-send")), Qt::LeftButton);
        const int before = server.count("POST", "/api/v1/reports");
        for (int i = 0; i < 100 && topRoute() != QStringLiteral("home"); ++i) QTest::qWait(10);
        ASSERT_EQ(server.count("POST", "/api/v1/reports"), before + 1);
        Json body;
        for (const auto& request : server.requests())
            if (request.path == QStringLiteral("/api/v1/reports")) body = request.json();
        QStringList ids;
        for (const Json& line : body["evidence"]) ids << json::string(line, "message_id");
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(json::optInt(body, "member_id"), c.member);
        EXPECT_EQ(json::flag(body, "leave"), true);
        EXPECT_EQ(json::string(body, "reason"), QStringLiteral("spam"));
        // The chat's page opened for the report went with the leaving.
        EXPECT_EQ(topRoute(), QStringLiteral("home"));
    }
}

// A tapped notification for the chat already open as a page opens nothing more; its missed-call notice is
// cleared all the same.
TEST_F(HomeActionsTest, ATapForTheOpenChatOpensNothingMore) {
    signIn();
    show({600, 800});
    const auto missedAsks = [] {
        int count = 0;
        for (const auto& [method, arguments] : CallRing::instance().asked())
            if (method == u"clearMissed" && json::optInt(arguments, "chat") == kClimbing) ++count;
        return count;
    };
    const int before = missedAsks();
    Notifier::respond(std::nullopt, QStringLiteral("5"), std::nullopt);
    advance(0ms);
    ASSERT_EQ(topRoute(), QStringLiteral("chat"));
    const int pages = navigator->routes().size();
    Notifier::respond(std::nullopt, QStringLiteral("5"), std::nullopt);
    advance(0ms);
    EXPECT_EQ(navigator->routes().size(), pages);
    EXPECT_EQ(missedAsks(), before + 2);
}

namespace {

// A group engine whose join only takes the call.
class JoiningGroupCalls : public GroupCallManager {
public:
    using GroupCallManager::GroupCallManager;
    QCoro::Task<void> join(GroupCall call) override {
        setCurrent(std::move(call));
        co_return;
    }
};

}  // namespace

// One group ring screen per ringing group call; answering joins the call and shows it. A group call or a
// panic recording keeps the account from being switched.
TEST_F(HomeActionsTest, GroupCallsRingOnceAndKeepTheShellBusy) {
    signIn();
    // The session's group engine only takes the call it joins: the shell's part shows without a network.
    new JoiningGroupCalls(&session());
    bool recording = false;
    HomeActionHooks hooks;
    hooks.panicRecording = [&recording](Session&) { return recording; };
    show({1280, 800}, hooks);
    GroupCallManager& groups = groupCallsFor(session());
    EXPECT_FALSE(actions().busyHere());
    groups.setRinging(GroupCall{QStringLiteral("g1"), kBook});
    groups.setRinging(GroupCall{QStringLiteral("g1"), kBook});
    screens::settle();
    EXPECT_EQ(topRoute(), QStringLiteral("group-ring"));
    EXPECT_EQ(navigator->routes().size(), 2);
    EXPECT_TRUE(actions().groupRingScreenOpen());

    CallRing::instance().action(QStringLiteral("answer"), kBook, false, std::nullopt);
    screens::settle();
    EXPECT_EQ(groups.ringing(), std::nullopt);
    EXPECT_EQ(groups.current(), (GroupCall{QStringLiteral("g1"), kBook}));
    EXPECT_EQ(topRoute(), QStringLiteral("group-call"));
    EXPECT_TRUE(actions().busyHere());

    groups.setCurrent(std::nullopt);
    EXPECT_FALSE(actions().busyHere());
    recording = true;
    EXPECT_TRUE(state->busyHere());
}

// A chat locked on this device opens only through its gate, asked each time; a refusal changes nothing.
TEST_F(HomeActionsTest, ALockedChatOpensThroughItsGate) {
    signIn();
    putChat(11, Json{{"id", 11}, {"type", "group"}, {"title", "Locked"}}, Json{{"lock", true}});
    QStringList asked;
    bool answer = false;
    const HomeActionHooks hooks = gated(asked, answer);
    show({1280, 800}, hooks);
    Notifier::respond(std::nullopt, QStringLiteral("11"), std::nullopt);
    advance(0ms);
    EXPECT_EQ(shell->selectedChat(), std::nullopt);
    answer = true;
    Notifier::respond(std::nullopt, QStringLiteral("11"), std::nullopt);
    advance(0ms);
    EXPECT_EQ(shell->selectedChat(), 11);
    EXPECT_EQ(asked, (QStringList{"locked_chats/Unlock chat", "locked_chats/Unlock chat"}));
}

// Picked in the chat list, a locked chat asks for its code as from everywhere else, in both layouts, and its
// missed-call notice is cleared.
TEST_F(HomeActionsTest, ALockedChatPickedInTheListAsksForItsCode) {
    signIn();
    putChat(11, Json{{"id", 11}, {"type", "group"}, {"title", "Locked"}}, Json{{"lock", true}});
    QStringList asked;
    bool answer = false;
    const HomeActionHooks hooks = gated(asked, answer);
    auto pick = [&](qint64 chatId) {
        auto* pane = shell->findChild<ChatListPane*>(QStringLiteral("home-chat-list"));
        ASSERT_NE(pane, nullptr);
        for (int row = 1; row < pane->model()->rowCount(); ++row)
            if (pane->model()->index(row, 0).data(ChatListModel::kChatIdRole).toLongLong() == chatId) {
                pane->activate(row);
                advance(0ms);
                return;
            }
        FAIL() << "no row for chat " << chatId;
    };
    auto clearedMissed = [](qint64 chatId) {
        const auto& asks = CallRing::instance().asked();
        return !asks.isEmpty() && asks.last().first == u"clearMissed" && asks.last().second.value("chat", 0) == chatId;
    };

    show({1280, 800}, hooks);
    pick(11);
    EXPECT_EQ(asked, QStringList{"locked_chats/Unlock chat"});
    EXPECT_EQ(shell->selectedChat(), std::nullopt);
    EXPECT_TRUE(clearedMissed(11));
    answer = true;
    pick(11);
    EXPECT_EQ(shell->selectedChat(), 11);
    // A chat without a lock opens at once.
    pick(kBook);
    EXPECT_EQ(shell->selectedChat(), kBook);
    EXPECT_EQ(asked.size(), 2);

    // One pane: the chat's page opens only once the gate answered yes.
    asked.clear();
    answer = false;
    show({600, 800}, hooks);
    pick(11);
    EXPECT_EQ(asked, QStringList{"locked_chats/Unlock chat"});
    EXPECT_EQ(topRoute(), QStringLiteral("home"));
    answer = true;
    pick(11);
    EXPECT_EQ(topRoute(), QStringLiteral("chat"));
}

// Another signed-in account's emergency alert does not switch accounts while this device's panic recording
// runs, as the switch would end the session that owns the recorder; once it has stopped, the alert switches.
TEST_F(HomeActionsTest, AnotherAccountsAlertWaitsOutARunningPanicRecording) {
    auto mic = std::make_shared<test::FakeMic>();
    AudioCapture::make = [mic] { return std::make_unique<test::FakeAudioCapture>(mic); };
    PanicDisk::setFilesDirForTest(dir.filePath("files"));
    const auto restore = qScopeGuard([] {
        AudioCapture::make = &AudioCapture::makeDefault;
        PanicDisk::setFilesDirForTest({});
    });
    server.on("GET", "/api/v1/panic/holders", test::Reply::json(Json{{"devices", Json::array()}}));
    server.on("POST", "/api/v1/panic", test::Reply::json(Json{{"recording", Json{{"id", "rec-1"}}}}));
    server.on("POST", "/api/v1/panic/rec-1/end", test::Reply::json(Json::object()));
    signIn(2);
    show();
    const QString here = state->activeAccount()->id();
    const Account other = state->accounts().at(1);
    ASSERT_NE(other.id(), here);
    PanicRecorder& recorder = session().panic();
    EXPECT_FALSE(actions().busyHere());
    EXPECT_EQ(await(recorder.start()), std::nullopt);
    ASSERT_TRUE(recorder.recording());
    ASSERT_TRUE(test::waitUntil([&] { return recorder.recordingId().has_value(); }));

    state->alertOn(other, QStringLiteral("@u2 started a panic recording."));
    screens::settle();
    ASSERT_EQ(state->activeAccount()->id(), here);
    EXPECT_TRUE(actions().busyHere());
    EXPECT_EQ(state->pendingAlert(), std::nullopt);
    EXPECT_TRUE(recorder.recording());

    await(recorder.stop());
    ASSERT_TRUE(test::waitUntil([&] { return recorder.finishing() == 0; }));
    EXPECT_FALSE(actions().busyHere());
    state->alertOn(other, QStringLiteral("@u2 started a panic recording."));
    ASSERT_TRUE(test::waitUntil([&] { return state->activeAccount() && state->activeAccount()->id() == other.id(); }));
}
