// The watch over the accounts that are not active: what one pass counts, refused and unreachable
// accounts, the seen list, overlapping passes and forgetting an account once it is opened.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/accounts/other_accounts.h"
#include "core/net/api.h"
#include "core/store/notify_cache.h"
#include "support/await.h"

using test::await;

namespace {

// What the look-up of one account gives: a result, or a failure with a status.
struct Script {
    // Without a value, the look-up throws an ApiException with the status below.
    std::optional<Peek> peek;
    // 401 plays a refused account, and 0 one whose server could not be reached.
    int status = 0;  // the failure's status when there is no result
    QStringList notified;  // keys the look-up adds to the seen list
};

Peek found(int messages, int notices, qint64 lastMessage, qint64 lastEvent, std::optional<QString> alert = {}) {
    Peek peek;
    peek.messages = messages;
    peek.notices = notices;
    peek.lastMessage = lastMessage;
    peek.lastEvent = lastEvent;
    peek.alert = std::move(alert);
    return peek;
}

// The accounts differ in user id and token. The address is only a filler, since the scripted
// look-up makes no request.
Account accountNamed(const QString& username, qint64 userId) {
    return Account(QStringLiteral("http://127.0.0.1:9"), userId, username, std::nullopt, userId * 10,
                   QStringLiteral("token-") + username);
}

// A coroutine that plays the look-up. Its arguments are taken by value so that they survive the
// pause, apart from seen, which the caller must keep alive until the task ends.
QCoro::Task<Peek> scripted(std::shared_ptr<QMap<QString, Script>> scripts,
                           std::shared_ptr<QList<std::pair<QString, BackgroundSync::PeekOptions>>> calls,
                           Account account, QStringList& seen, BackgroundSync::PeekOptions cursors, bool pause) {
    // Noted before the pause, so a look-up that is still waiting is already counted.
    calls->append({account.username(), cursors});
    // Even a sleep of 0 goes back to the event loop, which lets a test start a second pass while
    // this one is under way.
    if (pause) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // An account without a script gets a default one, with no result and status 0, and so acts as
    // unreachable.
    const Script script = scripts->value(account.username());
    // Added before the throw, so a failing look-up can leave keys behind as well.
    seen << script.notified;
    if (!script.peek) throw ApiException(script.status, QStringLiteral("refused"));
    co_return *script.peek;
}

class OtherAccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is shared by the whole process, so it points into the temporary directory
        // here and is put back in TearDown.
        NotifyCache::setFolder(dir.path());
        // A plain lambda that passes its captures on as arguments; the coroutine itself therefore
        // holds its own copies and does not depend on the lambda.
        others.peeker = [this](Account account, Api&, bool, QStringList& seen, BackgroundSync::PeekOptions cursors) {
            return scripted(scripts, calls, std::move(account), seen, cursors, pause);
        };
        // Sign-outs, alerts and the changed signal all write to one list, so a test can check
        // their order among each other.
        others.onSignedOut = [this](const Account& account, const ApiException& error) {
            events << QStringLiteral("signed out ") + account.username() + QStringLiteral(" ") +
                          QString::number(error.status());
        };
        others.onAlert = [this](const Account& account, const QString& text) {
            events << QStringLiteral("alert ") + account.username() + QStringLiteral(" ") + text;
        };
        QObject::connect(&others, &OtherAccounts::changed, [this] { events << QStringLiteral("changed"); });
    }
    void TearDown() override { NotifyCache::setFolder({}); }
    // Runs one whole pass to its end, by default without notifying.
    void pass(const QList<Account>& accounts, bool notify = false) { await(others.check(accounts, notify)); }
    QString seenFile() const { return QDir(dir.path()).filePath(QStringLiteral("notify-seen.json")); }

    QTemporaryDir dir;
    std::shared_ptr<QMap<QString, Script>> scripts = std::make_shared<QMap<QString, Script>>();
    std::shared_ptr<QList<std::pair<QString, BackgroundSync::PeekOptions>>> calls =
        std::make_shared<QList<std::pair<QString, BackgroundSync::PeekOptions>>>();
    // Makes look-ups stop halfway, for the test of overlapping passes.
    bool pause = false;
    QStringList events;
    // Declared after the list and the scripts that its callbacks use, so it is destroyed before
    // them.
    OtherAccounts others{[](const Account& account) { return std::make_unique<Api>(account.server(), account.token()); },
                         nullptr};
    const Account bob = accountNamed(QStringLiteral("bob"), 2);
    const Account carol = accountNamed(QStringLiteral("carol"), 3);
};

