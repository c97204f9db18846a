// Two accounts on the real local server: a direct chat between them shows up in both sessions' chat lists
// under the other person's name, and each device's identity key reaches the server once.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/crypto/device_keys.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::signUp;

// One signed-in device: its own key store, local store and session.
struct Device {
    // The folder is created first because it lies below the test's temporary one. The store is
    // opened before the session, which is built on it, and the secure store exists by then because
    // member initialisers run before this body.
    Device(const Account& account, const QString& dir) : account(account) {
        QDir().mkpath(dir);
        store = await(LocalStore::open(*secure, dir, account.dbName()));
        session = std::make_unique<Session>(account, std::make_unique<Api>(account.server(), account.token()),
                                            *store, secure);
    }
    // The session is stopped and destroyed before the store is closed, so it cannot use a closed
    // store.
    ~Device() {
        session->dispose();
        session.reset();
        store->close();
    }

    Account account;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
};

}  // namespace

// The server is a separate process here, so the test sees its state through its answers alone. Ann
// creates the chat over the API before either session starts, and both sessions then have to find
// it by themselves.
TEST(SessionWithDevServer, BothSidesListTheirDirectChatUnderTheOtherPersonsName) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    // This folder is one setting for the whole process, shared by both devices, so the test clears
    // it again at its end.
    NotifyCache::setFolder(dir.filePath("files"));

    const Account ann = signUp(server.base(), "ann_s", "Ann");
    const Account ben = signUp(server.base(), "ben_s", "Ben");
    Api annApi(ann.server(), ann.token());
    const Json created = await(annApi.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_s"}}}));
    const qint64 chatId = created["chat"]["id"].get<qint64>();

    {
        // Both devices live in this inner block, so their sessions end before the checks on plain
        // API calls that follow, while the server is still running.
        Device annDevice(ann, dir.filePath("ann"));
        Device benDevice(ben, dir.filePath("ben"));
        await(annDevice.session->start());
        await(benDevice.session->start());
        // start() may return before the chat list has come in, so the test polls both sessions for
        // up to ten seconds before it reads the chat.
        const auto listed = [chatId](const Device& device) {
            return device.session->chatById(chatId).has_value();
        };
        ASSERT_TRUE(test::waitUntil([&] { return listed(annDevice) && listed(benDevice); }, 10000));

        EXPECT_EQ(annDevice.session->chatById(chatId)->name(), "Ben");
        EXPECT_EQ(benDevice.session->chatById(chatId)->name(), "Ann");
        // Whoever creates a chat is its owner, and that holds for a direct chat too.
        EXPECT_EQ(annDevice.session->chatById(chatId)->myRole(), "owner");
        // The chat Ann started is new to Ben only after a first listing; his first listing marks nothing.
        EXPECT_FALSE(benDevice.session->chatById(chatId)->markedUnread());
        // The store remembers the id of the device whose key was uploaded, not a plain yes.
        // Comparing it with the account's device id shows that each session recorded its own
        // upload.
        for (const Device* device : {&annDevice, &benDevice}) {
            const auto uploaded = await(device->store->meta("key_uploaded"));
            EXPECT_EQ(uploaded, Json(device->account.deviceId()));
        }
    }

    // The chat details answer members only.
    const Account cid = signUp(server.base(), "cid_s", "Cid");
    Api cidApi(cid.server(), cid.token());
    // The call is expected to throw. ADD_FAILURE catches the case where it does not, since the
    // check on the status would then be skipped without a word.
    try {
        await(cidApi.get(QStringLiteral("/chats/%1").arg(chatId)));
        ADD_FAILURE() << "a stranger read the chat";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.status(), 403);
    }
    // The same request from a member succeeds. The "other" field depends on who asks: for Ann it
    // is Ben.
    const Json details = await(annApi.get(QStringLiteral("/chats/%1").arg(chatId)));
    EXPECT_EQ(details["chat"]["member_count"], 2);
    EXPECT_EQ(details["chat"]["other"]["username"], "ben_s");
    NotifyCache::setFolder({});
}

// Goes through refused input first, then repeated calls that must not create anything twice, and
// last the rule that a device's identity key cannot be exchanged.
TEST(SessionWithDevServer, ChatRoutesCheckTheirInputAndTheIdentityKey) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const Account ann = signUp(server.base(), "ann_r", "");
    signUp(server.base(), "ben_r", "Ben");
    Api api(ann.server(), ann.token());
    // Reduces a call to its status so that each case fits on one line, with any success counted as
    // 200. Both returns must have the same type for the lambda's return type to be deduced.
    const auto status = [](QCoro::Task<Json> task) {
        try {
            await(std::move(task));
            return 200;
        } catch (const ApiException& e) {
            return e.status();
        }
    };

    // An unknown chat gives 404, unlike the 403 a stranger gets for a chat that exists.
    EXPECT_EQ(status(api.get("/chats/999")), 404);
    // Three ways a chat request can be wrong: nobody has that username, the only person named is
    // the caller, and the type is not a known one.
    EXPECT_EQ(status(api.post("/chats", Json{{"type", "direct"}, {"usernames", {"nobody_here"}}})), 422);
    EXPECT_EQ(status(api.post("/chats", Json{{"type", "direct"}, {"usernames", {"ann_r"}}})), 422);
    EXPECT_EQ(status(api.post("/chats", Json{{"type", "secret"}, {"usernames", {"ben_r"}}})), 422);
    // Creating the same direct chat twice has to return the first one's id, so two people share
    // one direct chat however often either asks.
    const Json first = await(api.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_r"}}}));
    const Json again = await(api.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_r"}}}));
    EXPECT_EQ(first["chat"]["id"], again["chat"]["id"]);
    await(api.post("/chats", Json{{"type", "group"}, {"usernames", {"ben_r"}}, {"title", "Team"}}));
    const Json listing = await(api.get("/chats"));
    // Direct chats are listed by person, each with its threads, and groups stand apart. Ben is in
    // the group as well, yet he appears once under people, with the direct chat as his first
    // thread.
    ASSERT_EQ(listing["people"].size(), 1u);
    EXPECT_EQ(listing["people"][0]["user"]["username"], "ben_r");
    EXPECT_EQ(listing["people"][0]["threads"][0]["id"], first["chat"]["id"]);
    ASSERT_EQ(listing["groups"].size(), 1u);
    EXPECT_EQ(listing["groups"][0]["title"], "Team");
    // With no requests the field still has to be an empty array, neither missing nor null.
    EXPECT_EQ(listing["requests"], Json::array());

    const QString key = DeviceKeys::generate().publicB64();
    // The malformed key is tried while no key is set, so its 422 comes from the format. Sending
    // the accepted key again is fine, which lets a device repeat an upload whose answer it never
    // got.
    EXPECT_EQ(status(api.put("/devices/current/key", Json{{"identity_key", "not a key"}})), 422);
    EXPECT_EQ(status(api.put("/devices/current/key", Json{{"identity_key", key}})), 200);
    EXPECT_EQ(status(api.put("/devices/current/key", Json{{"identity_key", key}})), 200);
    // A valid but different key is refused once one is set, and the error names identity_key.
    try {
        await(api.put("/devices/current/key", Json{{"identity_key", DeviceKeys::generate().publicB64()}}));
        ADD_FAILURE() << "a second identity key replaced the first";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.status(), 422);
        EXPECT_TRUE(e.errors().contains("identity_key"));
    }
}
