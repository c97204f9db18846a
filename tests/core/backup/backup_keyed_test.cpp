// Keyed backups of a signed-in account over a scripted server: the key ring made from the app-lock
// code, making and restoring keyed and password backups, and the vault section.
#include "core/backup/backup_keyed.h"

#include <gtest/gtest.h>

#include "core/backup/backup_vault.h"
#include "core/crypto/pin_keys.h"
#include "core/net/api.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"

// Swaps the vault state a Session holds in memory and leaves the stored "vault" record alone, so a
// test can open or close a vault without going through a PIN.
class SessionBackupProbe {
public:
    // A public key with no opened keys stands for a vault that exists but is closed; passing both
    // stands for an open one.
    static void setVault(Session& session, std::optional<QString> pub, std::optional<DeviceKeys> opened) {
        session.vaultPub_ = std::move(pub);
        session.vaultKey_ = std::move(opened);
    }
};

namespace {

using test::await;
using test::Reply;

// 32 bytes that the scripted server hands out as the account's half of the key. The tests also
// pass them straight to BackupKeys::open to look inside a file without a restore.
const QByteArray kHalf = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
// One path, two uses: making a ring POSTs to it, restoring a keyed backup GETs from it. The
// replies are scripted separately, so a test can break one and leave the other working.
const QString kBackupKey = QStringLiteral("/api/v1/me/backup-key");

// The time is the same for every row, so only the id tells messages apart. Restores are checked
// for adding each id once.
Json row(const std::string& id, qint64 chat, const std::string& body) {
    return Json{{"id", id}, {"chat_id", chat}, {"at", "2026-12-01T10:00:00.000Z"}, {"body", body}, {"mine", true}};
}

// A second installation of the same account, with its own secure store and local store.
struct OtherDevice {
    // Members are destroyed in reverse order, so the directory outlives the store opened in it and
    // the session that uses the store.
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;

    // Same user and account id as the first device but another token, directory and secure store.
    // It starts with no ring, no vault copy and no messages, so whatever a test finds here came
    // from the backup or the server.
    explicit OtherDevice(const QString& base) {
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_other")));
        const Account account(base, 1, QStringLiteral("alice"), std::nullopt, 12, QStringLiteral("tok2"),
                              QStringLiteral("acc-1"));
        session = std::make_unique<Session>(account, std::make_unique<Api>(base, QStringLiteral("tok2")), *store,
                                            secure);
    }
    // The order matters: the session was given a reference to the store, so it must be gone before
    // the store closes.
    ~OtherDevice() {
        session->dispose();
        // The condition never holds, so the wait runs to its limit. That leaves a gap between
        // dispose() and freeing the session, in which the object still exists.
        test::waitUntil([] { return false; }, 20);
        session.reset();
        store->close();
    }
};

// Signed-in device with one group chat, three messages and one file. It makes no key ring: each
// test that needs one calls makeBackupKey itself.
class BackupKeyedTest : public test::SessionHarness {
protected:
    void SetUp() override {
        // The server lists the hidden chat too: chats it leaves out are removed from the device.
        const Json bob{{"user", {{"user_id", 109}, {"username", "bob"}}},
                       {"threads", Json::array({Json{{"id", 9}, {"type", "direct"}}})}};
        // Scripted before openSession, so the replies are in place whenever the session first
        // asks.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"people", Json::array({bob})},
                                                           {"groups", Json::array({Json{{"id", 5}, {"type", "group"}, {"title", "Ñandú"}}})},
                                                           {"requests", Json::array()}}));
        server.on("GET", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
        server.on("POST", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
        openSession(QStringLiteral("msg_acc_1"));
        await(store->putChat(5, Json{{"id", 5}, {"type", "group"}}));
        // "unread" is set beside "pinned" so that a restore can show which of the two travels:
        // only "pinned" may come back.
        await(store->setLocal(5, Json{{"pinned", true}, {"unread", 2}}));
        // These three rows, m0 to m2, are the 3 that first restores return further down.
        for (int i = 0; i < 3; ++i) await(store->putMessage(row("m" + std::to_string(i), 5, "Größe " + std::to_string(i) + " ✓")));
        await(store->putFile("photo", 5, QByteArray("\x89PNG\r\n", 6)));
    }

    // Returns the raw stored text, or nothing if no ring is kept. Comparing two results shows
    // whether the ring was rewritten, not just whether one exists.
    std::optional<QString> ring() {
        const QString name = BackupKeyed::backupRing(*session).name();
        return secure->values().contains(name) ? std::optional(secure->values()[name]) : std::nullopt;
    }
};

