// Receiving against the local server hosted in-process: two people, each with their own session and store,
// exchange texts in a direct chat both ways; a restart of one side in the middle loses nothing and
// stores nothing twice, nor does a kill in the middle of an inbox pass under the chat's MLS group.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "core/net/account.h"
#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/net/api.h"
#include "core/mls/mls.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/sessions.h"

class SessionReceiveProbe {
public:
    static QCoro::Task<void> receive(Session& session, Json items) {
        return session.storeInbox(std::move(items));
    }
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<QMap<qint64, QString>> recipients(Session& session, qint64 chatId) {
        return session.recipients(chatId);
    }
};

namespace {

using test::await;
using test::Side;

class ReceiveDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        chatId = annAndBobInADirectChat(ann, bob);
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob, &annLaptop}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    void closeSession(Side& side) { test::closeSession(side.session); }
    // The device's queue as a sync answer lists it.
    Json queuedFor(const Side& side) {
        Json items = Json::array();
        for (const dev::InboxItem& item : server.state().inbox(side.deviceId)) {
            Json entry{{"queue_id", item.queueId},
                       {"chat_id", item.chatId},
                       {"message_id", item.messageId},
                       {"ciphertext", item.ciphertext},
                       {"sent_at", item.sentAt}};
            if (item.senderMemberId) entry["sender_member_id"] = *item.senderMemberId;
            items.push_back(entry);
        }
        return items;
    }
    void send(Side& side, const QString& text) { await(side.session->sendText(chatId, text)); }
    void pull(Side& side) { await(side.session->pull()); }

    // Both sides turn MLS on and Ann sets the chat's group up; Bob's Welcome waits in his inbox.
    void startGroup() {
        ASSERT_TRUE(MlsEngine::ensureLibrary());
        for (Side* side : {&ann, &bob}) {
            await(side->session->mls().start());
            ASSERT_TRUE(side->session->mls().client());
        }
        for (Side* side : {&ann, &bob}) await(side->session->refreshChats());
        ASSERT_TRUE(await(ann.session->mls().setUp(chatId, {bob.deviceId}, ann.deviceId)));
    }
    QByteArray keysPath() const { return QStringLiteral("/api/v1/chats/%1/keys").arg(chatId).toUtf8(); }
    int locked(Side& side) {
        int count = 0;
        for (const Json& row : side.rows(chatId)) count += row["kind"] == "locked";
        return count;
    }

    Side annLaptop;
};

TEST_F(ReceiveDevServerTest, TextsGoBothWaysAndARestartLosesAndRepeatsNothing) {
    send(ann, QStringLiteral("hi bob"));
    pull(bob);
    EXPECT_EQ(bob.bodies(chatId), QStringList{"hi bob"});
    send(bob, QStringLiteral("hi ann"));
    pull(ann);
    EXPECT_EQ(ann.bodies(chatId), (QStringList{"hi bob", "hi ann"}));
    const Json received = ann.rows(chatId).back();
    EXPECT_EQ(received["mine"], false);
    EXPECT_EQ(ChatInfo(*await(ann.store->chat(chatId))).unread(), 1);

    // Bob stores two texts of a sync answer, then goes away before his acknowledgement reaches the server.
    send(ann, QStringLiteral("two"));
    send(ann, QStringLiteral("three"));
    await(SessionReceiveProbe::receive(*bob.session, queuedFor(bob)));
    EXPECT_EQ(bob.rows(chatId).size(), 4u);
    closeSession(bob);
    ASSERT_EQ(server.state().inbox(bob.deviceId).size(), 2u);
    send(ann, QStringLiteral("four"));
    openSession(bob);
    pull(bob);
    pull(bob);
    EXPECT_EQ(bob.bodies(chatId), (QStringList{"hi bob", "hi ann", "two", "three", "four"}));
    EXPECT_EQ(ChatInfo(*await(bob.store->chat(chatId))).unread(), 4);
    EXPECT_TRUE(server.state().inbox(bob.deviceId).empty()) << "everything was acknowledged";
}