TEST_F(OtherAccountsTest, ARefusedAccountIsSignedOutAfterThePassAndTheOthersAreCounted) {
    (*scripts)[QStringLiteral("carol")] = Script{std::nullopt, 401, {}};
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 0, 7, 3), 0, {}};
    // Carol goes first, so that her refusal comes before the look at Bob.
    pass({carol, bob});
    // Carol's refusal did not stop the look at Bob, and her sign-out comes once the pass told listeners.
    EXPECT_EQ(events, (QStringList{QStringLiteral("changed"), QStringLiteral("signed out carol 401")}));
    ASSERT_TRUE(others.of(bob.id()));
    EXPECT_EQ(others.of(bob.id())->summary(), QStringLiteral("1 new message"));
    EXPECT_FALSE(others.of(carol.id()));
    EXPECT_EQ(others.needing(), QStringList{bob.id()});
    EXPECT_FALSE(others.running());
}

TEST_F(OtherAccountsTest, AnUnreachableAccountKeepsItsCursorsAndTheNextPassCountsTheGap) {
    (*scripts)[QStringLiteral("bob")] = Script{found(2, 0, 10, 4), 0, {}};
    pass({bob});
    (*scripts)[QStringLiteral("bob")] = Script{std::nullopt, 0, {}};
    // This look fails with status 0, so the cursors stay at 10 and 4 and the 2 messages counted so
    // far remain.
    pass({bob});
    EXPECT_EQ(others.cursorsOf(bob.id()), std::make_pair(qint64(10), qint64(4)));
    EXPECT_EQ(others.of(bob.id())->newMessages, 2);
    (*scripts)[QStringLiteral("bob")] = Script{found(2, 0, 12, 4), 0, {}};
    pass({bob});
    ASSERT_EQ(calls->size(), 3);
    EXPECT_EQ(calls->at(2).second.afterMessage, 10);  // from where the last good look ended
    EXPECT_EQ(calls->at(2).second.afterEvent, 4);
    // 2 from the first pass and 2 from the third, which started after message 10; the failed pass
    // between them added nothing.
    EXPECT_EQ(others.of(bob.id())->summary(), QStringLiteral("4 new messages"));
    // A server error signs nobody out.
    EXPECT_FALSE(events.join(',').contains(QStringLiteral("signed out")));
}

