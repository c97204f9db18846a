/*
 * Checks the bar that tells a user their account is due for deletion and lets them keep it. Each
 * test puts a real bar on a navigator page through show(), then changes the date behind it, in the
 * store or in the session's deletion state, and looks at what is visible. The server is the
 * harness's fake one, so both a refused and an accepted "keep" can be played out.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "core/accounts/account_deletion.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/accounts/account_deleting_bar.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Reply;

const QString kKeep = QStringLiteral("/api/v1/me/deletion");

class AccountDeletingBarTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        // The reply is registered before openSession() so that it is already there for a request
        // made while the session opens.
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("deleting_bar"));
    }
    void TearDown() override {
        // The bar holds a reference to the session, so the widgets go before the harness takes the
        // session down.
        navigator.reset();
        hideToasts();
        test::SessionHarness::TearDown();
    }
    // The bar at the head of a page, as the chat list holds it.
    AccountDeletingBar* show() {
        navigator = std::make_unique<Navigator>();
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* bar = new AccountDeletingBar(*session, page);
        layout->addWidget(bar);
        auto* below = new TextLabel("Chats", QFont(), [] { return QColor(Qt::gray); }, page);
        below->setObjectName("below");
        layout->addWidget(below);
        layout->addStretch(1);
        navigator->push(page, "chats");
        navigator->resize(1280, 800);
        navigator->show();
        screens::settle();
        return bar;
    }
    // Looks inside the navigator, so show() must have run first.
    QWidget* box() { return navigator->findChild<QWidget*>("account-deleting"); }
    QString text() {
        for (const QLabel* label : box()->findChildren<QLabel*>())
            if (label->text().startsWith("Your account")) return label->text();
        return {};
    }
    std::unique_ptr<Navigator> navigator;
};

TEST_F(AccountDeletingBarTest, TakesNoSpaceWithoutADateAndShowsTheSavedDayWhenFirstShown) {
    await(store->setMeta("account_deleting_on", Json("not a time")));
    AccountDeletingBar* bar = show();
    EXPECT_EQ(bar->height(), 0);
    EXPECT_FALSE(box()->isVisible());

    // The new date is written to the store only, not to the live state. The old page is dropped
    // and a fresh bar has to read it, hence the wait for it to appear.
    await(store->setMeta("account_deleting_on", Json("2026-03-05T12:00:00.000Z")));
    navigator.reset();
    bar = show();
    ASSERT_TRUE(test::waitUntil([&] { return box()->isVisible(); }));
    // The expected day goes through deletionDay() as well, so the check does not depend on how a
    // date is written out.
    EXPECT_EQ(text(), "Your account will be deleted on " +
                          deletionDay(QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC)) +
                          ". Wasn't you, or changed your mind?");
    accountDeletionFor(*session).set(std::nullopt);
    screens::settle();
    EXPECT_FALSE(box()->isVisible());
}

TEST_F(AccountDeletingBarTest, KeepMyAccountKeepsTheBarOnAFailureAndClearsItOnSuccess) {
    accountDeletionFor(*session).set(QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC));
    show();
    ASSERT_TRUE(box()->isVisible());
    server.on("DELETE", kKeep, Reply::json(Json{{"message", "Try again later."}}, 503));
    QTest::mouseClick(navigator->findChild<QWidget*>("account-keep"), Qt::LeftButton);
    // Waits for the request to arrive and for the page to be the one route left, so the bar is
    // judged after the failed attempt.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("DELETE", kKeep) == 1 && navigator->routes().size() == 1; }));
    screens::settle();
    EXPECT_TRUE(box()->isVisible());

    server.on("DELETE", kKeep, Reply::json(Json::object()));
    QTest::mouseClick(navigator->findChild<QWidget*>("account-keep"), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !accountDeletionFor(*session).deleteOn().has_value(); }));
    screens::settle();
    EXPECT_FALSE(box()->isVisible());
    // The saved date is overwritten with an empty string, not removed. The write may land after
    // the live date is cleared, so it is polled for.
    ASSERT_TRUE(test::waitUntil([&] { return await(store->meta("account_deleting_on")) == Json(""); }));
}

TEST_F(AccountDeletingBarTest, Pictures) {
    show();
    screens::save(navigator.get(), "accounts-deletion-none");
    accountDeletionFor(*session).set(QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC), false);
    screens::save(navigator.get(), "accounts-deletion-bar");
    screens::save(navigator.get(), "accounts-deletion-bar-narrow", {400, 800});
}

}  // namespace