// Once both devices have turned MLS on, the chat's group carries the texts instead of sealed envelopes.
TEST_F(ReceiveDevServerTest, TextsGoBothWaysUnderTheChatsGroup) {
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    send(ann, QStringLiteral("sealed first"));
    pull(bob);
    for (Side* side : {&ann, &bob}) {
        await(side->session->mls().start());
        ASSERT_TRUE(side->session->mls().client());
    }
    for (Side* side : {&ann, &bob}) await(side->session->refreshChats());
    ASSERT_TRUE(ann.session->chatById(chatId)->mlsReady());
    // Ann sets the group up explicitly here and Bob takes the Welcome (the group test has the first
    // sender set it up by itself).
    ASSERT_TRUE(await(ann.session->mls().setUp(chatId, {bob.deviceId}, ann.deviceId)));

    send(ann, QStringLiteral("under mls"));
    ASSERT_FALSE(server.state().inbox(bob.deviceId).empty());
    EXPECT_TRUE(server.state().inbox(bob.deviceId).back().ciphertext.startsWith("mls1:"));
    pull(bob);
    EXPECT_EQ(bob.bodies(chatId), (QStringList{"sealed first", "under mls"}));
    await(bob.session->refreshChats());
    send(bob, QStringLiteral("mls back"));
    EXPECT_TRUE(server.state().inbox(ann.deviceId).back().ciphertext.startsWith("mls1:"));
    pull(ann);
    EXPECT_EQ(ann.bodies(chatId), (QStringList{"sealed first", "under mls", "mls back"}));
    for (const Json& row : ann.rows(chatId)) EXPECT_NE(row["kind"], "locked");
}

// A server that cannot be reached for a moment while an MLS item is opened ends the pass: the item is not
// acknowledged, comes again with the next pull and opens then.
TEST_F(ReceiveDevServerTest, AnMlsItemMetByAnUnavailableServerComesAgainAndOpens) {
    startGroup();
    QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList sent;
    for (const int status : {502, 503, 504}) {
        // Each round starts with Bob's list of the chat's devices out of date, so he asks for it again.
        now = now.addSecs(21);
        Clock::setNowForTest(now);
        const QString text = QStringLiteral("through %1").arg(status);
        send(ann, text);
        server.state().failNext(keysPath(), status);
        pull(bob);
        EXPECT_EQ(bob.bodies(chatId), sent) << status;
        EXPECT_FALSE(server.state().inbox(bob.deviceId).empty()) << status << ": the item was acknowledged";
        pull(bob);
        sent << text;
        EXPECT_EQ(bob.bodies(chatId), sent) << status;
    }
    EXPECT_EQ(locked(bob), 0);
    pull(bob);
    EXPECT_TRUE(server.state().inbox(bob.deviceId).empty());
}

// Ann's new laptop joins the chat while Bob still holds the chat's devices from a moment ago: the commit
// that adds it is checked against the server's current list, Bob's group moves on, and nothing is lost.
TEST_F(ReceiveDevServerTest, ADeviceThatJoinsWhileTheListIsCachedLosesNoMessage) {
    startGroup();
    // The clock moves a second per message, well inside the time Bob keeps the list.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    Clock::setNowForTest(start);
    send(ann, QStringLiteral("before"));
    pull(bob);  // Bob has read the chat's devices now
    ASSERT_EQ(bob.bodies(chatId), QStringList{"before"});

    annLaptop.name = ann.name;
    annLaptop.userId = ann.userId;
    addDevice(annLaptop, QStringLiteral("ann_laptop"));
    openSession(annLaptop);
    await(annLaptop.session->mls().start());
    ASSERT_TRUE(annLaptop.session->mls().client());
    ASSERT_TRUE(await(ann.session->mls().sync(chatId, {bob.deviceId, annLaptop.deviceId}, ann.deviceId)));
    Clock::setNowForTest(start.addSecs(1));
    send(ann, QStringLiteral("after the laptop"));
    Clock::setNowForTest(start.addSecs(2));
    send(ann, QStringLiteral("and once more"));

    pull(bob);
    EXPECT_EQ(bob.bodies(chatId), (QStringList{"before", "after the laptop", "and once more"}));
    EXPECT_EQ(locked(bob), 0);
    EXPECT_EQ(bob.session->mls().epochOf(chatId), ann.session->mls().epochOf(chatId));
    pull(annLaptop);
    EXPECT_EQ(annLaptop.bodies(chatId), (QStringList{"after the laptop", "and once more"}));
}

