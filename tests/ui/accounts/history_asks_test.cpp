// A new sign-in of the same account over a scripted server: the ask dialog one at a time, "Not me?" with its
// way back and its removal, an answer from another device closing the dialog; and on the new device the bar
// that waits for history or says the answer was no.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/crypto/device_keys.h"
#include "core/session/history_transfer.h"
#include "ui/accounts/history_asks.h"
#include "ui/accounts/history_wait_bar.h"
#include "ui/accounts/signed_in_fixture.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The event that tells of a new sign-in. Its time is 09:05 UTC, 55 minutes before the fixed clock.
// An empty platform leaves the key out altogether, as for a device that did not say what it is.
Json linked(qint64 id, const QString& name, const QString& platform = QStringLiteral("linux")) {
    Json payload{{"device_id", id}, {"name", name.toStdString()}, {"needs_approval", true},
                 {"at", "2026-12-18T09:05:00.000Z"}};
    if (!platform.isEmpty()) payload["platform"] = platform.toStdString();
    return payload;
}

class HistoryAsksTest : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC));
    }
    void TearDown() override {
        SignedInTest::TearDown();
        Clock::setNowForTest(std::nullopt);
    }
    HistoryTransfer& transfer() { return session().historyTransfer(); }
    // Several widgets can carry the same name, such as a dialog on its way out and the next one,
    // so only a visible one counts.
    QWidget* shown(const QString& name) {
        for (QWidget* each : navigator->findChildren<QWidget*>(name))
            if (each->isVisible()) return each;
        return nullptr;
    }
    // Gives an empty text when no such label is visible, so it can be polled in a wait without a
    // null check.
    QString text(const QString& name) {
        auto* label = qobject_cast<QLabel*>(shown(name));
        return label ? label->text() : QString();
    }
    // Waits for the button itself, so callers need no wait of their own before it. A failed
    // assertion in here ends only this helper, and the test goes on with its next line.
    void clickShown(const QString& name) {
        ASSERT_TRUE(waitUntil([&] { return shown(name) != nullptr; })) << name.toStdString();
        auto* button = qobject_cast<QAbstractButton*>(shown(name));
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // A shell page the watcher shows its dialogs over.
    QWidget* shell() {
        // The tests call this before they feed in events, so the watcher is already in place when
        // the first sign-in arrives.
        auto* page = new QWidget;
        navigator->push(page, "shell");
        screens::settle();
        watchHistoryAsks(page, session());
        return page;
    }
};

// Both times are passed in, so the fixed clock is not needed. The texts end in a space because the
// dialog puts its next sentence right behind them, and without a time there is no text at all.
TEST(HistorySignedInAt, ReadsTodayOrTheDayAndMonth) {
    const QDateTime now(QDate(2026, 12, 18), QTime(10, 0));
    EXPECT_EQ(historySignedInAt(std::nullopt, now), "");
    EXPECT_EQ(historySignedInAt(QDateTime(QDate(2026, 12, 18), QTime(9, 5)), now), "Signed in today at 09:05. ");
    EXPECT_EQ(historySignedInAt(QDateTime(QDate(2026, 11, 3), QTime(18, 20)), now), "Signed in on 03/11 at 18:20. ");
    // This is only 12 hours and 20 minutes before now, but the calendar day decides and not the
    // age.
    EXPECT_EQ(historySignedInAt(QDateTime(QDate(2026, 12, 17), QTime(21, 40)), now), "Signed in on 17/12 at 21:40. ")
        << "yesterday evening is never today";
}