TEST_F(BackupKeyedTest, TheKeyRingIsMadeOnceFromTheCodeAndAgainWhenTheCodeChanges) {
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    EXPECT_EQ(server.count("POST", kBackupKey), 1);
    // The request body is an empty object: the code is not sent to the server in it.
    EXPECT_EQ(server.requests("POST", kBackupKey).at(0).json(), Json::object());
    const auto first = ring();
    ASSERT_TRUE(first.has_value());

    // Unlocking again with a ring kept asks the server nothing.
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    EXPECT_EQ(server.count("POST", kBackupKey), 1);
    EXPECT_EQ(ring(), first);

    // makeKeyedBackup takes no code; it works from the ring kept at this moment. This file is
    // therefore tied to "1234" even after the ring is replaced below.
    const QByteArray before = *await(BackupKeyed::makeKeyedBackup(*session, false));
    // A new code always makes a new ring; older files still open with the old code only.
    await(BackupKeyed::makeBackupKey(*session, "0-4-8", true));
    EXPECT_EQ(server.count("POST", kBackupKey), 2);
    // The server gives the same half both times, so the difference comes from what the device
    // adds.
    EXPECT_NE(ring(), first);
    const QByteArray after = *await(BackupKeyed::makeKeyedBackup(*session, false));
    // 0 is a success here: the file opened, but this device already holds all three messages. A
    // wrong code throws instead of returning 0.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*session, before, "1234")), 0);
    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*session, before, "0-4-8")), BackupCodeException);
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*session, after, "0-4-8")), 0);
    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*session, after, "1234")), BackupCodeException);

    await(BackupKeyed::backupRing(*session).forget());
    // With no ring the result is empty rather than an exception, so callers must check it before
    // dereferencing.
    EXPECT_FALSE(await(BackupKeyed::makeKeyedBackup(*session, true)).has_value());
}