// One pass over messages on both sides of a commit of the chat's group (a device of Ann's joins between
// them), one of those after it damaged: each opens in its place under its own epoch, the damaged one
// stays locked, and Bob's group follows Ann's.
TEST_F(ReceiveDevServerTest, AnMlsPassAcrossACommitOpensEachMessageUnderItsEpoch) {
    startGroup();
    Clock::setNowForTest(QDateTime::currentDateTimeUtc());
    pull(bob);  // the Welcome
    ASSERT_EQ(bob.session->mls().epochOf(chatId), 1);

    const qint64 senderMember = server.state().chat(chatId)->memberOf(ann.userId)->memberId;
    Json items = Json::array();
    int written = 0;
    auto encryptTexts = [&](int count) {
        for (int i = 0; i < count; ++i, ++written) {
            const Json payload{{"t", "text"}, {"b", QStringLiteral("text %1").arg(written).toStdString()}};
            const std::optional<QString> ciphertext = await(ann.session->mls().encrypt(chatId, payload, ann.deviceId));
            ASSERT_TRUE(ciphertext);
            items.push_back(Json{{"queue_id", 1'000 + written},
                                 {"chat_id", chatId},
                                 {"message_id", QStringLiteral("k%1").arg(written).toStdString()},
                                 {"ciphertext", ciphertext->toStdString()},
                                 {"sender_member_id", senderMember},
                                 {"sent_at", "2026-12-17T12:00:00.000Z"}});
        }
    };
    encryptTexts(300);
    annLaptop.name = ann.name;
    annLaptop.userId = ann.userId;
    addDevice(annLaptop, QStringLiteral("ann_laptop"));
    openSession(annLaptop);
    await(annLaptop.session->mls().start());
    ASSERT_TRUE(await(ann.session->mls().sync(chatId, {bob.deviceId, annLaptop.deviceId}, ann.deviceId)));
    const Json queued = queuedFor(bob);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(queued[0]["ciphertext"].get<std::string>().starts_with("mlsc:"));
    items.push_back(queued[0]);
    encryptTexts(300);
    Json& damaged = items[450]["ciphertext"];
    QByteArray bytes = *encoding::fromBase64(json::text(damaged).mid(5));
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
    damaged = ("mls1:" + encoding::base64(bytes)).toStdString();

    await(SessionReceiveProbe::receive(*bob.session, items));
    std::map<QString, QString> bodies;
    for (const Json& row : await(bob.store->messagesOf(chatId, 700)))
        bodies[json::string(row, "id")] = json::string(row, "body");
    ASSERT_EQ(bodies.size(), 600u);
    for (int i = 0; i < 600; ++i) {
        const QString expected = i == 449 ? QStringLiteral("Couldn't decrypt this message on this device.")
                                          : QStringLiteral("text %1").arg(i);
        EXPECT_EQ(bodies[QStringLiteral("k%1").arg(i)], expected) << i;
    }
    EXPECT_EQ(bob.session->mls().epochOf(chatId), 2);
    EXPECT_EQ(bob.session->mls().epochOf(chatId), ann.session->mls().epochOf(chatId));
}

// The server keeps what became of a message: delivered once the item is acknowledged, read and media
// fetched as a pull reports them; the message info shows it, and the owner's items carry the admin mark.
TEST_F(ReceiveDevServerTest, MessageInfoFollowsDeliveryAndReading) {
    send(ann, QStringLiteral("look"));
    send(bob, QStringLiteral("seen"));
    const QString id = server.state().inbox(bob.deviceId).back().messageId;
    const QString path = QStringLiteral("/chats/%1/messages/%2/info").arg(chatId).arg(id);
    Api bobApi(base(), QString::fromLatin1(bob.token));
    const Json first = await(bobApi.post("/sync", Json{{"wait", 0}}));
    ASSERT_EQ(first["messages"].size(), 1u);
    EXPECT_EQ(first["messages"][0]["sender_admin"], true) << "Ann started the chat and owns it";
    const Json fromBob = await(ann.session->api().post("/sync", Json{{"wait", 0}}))["messages"];
    ASSERT_EQ(fromBob.size(), 1u);
    EXPECT_FALSE(fromBob[0].contains("sender_admin"));
    EXPECT_EQ(await(ann.session->api().get(path)), (Json{{"read", 0}, {"delivered", 0}, {"people", Json::array()}}));

    await(bobApi.post("/sync", Json{{"wait", 0}, {"ack", {first["messages"][0]["queue_id"]}}}));
    Json info = await(ann.session->api().get(path));
    EXPECT_EQ(info["delivered"], 1);
    EXPECT_EQ(info["read"], 0);
    await(bobApi.post("/sync", Json{{"wait", 0}, {"read", {id.toStdString(), "no-such-id"}}, {"media", {"m-1"}}}));
    info = await(ann.session->api().get(path));
    EXPECT_EQ(info["read"], 1);
    ASSERT_EQ(info["people"].size(), 1u);
    EXPECT_TRUE(info["people"][0].contains("delivered_at") && info["people"][0].contains("read_at"));
    EXPECT_EQ(server.state().mediaFetched[bob.deviceId], QSet<QString>{"m-1"});

    await(ann.session->applyInfoTicks(id, info));
    EXPECT_EQ(json::optInt(*await(ann.store->message(id)), "status"), 3);
    EXPECT_THROW(await(ann.session->api().get(QStringLiteral("/chats/%1/messages/999/info").arg(chatId))),
                 ApiException);
}

// ---- A kill in the middle of an MLS inbox pass ----

// Copies every file under `from` into `to`, keeping the folders.
void copyTree(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + file.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        ASSERT_TRUE(QFile::copy(file, target)) << file.toStdString();
    }
}

