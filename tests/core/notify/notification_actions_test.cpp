// Notification actions that no home shell took: the kept list in the secure store and its replay per
// account, the hand-over to the running program over the local socket, and the background entry that
// blocks at once or keeps the action when no program answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/base/private_files.h"
#include "core/net/account.h"
#include "core/notify/notifier.h"
#include "core/notify/notify_port_io.h"
#include "core/store/notify_cache.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/notifications.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Reply;

// Passed wherever a test expects no answer, so the full wait may be spent; it stays short to keep
// the suite quick. The background calls with a listening program use it too, so there the answer
// has to arrive within 300 ms.
constexpr std::chrono::milliseconds kShortWait{300};

// The clock, the cache folder, the socket folder and the notifier are process-wide state. SetUp
// points them at this test's own objects and TearDown puts them back, otherwise one test's
// handlers, time or socket could reach the next.
class NotificationActionsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<test::RecordingNotifications> desktop = std::make_shared<test::RecordingNotifications>();
    // Both accounts live on the same fake server, so only the token and the last argument, the id,
    // tell them apart. That id is what a kept action carries under "acc".
    Account ann{server.base(), 1, "ann", std::nullopt, 10, "token-ann", "acc-ann"};
    Account ben{server.base(), 2, "ben", std::nullopt, 20, "token-ben", "acc-ben"};
    // What reached the home shell's handlers, in order.
    QList<std::pair<qint64, std::optional<QString>>> acted;
    QList<std::pair<QString, qint64>> requested;

    void SetUp() override {
        // A fixed time makes the stamp of a kept action predictable, 2026-03-02T12:00:00.000Z, and
        // lets a test step past the age limit to the second.
        Clock::setNowForTest(QDateTime(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC));
        NotifyCache::setFolder(dir.filePath("files"));
        notify_port::setFolder(dir.filePath("run"));
        Notifier::resetForTests(desktop);
        signIn({ann});
    }
    void TearDown() override {
        notify_port::stopListening();
        notify_port::setFolder({});
        Notifier::resetForTests();
        NotifyCache::setFolder({});
        Clock::setNowForTest(std::nullopt);
    }
    // Writes the account list straight into the store and makes the first account active. The list
    // must not be empty, since first() is taken without a check.
    void signIn(const QList<Account>& accounts) {
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
        secure->values()["active"] = accounts.first().id();
    }
    // Plays the home shell arriving. It is called by the tests rather than by SetUp, because
    // several of them need the time before any handler exists.
    void handle() {
        Notifier::setActionHandler([this](qint64 chatId, std::optional<QString> text) { acted.append({chatId, text}); });
        Notifier::setRequestHandler([this](QString action, qint64 chatId) { requested.append({action, chatId}); });
    }
    // A missing key reads as an empty array and unreadable text as a null value, so a size check
    // gives 0 for both instead of failing in the parser.
    Json keptList() {
        const QString text = secure->values().value("notify.pending");
        return text.isEmpty() ? Json::array() : json::parse(text.toUtf8()).value_or(Json());
    }
    // "t" is written even when nothing was typed, as null, so the keys always start in the order
    // a, p, t.
    static Json action(const char* a, const char* p, std::optional<const char*> t = std::nullopt) {
        return Json{{"a", a}, {"p", p}, {"t", t ? Json(*t) : Json(nullptr)}};
    }
    // Takes the message by value because it adds "acc" to it. No account is stored as null rather
    // than by leaving the key out.
    void keep(Json message, std::optional<QString> account) {
        message["acc"] = account ? Json(account->toStdString()) : Json(nullptr);
        await(Notifier::keepForLater(secure, message));
    }
    // The request sender's username in the active account's cached chat list.
    void cacheRequest(const QString& accountId, qint64 chatId, const char* username) {
        // The folder has to be made first: opening a QFile for writing creates the file but not
        // its parent folder.
        ASSERT_TRUE(private_files::makeFolder(NotifyCache::folder()));
        QFile file(QDir(NotifyCache::folder()).filePath(NotifyCache::chatsFileName(accountId)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Chat 5 with sender mallory becomes {"5": {"n": "Mallory", "req": "mallory"}}. The file
        // is flushed and closed when the QFile goes out of scope, before the code under test reads
        // it.
        file.write(json::dump(Json{{std::to_string(chatId), {{"n", "Mallory"}, {"req", username}}}}));
    }
    void inBackground(const char* a, const char* payload, std::optional<QString> input = std::nullopt) {
        await(notify_port::actionInBackground(secure, a, QString::fromLatin1(payload), input, kShortWait));
    }
};

TEST_F(NotificationActionsTest, KeptActionsAreReplayedForTheirAccountOnlyAndAtMostTwentyAreKept) {
    for (int i = 1; i <= 21; ++i) keep(action("read", std::to_string(i).c_str()), ann.id());
    Json list = keptList();
    ASSERT_EQ(list.size(), 20u) << "the 21st drops the oldest";
    EXPECT_EQ(list[0]["p"], "2");
    EXPECT_EQ(list[0]["at"], "2026-03-02T12:00:00.000Z");
    EXPECT_EQ(list[0].begin().key(), "a") << "keys in their order: a, p, t, acc, at";

    // Empties the store of the twenty entries, so the counts below concern only the three actions
    // that follow.
    secure->values().remove("notify.pending");
    signIn({ann, ben});
    keep(action("reply", "7", "hi"), ben.id());
    keep(action("read", "8"), ann.id());
    keep(action("reply", "9", "gone"), QStringLiteral("acc-signed-out"));
    handle();
    // The result counts replayed actions only: of the three kept, one is replayed, one stays and
    // one is dropped, which gives 1.
    EXPECT_EQ(await(Notifier::runPending(secure, ann.id())), 1);
    EXPECT_EQ(acted, (QList<std::pair<qint64, std::optional<QString>>>{{8, std::nullopt}}));
    list = keptList();
    ASSERT_EQ(list.size(), 1u) << "Ben's reply waits for Ben; the signed-out account's is dropped";
    EXPECT_EQ(list[0]["acc"], "acc-ben");

    EXPECT_EQ(await(Notifier::runPending(secure, ben.id())), 1);
    EXPECT_EQ(acted.last(), (std::pair<qint64, std::optional<QString>>{7, QStringLiteral("hi")}));
    EXPECT_FALSE(secure->values().contains("notify.pending")) << "the key goes when nothing is left";
    EXPECT_EQ(await(Notifier::runPending(secure, ben.id())), 0) << "a replayed action never comes twice";
}

TEST_F(NotificationActionsTest, ActionsWithoutAnAccountOrTooOldAreDroppedAndABadListReadsEmpty) {
    handle();
    // One account signed in: an action that names none is that account's.
    keep(action("read", "3"), std::nullopt);
    EXPECT_EQ(await(Notifier::runPending(secure, ann.id())), 1);

    // With two accounts it could be either account's chat 3: it is dropped, not replayed.
    signIn({ann, ben});
    keep(action("reply", "3", "to whom?"), std::nullopt);
    // A result of 0 alone could also mean that the action is still waiting; the missing key on the
    // next line shows that it was dropped.
    EXPECT_EQ(await(Notifier::runPending(secure, ann.id())), 0);
    EXPECT_FALSE(secure->values().contains("notify.pending"));

    // Older than a day: dropped. A time that does not read: replayed.
    keep(action("read", "4"), ann.id());
    // One second more than 24 hours after the stamp of chat 4's action, so it is just past the
    // limit.
    Clock::setNowForTest(QDateTime(QDate(2026, 3, 3), QTime(12, 0, 1), Qt::UTC));
    Json late = action("read", "5");
    late["acc"] = "acc-ann";
    late["at"] = "yesterday";
    // The entry goes into the stored list by hand, so its unreadable time gets there exactly as
    // written.
    Json list = keptList();
    list.push_back(late);
    secure->values()["notify.pending"] = QString::fromUtf8(json::dump(list));
    EXPECT_EQ(await(Notifier::runPending(secure, ann.id())), 1);
    EXPECT_EQ(acted.last().first, 5);
    // The two are chat 3 from the first replay and chat 5 from this one; chat 4 never reached the
    // handler.
    EXPECT_EQ(acted.size(), 2);

    // Three shapes of damage: text that is no JSON, an object where a list belongs, and a list
    // with a number among its entries.
    for (const char* bad : {"not json", "{\"a\":\"read\"}", "[{\"a\":\"read\",\"p\":\"6\"}, 3]"}) {
        secure->values()["notify.pending"] = bad;
        EXPECT_EQ(await(Notifier::runPending(secure, ann.id())), 0) << bad;
    }
    keep(action("read", "6"), ann.id());
    EXPECT_EQ(keptList().size(), 1u) << "a bad list is replaced by a fresh one";
}

TEST_F(NotificationActionsTest, TheRunningProgramTakesHandedOverActionsAndAcknowledges) {
    // Nobody listens: the answer is false at once.
    EXPECT_FALSE(await(notify_port::sendToApp(action("read", "1"), 10s)));

    handle();
    // The handlers are registered before listening starts, so an action handed over has somewhere
    // to go.
    ASSERT_TRUE(notify_port::listen());
    EXPECT_TRUE(await(notify_port::sendToApp(action("reply", "42", "  on my way "))));
    // The reply was sent with spaces around it and arrives trimmed.
    EXPECT_EQ(acted, (QList<std::pair<qint64, std::optional<QString>>>{{42, QStringLiteral("on my way")}}));

    // Lines that are not [message, ack] are ignored; the good one after them is taken.
    {
        QLocalSocket raw;
        raw.connectToServer(notify_port::socketPath());
        ASSERT_TRUE(raw.waitForConnected(2000));
        // A newline ends each message. The third line has a text where the message belongs, so it
        // triggers no action, yet its second element is true and it is the one that gets an
        // answer.
        raw.write("[1]\nnot json\n[\"read\", true]\n");
        // Its second element is false: the block is carried out but not acknowledged.
        raw.write(json::dump(Json::array({action("block", "9"), false})) + '\n');
        ASSERT_TRUE(test::waitUntil([&] { return !requested.isEmpty(); }));
        EXPECT_EQ(requested, (QList<std::pair<QString, qint64>>{{"block", 9}}));
        // The handler may have run before the answer reaches this socket, so the answer gets a
        // wait of its own.
        test::waitUntil([&] { return raw.bytesAvailable() > 0 || raw.waitForReadyRead(50); }, 2000);
        EXPECT_EQ(raw.readAll(), "true\n") << "only the line that asked is acknowledged";
    }

    // A later receiver takes the name over; one that never answers counts as no program.
    notify_port::stopListening();
    // Connecting to this server succeeds but nothing reads or replies, so only the timeout can end
    // the sender's wait.
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(notify_port::socketPath()));
    EXPECT_FALSE(await(notify_port::sendToApp(action("read", "1"), kShortWait)));
    // The silent server is still open here, so listen() has to succeed although the name is in
    // use.
    ASSERT_TRUE(notify_port::listen());
    EXPECT_TRUE(await(notify_port::sendToApp(action("read", "2"), 2s)));
    EXPECT_EQ(acted.last().first, 2);
}

