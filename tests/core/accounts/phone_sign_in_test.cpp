// Signing in by phone number: the kept wait's stored form, the date wording, the calls and their bodies,
// the answers of a waiting sign-in's check, and the five-account limit.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/accounts/phone_sign_in.h"
#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::Reply;

const QString kStart = QStringLiteral("/api/v1/auth/phone/start");
const QString kVerify = QStringLiteral("/api/v1/auth/phone/verify");
const QString kFinish = QStringLiteral("/api/v1/auth/phone/finish");
const QString kPending = QStringLiteral("/api/v1/auth/phone/pending");

// The answer of a finished sign-in, used for both the password route and the check of a waiting
// one.
Json authAnswer(qint64 userId) {
    return Json{{"user", {{"id", userId}, {"username", "kiwi"}, {"display_name", nullptr}}},
                {"device_id", userId * 10},
                {"token", "tok"}};
}

// Gives the keys in the object's own order, so comparing the result also checks the order in which
// fields are written.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Local time, because that is what the date wording shows.
QDateTime local(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

class PhoneSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache folder and the clock are shared by the whole process; TearDown puts both back.
        NotifyCache::setFolder(dir.filePath("files"));
        // The waits below are placed around this moment: 17 December is already past and 25
        // December is still to come.
        Clock::setNowForTest(local(2026, 12, 18, 10, 0));
        for (test::FakeServer* each : {&server, &other})
            each->on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
    }
    void TearDown() override {
        // Disposed before it is destroyed, and only if the test got as far as loading one.
        if (state) state->dispose();
        state.reset();
        Clock::setNowForTest(std::nullopt);
        NotifyCache::setFolder({});
    }
    // Starts the app afresh on the same key store, as a restart would, so what an earlier load or
    // keep() wrote is found again. Accounts are written only when some are asked for; with 0 the
    // stored list is left alone.
    AppState& load(int accounts = 0) {
        QList<Account> list;
        for (int i = 1; i <= accounts; ++i)
            list << Account(Api::normaliseServer(server.base()), 100 + i, QStringLiteral("u%1").arg(i), std::nullopt,
                            i, QStringLiteral("t%1").arg(i));
        if (!list.isEmpty()) secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(list)));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        // Set before load(), so that a store opened while loading already comes from the temporary
        // directory and the key store in memory.
        state->openStore = [this](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(state->load());
        return *state;
    }
    // Writes a wait as if an earlier run had left it. It must come before load(), which is when
    // the app reads it.
    PhoneWait keep(const QString& base, QDateTime readyAt) {
        PhoneWait wait{Api::normaliseServer(base), QStringLiteral("req-1"), readyAt};
        secure->values()["phone_signin.wait"] = wait.toText();
        return wait;
    }

    QTemporaryDir dir;
    // Shared with the app state, so a test can look at the stored values directly and they outlast
    // one state.
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    // A second server, for a wait that was started somewhere other than the app's current address.
    test::FakeServer other;
    std::unique_ptr<AppState> state;
};

}  // namespace

