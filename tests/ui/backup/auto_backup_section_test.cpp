// The automatic-backup section, the restore offer, and automatic backups in a running home shell on the
// test's clock.
#include "ui/backup/auto_backup_section.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "backup_fixture.h"
#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/backup/backup.h"
#include "core/chat/labels.h"
#include "platform/secure_key_value.h"
#include "ui/backup/backup_duties.h"
#include "ui/shell/home_shell.h"

namespace {

using test::await;
using test::waitUntil;

class AutoBackupSectionTest : public test::BackupTest {
protected:
    BackupScreen* openPage() {
        page = show(new BackupScreen(session()), QStringLiteral("BackupScreen"));
        return page;
    }
    void choose(const QString& every) {
        tap(QStringLiteral("auto-backup-every"));
        tap(QStringLiteral("pick-") + every);
    }
    QString passwordEntry() { return QStringLiteral("autobackup.pw:") + session().account().id(); }
    Tile* resultRow() { return waitShown<Tile>(QStringLiteral("auto-backup-result")); }

    BackupScreen* page = nullptr;
};

TEST_F(AutoBackupSectionTest, OffShowsOnlyTheScheduleAndOnAsksAPasswordAndBacksUp) {
    seedChats({test::groupChat(5, "Hikers")});
    message(5, "m1", "Up the hill at nine");
    openPage();
    ASSERT_NE(waitShown(QStringLiteral("auto-backup-off")), nullptr);
    EXPECT_EQ(tile(QStringLiteral("auto-backup-every"))->line(), "Off");
    for (const char* key : {"auto-backup-files", "auto-backup-folder", "auto-backup-result", "auto-backup-now"})
        EXPECT_EQ(shown(QString::fromLatin1(key)), nullptr) << key;
    EXPECT_TRUE(labelText(QStringLiteral("auto-backup-keyed")).startsWith("Turn on the app lock"));
    screens::save(navigator.get(), QStringLiteral("backup-section-off"), {1280, 1100});

    choose(QStringLiteral("daily"));
    answerPassword(QStringLiteral("correct horse"));
    ASSERT_TRUE(waitUntil([&] { return automatic().passwordPath().has_value(); }, 20000));
    EXPECT_EQ(secure()->values().value(passwordEntry()), "correct horse");
    ASSERT_NE(waitShown(QStringLiteral("auto-backup-copy")), nullptr);
    EXPECT_TRUE(waitUntil([&] { return resultRow() && resultRow()->title().startsWith("Last one: "); }));
    EXPECT_EQ(resultRow()->line(), "The newest 3 are kept. They open with your backup password.");
    EXPECT_EQ(tile(QStringLiteral("auto-backup-every"))->line(), "Every day");
    EXPECT_EQ(tile(QStringLiteral("auto-backup-folder"))->line(), folder());
    EXPECT_EQ(inFolder().size(), 1);
    screens::save(navigator.get(), QStringLiteral("backup-section-daily"), {1280, 1100});

    // Weekly with a password kept: no dialog. "Back up now" makes one more.
    choose(QStringLiteral("weekly"));
    EXPECT_TRUE(waitUntil([&] { return automatic().every() == QStringLiteral("weekly"); }));
    EXPECT_FALSE(passwordShown());
    later(1000);
    tap(QStringLiteral("auto-backup-now"));
    EXPECT_TRUE(waitUntil([&] { return inFolder().size() == 2; }, 20000));

    // A copy of the newest, saved elsewhere; once its file has gone, it says so.
    saveTo = path("copy.msgbackup");
    tap(QStringLiteral("auto-backup-copy"));
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith("Backup ready ("); }, 20000));
    EXPECT_EQ(proposedNames.last(), QFileInfo(*automatic().passwordPath()).fileName());
    hideToasts();
    ASSERT_TRUE(QFile::remove(*automatic().passwordPath()));
    tap(QStringLiteral("auto-backup-copy"));
    ASSERT_TRUE(waitToast("The last backup isn't there any more. Click Back up now."));

    // Off deletes the password and leaves the files; on again asks for a new one.
    choose(QStringLiteral("off"));
    EXPECT_TRUE(waitUntil([&] { return !secure()->values().contains(passwordEntry()); }));
    EXPECT_NE(waitShown(QStringLiteral("auto-backup-off")), nullptr);
    EXPECT_EQ(inFolder().size(), 1);
    choose(QStringLiteral("weekly"));
    ASSERT_NE(waitShown(QStringLiteral("backup-password")), nullptr);
    answerPassword(std::nullopt);
    EXPECT_FALSE(automatic().every().has_value());
}

