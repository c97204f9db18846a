// A session's sync loop against the local server hosted in-process: an item queued for the user reaches the
// session and is acknowledged, over the real-time connection within a second, and by the long poll when
// the real-time endpoint is switched off.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

dev::InboxItem sampleItem(const QString& messageId) {
    dev::InboxItem item;
    item.chatId = 42;
    item.messageId = messageId;
    item.ciphertext = QStringLiteral("mls1:AAAA");
    item.senderMemberId = 7;
    item.sentAt = QStringLiteral("2026-12-17T10:00:00.000Z");
    return item;
}

class SessionSyncDevServerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    dev::DevServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
    qint64 userId = 0;
    qint64 deviceId = 0;

    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_ann")));
    }
    void TearDown() override {
        if (session) session->dispose();
        test::waitUntil([&] { return server.realtime().connectedCount() == 0; });
        test::waitUntil([] { return false; }, 100);  // the aborted long poll ends
        session.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        store->close();
        NotifyCache::setFolder({});
    }

    void startSession() {
        dev::User& user = server.state().addUser(QStringLiteral("ann"));
        const dev::Device& device =
            server.state().addDevice(user.id, QStringLiteral("PC"), QStringLiteral("linux"));
        userId = user.id;
        deviceId = device.id;
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
        const QString token = QString::fromLatin1(device.token);
        Account account(base, userId, QStringLiteral("ann"), std::nullopt, deviceId, token);
        session = std::make_unique<Session>(account, std::make_unique<Api>(base, token), *store, secure);
        await(session->start());
    }

    // Queues an item and answers how long it took until the session had acknowledged it.
    qint64 deliver(const QString& messageId) {
        QElapsedTimer elapsed;
        elapsed.start();
        server.state().queueItemForUser(userId, sampleItem(messageId));
        EXPECT_FALSE(server.state().inbox(deviceId).empty());
        EXPECT_TRUE(test::waitUntil([&] { return server.state().inbox(deviceId).empty(); }, 10000));
        return elapsed.elapsed();
    }
};

TEST_F(SessionSyncDevServerTest, QueuedItemArrivesOverTheRealtimeConnectionWithinASecond) {
    startSession();
    ASSERT_TRUE(test::waitUntil([&] { return session->live(); }));
    EXPECT_LT(deliver(QStringLiteral("m1")), 1000);
    EXPECT_LT(deliver(QStringLiteral("m2")), 1000);
    EXPECT_TRUE(session->online());
}

TEST_F(SessionSyncDevServerTest, QueuedItemArrivesByLongPollWhenRealtimeIsOff) {
    server.state().realtime().enabled = false;
    startSession();
    // The first long poll is held open by the server when the item comes.
    ASSERT_TRUE(test::waitUntil([&] { return server.state().inbox(deviceId).empty(); }));
    test::waitUntil([] { return false; }, 300);
    EXPECT_LT(deliver(QStringLiteral("m1")), 3000);
    EXPECT_FALSE(session->live());
    EXPECT_EQ(server.realtime().connectedCount(), 0);
}

}  // namespace