TEST(PhoneWaitForm, StoredTextReadsBackOnlyWhenWhole) {
    // The 120 milliseconds are there on purpose: they must survive the trip through text for the
    // two waits to be equal.
    const PhoneWait wait{QStringLiteral("https://chat.example.org"), QStringLiteral("r9"),
                         QDateTime(QDate(2026, 12, 22), QTime(9, 5, 7, 120), Qt::UTC)};
    EXPECT_EQ(keysOf(wait.toJson()), (std::vector<std::string>{"server", "request", "ready_at"}));
    EXPECT_EQ(wait.toJson()["ready_at"], "2026-12-22T09:05:07.120Z");
    EXPECT_EQ(PhoneWait::fromJson(wait.toText()), wait);

    // Nothing stored, no JSON, an array, a request that is empty or a number, and a date that is
    // missing or unreadable. In each case the whole wait is refused rather than read in part.
    const QList<std::optional<QString>> broken{
        std::nullopt,
        QStringLiteral("not json"),
        QStringLiteral("[1, 2]"),
        QStringLiteral(R"({"server": "s", "request": "", "ready_at": "2026-12-22T09:05:00Z"})"),
        QStringLiteral(R"({"server": "s", "request": 5, "ready_at": "2026-12-22T09:05:00Z"})"),
        QStringLiteral(R"({"server": "s", "request": "r"})"),
        QStringLiteral(R"({"server": "s", "request": "r", "ready_at": "next week"})"),
    };
    for (const auto& text : broken) EXPECT_FALSE(PhoneWait::fromJson(text)) << text.value_or("(none)").toStdString();
    // The server is the one field that may be missing; it then reads as empty and the wait still
    // counts.
    const auto noServer = PhoneWait::fromJson(QStringLiteral(R"({"request": "r", "ready_at": "2026-12-22T09:05:00Z"})"));
    ASSERT_TRUE(noServer);
    EXPECT_EQ(noServer->server, "");
}

TEST(PhoneWaitForm, DatesAndDayCountsReadAsWritten) {
    Clock::setNowForTest(local(2026, 12, 18, 10, 0));
    EXPECT_EQ(phoneWaitDate(local(2026, 12, 22, 9, 5)), "Tuesday 22 December at 09:05");
    // The year appears only when it differs from the clock's, so 2027 is written out while the
    // dates in 2026 go without.
    EXPECT_EQ(phoneWaitDate(local(2027, 1, 1, 18, 30)), "Friday 1 January 2027 at 18:30");
    // The same moment given in UTC must read the same, so the wording converts to local time
    // first.
    EXPECT_EQ(phoneWaitDate(local(2026, 12, 22, 9, 5).toUTC()), "Tuesday 22 December at 09:05");
    EXPECT_EQ(phoneWaitDays(1), "1 day");
    // Only exactly 1 is singular; 0 takes the plural.
    EXPECT_EQ(phoneWaitDays(0), "0 days");
    EXPECT_EQ(phoneWaitDays(7), "7 days");
    Clock::setNowForTest(std::nullopt);
}

TEST_F(PhoneSignInTest, AStoredWaitIsReadAtStartAndABrokenOneIsNot) {
    keep(server.base(), local(2026, 12, 25, 9, 0));
    EXPECT_TRUE(load().phoneWait());
    // Disposed by hand because the next load() replaces the state.
    state->dispose();
    // The request is empty, so the text is refused and the app starts without a wait.
    secure->values()["phone_signin.wait"] = R"({"server": "s", "request": "", "ready_at": "2026-12-22T09:05:00Z"})";
    EXPECT_FALSE(load().phoneWait());
}

TEST_F(PhoneSignInTest, CodeThenPasswordSendsOrderedBodiesAndAddsTheAccount) {
    server.on("POST", kStart, Reply::json(Json::object()));
    // A fractional number of days is cut, so 2.9 becomes 2.
    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t-1"}, {"wait_days", 2.9}}));
    server.on("POST", kFinish, Reply::json(authAnswer(7)));
    AppState& app = load();
    PhoneSignIn phone(app);
    await(phone.start(QStringLiteral("+447700900123")));
    const PhoneTicket ticket = await(phone.verify(QStringLiteral("+447700900123"), QStringLiteral("123456")));
    EXPECT_EQ(ticket.ticket, "t-1");
    EXPECT_EQ(ticket.waitDays, 2);
    // The spaces belong to the password and must reach the server untouched, as checked below.
    await(phone.withPassword(ticket.ticket, QStringLiteral(" secret ")));
    ASSERT_NE(app.session(), nullptr);
    EXPECT_EQ(app.activeAccount()->userId(), 7);

    EXPECT_EQ(server.requests("POST", kStart)[0].json(), (Json{{"phone", "+447700900123"}}));
    EXPECT_EQ(keysOf(server.requests("POST", kVerify)[0].json()), (std::vector<std::string>{"phone", "code"}));
    const Json finish = server.requests("POST", kFinish)[0].json();
    // The password stands last, after the ticket and the device fields.
    EXPECT_EQ(keysOf(finish), (std::vector<std::string>{"ticket", "device_name", "platform", "password"}));
    EXPECT_EQ(finish["password"], " secret ");
    EXPECT_EQ(finish["device_name"], deviceLabel().toStdString());

    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t-2"}}));
    // Without wait_days in the answer, 7 days are assumed.
    EXPECT_EQ(await(phone.verify(QStringLiteral("+1"), QString())).waitDays, 7);
}