TEST_F(BackupKeyedTest, AKeyRingThatCannotBeMadeLeavesNothingAndTheNextUnlockTriesAgain) {
    // A server error, a null key, and a well-formed reply whose key decodes to 5 bytes instead of
    // 32.
    const std::vector<Reply> refusals{Reply::json(Json{{"message", "busy"}}, 503), Reply::json(Json{{"key", nullptr}}),
                                      Reply::json(Json{{"key", "c2hvcnQ="}})};
    for (const Reply& refusal : refusals) {
        server.on("POST", kBackupKey, refusal);
        // The call must finish without throwing, because an exception would escape await and fail
        // the test. The failure shows only in the missing ring.
        await(BackupKeyed::makeBackupKey(*session, "1234"));
        EXPECT_FALSE(ring().has_value());
    }
    secure->setUnavailable(true);
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    secure->setUnavailable(false);
    EXPECT_FALSE(ring().has_value());

    server.on("POST", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
    // No force flag is needed: with no ring kept, an ordinary unlock asks the server again.
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    EXPECT_TRUE(ring().has_value());
}

TEST_F(BackupKeyedTest, AKeyedBackupRestoredOnAFreshDeviceAddsEveryMessageOnce) {
    await(BackupKeyed::makeBackupKey(*session, "2580"));
    const QByteArray bytes = *await(BackupKeyed::makeKeyedBackup(*session, true));
    const Json file = Json::parse(bytes.toStdString());
    // These fields are read from the file before any decryption, so they are visible without the
    // code.
    EXPECT_EQ(file["account"], 1);
    EXPECT_EQ(file["username"], "alice");
    EXPECT_EQ(file["media"], true);
    EXPECT_EQ(file["kdf"]["m"], 19456);
    // No vault on this device: no vault section.
    const Json payload = await(BackupKeys::open(bytes, "2580", kHalf));
    EXPECT_FALSE(payload.contains("vault"));

    OtherDevice fresh(server.base());
    // The fresh device has no ring, so the code and the half fetched from the server must be
    // enough to open the file. The result counts messages; files are counted apart, in
    // restoredFiles.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*fresh.session, bytes, "2580")), 3);
    EXPECT_EQ(fresh.store->restoredFiles, 1);
    EXPECT_EQ(await(fresh.store->messagesOf(5)).size(), 3u);
    EXPECT_EQ(await(fresh.store->message("m1")).value()["body"], "Größe 1 ✓");
    EXPECT_EQ(await(fresh.store->file("photo")), QByteArray("\x89PNG\r\n", 6));
    // The chat came back from the server's listing; its device-only map from the backup, without unread.
    EXPECT_EQ(await(fresh.store->chat(5)).value()["local"], (Json{{"pinned", true}}));
    ASSERT_TRUE(fresh.session->chatById(5).has_value());

    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*fresh.session, bytes, "2580")), 0);
    // The counter went from 1 back to 0, so it describes the latest restore and is not a running
    // total.
    EXPECT_EQ(fresh.store->restoredFiles, 0);
    EXPECT_EQ(await(fresh.store->messagesOf(5)).size(), 3u);

    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*fresh.session, bytes, "2581")), BackupCodeException);
}