TEST_F(AutoBackupSectionTest, TheKeyedLineFollowsTheKeyRingWhileTheSectionIsOpen) {
    openPage();
    ASSERT_TRUE(waitUntil([&] { return labelText(QStringLiteral("auto-backup-keyed")).startsWith("Turn on the app lock"); }));
    // The ring is made a while after the code is set, with the section already on screen.
    keyRing("2468");
    EXPECT_TRUE(waitUntil([&] { return labelText(QStringLiteral("auto-backup-keyed")).startsWith("Messages every hour"); }))
        << labelText(QStringLiteral("auto-backup-keyed")).toStdString();
    screens::save(navigator.get(), QStringLiteral("backup-section-keyed"), {1280, 1100});
    await(BackupKeyed::backupRing(session()).forget());
    EXPECT_TRUE(waitUntil([&] { return labelText(QStringLiteral("auto-backup-keyed")).startsWith("Turn on the app lock"); }));
}

TEST_F(AutoBackupSectionTest, AFailedRunShowsItsErrorAndTheFolderCanChange) {
    await(automatic().turnOff());
    secure()->values()[passwordEntry()] = "correct horse";
    await(automatic().setEvery(QStringLiteral("daily")));
    // The folder is a file: the run fails and says why.
    QFile blocker(path("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    await(automatic().setDir(path("blocked")));
    keyRing("2468");
    openPage();
    EXPECT_TRUE(waitUntil([&] { return labelText(QStringLiteral("auto-backup-keyed")).startsWith("Messages every hour"); }));
    tap(QStringLiteral("auto-backup-now"));
    ASSERT_TRUE(waitUntil([&] { return automatic().error().has_value() && !automatic().running(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return resultRow() && resultRow()->line().startsWith("The last automatic backup didn't work: "); }));
    EXPECT_EQ(resultRow()->title(), "No automatic backup yet");
    screens::save(navigator.get(), QStringLiteral("backup-section-failed"), {1280, 1100});

    folderPick = path("elsewhere");
    tap(QStringLiteral("auto-backup-change"));
    EXPECT_TRUE(waitUntil([&] { return tile(QStringLiteral("auto-backup-folder")) &&
                                       tile(QStringLiteral("auto-backup-folder"))->line() == path("elsewhere"); }));
    tap(QStringLiteral("auto-backup-now"));
    EXPECT_TRUE(waitUntil([&] { return automatic().passwordPath().has_value() && !automatic().running(); }, 20000));
    EXPECT_TRUE(QFile::exists(*automatic().passwordPath()));
    EXPECT_TRUE(automatic().passwordPath()->startsWith(path("elsewhere")));
}

class RestoreOfferTest : public test::BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        seedChats({test::groupChat(5, "Hikers")});
        message(5, "m1", "Up the hill at nine");
        keyRing("2468");
        // The sign-in set the offer's flag; each test sets it as it needs.
        EXPECT_EQ(secure()->values().value(flag()), "1");
        secure()->values().remove(flag());
    }
    QString flag() { return BackupKeyed::offerFlag(session().account()); }
    // A keyed backup in the folder made at the time, of messages or with photos too.
    void backupAt(const QDateTime& at, bool media) {
        Clock::setNowForTest(at);
        const std::optional<QByteArray> bytes = await(BackupKeyed::makeKeyedBackup(session(), media));
        ASSERT_TRUE(bytes.has_value());
        const QString name = (media ? automatic().mediaPrefix() : automatic().prefix()) + AutoBackup::_stamp(at) + ".msgbackup";
        await(auto_backup_io::save(folder(), name, *bytes));
    }
    // Starts the offer and waits until it asks its question (or is done).
    void offer() {
        finished = std::make_shared<bool>(false);
        test::whenDone(offerRestoreOnce(navigator.get(), session()), finished);
    }
    bool done() const { return finished && *finished; }
    std::shared_ptr<bool> finished;
};

TEST_F(RestoreOfferTest, WithoutTheSignInFlagOrAnAccountHalfNothingIsOffered) {
    offer();
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(shown(QStringLiteral("confirm")), nullptr);
    EXPECT_EQ(server.count("GET", "/api/v1/me/backup-key"), 0);

    secure()->values()[flag()] = "1";
    serverHasHalf = false;
    offer();
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(shown(QStringLiteral("confirm")), nullptr);
    EXPECT_FALSE(secure()->values().contains(flag()));
}

TEST_F(RestoreOfferTest, TheNewestMessagesComeBackWithTheOlderPhotosFirstOnOneCode) {
    const QDateTime ten(QDate(2027, 3, 9), QTime(10, 0));
    backupAt(ten.addSecs(-3600), true);  // 09:00, with photos
    backupAt(ten, false);                // 10:00, messages
    await(session().store().deleteMessage(QStringLiteral("m1")));
    secure()->values()[flag()] = "1";
    offer();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    // Asked once: the flag went before the question.
    EXPECT_FALSE(secure()->values().contains(flag()));
    EXPECT_EQ(labelText(QStringLiteral("dialog-title")), "Bring your chats back?");
    EXPECT_EQ(shown<QAbstractButton>(QStringLiteral("confirm-yes"))->text(), "Restore");
    QString text;
    for (QLabel* label : shown(QStringLiteral("confirm"))->findChildren<QLabel*>())
        if (label->text().startsWith("There's a backup")) text = label->text();
    EXPECT_EQ(text, "There's a backup from " + timeLabel(ten) +
                        " on this computer. You'll need the app lock pattern or PIN you had then.");
    screens::save(navigator.get(), QStringLiteral("backup-offer-restore"));
    answerConfirm(true);
    answerCode(QStringLiteral("2468"));
    ASSERT_TRUE(waitUntil([&] { return done(); }, 30000));
    EXPECT_TRUE(stored("m1"));
    // Both files brought what they had: the message once, as the files of the photo backup.
    EXPECT_EQ(toastText(), backup_screen::restoredLine(1, session().store().restoredFiles));
}

TEST_F(RestoreOfferTest, WithNoBackupHereTheDialogOpensInTheBackupFolderAndAPasswordBackupOpensWithItsPassword) {
    const QByteArray password = await(session().makeBackup(QStringLiteral("password1"), false));
    await(session().store().deleteMessage(QStringLiteral("m1")));
    secure()->values()[flag()] = "1";
    offer();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    EXPECT_EQ(shown<QAbstractButton>(QStringLiteral("confirm-yes"))->text(), "Find my backup");
    screens::save(navigator.get(), QStringLiteral("backup-offer-find"));
    QFile file(path("messaging-alice.msgbackup"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(password);
    file.close();
    picks << file.fileName();
    answerConfirm(true);
    answerPassword(QStringLiteral("password1"));
    ASSERT_TRUE(waitUntil([&] { return done(); }, 30000));
    EXPECT_EQ(pickedIn, QStringList{folder()});
    EXPECT_TRUE(stored("m1"));
    EXPECT_EQ(toastText(), backup_screen::restoredLine(1, session().store().restoredFiles));

    // A file of neither kind is still refused in words.
    secure()->values()[flag()] = "1";
    QFile other(path("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("not a backup");
    other.close();
    picks << other.fileName();
    offer();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(toastText(), "That isn't one of these backups. Older ones: Settings > Chat backup > Restore.");
}

// The program's home shell with its backup duties, on the test's clock: hourly keyed backups from a
// minute after it shows, the daily password backup two minutes after it shows, each kind keeping its own
// files.
TEST_F(AutoBackupSectionTest, TheHomeShellRunsAutomaticBackupsOnSchedule) {
    seedChats({test::groupChat(5, "Hikers")});
    message(5, "m1", "Up the hill at nine");
    keyRing("2468");
    secure()->values()[passwordEntry()] = "correct horse";
    await(automatic().setEvery(QStringLiteral("daily")));
    HomeDuties duties;
    addBackupDuties(duties);
    QPointer<HomeShell> shell = show(new HomeShell(state(), std::move(duties)), QStringLiteral("home"));
    const auto count = [&](const QString& prefix) {
        return inFolder().filter(QRegularExpression("^" + QRegularExpression::escape(prefix))).size();
    };
    EXPECT_TRUE(inFolder().isEmpty());
    later(60'000);  // the keyed clock's first firing, with photos
    EXPECT_TRUE(waitUntil([&] { return count(automatic().mediaPrefix()) == 1 && !automatic().running(); }, 20000));
    later(60'000);  // the password backup
    EXPECT_TRUE(waitUntil([&] { return count(automatic().passwordPrefix()) == 1 && !automatic().running(); }, 20000));
    for (int hour = 1; hour <= 5; ++hour) {
        later(3'600'000);
        EXPECT_TRUE(waitUntil([&] { return count(automatic().prefix()) == std::min(hour, 3) && !automatic().running(); }, 20000))
            << "hour " << hour;
    }
    // Kept: the newest 3 keyed files, the media file, and the password file that the keyed ones never prune.
    EXPECT_EQ(count(automatic().prefix()), 3);
    EXPECT_EQ(count(automatic().mediaPrefix()), 1);
    EXPECT_EQ(count(automatic().passwordPrefix()), 1);
    // The shell's own route: on a slow run another page may show over it by now.
    const QString over = navigator->top() ? navigator->top()->name() : QString();
    navigator->close(navigator->routeOf(shell), QVariant());
    EXPECT_TRUE(waitUntil([&] { return shell.isNull(); }, 20000)) << "on top: " << over.toStdString();
    // Stopped with the shell: no more files.
    later(3'600'000);
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(count(automatic().prefix()), 3);
}

}  // namespace