TEST_F(PhoneSignInTest, WaitingKeepsTheWaitWithSevenDaysWhenTheServerNamesNoDate) {
    AppState& app = load();
    QSignalSpy told(&app, &AppState::changed);
    server.on("POST", kFinish, Reply::json(Json{{"pending", {{"request", "req-7"}}}}));
    // The temporary lives to the end of the statement, and await() finishes the coroutine before
    // that.
    const PhoneWait wait = await(PhoneSignIn(app).wait(QStringLiteral("t-1")));
    EXPECT_EQ(wait.request, "req-7");
    EXPECT_EQ(wait.server, Api::normaliseServer(server.base()));
    // 7 days of 86,400 seconds make 604,800. The clock stands still, so the comparison can be
    // exact.
    EXPECT_EQ(wait.readyAt, Clock::now().addSecs(604800));
    EXPECT_EQ(app.phoneWait(), wait);
    // The wait must be in the key store as well as in memory, or it would be lost on a restart.
    EXPECT_EQ(PhoneWait::fromJson(secure->values().value("phone_signin.wait")), wait);
    EXPECT_GE(told.size(), 1);
    const Json body = server.requests("POST", kFinish)[0].json();
    // The same call as with a password, but with wait in the password's place.
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"ticket", "device_name", "platform", "wait"}));
    EXPECT_EQ(body["wait"], true);

    server.on("POST", kFinish,
              Reply::json(Json{{"pending", {{"request", "req-8"}, {"ready_at", "2026-12-25T09:00:00Z"}}}}));
    // A date named by the server is used as it is, instead of the seven days.
    EXPECT_EQ(await(PhoneSignIn(app).wait(QStringLiteral("t-2"))).readyAt,
              QDateTime(QDate(2026, 12, 25), QTime(9, 0), Qt::UTC));
}

TEST_F(PhoneSignInTest, ChecksAnswerNotYetCancelledOrSignedIn) {
    struct Case {
        Reply reply;
        PhoneWaitResult result;
        std::optional<QString> message;
        bool kept;
    };
    // 409 means not yet and keeps the wait. 410 and 404 both end it, but only the text of a 410 is
    // passed on: "Gone." from the 404 is dropped.
    const QList<Case> cases{
        {Reply::json(Json{{"message", "Not yet."}}, 409), PhoneWaitResult::notYet, std::nullopt, true},
        {Reply::json(Json{{"message", "Cancelled on your phone."}}, 410), PhoneWaitResult::cancelled,
         QStringLiteral("Cancelled on your phone."), false},
        {Reply::json(Json{{"message", ""}}, 410), PhoneWaitResult::cancelled, std::nullopt, false},
        {Reply::json(Json{{"message", "Gone."}}, 404), PhoneWaitResult::cancelled, std::nullopt, false},
    };
    for (const Case& each : cases) {
        // Stored again for each case, since a cancelled one has removed it.
        keep(server.base(), local(2026, 12, 25, 9, 0));
        AppState& app = load();
        server.on("POST", kPending, each.reply);
        const auto [result, message] = await(PhoneSignIn(app).check());
        EXPECT_EQ(result, each.result);
        EXPECT_EQ(message, each.message);
        EXPECT_EQ(app.phoneWait().has_value(), each.kept);
        // Memory and key store must agree, otherwise a cancelled wait would come back at the next
        // start.
        EXPECT_EQ(secure->values().contains("phone_signin.wait"), each.kept);
        state->dispose();
    }
    EXPECT_EQ(server.requests("POST", kPending)[0].json(), (Json{{"request", "req-1"}}));

    // Any other failure passes on and keeps the wait.
    keep(server.base(), local(2026, 12, 25, 9, 0));
    AppState& app = load();
    server.on("POST", kPending, Reply::json(Json{{"message", "Broken."}}, 500));
    // A 500 says nothing about the sign-in itself, so the wait stays and can be checked again.
    EXPECT_THROW(await(PhoneSignIn(app).check()), ApiException);
    EXPECT_TRUE(app.phoneWait());

    // Without a wait there is nothing to ask.
    await(app.setPhoneWait(std::nullopt));
    const int asked = server.count("POST", kPending);
    // Reads as cancelled without a request: the count taken just before does not move.
    EXPECT_EQ(await(PhoneSignIn(app).check()).first, PhoneWaitResult::cancelled);
    EXPECT_EQ(server.count("POST", kPending), asked);
}

