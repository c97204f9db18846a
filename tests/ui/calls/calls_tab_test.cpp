// The Calls tab over a signed-in account and the call-link flows: the rows of the call history (hidden
// chats left out, a deleted chat's row, missed and silenced calls), calling back, deleting and clearing,
// and making, showing, renewing and turning off call links against a scripted server; with pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include "../chats/chats_fixture.h"
#include "support/sessions.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "ui/calls/call_link.h"
#include "ui/calls/calls_host.h"
#include "ui/calls/calls_screen.h"
#include "ui/chat/link_sheet.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/chats/chat_rows.h"
#include "ui/kit/choices.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"

namespace {

using test::Reply;

// Ids in the replies and records of these tests. SetUp adds the chats 40 to 43 to the account,
// while kLinkChat is never added: 77 comes only from the scripted replies and the tests' own calls
// to showCallLink.
constexpr qint64 kBea = 41;
constexpr qint64 kGroup = 40;
constexpr qint64 kHidden = 42;
constexpr qint64 kNotes = 43;
constexpr qint64 kLinkChat = 77;

// A one-to-one engine that only records the calls it is asked to start.
class StartRecorder : public CallManager {
public:
    using CallManager::CallManager;
    // Each request in call order, as chat id and video flag. A test that expects no further call
    // checks that the size has not grown.
    QList<std::pair<qint64, bool>> started;
    // Moves the engine to ringingOut as well as noting the request, so the engine counts as busy
    // from then on. The call-back test needs this: its second callBack has to meet a running call,
    // and the call page stays up until the test itself sets idle.
    void start(qint64 chatId, bool video) override {
        started.append({chatId, video});
        setState(CallStatus::ringingOut, chatId, video);
    }
};

// Holds an account with one chat of every sort the call rows tell apart: a direct chat, a group, a
// hidden one and my notes. Its helpers drive the page through the navigator by object name, so a
// test calls showTab before it clicks or reads anything.
class CallsTabTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        // Set before the base set-up, so that an engine asked for at any point of it is already a
        // StartRecorder. The static_cast of callsFor in the call-back test is valid only because
        // of this.
        makeCallsForTest = [](Session& owner) { return new StartRecorder(static_cast<QObject*>(&owner)); };
        ChatsFixture::SetUp();
        // The "local" vault flag is what makes Dee Quiet's chat hidden, and "solo" is what makes
        // the last one my notes, although both have the type "direct" like Bea's.
        addChats({
            Json{{"id", kBea}, {"type", "direct"},
                 {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}}},
            Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"}, {"member_count", 3}},
            Json{{"id", kHidden}, {"type", "direct"},
                 {"other", Json{{"user_id", 5}, {"username", "dee"}, {"display_name", "Dee Quiet"}}},
                 {"local", Json{{"vault", true}}}},
            Json{{"id", kNotes}, {"type", "direct"}, {"solo", true}, {"title", "Notes"}},
        });
    }
    // The hook is a global that outlives the fixture, so it is cleared once the base is torn down;
    // otherwise the next suite in the same process would get a StartRecorder too.
    void TearDown() override {
        ChatsFixture::TearDown();
        makeCallsForTest = nullptr;
    }

    // The tab's open callback only notes the chat id in opened, so a test sees which chat would
    // have opened without a chat page covering the tab. The default size is the narrow layout;
    // pass a wider one for the other.
    CallsScreen* showTab(QSize size = {420, 800}) {
        auto* tab = new CallsScreen(*state, [this](qint64 chatId) { opened << chatId; });
        showOnNavigator(tab, size);
        return tab;
    }
    // A record as the session writes it, with the clock at the given minute of today.
    void log(qint64 chatId, std::optional<QString> label, bool video, Session::CallLogOptions options, int minute) {
        // The minute decides the order of the rows: minute 1 stamps 09:01 and minute 5 stamps
        // 09:05 of the same day, so the latter is listed first. It must lie in 0 to 59, or QTime
        // is invalid. The clock goes on to noon only after logCall has been awaited, which leaves
        // every record in the past of the day shown.
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(9, minute), Qt::UTC));
        test::await(session().logCall(chatId, std::move(label), video, options));
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
    }
    // Gives null before there is a navigator, for an unknown name, and also when the named widget
    // is not a T. A check for absence should therefore use the plain QWidget form, which a wrong
    // type cannot satisfy.
    template <class T = QWidget>
    T* find(const QString& name) const {
        return navigator ? navigator->findChild<T*>(name) : nullptr;
    }
    // Waits at most 5 seconds, then lets the screen settle whether or not the condition was met.
    // The result is the one from before settling, so a state that lasts only a moment may be over
    // when this returns true.
    bool until(const std::function<bool()>& condition) {
        const bool met = test::waitUntil(condition, 5000);
        screens::settle();
        return met;
    }
    // Waits until the widget is visible, so a click may directly follow the step that opens its
    // sheet. The widget is looked up again after the wait. A failed ASSERT leaves only this
    // helper: the calling test runs on, which is why tests assert the outcome of a click
    // themselves.
    void click(const QString& name) {
        ASSERT_TRUE(until([&] { return find(name) && find(name)->isVisible(); })) << name.toStdString();
        auto* widget = find(name);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        screens::settle();
    }
    // Returns only when the question is gone. Without that last wait, a second answer or a
    // find("confirm") right after it could hit the closing dialog instead of the next one.
    void answer(bool yes) {
        ASSERT_TRUE(until([&] { return find("confirm") != nullptr; }));
        click(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
        ASSERT_TRUE(until([&] { return find("confirm") == nullptr; }));
    }
    // Takes the last box among the navigator's children, as an earlier toast may still be there
    // when a new one shows. Empty when there is none.
    QString toastText() const {
        const QList<PopupBox*> boxes = navigator->findChildren<PopupBox*>();
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
    // A missing label and an empty one both give an empty string, so compare the result with real
    // text only.
    QString label(const QString& name) const {
        auto* shown = find<QLabel>(name);
        return shown ? shown->text() : QString();
    }

    QList<qint64> opened;
};

}  // namespace

