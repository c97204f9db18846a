/*
 * Runs automatic backups against a real session whose server is scripted, where the neighbouring
 * tests use a made-up source. One test follows a backup through its life: turning it on stores the
 * password, writes a file and saves the record, a keyed backup follows once a key exists, and
 * turning it off removes the password again. The object belongs to its session and ends with it.
 */
#include "core/backup/auto_backup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "core/backup/backup.h"
#include "core/backup/backup_keyed.h"
#include "core/backup/backup_keys.h"
#include "core/base/clock.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

// 32 bytes, a0 to bf. The server gives the same ones in base64 to GET and POST, so reading the key
// and making it agree.
const QByteArray kHalf = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const QString kBackupKey = QStringLiteral("/api/v1/me/backup-key");

class AutoBackupSessionTest : public test::SessionHarness {
protected:
    void SetUp() override {
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"people", Json::array()}, {"groups", Json::array()}, {"requests", Json::array()}}));
        server.on("GET", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
        server.on("POST", kBackupKey, Reply::json(Json{{"key", kHalf.toBase64().toStdString()}}));
        openSession(QStringLiteral("msg_acc_1"));
    }
};

TEST_F(AutoBackupSessionTest, OnePerSessionWritingItsRecordPasswordAndFiles) {
    AutoBackup* backup = AutoBackup::autoBackupFor(*session);
    // A second request gives the same object, so both callers share one schedule and one state.
    EXPECT_EQ(AutoBackup::autoBackupFor(*session), backup);
    const QString folder = dir.filePath("backups");
    await(backup->setDir(folder));

    await(backup->turnOn("weekly", "correct horse"));
    const QString pwKey = "autobackup.pw:" + session->account().id();
    EXPECT_EQ(secure->values().value(pwKey), "correct horse");
    ASSERT_TRUE(backup->path().has_value()) << backup->error().value_or("").toStdString();
    EXPECT_TRUE(QFileInfo(*backup->path()).fileName().startsWith(backup->passwordPrefix()));
    EXPECT_TRUE(backup->passwordPrefix().startsWith("quilvaret-password-alice-"));
    const auto bytes = await(backup->latest());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NO_THROW(await(Backup::open(*bytes, "correct horse")));
    const auto record = await(store->meta("autobackup"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("every"), "weekly");
    EXPECT_EQ(record->at("dir"), folder.toStdString());

    // Without a key ring no keyed backup is made; with one, a keyed file of this account is.
    Clock::setNowForTest(Clock::now().addSecs(3600));
    // The hour that has just passed is longer than the 59 minutes a keyed run waits after a
    // password backup. Nothing comes back because the key ring is missing, not because it is too
    // early.
    EXPECT_EQ(await(backup->runKeyed()), std::nullopt);
    await(BackupKeyed::makeBackupKey(*session, "1234"));
    const auto keyed = await(backup->runKeyed());
    ASSERT_TRUE(keyed.has_value()) << backup->error().value_or("").toStdString();
    EXPECT_TRUE(QFileInfo(*keyed).fileName().startsWith(backup->mediaPrefix()));
    const auto newest = await(backup->newestKeyed(true));
    ASSERT_TRUE(newest.has_value());
    const auto header = BackupKeys::header(newest->first);
    ASSERT_TRUE(header.has_value());
    // The header holds the user id, while the password above is stored under the account's id().
    EXPECT_EQ(header->account, session->account().userId());

    await(backup->turnOff());
    EXPECT_FALSE(secure->values().contains(pwKey));

    // It goes with its session.
    QPointer<AutoBackup> watch(backup);
    session->dispose();
    session.reset();
    // QPointer turns null when its object is deleted; the plain pointer must not be used from here
    // on.
    EXPECT_TRUE(watch.isNull());
}

}  // namespace
