// Phone safety: pending phone sign-ins from events and from the server's list, their alerts, the number
// moving to another account, cancelling, and the wording of the new sign-in notice.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/accounts/phone_safety.h"
#include "core/base/clock.h"
#include "core/net/api.h"
#include "support/await.h"
#include "support/session_harness.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// Keeps the order of the list, so the comparisons below check the order as well as the ids.
QList<qint64> idsOf(const QList<PendingSignin>& list) {
    QList<qint64> ids;
    for (const PendingSignin& each : list) ids << each.id;
    return ids;
}

class PhoneSafetyTest : public test::SessionHarness {
protected:
    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("phone_safety"));
    }
    // Fetched through the session at each use, so the tests talk to the same object that the
    // session's other users get.
    PhoneSafety& safety() { return phoneSafetyFor(*session); }
    // The spy keeps arguments as QVariant, so each alert is unpacked from the first argument of
    // its signal.
    QList<PhoneAlert> alertsOf(const QSignalSpy& spy) const {
        QList<PhoneAlert> alerts;
        for (const auto& args : spy) alerts << args[0].value<PhoneAlert>();
        return alerts;
    }
};

}  // namespace

TEST(PendingSigninForm, ReadsIdsNamesAndDates) {
    EXPECT_FALSE(PendingSignin::from(Json{{"device_name", "Pixel"}}));
    EXPECT_FALSE(PendingSignin::from(Json{{"id", "p1"}}));
    // A fractional id is cut, not rounded (7.9 gives 7), and the name loses its outer spaces. An
    // id that is missing or a text, as above, gives no entry at all.
    const auto full = PendingSignin::from(Json{{"id", 7.9}, {"device_name", "  Pixel 9 "}, {"ready_at", "2026-12-22T09:05:00Z"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, 7);
    EXPECT_EQ(full->deviceName, "Pixel 9");
    EXPECT_EQ(full->readyAt, QDateTime(QDate(2026, 12, 22), QTime(9, 5), Qt::UTC));
    // A missing, blank or null name gets the same wording, and a missing date stays empty; neither
    // makes the entry unusable.
    for (const Json& blank : {Json{{"id", 1}}, Json{{"id", 1}, {"device_name", "   "}}, Json{{"id", 1}, {"device_name", nullptr}}}) {
        const auto unnamed = PendingSignin::from(blank);
        ASSERT_TRUE(unnamed);
        EXPECT_EQ(unnamed->deviceName, "an unknown device");
        EXPECT_FALSE(unnamed->readyAt);
    }
}

TEST_F(PhoneSafetyTest, EventsKeepOneEntryPerIdAndAlertOnlyForNewOnes) {
    QSignalSpy alerts(&safety(), &PhoneSafety::alert);
    QSignalSpy changed(&safety(), &PhoneSafety::changed);
    safety().event("phone_signin_pending", Json{{"id", 3}, {"device_name", "Pixel"}});
    // The same id again: the entry takes the new name and listeners are told, but there is no
    // second alert.
    safety().event("phone_signin_pending", Json{{"id", 3}, {"device_name", "Pixel 9"}});
    safety().event("phone_signin_pending", Json{{"id", 5}});
    safety().event("phone_signin_pending", Json{{"device_name", "no id"}});
    safety().event("something_else", Json{{"id", 9}});
    EXPECT_EQ(alerts.size(), 2);
    // Three usable events, two of them for id 3, make three changes but only two alerts.
    EXPECT_EQ(changed.size(), 3) << "nothing is told for a payload without an id or another type";
    // 5 stands before 3 although 3 came first, and the renewed entry did not move to the front.
    EXPECT_EQ(idsOf(safety().waiting()), (QList<qint64>{5, 3}));
    EXPECT_EQ(safety().waiting()[1].deviceName, "Pixel 9");
    // The alert holds the name from when it was sent; the later rename reached only the list.
    EXPECT_EQ(alertsOf(alerts)[0].signIn->deviceName, "Pixel");

    safety().event("phone_signin_cancelled", Json{{"id", 3}});
    // Cancelling an id that is not in the list removes nothing but still tells listeners, so the
    // count goes from 3 to 5.
    safety().event("phone_signin_cancelled", Json{{"id", 99}});
    EXPECT_EQ(idsOf(safety().waiting()), (QList<qint64>{5}));
    EXPECT_FALSE(safety().isWaiting(3));
    EXPECT_EQ(changed.size(), 5);
}

TEST_F(PhoneSafetyTest, TheNumberMovingClearsTheListTurnsTheNumberOffAndThenTakesTheServersRecord) {
    session->setUser(Json{{"id", 1}, {"has_phone", true}, {"discoverable_by_phone", true}, {"about", "hi"}});
    // The server's record has a different "about" text, which is how the test tells the local
    // change from the refreshed user.
    server.on("GET", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}, {"has_phone", false}, {"about", "fresh"}}}}));
    safety().event("phone_signin_pending", Json{{"id", 3}});
    QSignalSpy alerts(&safety(), &PhoneSafety::alert);
    safety().event("phone_moved", Json::object());
    ASSERT_EQ(alerts.size(), 1);
    // An alert without a sign-in is the one that says the number has moved.
    EXPECT_FALSE(alertsOf(alerts)[0].signIn);
    EXPECT_TRUE(safety().waiting().isEmpty());
    // Checked before the event loop runs again, so this is the local change and not yet the
    // server's answer.
    EXPECT_EQ((*session->user())["discoverable_by_phone"], false);
    EXPECT_EQ((*session->user())["about"], "hi") << "cleared locally at once";
    ASSERT_TRUE(waitUntil([&] { return json::string(*session->user(), "about") == "fresh"; }));

    // A failed refresh keeps the local flags.
    session->setUser(Json{{"id", 1}, {"has_phone", true}, {"discoverable_by_phone", true}});
    server.on("GET", "/api/v1/me", Reply::json(Json{{"message", "down"}}, 503));
    safety().event("phone_moved", Json::object());
    // The second request of this test: the first belongs to the successful refresh above.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/me") == 2; }));
    // The condition is never true, so this just runs the event loop until the limit, giving the
    // failed answer time to arrive and do harm if it could.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ((*session->user())["has_phone"], false);
}