TEST_F(NotificationActionsTest, WithoutTheProgramABlockIsMadeAtOnceAndOtherActionsAreKept) {
    await(Notifier::init(false));
    server.on("POST", "/api/v1/blocks", Reply::json(Json{{"ok", true}}));
    // The failing decline must not undo the block: the note is still shown and nothing is kept for
    // later.
    server.on("POST", "/api/v1/chats/5/decline", Reply::json(Json{{"message", "Server error"}}, 500));
    cacheRequest(ann.id(), 5, "mallory");

    inBackground("block", "5");
    ASSERT_EQ(server.count("POST", "/api/v1/blocks"), 1);
    // The request names the sender by username, which the click does not carry; it comes from the
    // cached chat list.
    EXPECT_EQ(server.requests("POST", "/api/v1/blocks")[0].json(), Json({{"username", "mallory"}}));
    EXPECT_EQ(server.requests("POST", "/api/v1/blocks")[0].header("authorization"), "Bearer token-ann");
    EXPECT_EQ(server.count("POST", "/api/v1/chats/5/decline"), 1) << "its failure is ignored";
    ASSERT_EQ(desktop->shown.size(), 1);
    EXPECT_EQ(desktop->shown[0].title, "Blocked @mallory");
    EXPECT_FALSE(secure->values().contains("notify.pending"));

    // No cached sender: the block waits for the home shell. A report is not handled here at all.
    inBackground("block", "6");
    inBackground("report", "5");
    inBackground("reply", "7", QStringLiteral("see you"));
    // The block of chat 6 and the reply to chat 7 are kept in that order, and the report leaves no
    // entry.
    const Json list = keptList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["a"], "block");
    EXPECT_EQ(list[1], (Json{{"a", "reply"}, {"p", "7"}, {"t", "see you"}, {"acc", "acc-ann"},
                             {"at", "2026-03-02T12:00:00.000Z"}}));
    EXPECT_EQ(desktop->shown.last().id, 7);
    EXPECT_EQ(desktop->shown.last().title, "Quilvaret");
    EXPECT_EQ(desktop->shown.last().body, "Your reply goes when you open Quilvaret. Click to open it now.");
    EXPECT_TRUE(desktop->shown.last().details.buttons.isEmpty());

    // With the program listening the action goes there and nothing is kept or blocked.
    handle();
    ASSERT_TRUE(notify_port::listen());
    inBackground("block", "5");
    EXPECT_EQ(requested, (QList<std::pair<QString, qint64>>{{"block", 5}}));
    EXPECT_EQ(server.count("POST", "/api/v1/blocks"), 1);
    // These are the two entries from before: starting to listen does not replay the kept list.
    EXPECT_EQ(keptList().size(), 2u);
}

TEST_F(NotificationActionsTest, ARunWithoutTheHomeShellKeepsItsClicksForTheAccountWhoseNotificationsHadButtons) {
    signIn({ann, ben});
    // The active id matches no signed-in account, and the expected owner is then Ann, the first in
    // the list.
    secure->values()["active"] = "nobody";
    await(Notifier::init(false));
    // This must come before the active account changes, as it is the moment that settles whose
    // clicks these are.
    await(notify_port::hostBackgroundActions(secure));
    // Meanwhile the run makes Ben the active account (a panic alert); the click is still Ann's.
    secure->values()["active"] = ben.id();
    desktop->click(QStringLiteral("reply|12"), QStringLiteral("later"));
    // The click only starts the work, so the store is polled until the entry appears.
    ASSERT_TRUE(test::waitUntil([&] { return keptList().size() == 1; }, 10000));
    EXPECT_EQ(keptList()[0]["acc"], "acc-ann");
    EXPECT_EQ(keptList()[0]["t"], "later");
}

}  // namespace