TEST_F(OtherAccountsTest, SummariesCountMessagesAndRequestsAndAnAlertStandsAlone) {
    struct Case {
        int messages;
        int requests;
        std::optional<QString> alert;
        const char* summary;
    };
    // One is singular and more are plural, separately for the two counts; a count of 0 is left out
    // together with its comma. An alert replaces both counts.
    const Case cases[] = {
        {1, 0, std::nullopt, "1 new message"},
        {3, 0, std::nullopt, "3 new messages"},
        {0, 1, std::nullopt, "1 request or notice"},
        {0, 2, std::nullopt, "2 requests or notices"},
        {1, 2, std::nullopt, "1 new message, 2 requests or notices"},
        {3, 1, std::nullopt, "3 new messages, 1 request or notice"},
        {1, 2, QStringLiteral("Ann needs help"), "Ann needs help"},
        {0, 0, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        Waiting waiting{c.messages, c.requests, c.alert};
        EXPECT_EQ(waiting.summary(), QString::fromUtf8(c.summary)) << c.summary;
        // hasSomething() must agree with the summary: true exactly when there is a text to show.
        // QString treats a null and an empty text as equal here.
        EXPECT_EQ(waiting.hasSomething(), QString::fromUtf8(c.summary) != QString()) << c.summary;
    }
}

TEST_F(OtherAccountsTest, AnAlertIsKeptHandedOnAndOutranksTheCounts) {
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 2, 5, 5), 0, {}};
    pass({bob});
    (*scripts)[QStringLiteral("bob")] = Script{found(0, 0, 5, 6, QStringLiteral("Ann needs help")), 0, {}};
    pass({bob});
    EXPECT_TRUE(events.contains(QStringLiteral("alert bob Ann needs help")));
    // The message and the 2 notices of the first pass are still recorded, but the alert is shown
    // in their place.
    EXPECT_EQ(others.of(bob.id())->summary(), QStringLiteral("Ann needs help"));
    // A later pass without an alert keeps the one seen.
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 0, 6, 6), 0, {}};
    pass({bob});
    EXPECT_EQ(others.of(bob.id())->alert, QStringLiteral("Ann needs help"));
    // 1 from the first pass, 0 from the one with the alert and 1 from the last: counting goes on
    // behind the alert.
    EXPECT_EQ(others.of(bob.id())->newMessages, 2);
}

TEST_F(OtherAccountsTest, TheSeenListIsWrittenOnlyWhenNotifying) {
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 0, 1, 0), 0, {QStringLiteral("bob/m1")}};
    pass({bob}, false);
    EXPECT_FALSE(QFile::exists(seenFile()));
    EXPECT_EQ(others.of(bob.id())->newMessages, 1);  // counts grow all the same
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 0, 2, 0), 0, {QStringLiteral("bob/m2")}};
    pass({bob}, true);
    // Only the second key is there: what the first pass added was dropped, not saved up for the
    // next pass that notifies.
    EXPECT_EQ(NotifyCache::seen(), (QStringList{QStringLiteral("bob/m2")}));
}

TEST_F(OtherAccountsTest, APassThatArrivesDuringAnotherIsDropped) {
    (*scripts)[QStringLiteral("bob")] = Script{found(1, 0, 1, 0), 0, {}};
    // Without the pause the first pass would run to its end inside check(), and there would be
    // nothing to overlap with.
    pause = true;
    // The task starts at once and runs up to the pause, which is why running() is already true on
    // the next line.
    QCoro::Task<void> first = others.check({bob}, false);
    EXPECT_TRUE(others.running());
    await(others.check({bob, carol}, false));  // returns at once
    await(std::move(first));
    // Carol was only in the dropped pass. She is not looked up later either, so such a pass is not
    // queued.
    EXPECT_EQ(calls->size(), 1);
    EXPECT_EQ(others.of(bob.id())->newMessages, 1);
    // An empty list does nothing either.
    await(others.check({}, false));
    EXPECT_EQ(calls->size(), 1);
}

TEST_F(OtherAccountsTest, OpeningAnAccountForgetsItsRecordAndCursors) {
    (*scripts)[QStringLiteral("bob")] = Script{found(2, 0, 9, 9), 0, {}};
    pass({bob});
    events.clear();
    // Bob's record and his cursors go together. Listeners are told because an account that needed
    // attention no longer does.
    others.opened(bob.id());
    EXPECT_EQ(events, QStringList{QStringLiteral("changed")});
    EXPECT_FALSE(others.of(bob.id()));
    EXPECT_TRUE(others.needing().isEmpty());
    pass({bob});
    // The next look starts from 0 again instead of from 9, so the cursors were forgotten and not
    // just the counts.
    EXPECT_EQ(calls->last().second.afterMessage, 0);
    EXPECT_EQ(calls->last().second.afterEvent, 0);
    // Nothing found: no record, nobody told.
    (*scripts)[QStringLiteral("carol")] = Script{found(0, 0, 0, 0), 0, {}};
    events.clear();
    pass({carol});
    EXPECT_FALSE(others.of(carol.id()));
    EXPECT_TRUE(events.isEmpty());
}

}  // namespace