TEST_F(BackupKeyedTest, WithoutAnAccountHalfTheRestoreStopsBeforeReadingTheFile) {
    // A null key, a key of the wrong type and no key at all must end in the same exception.
    for (const Json& answer : {Json{{"key", nullptr}}, Json{{"key", 5}}, Json::object()}) {
        server.on("GET", kBackupKey, Reply::json(answer));
        try {
            // The bytes are not a backup, so a format error here would mean the file was read
            // before the account's half was checked.
            await(BackupKeyed::restoreKeyedBackup(*session, "not a backup at all", "1234"));
            ADD_FAILURE();
        } catch (const BackupNoKeyException& e) {
            EXPECT_STREQ(e.what(), "This account has no backup key, so this backup can't be opened here. Sign in "
                                   "with the account that made it.");
        }
    }
    server.on("GET", kBackupKey, Reply::json(Json{{"message", "Server error."}}, 500));
    // A failed request stays an ApiException. Reporting it as a missing key would wrongly tell the
    // user to switch accounts.
    EXPECT_THROW(await(BackupKeyed::restoreKeyedBackup(*session, "x", "1234")), ApiException);

    // With a usable half the same bytes now get as far as the format check, which proves the order
    // from the other side.
    server.on("GET", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
    try {
        await(BackupKeyed::restoreKeyedBackup(*session, "not a backup at all", "1234"));
        ADD_FAILURE();
    } catch (const BackupFormatError& e) {
        EXPECT_STREQ(e.what(), "This is not a Quilvaret backup.");
    }
}

TEST_F(BackupKeyedTest, ThePasswordBackupRestoresOnAFreshDeviceOnce) {
    // No ring has been made in this test: a password backup depends on neither the app-lock code
    // nor the account's half.
    const QByteArray bytes = await(session->makeBackup(QStringLiteral("långt lösenord"), true));
    EXPECT_EQ(Backup::header(bytes).value()["username"], "alice");

    OtherDevice fresh(server.base());
    try {
        await(fresh.session->restoreBackup(bytes, "wrong password"));
        ADD_FAILURE();
    } catch (const BackupPasswordException& e) {
        EXPECT_STREQ(e.what(), "Wrong backup password.");
    }
    // Still 3 after the wrong password, so the failed attempt stored no messages.
    EXPECT_EQ(await(fresh.session->restoreBackup(bytes, QStringLiteral("långt lösenord"))), 3);
    EXPECT_EQ(await(fresh.store->file("photo")), QByteArray("\x89PNG\r\n", 6));
    EXPECT_EQ(await(fresh.session->restoreBackup(bytes, QStringLiteral("långt lösenord"))), 0);
    EXPECT_EQ(await(fresh.store->messagesOf(5)).size(), 3u);

    // Offline, the messages still come back; local maps of chats not known yet are passed over.
    OtherDevice offline(server.base());
    // Changed after the device is built, so the chat listing fails during the restore and must not
    // abort it.
    server.on("GET", "/api/v1/chats", Reply::json(Json{{"message", "down"}}, 503));
    EXPECT_EQ(await(offline.session->restoreBackup(bytes, QStringLiteral("långt lösenord"))), 3);
    EXPECT_FALSE(await(offline.store->chat(5)).has_value());
}

// Adds a vault to the same device: hidden chat 9 with two sealed messages, and a key ring for
// "1234". The vault PIN used in the tests, "7777", is separate from that code.
class BackupVaultTest : public BackupKeyedTest {
protected:
    DeviceKeys vault = DeviceKeys::generate();

    void SetUp() override {
        BackupKeyedTest::SetUp();
        // "x" and "y" are placeholders that no PIN can open. A usable salt and private key in a
        // backup must therefore come from keepVaultForBackups, not from this record.
        await(store->setMeta("vault", Json{{"pub", vault.publicB64().toStdString()}, {"salt", "x"}, {"priv", "y"}}));
        await(store->putChat(9, Json{{"id", 9}, {"type", "direct"}}));
        await(store->setLocal(9, Json{{"vault", true}, {"last_text", "Hidden"}}));
        // The second argument seals the row to the vault. The public key is enough for that, so
        // the vault need not be open.
        await(store->putMessage(row("h1", 9, "secret ☂"), vault.publicB64()));
        await(store->putMessage(row("h2", 9, "secret ☃"), vault.publicB64()));
        await(BackupKeyed::makeBackupKey(*session, "1234"));
    }
    void openVault() { SessionBackupProbe::setVault(*session, vault.publicB64(), vault); }
    void closeVault() { SessionBackupProbe::setVault(*session, vault.publicB64(), std::nullopt); }
};

TEST_F(BackupVaultTest, TheVaultTravelsInKeyedBackupsEvenWhileItIsClosed) {
    // No copy kept yet: the backup is made without the vault.
    closeVault();
    EXPECT_FALSE(await(BackupKeys::open(*await(BackupKeyed::makeKeyedBackup(*session, false)), "1234", kHalf)).contains("vault"));
    // A closed vault keeps no copy.
    await(BackupVault::keepVaultForBackups(*session, "7777"));
    EXPECT_FALSE(secure->values().contains("vaultbk:acc-1"));

    openVault();
    await(BackupVault::keepVaultForBackups(*session, "7777", true));
    const QString copy = secure->values().value("vaultbk:acc-1");
    const Json kept = Json::parse(copy.toStdString());
    // Checks the order as well as the names: an object sorted by key would give priv, pub, salt.
    EXPECT_EQ((std::vector<std::string>{"pub", "salt", "priv"}),
              (std::vector<std::string>{kept.begin().key(), std::next(kept.begin()).key(), std::next(kept.begin(), 2).key()}));
    // A later opening with a copy of this vault kept writes nothing new.
    await(BackupVault::keepVaultForBackups(*session, "7777"));
    EXPECT_EQ(secure->values().value("vaultbk:acc-1"), copy);
    closeVault();

    // The vault is closed at this point, so its section has to be built from the kept copy and the
    // sealed rows, without the private key in memory.
    const QByteArray bytes = *await(BackupKeyed::makeKeyedBackup(*session, false));
    const Json payload = await(BackupKeys::open(bytes, "1234", kHalf));
    ASSERT_TRUE(payload.contains("vault"));
    EXPECT_EQ((std::vector<std::string>{"chats_local", "messages", "files", "vault"}),
              (std::vector<std::string>{payload.begin().key(), std::next(payload.begin()).key(),
                                        std::next(payload.begin(), 2).key(), std::next(payload.begin(), 3).key()}));
    EXPECT_EQ(payload["vault"]["key"], kept);
    EXPECT_EQ(payload["vault"]["rows"].size(), 2u);
    EXPECT_EQ(payload["messages"].size(), 3u);
    EXPECT_EQ(bytes.indexOf("secret"), -1);

    // A device without a vault takes the backup's vault, and the old vault PIN opens it.
    OtherDevice fresh(server.base());
    // 3 and not 5: the two vault rows are restored but not counted.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*fresh.session, bytes, "1234")), 3);
    EXPECT_EQ(fresh.session->vaultPub(), vault.publicB64());
    const Json record = await(fresh.store->meta("vault")).value();
    EXPECT_EQ(record, (Json{{"pub", kept["pub"]}, {"salt", kept["salt"]}, {"priv", kept["priv"]}}));
    // Repeats what unlocking needs: the key derived from the PIN and the record's salt must
    // decrypt "priv" to the original key pair.
    const QByteArray pinKey = PinKeys::derive("7777", QByteArray::fromBase64(QByteArray::fromStdString(record["salt"])));
    EXPECT_EQ(DeviceKeys::fromStorage(PinKeys::decryptString(pinKey, QString::fromStdString(record["priv"]))), vault);
    EXPECT_TRUE(await(fresh.store->hasMessage("h1")));
    // hasMessage sees sealed rows while message() returns nothing for them, so a restored hidden
    // message does not surface as a plain one.
    EXPECT_FALSE(await(fresh.store->message("h1")).has_value());
    EXPECT_EQ(await(fresh.store->chat(9)).value()["local"]["vault"], true);
    // Again: nothing more.
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*fresh.session, bytes, "1234")), 0);
    // The return value does not count vault rows, so duplicates would only show here: still 2
    // after the second restore.
    EXPECT_EQ(await(fresh.store->exportVault(false))["rows"].size(), 2u);
}