TEST_F(PhoneSignInTest, AWaitIsFinishedOnTheServerThatStartedItEvenAfterTheAddressChanged) {
    // Already due by the fixed clock, and kept for the other server, not for the one the app uses.
    keep(other.base(), local(2026, 12, 17, 9, 0));
    other.on("POST", kPending, Reply::json(authAnswer(9)));
    AppState& app = load();
    await(app.setServer(server.base()));
    EXPECT_EQ(await(PhoneSignIn(app).check()).first, PhoneWaitResult::signedIn);
    // The check goes to the address stored in the wait; the app's own server is not asked.
    EXPECT_EQ(other.count("POST", kPending), 1);
    EXPECT_EQ(server.count("POST", kPending), 0);
    EXPECT_FALSE(app.phoneWait());
    EXPECT_FALSE(secure->values().contains("phone_signin.wait"));
    ASSERT_TRUE(app.activeAccount());
    // The new account belongs to the server that signed it in, not to the address now set in the
    // app.
    EXPECT_EQ(app.activeAccount()->server(), Api::normaliseServer(other.base()));
}

TEST_F(PhoneSignInTest, FiveAccountsStopStartFinishAndCheckBeforeAnyRequest) {
    keep(server.base(), local(2026, 12, 17, 9, 0));
    // Five stored accounts reach the limit, so one more sign-in must be refused.
    AppState& app = load(5);
    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t"}}));
    server.on("POST", kFinish, Reply::json(Json{{"pending", {{"request", "r2"}}}}));
    PhoneSignIn phone(app);
    // The three calls that begin or complete a sign-in. Each must fail with the limit's own text.
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { await(phone.start(QStringLiteral("+1"))); },
             [&] { await(phone.withPassword(QStringLiteral("t"), QStringLiteral("pw"))); },
             [&] { await(phone.check()); }}) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.status(), 422);
            EXPECT_EQ(failure.message(), AppState::kAccountLimitText);
        }
    }
    // No request went out, so the 422 was made by the app itself and not by the server.
    EXPECT_EQ(server.count("POST", kStart) + server.count("POST", kFinish) + server.count("POST", kPending), 0);
    // The refused check leaves the wait in place, so it can still be finished after an account is
    // removed.
    EXPECT_TRUE(app.phoneWait());
    // Verifying a code and choosing to wait add no account yet, so both still work at the limit.
    EXPECT_EQ(await(phone.verify(QStringLiteral("+1"), QStringLiteral("1"))).ticket, "t");
    EXPECT_EQ(await(phone.wait(QStringLiteral("t"))).request, "r2");
}
