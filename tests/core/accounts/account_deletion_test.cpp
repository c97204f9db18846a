// The account's scheduled deletion: its saved date, the events, keeping the account, and the day text.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/accounts/account_deletion.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

const QString kKeep = QStringLiteral("/api/v1/me/deletion");

class AccountDeletionTest : public test::SessionHarness {
protected:
    void SetUp() override {
        // Registered before the session opens, so that the answer is already there if opening asks
        // for it.
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("account_deletion"));
    }
    AccountDeletion& deletion() { return accountDeletionFor(*session); }
    QDateTime utc(int y, int m, int d, int h = 0) { return QDateTime(QDate(y, m, d), QTime(h, 0), Qt::UTC); }
    // Reads the store itself, not the date held in memory, so the tests can tell the two apart.
    std::optional<Json> saved() { return await(store->meta("account_deleting_on")); }
};

TEST_F(AccountDeletionTest, LoadReadsOnlyAUsableSavedDate) {
    struct Case {
        const char* name;
        std::optional<Json> stored;
        std::optional<QDateTime> loaded;
    };
    // The absent case writes nothing itself, so it stands first, before another case has filled
    // the key.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty text", Json(""), std::nullopt},
        {"no time", Json("next week"), std::nullopt},
        {"a time", Json("2026-03-05T10:00:00.000Z"), utc(2026, 3, 5, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the date in memory, so that the one from the previous case cannot pass for a
        // loaded one.
        deletion().set(std::nullopt, false);
        if (c.stored) await(store->setMeta("account_deleting_on", *c.stored));
        await(deletion().load());
        EXPECT_EQ(deletion().deleteOn(), c.loaded);
    }
}

TEST_F(AccountDeletionTest, TheSameDateTellsTheListenersOnceAndIsSavedInUtc) {
    QSignalSpy told(&deletion(), &AccountDeletion::changed);
    deletion().set(utc(2026, 3, 5, 10));
    // The same instant in another time zone: QDateTime compares instants, so this must count as no
    // change.
    deletion().set(utc(2026, 3, 5, 10).toLocalTime());
    EXPECT_EQ(told.size(), 1);
    // set() is not awaited and the write lands later, hence the polling.
    ASSERT_TRUE(test::waitUntil([&] { return saved() == Json("2026-03-05T10:00:00.000Z"); }));
}

TEST_F(AccountDeletionTest, KeepingAsksTheServerAndClearsTheSavedDateOnlyWhenItSucceeds) {
    deletion().set(utc(2026, 3, 5, 10));
    server.on("DELETE", kKeep, Reply::json(Json{{"message", "Try again later."}}, 503));
    EXPECT_ANY_THROW(await(deletion().keep()));
    // A 503 must leave the date standing, because the server has not agreed to keep the account.
    EXPECT_TRUE(deletion().deleteOn().has_value());

    server.on("DELETE", kKeep, Reply::json(Json::object()));
    await(deletion().keep());
    EXPECT_FALSE(deletion().deleteOn().has_value());
    // Two requests: the refused one and the accepted one.
    EXPECT_EQ(server.count("DELETE", kKeep), 2);
    ASSERT_TRUE(test::waitUntil([&] { return saved() == Json(""); }));
}

TEST(DeletionDay, IsTheLocalDayWithAShortMonth) {
    EXPECT_EQ(deletionDay(QDateTime(QDate(2026, 3, 5), QTime(12, 0))), "5 Mar 2026");
    EXPECT_EQ(deletionDay(QDateTime(QDate(2027, 12, 31), QTime(23, 30))), "31 Dec 2027");
    const QDateTime utc(QDate(2026, 9, 1), QTime(0, 30), Qt::UTC);
    // 00:30 UTC on 1 September is still 31 August west of Greenwich, so the two forms are compared
    // with each other rather than with a fixed text.
    EXPECT_EQ(deletionDay(utc), deletionDay(utc.toLocalTime()));
}

}  // namespace