TEST_F(BackupVaultTest, AnotherVaultsSectionIsSkippedAndTheMessagesStillComeBack) {
    openVault();
    await(BackupVault::keepVaultForBackups(*session, "7777"));
    const QByteArray bytes = *await(BackupKeyed::makeKeyedBackup(*session, false));

    OtherDevice other(server.base());
    const DeviceKeys theirs = DeviceKeys::generate();
    const Json theirRecord{{"pub", theirs.publicB64().toStdString()}, {"salt", "s"}, {"priv", "p"}};
    // This device has its own vault before the restore, so the public keys differ and the section
    // must not replace its record.
    await(other.session->adoptVault(theirRecord));
    EXPECT_EQ(await(BackupKeyed::restoreKeyedBackup(*other.session, bytes, "1234")), 3);
    EXPECT_EQ(await(other.store->meta("vault")), theirRecord);
    EXPECT_EQ(other.session->vaultPub(), theirs.publicB64());
    EXPECT_FALSE(await(other.store->hasMessage("h1")));

    // Malformed sections are skipped the same way.
    for (const Json& section : {Json{{"rows", Json::object()}}, Json{{"key", {{"pub", 1}, {"salt", "s"}, {"priv", "p"}}}},
                                Json{{"key", "text"}}})
        EXPECT_EQ(await(BackupVault::restoreVault(*other.session, section)), 0);

    // A copy of an older vault is left out of new backups.
    SessionBackupProbe::setVault(*session, theirs.publicB64(), std::nullopt);
    const Json payload = await(BackupKeys::open(*await(BackupKeyed::makeKeyedBackup(*session, false)), "1234", kHalf));
    EXPECT_FALSE(payload.contains("vault"));
}

}  // namespace
