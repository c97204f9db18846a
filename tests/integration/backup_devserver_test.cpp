// Keyed backups against the local server: the account half it keeps, a backup made on one device and
// restored on a new device of the same account, and an account that has no half yet.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/backup/backup_keyed.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::signUp;

// Plays a device handover: a backup made on one Device is restored on another that shares nothing
// with it locally. Each Device owns its own key storage, store and session, built from an Account
// that signUp or signIn has obtained from the server. The backup travels as a plain byte array in
// the test body, outside the inner scope that closes the first device before the second signs in.
// What the second device cannot find in those bytes must come from the code or from the server.
struct Device {
    Device(const Account& account, const QString& dir) {
        QDir().mkpath(dir);
        store = await(LocalStore::open(*secure, dir, account.dbName()));
        // The session works on the opened store, so the store has to exist first; secure is ready
        // already, since member initialisers run before this body.
        session = std::make_unique<Session>(account, std::make_unique<Api>(account.server(), account.token()),
                                            *store, secure);
    }
    // Closes in the reverse order of opening, so the session is finished before the store under it
    // goes away.
    ~Device() {
        test::closeSession(session);
        store->close();
    }

    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
};

// Logs in with an Api that has no token yet and takes the new device id and token from the answer.
// The password has to match the one signUp registered.
Account signIn(const QString& base, const QString& username) {
    Api api(base);
    const Json answer = await(api.post("/auth/login", Json{{"username", username},
                                                          {"password", "correct horse"},
                                                          {"device_name", "Second PC"},
                                                          {"platform", "linux"}}));
    const Json& user = answer["user"];
    return Account(api.base(), user["id"].get<qint64>(), json::text(user["username"]), std::nullopt,
                   answer["device_id"].get<qint64>(), json::text(answer["token"]));
}

}  // namespace

TEST(BackupWithDevServer, AKeyedBackupRestoresOnANewDeviceOfTheSameAccountOnce) {
    // Server and folder are declared before the devices, so they are destroyed after them and
    // sessions close while both still exist.
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));

    const Account ann = signUp(server.base(), "ann_b", "Ann");
    const Account ben = signUp(server.base(), "ben_b", "Ben");
    Api annApi(ann.server(), ann.token());
    const Json created = await(annApi.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_b"}}}));
    const qint64 chatId = created["chat"]["id"].get<qint64>();

    QByteArray bytes;
    {
        Device first(ann, dir.filePath("ann1"));
        await(first.session->refreshChats());
        await(first.store->setLocal(chatId, Json{{"pinned", true}}));
        // Gives ids a0 to a4 on consecutive days: i = 3 makes a3 on day 04. The non-ASCII bodies
        // show that text survives the round trip.
        for (int i = 0; i < 5; ++i)
            await(first.store->putMessage(Json{{"id", "a" + std::to_string(i)},
                                               {"chat_id", chatId},
                                               {"at", "2026-12-0" + std::to_string(i + 1) + "T09:00:00.000Z"},
                                               {"body", "Ωmega " + std::to_string(i) + " 🙂"},
                                               {"mine", true}}));
        await(first.store->putFile("pic", chatId, QByteArray(3000, '\x7f')));
        // The code comes before the backup, because making it creates the key ring checked next.
        await(BackupKeyed::makeBackupKey(*first.session, "1470"));
        ASSERT_TRUE(await(BackupKeyed::backupRing(*first.session).read()).has_value());
        bytes = *await(BackupKeyed::makeKeyedBackup(*first.session, true));
    }

    Device second(signIn(server.base(), "ann_b"), dir.filePath("ann2"));
    // A new code on the new device asks the server again; the half stays the same, so old files still open.
    await(BackupKeyed::makeBackupKey(*second.session, "2222", true));
    // The result counts messages added, here all five. The file opens with 1470, the code it was
    // made under, although this device now uses 2222.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*second.session, bytes, "1470")), 5);
    EXPECT_EQ(second.store->restoredFiles, 1);
    EXPECT_EQ(await(second.store->messagesOf(chatId)).size(), 5u);
    EXPECT_EQ(await(second.store->message("a3")).value()["body"], "Ωmega 3 🙂");
    EXPECT_EQ(await(second.store->file("pic")), QByteArray(3000, '\x7f'));
    EXPECT_EQ(await(second.store->chat(chatId)).value()["local"]["pinned"], true);
    // A repeated restore adds nothing: the five messages are already there, so the count is 0.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*second.session, bytes, "1470")), 0);
    EXPECT_EQ(await(second.store->messagesOf(chatId)).size(), 5u);
    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*second.session, bytes, "2222")), BackupCodeException);

    // Ben never made a key ring, so the server keeps no half for him.
    Device benDevice(ben, dir.filePath("ben"));
    // The code is right here, so the failure comes from the account and has its own exception
    // type.
    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*benDevice.session, bytes, "1470")), BackupNoKeyException);
    NotifyCache::setFolder({});
}
