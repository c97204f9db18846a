// Sending against the local server hosted in-process: a text sent in a direct chat is queued for the other
// person's device and for the sender's other device, never for the sending device, and the other person's
// device key opens it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/store/notify_cache.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

// The server runs inside the test's own process, so a test reads its queues straight from
// server.state() while the session still talks to it over HTTP. Users, devices and the chat have
// to exist before openSession, which needs the device's id and token and fetches the chat list
// once.
class SendDevServerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    dev::DevServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;

    void SetUp() override {
        // Port 0 lets the system pick a free port; openSession asks server.port() for the one it
        // got.
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_ann")));
    }
    void TearDown() override {
        if (session) session->dispose();
        // The condition never holds, so this wait runs its full 50 ms and gives requests cut off
        // by dispose() time to end while the session object still exists.
        test::waitUntil([] { return false; }, 50);
        session.reset();
        // Objects given to deleteLater() go away when their DeferredDelete event is handled.
        // Sending those events by hand removes them now, before the store is closed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        store->close();
        NotifyCache::setFolder({});
    }

    // Puts the public key on the server's record directly, because these sessions never run
    // start(). The caller keeps the private half and uses it to open what was sealed for this
    // device.
    dev::Device& addDevice(qint64 userId, const DeviceKeys& keys) {
        dev::Device& device = server.state().addDevice(userId, QStringLiteral("PC"), QStringLiteral("linux"));
        device.identityKey = keys.publicB64();
        return device;
    }

    // A session of the device whose chat list has been fetched (nothing else of the start runs).
    void openSession(qint64 userId, const dev::Device& device) {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
        const QString token = QString::fromLatin1(device.token);
        Account account(base, userId, QStringLiteral("ann"), std::nullopt, device.id, token);
        session = std::make_unique<Session>(account, std::make_unique<Api>(base, token), *store, secure);
        // Sending needs the chat to be known to the session, so its list is fetched here. With
        // start() left out, the tests can count what lies in the server's inboxes.
        await(session->refreshChats());
    }
};

// Ann has two devices and Bob one, so one text has to become exactly two queued items: one for
// Bob's device and one for Ann's other device.
TEST_F(SendDevServerTest, TextReachesTheOtherDevicesOfTheChatSealedForEach) {
    const DeviceKeys annKeys = DeviceKeys::generate();
    const DeviceKeys annOtherKeys = DeviceKeys::generate();
    const DeviceKeys bobKeys = DeviceKeys::generate();
    const qint64 ann = server.state().addUser(QStringLiteral("ann")).id;
    const qint64 bob = server.state().addUser(QStringLiteral("bob")).id;
    const dev::Device& annDevice = addDevice(ann, annKeys);
    const dev::Device& annOther = addDevice(ann, annOtherKeys);
    const dev::Device& bobDevice = addDevice(bob, bobKeys);
    const qint64 chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann, {bob}).id;

    openSession(ann, annDevice);
    ASSERT_TRUE(session->chatById(chatId));
    await(session->sendText(chatId, QStringLiteral("hello bob")));

    // The sending device keeps its own copy in its store, so nothing may be queued back to it.
    EXPECT_TRUE(server.state().inbox(annDevice.id).empty());
    ASSERT_EQ(server.state().inbox(bobDevice.id).size(), 1u);
    ASSERT_EQ(server.state().inbox(annOther.id).size(), 1u);
    const dev::InboxItem& item = server.state().inbox(bobDevice.id).front();
    EXPECT_EQ(item.chatId, chatId);
    // Opening takes the receiving device's id as well as its keys, so the item has to be sealed
    // for this very device. The opened payload holds its type in "t" and its text in "b".
    const std::optional<Json> opened = Sealed::open(item.ciphertext, bobDevice.id, bobKeys);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["t"], "text");
    EXPECT_EQ((*opened)["b"], "hello bob");
    EXPECT_TRUE(
        Sealed::open(server.state().inbox(annOther.id).front().ciphertext, annOther.id, annOtherKeys));

    // The message id on Bob's queued item is also the key of the sender's own row, which ties the
    // two copies together.
    const std::optional<Json> stored = await(store->message(item.messageId));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"], 1);
    EXPECT_EQ((*stored)["body"], "hello bob");
}

}  // namespace