// Bob's device takes a backlog of Ann's texts under the chat's group in one sync answer, and the program
// is killed once the k-th text was stored: longer than the library lets a saved state fall behind
// (1,024 messages) when the state were saved only at the end of the pass, and before the first save of
// the pass. Started again on what reached the disk, the device is given every item the killed pass did
// not acknowledge, as the server would: every text is there once, none is locked, the unread count is
// the number of texts.
TEST_F(ReceiveDevServerTest, AKillInTheMiddleOfAnMlsInboxPassLosesAndRepeatsNothing) {
    constexpr int kBacklog = 1'150;
    startGroup();
    Clock::setNowForTest(QDateTime::currentDateTimeUtc());
    pull(bob);  // the Welcome
    ASSERT_EQ(bob.session->mls().epochOf(chatId), 1);

    const dev::ChatMember* sender = server.state().chat(chatId)->memberOf(ann.userId);
    Json items = Json::array();
    for (int i = 0; i < kBacklog; ++i) {
        const Json payload{{"t", "text"}, {"b", QStringLiteral("text %1").arg(i).toStdString()}};
        const std::optional<QString> ciphertext = await(ann.session->mls().encrypt(chatId, payload, ann.deviceId));
        ASSERT_TRUE(ciphertext);
        items.push_back(Json{{"queue_id", 1'000 + i},
                             {"chat_id", chatId},
                             {"message_id", QStringLiteral("k%1").arg(i).toStdString()},
                             {"ciphertext", ciphertext->toStdString()},
                             {"sender_member_id", sender->memberId},
                             {"sent_at", "2026-12-17T12:00:00.000Z"}});
    }
    closeSession(bob);
    bob.store->close();

    const QString storeName = QStringLiteral("msg_bob");
    for (const int killAfter : {1'100, 150}) {
        SCOPED_TRACE(killAfter);
        QTemporaryDir copy;
        copyTree(bob.dir.path(), copy.path());
        // The session that is killed, made here so that it holds the chat's devices without a request.
        std::unique_ptr<LocalStore> store = await(LocalStore::open(*bob.secure, copy.path(), storeName));
        auto session = std::make_unique<Session>(
            accountOf(bob), std::make_unique<Api>(base(), QString::fromLatin1(bob.token)), *store, bob.secure);
        await(SessionReceiveProbe::loadKeys(*session));
        await(session->loadCachedChats());
        ASSERT_FALSE(await(SessionReceiveProbe::recipients(*session, chatId)).isEmpty());

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int stored = 0;
            QObject::connect(session.get(), &Session::banner, [&stored, killAfter] {
                if (++stored == killAfter) ::raise(SIGKILL);
            });
            try {
                await(SessionReceiveProbe::receive(*session, items));
            } catch (...) {
            }
            ::_exit(0);
        }
        // A child stuck on something it cannot reach is stopped rather than waited for.
        int status = 0;
        QElapsedTimer waited;
        waited.start();
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (waited.elapsed() > 240'000) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the pass did not end";
            }
            ::usleep(2'000);
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the pass ran to its end";
        // What this process still holds of the store is older than the file: it is dropped unwritten.
        test::closeSession(session);
        store->close();

        store = await(LocalStore::open(*bob.secure, copy.path(), storeName));
        session = std::make_unique<Session>(
            accountOf(bob), std::make_unique<Api>(base(), QString::fromLatin1(bob.token)), *store, bob.secure);
        await(SessionReceiveProbe::loadKeys(*session));
        await(session->loadCachedChats());
        // Rows are stored a group at a time and announced after it: the k-th announcement comes with its
        // group stored.
        EXPECT_GE(await(store->messagesOf(chatId, kBacklog + 10)).size(), static_cast<size_t>(killAfter));
        QSet<qint64> acknowledged;
        if (const std::optional<Json> unacked = await(store->meta(QStringLiteral("unacked"))))
            if (const Json* list = json::find(*unacked, "m"); list && list->is_array())
                for (const Json& id : *list) acknowledged.insert(id.get<qint64>());
        Json again = Json::array();
        for (const Json& item : items)
            if (!acknowledged.contains(item["queue_id"].get<qint64>())) again.push_back(item);
        EXPECT_EQ(again.size(), items.size()) << "nothing of the killed pass was acknowledged";
        await(SessionReceiveProbe::receive(*session, again));

        const std::vector<Json> rows = await(store->messagesOf(chatId, kBacklog + 10));
        EXPECT_EQ(rows.size(), static_cast<size_t>(kBacklog));
        QSet<QString> bodies;
        int lockedRows = 0;
        for (const Json& row : rows) {
            bodies.insert(json::string(row, "body"));
            lockedRows += row["kind"] != "text";
        }
        EXPECT_EQ(bodies.size(), kBacklog);
        EXPECT_EQ(lockedRows, 0);
        EXPECT_EQ(ChatInfo(*await(store->chat(chatId))).unread(), kBacklog);
        test::closeSession(session);
        store->close();
    }
}

}  // namespace