TEST(CallLogRow, CallsNotMadeByMeThatWereMissedOrSilencedCountAsMissed) {
    struct Case {
        Json record;
        bool missed;
    };
    // A record without "dir" counts as not made by me, as the second case shows. A silenced call
    // carries no "missed" flag and is known by its body alone, yet "out" outweighs both the flag
    // and the body.
    const Case cases[] = {
        {Json{{"dir", "in"}, {"missed", true}}, true},
        {Json{{"missed", true}}, true},
        {Json{{"dir", "out"}, {"missed", true}}, false},
        {Json{{"dir", "in"}, {"missed", false}, {"body", "Voice call · 2:10"}}, false},
        {Json{{"body", "Silenced call (not accepted yet) (Voice call)"}}, true},
        {Json{{"dir", "out"}, {"body", "Silenced call (not accepted yet) (Voice call)"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(CallLogRow::missedRecord(c.record), c.missed) << c.record.dump();
}

TEST_F(CallsTabTest, AnEmptyHistorySaysHowToCallAndOffersNoMenu) {
    showTab();
    EXPECT_TRUE(find("calls-tab-empty")->isVisible());
    EXPECT_EQ(label("calls-tab-empty"), QStringLiteral("No calls yet."));
    EXPECT_EQ(label("calls-tab-empty-note"),
              QStringLiteral("Open a chat and click the call button.\nCalls are End-to-End Encrypted."));
    EXPECT_NE(qobject_cast<EmptyState*>(find("calls-tab-empty")->parentWidget()), nullptr) << "the kit's empty state";
    EXPECT_EQ(find("calls-tab-more"), nullptr);
    EXPECT_NE(find("calls-link-tile"), nullptr);
    // Two widths, two labels and two themes make eight contrast checks. Width 420 keeps the plain
    // picture name and 1280 gets the "-wide" one, so neither picture overwrites the other.
    for (const QSize size : {QSize(420, 800), QSize(1280, 800)}) {
        const QString name = size.width() > 600 ? QStringLiteral("calls-tab-empty-wide") : QStringLiteral("calls-tab-empty");
        const screens::Pair pair = screens::save(navigator.get(), name, size);
        for (const char* key : {"calls-tab-empty", "calls-tab-empty-note"}) {
            EXPECT_GE(screens::textContrast(pair.light, find(key), navigator.get()), 4.5) << key << " light";
            EXPECT_GE(screens::textContrast(pair.dark, find(key), navigator.get()), 4.5) << key << " dark";
        }
    }
}

TEST_F(CallsTabTest, RowsShowTheCallsCallBackAndOpenTheirChats) {
    // A record of a chat that is gone since.
    test::await(session().store().putMessage(Json{{"id", "call-1"}, {"chat_id", 99}, {"kind", "callog"}, {"mine", true},
                                                  {"body", "Voice call · 1:02"}, {"at", "2026-12-16T18:00:00Z"},
                                                  {"video", false}, {"dir", "out"}}));
    const auto [out, in, group] = test::CallLogKinds();
    log(kHidden, QStringLiteral("Missed"), false, in, 1);
    log(kNotes, std::nullopt, false, out, 2);
    log(kGroup, QStringLiteral("Missed"), true, group, 3);
    log(kBea, std::nullopt, true, out, 4);
    log(kBea, QStringLiteral("Missed"), false, in, 5);
    CallsScreen* tab = showTab();
    const QList<CallLogRow*> rows = tab->rows();
    QStringList names;
    for (CallLogRow* row : rows) names << row->name();
    // Six records are stored and five show, newest first: Bea at 09:05 and 09:04, the group at
    // 09:03, the notes at 09:02, then chat 99 from the day before. The hidden chat's record of
    // 09:01 is the one left out.
    EXPECT_EQ(names, (QStringList{"Bea Marsh", "Bea Marsh", "Allotment crew", "Notes", "Deleted chat"}));
    // Has to be an ASSERT: the lines below index up to rows[4], and the EXPECT on the names would
    // not stop the test on a shorter list.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_TRUE(rows[0]->missed());
    EXPECT_FALSE(rows[1]->missed());
    EXPECT_TRUE(rows[2]->missed());
    // Only a known direct chat that is not my notes calls back.
    EXPECT_TRUE(rows[0]->canCallBack());
    EXPECT_FALSE(rows[2]->canCallBack());
    EXPECT_FALSE(rows[3]->canCallBack());
    EXPECT_FALSE(rows[4]->canCallBack());
    EXPECT_FALSE(rows[4]->known());
    EXPECT_EQ(rows[0]->findChild<QWidget*>(QStringLiteral("calls-row-call"))->toolTip(), QStringLiteral("Voice call"));
    EXPECT_EQ(rows[1]->findChild<QWidget*>(QStringLiteral("calls-row-call"))->toolTip(), QStringLiteral("Video call"));
    EXPECT_EQ(rows[1]->findChild<IconView*>(QStringLiteral("calls-row-arrow"))->icon(), Icon::CallMade);
    EXPECT_EQ(rows[0]->findChild<IconView*>(QStringLiteral("calls-row-arrow"))->icon(), Icon::CallMissed);
    screens::save(navigator.get(), QStringLiteral("calls-tab-list"), QSize(420, 800));
    screens::save(navigator.get(), QStringLiteral("calls-tab-list-wide"), QSize(1000, 700));

    // A tap opens a known chat; the deleted chat's row opens nothing.
    QTest::mouseClick(tab->rows()[4], Qt::LeftButton, {}, QPoint(80, 20));
    // The deleted chat's row is tapped first, so an id wrongly opened by it would stand before the
    // group's in the list and fail the comparison.
    QTest::mouseClick(tab->rows()[2], Qt::LeftButton, {}, QPoint(80, 20));
    EXPECT_EQ(opened, QList<qint64>{kGroup});

    // Calling back starts the call and shows it; while a call runs, nothing more.
    auto* engine = static_cast<StartRecorder*>(&callsFor(session()));
    // Both of Bea's rows have a button of this name. The lookup takes the first, that of the
    // missed voice call, hence the expected pair with video false.
    click(QStringLiteral("calls-row-call"));
    ASSERT_EQ(engine->started.size(), 1);
    EXPECT_EQ(engine->started[0], std::make_pair(kBea, false));
    ASSERT_TRUE(until([&] { return navigator->top()->name() == u"call"; }));
    EXPECT_TRUE(calls_host::isCallPage(navigator->top()->widget()));
    // Called directly because the call page now covers the tab. The recorder left the engine in
    // ringingOut, so the request is dropped and the count stays at 1.
    tab->callBack(kBea, true, QStringLiteral("Bea Marsh"));
    EXPECT_EQ(engine->started.size(), 1);
    engine->setState(CallStatus::idle, std::nullopt, false);
    ASSERT_TRUE(until([&] { return navigator->top()->name() == u"home"; }));
}

TEST_F(CallsTabTest, OneRecordIsDeletedAndClearingTakesEveryRecordHiddenOnesToo) {
    Session::CallLogOptions in;
    in.outgoing = false;
    log(kHidden, QStringLiteral("Missed"), false, in, 1);
    log(kGroup, QStringLiteral("Missed"), false, in, 2);
    log(kBea, QStringLiteral("Missed"), false, in, 3);
    CallsScreen* tab = showTab();
    ASSERT_EQ(tab->rows().size(), 2);

    // The secondary button (a long press on a touch screen) offers to delete the record.
    CallLogRow* bea = tab->rows()[0];
    // The event is sent straight to the row, with the global point mapped from the same local one,
    // so a menu placed by either lands at the same spot.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(40, 20), bea->mapToGlobal(QPoint(40, 20)));
    QApplication::sendEvent(bea, &menu);
    ASSERT_TRUE(until([&] { return find("calls-row-delete") != nullptr; }));
    EXPECT_EQ(label("calls-row-sheet-name"), QStringLiteral("Bea Marsh"));
    screens::save(navigator.get(), QStringLiteral("calls-tab-row-sheet"), QSize(420, 800));
    click(QStringLiteral("calls-row-delete"));
    answer(true);
    ASSERT_TRUE(until([&] { return tab->rows().size() == 1; }));
    EXPECT_EQ(tab->rows()[0]->name(), QStringLiteral("Allotment crew"));

    click(QStringLiteral("calls-tab-more"));
    click(QStringLiteral("calls-tab-clear"));
    ASSERT_TRUE(until([&] { return find("confirm") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("calls-tab-clear-ask"), QSize(420, 800));
    answer(true);
    ASSERT_TRUE(until([&] { return tab->rows().isEmpty(); }));
    // An empty list of rows proves little here, since the hidden chat's record never had a row.
    // Only the session's log and the store show that the third record went as well.
    EXPECT_TRUE(session().callLog().isEmpty());
    EXPECT_TRUE(test::await(session().store().callLogs()).empty());
    EXPECT_EQ(find("calls-tab-more"), nullptr);
}

// ---- Call links ----

TEST_F(CallsTabTest, MakingALinkWithoutANameSendsNoTitleAndJoinNowOpensTheCall) {
    const QString link = server.base() + QStringLiteral("/call/Ab12Cd34Ef56");
    server.on("POST", "/api/v1/call-links", Reply::json(Json{{"chat_id", kLinkChat}, {"link", link.toStdString()}}));
    showTab();
    click(QStringLiteral("calls-link-tile"));
    ASSERT_TRUE(until([&] { return find("call-link-name") != nullptr; }));
    auto* name = find<TextField>("call-link-name");
    EXPECT_EQ(name->line()->maxLength(), 100);
    EXPECT_EQ(name->line()->placeholderText(), QStringLiteral("@alice's call"));
    // Segment 1 is video and segment 0 is voice: this untouched switch leads to "video": true in
    // the request, and the named link below picks segment 0 and gets false.
    EXPECT_EQ(find<SegmentedSwitch>("call-link-kind")->current(), 1);
    screens::save(navigator.get(), QStringLiteral("calls-link-create"), QSize(420, 800));
    // Spaces alone count as no name. The whole request body is compared below, so even an empty
    // "title" would fail the test.
    name->setText(QStringLiteral("   "));
    click(QStringLiteral("call-link-create-go"));
    ASSERT_TRUE(until([&] { return find("call-link-sheet-content") != nullptr; }));
    const QList<test::Request> made = server.requests("POST", "/api/v1/call-links");
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made[0].json(), (Json{{"video", true}}));
    EXPECT_EQ(label("call-link-heading"), QStringLiteral("Your call link is ready"));
    EXPECT_EQ(label("call-link-text"), link);
    // A link just made offers to join and not to turn off; the sheet of an existing link does the
    // reverse.
    EXPECT_NE(find("call-link-join"), nullptr);
    EXPECT_EQ(find("call-link-turn-off"), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-link-ready"), QSize(420, 800));

    click(QStringLiteral("call-link-copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    EXPECT_EQ(toastText(), QStringLiteral("Link copied"));
    QString shared;
    auto keep = call_link::share();
    // The replacement captures the local string by reference, so the kept function must be back
    // before the test ends. A failed click does not prevent that, because its ASSERT returns only
    // from the helper.
    call_link::share() = [&](QWidget*, const QString& text) { shared = text; };
    click(QStringLiteral("call-link-share"));
    call_link::share() = keep;
    EXPECT_EQ(shared, QStringLiteral("Join my call on Quilvaret: ") + link);

    // Joining has two effects: the chat opens through the tab's callback, and its id waits in
    // pendingCallJoin, which is what tells a join from merely opening the chat.
    click(QStringLiteral("call-link-join"));
    ASSERT_TRUE(until([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QList<qint64>{kLinkChat});
    EXPECT_EQ(session().pendingCallJoin(), kLinkChat);
}

TEST_F(CallsTabTest, ANamedVoiceLinkSendsItsTitleAndDismissingTheSheetOpensNothing) {
    server.on("POST", "/api/v1/call-links", Reply::json(Json{{"chat_id", kLinkChat}, {"link", "http://x/call/Ab12Cd34Ef56"}}));
    showTab();
    // Dismissing the first sheet makes no link.
    click(QStringLiteral("calls-link-tile"));
    ASSERT_TRUE(until([&] { return find("call-link-name") != nullptr; }));
    // Popping the route closes the sheet without an answer. The wait below lets it go before the
    // tile is clicked again, so the name field found next belongs to the second sheet.
    navigator->pop();
    ASSERT_TRUE(until([&] { return find("call-link-name") == nullptr; }));
    EXPECT_EQ(server.count("POST", "/api/v1/call-links"), 0);

    click(QStringLiteral("calls-link-tile"));
    ASSERT_TRUE(until([&] { return find("call-link-name") != nullptr; }));
    find<TextField>("call-link-name")->setText(QStringLiteral("  Garden talk "));
    QTest::mouseClick(find<SegmentedSwitch>("call-link-kind")->segment(0), Qt::LeftButton);
    click(QStringLiteral("call-link-create-go"));
    ASSERT_TRUE(until([&] { return find("call-link-sheet-content") != nullptr; }));
    // The name is trimmed at both ends before it is sent. value(0) yields a default Request when
    // none was made, where indexing an empty list would be invalid.
    EXPECT_EQ(server.requests("POST", "/api/v1/call-links").value(0).json(), (Json{{"title", "Garden talk"}, {"video", false}}));
    navigator->pop();
    ASSERT_TRUE(until([&] { return find("call-link-sheet-content") == nullptr; }));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(session().pendingCallJoin().has_value());
}

TEST_F(CallsTabTest, AnOffLinkIsRenewedOnlyWhenAskedAndTurningOffDeletesTheInvite) {
    const QString invites = QStringLiteral("/api/v1/chats/%1/invites").arg(kLinkChat);
    // An empty list of invites is how the server says that the link is off, and it makes
    // showCallLink ask before it posts for a new one.
    server.on("GET", invites, Reply::json(Json{{"invites", Json::array()}}));
    server.on("POST", invites,
              Reply::json(Json{{"invite", Json{{"code", "Zz98Yy76Xx54"}, {"url", "http://x/call/Zz98Yy76Xx54"}}}}));
    server.on("DELETE", invites + QStringLiteral("/Zz98Yy76Xx54"), Reply::empty(204));
    showTab();
    QWidget* page = navigator->top()->widget();

    // Declined: no new link is asked for.
    runDetached(call_link::showCallLink(page, &session(), kLinkChat), "test");
    // showCallLink runs detached because it waits for the user: awaiting it here would keep the
    // test from ever reaching the click that answers.
    ASSERT_TRUE(until([&] { return find("confirm") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("calls-link-off"), QSize(420, 800));
    answer(false);
    EXPECT_EQ(server.count("POST", invites), 0);

    runDetached(call_link::showCallLink(page, &session(), kLinkChat), "test");
    answer(true);
    ASSERT_TRUE(until([&] { return find("call-link-sheet-content") != nullptr; }));
    EXPECT_EQ(server.count("POST", invites), 1);
    EXPECT_EQ(label("call-link-heading"), QStringLiteral("Call link"));
    EXPECT_EQ(find("call-link-join"), nullptr);
    EXPECT_NE(find("call-link-turn-off"), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-link-existing"), QSize(420, 800));
    click(QStringLiteral("call-link-turn-off"));
    answer(true);
    ASSERT_TRUE(until([&] { return server.count("DELETE", invites + QStringLiteral("/Zz98Yy76Xx54")) == 1; }));
    ASSERT_TRUE(until([&] { return toastText() == u"Link turned off"; }));

    // A link that is on shows at once, and turning it off can be cancelled.
    server.on("GET", invites, Reply::json(Json{{"invites", Json::array({Json{{"code", "Zz98Yy76Xx54"}, {"url", "http://x/call/Zz98Yy76Xx54"}}})}}));
    // The server now lists an invite, so the sheet comes with no question before it. The
    // answer(false) below therefore belongs to turning off, and the DELETE count stays at the 1 of
    // the first round.
    runDetached(call_link::showCallLink(page, &session(), kLinkChat), "test");
    ASSERT_TRUE(until([&] { return find("call-link-turn-off") != nullptr; }));
    click(QStringLiteral("call-link-turn-off"));
    answer(false);
    EXPECT_EQ(server.count("DELETE", invites + QStringLiteral("/Zz98Yy76Xx54")), 1);
}

TEST_F(CallsTabTest, ACallLinkOfOurServerTappedInAChatAsksAndJoinsTheCall) {
    const QString base = server.base();
    struct Case {
        QString text;
        bool call;
    };
    // The accepted code has 12 characters; the refused ones have 4 and 36. The last two cases keep
    // a good code and change only the path or the host, so a check of the code alone would not
    // pass.
    const Case cases[] = {
        {base + "/call/Ab12Cd34Ef56", true},
        {base + "/call/Ab12Cd34Ef56/", true},
        {base + "/call/Ab12", false},                           // too short a code
        {base + "/call/Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34Ef56", false},  // too long
        {base + "/g/Ab12Cd34Ef56", false},                      // a group invite
        {"https://elsewhere.example/call/Ab12Cd34Ef56", false},  // another server
    };
    for (const Case& c : cases) EXPECT_EQ(call_link::isCallLink(session(), c.text), c.call) << c.text.toStdString();

    server.on("GET", "/api/v1/group-invites/Ab12Cd34Ef56",
              Reply::json(Json{{"call_link", true}, {"title", "Garden talk"}, {"call_video", true}}));
    server.on("POST", "/api/v1/group-invites/Ab12Cd34Ef56/join", Reply::json(Json{{"chat_id", kLinkChat}, {"status", "joined"}}));
    showTab();
    // The program's hooks, as it starts; put back afterwards.
    const auto callScreen = chat_calls::callScreen;
    const auto groupCallScreen = chat_calls::groupCallScreen;
    const auto callLinkSheet = chat_calls::callLinkSheet;
    const auto pill = ChatRow::liveCallPill;
    // Replaces program-wide hooks, which is why their former values were copied just above. The
    // link opener is among them and is set back to null at the end instead.
    calls_host::install();
    QWidget* page = navigator->top()->widget();
    QPointer<Session> current = &session();
    // A link in a chat goes through the installed opener: the join question, not the browser's sheet.
    runDetached(open_link::openLink(page, current, base + "/call/Ab12Cd34Ef56"), "test");
    ASSERT_TRUE(until([&] { return find("confirm") != nullptr; }));
    EXPECT_EQ(find("openLink"), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-link-join-ask"), QSize(420, 800));
    answer(true);
    ASSERT_TRUE(until([&] { return session().pendingCallJoin() == kLinkChat; }));
    EXPECT_EQ(server.count("POST", "/api/v1/group-invites/Ab12Cd34Ef56/join"), 1);

    // Declined: nobody joins.
    session().setPendingCallJoin(std::nullopt);
    // The pending join was cleared first, since the 77 left by the accepted round would otherwise
    // still be there and fail the last check. The join count must likewise stay at 1.
    runDetached(call_link::joinFromLink(page, current, base + "/call/Ab12Cd34Ef56", {}), "test");
    answer(false);
    EXPECT_EQ(server.count("POST", "/api/v1/group-invites/Ab12Cd34Ef56/join"), 1);
    EXPECT_FALSE(session().pendingCallJoin().has_value());
    open_link::callLinkOpener() = nullptr;
    chat_calls::callScreen = callScreen;
    chat_calls::groupCallScreen = groupCallScreen;
    chat_calls::callLinkSheet = callLinkSheet;
    ChatRow::liveCallPill = pill;
}