// Two sign-ins in a row: the second ask opens only after the first flow, busy dialog included, has ended.
TEST_F(HistoryAsksTest, AsksComeOneAtATimeAndYesSendsTheHistory) {
    server.on("POST", "/api/v1/devices/21/history-approval", Reply::json(Json::object()));
    server.on("GET", "/api/v1/devices", Reply::json(Json{{"devices", Json::array()}}));
    server.on("POST", "/api/v1/devices/22/history-approval", Reply::json(Json::object()));
    shell();
    transfer().event("device_linked", linked(21, "Laptop"));
    // The same sign-in told twice must not ask twice.
    transfer().event("device_linked", linked(21, "Laptop"));
    // A name of blanks and no platform leave nothing to call the device by, which is what "an
    // unknown device" below stands for.
    transfer().event("device_linked", linked(22, "  ", QString()));
    ASSERT_TRUE(waitUntil([&] { return shown("history-ask") != nullptr; }));
    // The search also finds hidden widgets, so a second dialog that was built early and kept out
    // of sight would be caught too.
    EXPECT_EQ(navigator->findChildren<QScrollArea*>("history-ask").size(), 1) << "one at a time, and once";
    EXPECT_EQ(text("history-ask-title"), "New sign-in on Laptop (linux)");
    // The event has its time in UTC and the dialog shows local time, so the expected text is
    // converted the same way. In a zone one hour ahead it reads 10:05.
    EXPECT_EQ(text("history-ask-text"),
              "Signed in today at " + QDateTime(QDate(2026, 12, 18), QTime(9, 5), Qt::UTC).toLocalTime().toString("HH:mm") +
                  ". Send your chat history to it? Messages that disappear are never sent. If this wasn't you, click "
                  "Not me? to remove it at once.");
    screens::save(navigator.get(), "accounts-history-ask");

    clickShown("history-ask-yes");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Sending your history to Laptop."; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/devices/21/history-approval")[0].json(), Json({{"approve", true}}));
    EXPECT_GE(server.count("GET", "/api/v1/devices"), 1) << "the history goes to the device";
    EXPECT_FALSE(transfer().isOpen(21));

    // Both asks share their widget names, so the wait is for the title. The name alone could match
    // the first dialog.
    ASSERT_TRUE(waitUntil([&] { return text("history-ask-title") == "New sign-in on an unknown device"; }));
    clickShown("history-ask-no");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Not sent."; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/devices/22/history-approval")[0].json(), Json({{"approve", false}}));
}

// An answer from another device closes the open dialog by itself, and nothing is sent from here.
TEST_F(HistoryAsksTest, AnAnswerElsewhereClosesTheDialog) {
    shell();
    transfer().event("device_linked", linked(21, "Laptop"));
    ASSERT_TRUE(waitUntil([&] { return shown("history-ask") != nullptr; }));
    // The answer is for device 21 but was given by device 12, so this side only has to close its
    // dialog.
    transfer().event("history_approved", Json{{"device_id", 21}, {"by_device_id", 12}});
    ASSERT_TRUE(waitUntil([&] { return shown("history-ask") == nullptr; }));
    screens::settle();
    // With the shell on top again, neither the ask nor a busy dialog has been left open over it.
    EXPECT_EQ(navigator->top()->name(), "shell");
    EXPECT_EQ(server.count("POST", "/api/v1/devices/21/history-approval"), 0);
}

// "Not me?" then "Cancel" shows the ask again; "Not me?" then "Remove" answers no, signs the device out and
// says so.
TEST_F(HistoryAsksTest, NotMeGoesBackOrRemovesTheDevice) {
    // The 409 plays a question that was answered already. Removing the device must go on even so,
    // which the count of the DELETE below checks.
    server.on("POST", "/api/v1/devices/21/history-approval", Reply::json(Json{{"message", "answered"}}, 409));
    server.on("DELETE", "/api/v1/devices/21", Reply::json(Json::object()));
    shell();
    transfer().event("device_linked", linked(21, "Laptop"));
    clickShown("history-ask-not-me");
    ASSERT_TRUE(waitUntil([&] { return shown("not-me-confirm") != nullptr; }));
    EXPECT_EQ(text("not-me-confirm-title"), "Remove Laptop (linux)?");
    screens::save(navigator.get(), "accounts-history-not-me");
    clickShown("not-me-cancel");
    // Both parts matter: the ask must be visible again and the question gone, not one lying over
    // the other.
    ASSERT_TRUE(waitUntil([&] { return shown("history-ask") != nullptr && shown("not-me-confirm") == nullptr; }));

    clickShown("history-ask-not-me");
    clickShown("not-me-remove");
    ASSERT_TRUE(waitUntil([&] { return shown("not-me-done") != nullptr; }));
    EXPECT_EQ(text("not-me-done-title"), "Removed Laptop");
    EXPECT_EQ(server.requests("POST", "/api/v1/devices/21/history-approval")[0].json(), Json({{"approve", false}}));
    EXPECT_EQ(server.count("DELETE", "/api/v1/devices/21"), 1) << "signed out although the answer was refused";
    screens::save(navigator.get(), "accounts-history-removed");
    clickShown("not-me-ok");
    ASSERT_TRUE(waitUntil([&] { return shown("not-me-done") == nullptr; }));
    // After a removal the ask stays away, where "Cancel" brought it back.
    EXPECT_EQ(shown("history-ask"), nullptr);
}