TEST_F(PhoneSafetyTest, LoadReplacesTheListWithoutAlertsAndCancelRemovesOnlyOnSuccess) {
    safety().event("phone_signin_pending", Json{{"id", 1}});
    // Two of the four entries are usable: one has no id and one is not an object. They are skipped
    // without spoiling the rest.
    server.on("GET", "/api/v1/me/phone-signins",
              Reply::json(Json{{"signins", Json::array({Json{{"id", 4}, {"device_name", "Tab"}}, Json{{"device_name", "x"}},
                                                        "junk", Json{{"id", 6}}})}}));
    QSignalSpy alerts(&safety(), &PhoneSafety::alert);
    await(safety().load());
    // Id 1, which came by event, is gone: the server's list replaces the old one and is not merged
    // into it.
    EXPECT_EQ(idsOf(safety().waiting()), (QList<qint64>{6, 4}));
    EXPECT_EQ(alerts.size(), 0);

    server.on("POST", "/api/v1/me/phone-signins/4/cancel", Reply::json(Json{{"message", "No."}}, 500));
    EXPECT_THROW(await(safety().cancel(4)), ApiException);
    // A refused cancel keeps the entry, since the sign-in is still waiting on the server.
    EXPECT_TRUE(safety().isWaiting(4));
    server.on("POST", "/api/v1/me/phone-signins/4/cancel", Reply::json(Json::object()));
    await(safety().cancel(4));
    EXPECT_FALSE(safety().isWaiting(4));
    // The call sends an empty object as its body rather than no body.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/phone-signins/4/cancel").last().json(), Json::object());

    server.on("GET", "/api/v1/me/phone-signins", Reply::json(Json{{"message", "down"}}, 503));
    EXPECT_THROW(await(safety().load()), ApiException);
    // A failed load throws and leaves the earlier list as it was, instead of emptying it.
    EXPECT_EQ(idsOf(safety().waiting()), (QList<qint64>{6}));
}

TEST(SignInNotice, TimesReadTodayYesterdayOrTheDay) {
    // New Year's Day, so that "yesterday" has to cross both a month and a year.
    Clock::setNowForTest(QDateTime(QDate(2027, 1, 1), QTime(8, 0)));
    EXPECT_EQ(signedInWhen(std::nullopt), "");
    EXPECT_EQ(signedInWhen(QDateTime(QDate(2027, 1, 1), QTime(0, 30))), "today at 00:30");
    EXPECT_EQ(signedInWhen(QDateTime(QDate(2026, 12, 31), QTime(23, 5))), "yesterday at 23:05");
    // Two days back gets the weekday and date, without a year even though it was last year.
    EXPECT_EQ(signedInWhen(QDateTime(QDate(2026, 12, 30), QTime(9, 7))), "on Wed 30 Dec at 09:07");
    // The clock is shared by the whole process, so later tests would otherwise keep the fixed
    // time.
    Clock::setNowForTest(std::nullopt);
}

TEST(SignInNotice, LabelsAndHintsFollowThePayload) {
    Clock::setNowForTest(QDateTime(QDate(2027, 1, 1), QTime(8, 0)));
    // Local 07:15 written in UTC: the notice must turn it back, so the expected text is the same
    // in every time zone.
    const QString at = QDateTime(QDate(2027, 1, 1), QTime(7, 15)).toUTC().toString(Qt::ISODateWithMs);
    struct Case {
        Json payload;
        bool open;
        const char* text;
    };
    // With open true the text gives steps inside the app; with false it says to open the app
    // first. "Click Not me?" is left out when needs_approval is false, but kept when the field is
    // missing. The chat history sentence needs it to be true. The name may come from name or
    // device_name, and a device_id without either reads as an unknown device.
    const QList<Case> cases{
        {Json::object(), true,
         "New sign-in on a new device. Not you? Click Not me? to remove it (or Settings > Account > Linked devices)."},
        {Json{{"name", " Laptop "}, {"needs_approval", false}}, true,
         "New sign-in on Laptop. Not you? Remove it in Settings > Account > Linked devices."},
        {Json{{"device_name", "Tablet"}, {"needs_approval", true}}, false,
         "New sign-in on Tablet. Not you? Open Quilvaret to remove it. If it was you, you can send it your chat "
         "history there."},
        {Json{{"device_id", 4}, {"needs_approval", false}}, false,
         "New sign-in on an unknown device. Not you? Open Quilvaret to remove it."},
        {Json{{"device_id", 4}, {"name", "Desk"}, {"platform", "linux"}, {"at", at.toStdString()}}, true,
         "New sign-in on Desk (linux) today at 07:15. Not you? Click Not me? to remove it (or Settings > Account > "
         "Linked devices)."},
    };
    for (const Case& each : cases)
        EXPECT_EQ(newSignInNotice(each.payload, each.open), QString::fromUtf8(each.text)) << each.payload.dump();
    Clock::setNowForTest(std::nullopt);
}