// The bar shows while waiting and after a refusal, takes no space otherwise, and Skip or OK end it for good.
TEST_F(HistoryAsksTest, TheWaitBarFollowsTheWaitState) {
    // The list has a second device next to this one, last seen a day before the fixed time, so
    // there is one that could send the history.
    server.on("GET", "/api/v1/devices",
              Reply::json(Json{{"devices", Json::array({Json{{"id", kMyDevice}, {"this_device", true}},
                                                        Json{{"id", 12}, {"name", "Desk"}, {"platform", "windows"},
                                                             {"last_seen_at", "2026-12-17T10:00:00.000Z"}}})}}));
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new HistoryWaitBar(session(), page);
    column->addWidget(bar);
    auto* below = new QLabel("Chats", page);
    column->addWidget(below);
    column->addStretch(1);
    navigator->push(page, "chats");
    screens::settle();
    // Having nothing to show must mean a height of zero, so that the chats below move up and no
    // gap is left.
    EXPECT_EQ(bar->height(), 0);

    await(transfer().start(false));
    ASSERT_EQ(transfer().state(), HistoryWait::waiting);
    ASSERT_TRUE(waitUntil([&] { return shown("history-waiting") != nullptr; }));
    screens::save(navigator.get(), "accounts-history-waiting", QSize(400, 240));  // the chat list pane's width

    // Here device_id is this very device, so the refusal is about its own wait and not about a
    // question it was asked.
    transfer().event("history_denied", Json{{"device_id", kMyDevice}, {"by_device_id", 12}});
    ASSERT_TRUE(waitUntil([&] { return shown("history-denied") != nullptr && shown("history-waiting") == nullptr; }));
    screens::save(navigator.get(), "accounts-history-denied", QSize(400, 240));
    clickShown("history-denied-ok");
    // The state changes within the click and is checked at once. The layout and the store follow
    // later, so those two are waited for.
    EXPECT_EQ(transfer().state(), HistoryWait::skipped);
    ASSERT_TRUE(waitUntil([&] { return bar->height() == 0; }));
    // The choice must reach the store as well. The condition reads it anew on each try, because
    // the write may end after the click returns.
    ASSERT_TRUE(waitUntil([&] { return await(session().store().meta("history_wait")) == Json("skipped"); }));
}

// A yes shows how far the history has gone while it is built, sealed and sent, and the window goes on:
// the busy dialog carries the progress ring and its percentage until the upload ends.
TEST_F(HistoryAsksTest, SendingShowsItsProgress) {
    server.on("POST", "/api/v1/devices/21/history-approval", Reply::json(Json::object()));
    // A real key pair is made because the history is sealed for the key in the device list, and a
    // made-up text would not serve as one.
    const QString key = DeviceKeys::generate().publicB64();
    server.on("GET", "/api/v1/devices",
              Reply::json(Json{{"devices", Json::array({Json{{"id", 21}, {"identity_key", key.toStdString()}}})}}));
    // The upload never gets its reply, so the busy dialog stays open for the checks and the
    // picture.
    server.on("POST", "/api/v1/devices/21/history", Reply::hang());
    await(session().store().putChat(5, Json{{"id", 5}, {"type", "group"}, {"title", "Trip"}}));
    // Gives the chat twenty messages, so that there is a history to build and seal.
    for (int i = 0; i < 20; ++i)
        await(session().store().putMessage(Json{{"id", "m" + std::to_string(i)}, {"chat_id", 5}, {"kind", "text"},
                                                {"body", "hello"}, {"at", "2026-12-18T09:00:00.000Z"}}));
    shell();
    transfer().event("device_linked", linked(21, "Laptop"));
    clickShown("history-ask-yes");
    // By the time the upload reaches the server, building and sealing are over, which the lower
    // bound on the percentage below relies on.
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/api/v1/devices/21/history") == 1; }, 20000));
    ASSERT_TRUE(waitUntil([&] { return text("busy-label").startsWith("Sending your history "); }, 20000));
    const QString shownText = text("busy-label");
    // Cuts off the words in front and the percent sign behind, so "Sending your history 95%" gives
    // 95. A text that is no number gives 0.
    const int percent = shownText.mid(QStringLiteral("Sending your history ").size()).chopped(1).toInt();
    EXPECT_GE(percent, qRound(Session::kHistorySealed * 100)) << shownText.toStdString();
    // The upload is still open, so the dialog must not claim that it is done.
    EXPECT_LT(percent, 100);
    EXPECT_NE(shown("busy-progress"), nullptr);
    screens::save(navigator.get(), "accounts-history-ask-sending");
}

}  // namespace
