// The backup screen: its texts of sizes and results, the password dialog, a password backup made,
// saved and restored (and never "Backup ready" when it was not saved), restoring by the file's kind, and
// the keyed restore with its code page.
#include "ui/backup/backup_screen.h"

#include <gtest/gtest.h>

#include "backup_fixture.h"
#include "core/backup/backup.h"

namespace {

using test::await;
using test::waitUntil;

// Drives the screen as a user would, by tapping widgets by name. The file dialogs are answered by
// the base fixture, so a test fills picks, saveTo or folderPick first and reads proposedNames and
// the toast afterwards.
class BackupScreenTest : public test::BackupTest {
protected:
    // The taps find widgets by name in what is on screen, so the page has to be open before
    // create() or any restore.
    BackupScreen* openPage() {
        page = show(new BackupScreen(session()), QStringLiteral("BackupScreen"));
        return page;
    }
    // A password backup of the account made through the screen, saved at the path.
    void create(const QString& at, const QString& password = QStringLiteral("correct horse")) {
        saveTo = at;
        tap(QStringLiteral("backup-create"));
        answerPassword(password);
    }

    BackupScreen* page = nullptr;
};

TEST(BackupTexts, RestoredLinesAndSizes) {
    struct Line {
        qint64 messages, files;
        const char* text;
        // Last and defaulted to 0, so rows where every file could be written leave it out.
        qint64 notWritten = 0;
    };
    // The rows cover singular and plural on each count, and each count being zero. Files that
    // could not be written add a second sentence, but with nothing restored at all they replace
    // "Nothing new" by "Nothing restored", since the backup did hold something that isn't here.
    for (const Line& c : std::initializer_list<Line>{
             {1, 0, "Restored 1 message. This backup has no photos or files in it."},
             {0, 3, "Restored 3 photos and files."},
             {2, 1, "Restored 2 messages and 1 photo or file."},
             {0, 0, "Nothing new: everything in the backup is already here."},
             {2, 1, "Restored 2 messages and 1 photo or file. 3 photos and files could not be saved on this computer.",
              3},
             {4, 0, "Restored 4 messages. 1 photo or file could not be saved on this computer.", 1},
             {0, 0, "Nothing restored: 2 photos and files could not be saved on this computer.", 2}})
        EXPECT_EQ(backup_screen::restoredLine(c.messages, c.files, c.notWritten), QString::fromUtf8(c.text));
    struct Size {
        qint64 bytes;
        const char* text;
    };
    // The rows sit on the edges: a single byte still counts as 1 KB, and one byte under 1048576 is
    // still given in KB, rounded to 1024. At exactly 1048576 the unit becomes MB with one decimal,
    // so 1572864 / 1048576 reads 1.5 MB.
    for (const Size& c : std::initializer_list<Size>{
             {0, "0 KB"}, {1, "1 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"}})
        EXPECT_EQ(backup_screen::sizeLabelOf(c.bytes), QString::fromUtf8(c.text));
    // The slashes of the account name become underscores while its dots stay, so the result is one
    // file name and not a path through other folders.
    EXPECT_EQ(backup_screen::fileNameFor("ann/../x", QDate(2027, 3, 9)), "messaging-ann_.._x-2027-03-09.msgbackup");
}

TEST_F(BackupScreenTest, ThePasswordDialogRefusesShortAndDifferentPasswords) {
    openPage();
    {
        const screens::Pair start = screens::save(navigator.get(), QStringLiteral("backup-screen-start"), {1280, 1100});
        // The outlined button stands out of its page, and its words read.
        auto* restore = shown(QStringLiteral("backup-restore"));
        ASSERT_NE(restore, nullptr);
        // Checked in both themes, since a colour pair that reads well in one can fail in the
        // other.
        for (const QImage& picture : {start.light, start.dark}) {
            EXPECT_GE(screens::edgeContrast(picture, restore, navigator.get()), 3.0);
            EXPECT_GE(screens::textContrast(picture, restore, navigator.get()), 4.5);
        }
    }
    tap(QStringLiteral("backup-create"));
    QWidget* card = waitShown(QStringLiteral("backup-password"));
    ASSERT_NE(card, nullptr);
    auto* first = card->findChild<TextField*>(QStringLiteral("backup-password-1"));
    auto* second = card->findChild<TextField*>(QStringLiteral("backup-password-2"));
    // The repeat field exists only when a backup is made; restoring asks once.
    ASSERT_NE(second, nullptr);
    // Seven characters, one short of the minimum. The repeat field is still empty, so this also
    // shows that length is reported before the difference.
    first->setText("1234567");
    tap(QStringLiteral("backup-password-ok"));
    auto* error = card->findChild<QLabel*>(QStringLiteral("backup-password-error"));
    EXPECT_EQ(error->text(), "At least 8 characters.");
    // Exactly eight characters pass the length check, so the comparison gets its turn; the two
    // differ only in the last digit. A refusal leaves the dialog open, which is why the same field
    // and label pointers still serve.
    first->setText("12345678");
    second->setText("12345679");
    tap(QStringLiteral("backup-password-ok"));
    EXPECT_EQ(error->text(), "The two passwords are different.");
    screens::save(navigator.get(), QStringLiteral("backup-password-different"));
    answerPassword(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !passwordShown(); }));
    EXPECT_TRUE(proposedNames.isEmpty());  // nothing was made
}

TEST_F(BackupScreenTest, ABackupIsReadyOnlyOnceItsFileIsWritten) {
    seedChats({test::groupChat(5, "Hikers")});
    message(5, "m1", "Up the hill at nine");
    openPage();

    // The save dialog cancelled: nothing written, and it says so.
    create(QString());
    ASSERT_TRUE(waitToast("Backup not saved."));
    ASSERT_EQ(proposedNames.size(), 1);
    // Only the two ends are compared, because the middle carries the date.
    EXPECT_TRUE(proposedNames[0].startsWith("messaging-alice-") && proposedNames[0].endsWith(".msgbackup"));
    hideToasts();

    // A place that cannot be written: the failure, never "Backup ready".
    QFile blocker(path("not-a-folder"));
    // An ordinary file now holds the name that the save path below uses as a folder, so creating
    // that folder has to fail.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    create(path("not-a-folder/backup.msgbackup"));
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith("The backup wasn't saved. Couldn't create the folder"); }));
    hideToasts();

    // Saved: the whole file is there and opens with the password.
    const QString saved = path("ours.msgbackup");
    create(saved);
    ASSERT_TRUE(waitUntil([&] { return toastText().startsWith("Backup ready ("); }, 20000));
    screens::save(navigator.get(), QStringLiteral("backup-screen-ready"));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The size is worked out from the bytes read back from disk, so a file cut short would not
    // match the toast.
    EXPECT_EQ(toastText(), "Backup ready (" + backup_screen::sizeLabelOf(bytes.size()) + ")");
    // The header is read without the password, which is how a restore can tell whose backup it is
    // before asking for one.
    EXPECT_EQ(json::string(*Backup::header(bytes), "username"), "alice");
    EXPECT_FALSE(QFile::exists(saved + ".part"));

    // Restored here again, it adds nothing; after the message went, it brings it back.
    picks << saved;
    // The message is still stored at this point, so the restore counts 0 messages and 0 files.
    tap(QStringLiteral("backup-restore"));
    answerPassword(QStringLiteral("correct horse"));
    ASSERT_TRUE(waitToast("Nothing new: everything in the backup is already here."));
    await(session().store().deleteMessage(QStringLiteral("m1")));
    // Each file dialog takes one entry off picks, so every restore needs its own; with the list
    // empty the dialog would count as cancelled.
    picks << saved;
    tap(QStringLiteral("backup-restore"));
    // Long enough to get past the dialog's length check, so the refusal comes from trying to open
    // the backup.
    answerPassword(QStringLiteral("wrong horse battery"));
    ASSERT_TRUE(waitToast("Wrong backup password."));
    EXPECT_FALSE(stored("m1"));
    // Clears the old toast, so that the next wait can only be met by a new one.
    hideToasts();
    picks << saved;
    tap(QStringLiteral("backup-restore"));
    answerPassword(QStringLiteral("correct horse"));
    ASSERT_TRUE(waitToast("Restored 1 message. This backup has no photos or files in it."));
    EXPECT_TRUE(stored("m1"));
}

TEST_F(BackupScreenTest, RestoringGoesByTheFileKind) {
    openPage();
    // Neither kind.
    QFile other(path("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("shopping list");
    other.close();
    picks << other.fileName();
    tap(QStringLiteral("backup-restore"));
    ASSERT_TRUE(waitToast("That is not a Quilvaret backup file."));
    hideToasts();

    // A password backup of another account asks first; declining asks nothing more.
    const QByteArray bobs = await(Backup::seal(Json{{"chats_local", Json::object()}, {"messages", Json::array()},
                                                    {"files", Json::object()}},
                                               "bob's password", "bob"));
    // Sealed under the name bob while alice is signed in, with no messages or files inside.
    QFile bob(path("bob.msgbackup"));
    ASSERT_TRUE(bob.open(QIODevice::WriteOnly));
    bob.write(bobs);
    bob.close();
    picks << bob.fileName();
    tap(QStringLiteral("backup-restore"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    EXPECT_EQ(labelText(QStringLiteral("dialog-title")), "Backup of @bob");
    screens::save(navigator.get(), QStringLiteral("backup-restore-other-account"));
    answerConfirm(false);
    // Declining ends the restore, so the password dialog must not follow.
    EXPECT_FALSE(passwordShown());

    // Accepted, the restore dialog has one field.
    picks << bob.fileName();
    tap(QStringLiteral("backup-restore"));
    answerConfirm(true);
    QWidget* card = waitShown(QStringLiteral("backup-password"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->findChild<TextField*>(QStringLiteral("backup-password-2")), nullptr);
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("dialog-title"))->text(), "Password of this backup");
    screens::save(navigator.get(), QStringLiteral("backup-password-restore"));
    // Too short, so the dialog stays open with its error and the next answer goes into the same
    // card.
    answerPassword(QStringLiteral("1234567"));
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("backup-password-error"))->text(), "At least 8 characters.");
    answerPassword(QStringLiteral("bob's password"));
    // The backup is empty, so this line is what a successful opening with bob's password looks
    // like.
    ASSERT_TRUE(waitToast("Nothing new: everything in the backup is already here."));
}

TEST_F(BackupScreenTest, AKeyedBackupOpensWithTheCodeItWasMadeWith) {
    seedChats({test::groupChat(5, "Hikers")});
    message(5, "m1", "Up the hill at nine");
    keyRing("2468");
    const std::optional<QByteArray> keyed = await(BackupKeyed::makeKeyedBackup(session(), false));
    ASSERT_TRUE(keyed.has_value());
    QFile file(path("keyed.msgbackup"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*keyed);
    file.close();
    // Removed after the backup was made, so that only a restore can bring it back.
    await(session().store().deleteMessage(QStringLiteral("m1")));
    openPage();

    picks << file.fileName();
    tap(QStringLiteral("backup-restore"));
    ASSERT_TRUE(waitTop(QStringLiteral("BackupCodeScreen")));
    auto* code = topAs<BackupCodeScreen>();
    screens::save(navigator.get(), QStringLiteral("backup-code-pin"));
    // Switches the page to the pattern and back. It must end on the PIN, because answerCode()
    // types on the PIN pad.
    code->showPattern(true);
    screens::settle();
    EXPECT_EQ(code->findChild<QLabel*>(QStringLiteral("backup-code-prompt"))->text(),
              "Draw the app lock pattern you had when this backup was made");
    screens::save(navigator.get(), QStringLiteral("backup-code-pattern"));
    code->showPattern(false);
    // A wrong code also closes the page, and answerCode() waits for that. The next try therefore
    // starts again from the restore button and needs the file picked anew.
    answerCode(QStringLiteral("1357"));
    ASSERT_TRUE(waitToast("That's not the pattern or PIN these backups were made with."));
    EXPECT_FALSE(stored("m1"));
    hideToasts();

    picks << file.fileName();
    tap(QStringLiteral("backup-restore"));
    answerCode(QStringLiteral("2468"));
    ASSERT_TRUE(waitToast("Restored 1 message. This backup has no photos or files in it."));
    EXPECT_TRUE(stored("m1"));
}

TEST_F(BackupScreenTest, AKeyedBackupOfAnotherAccountIsNamedAndNotOpened) {
    keyRing("2468");
    const std::optional<QByteArray> keyed = await(BackupKeyed::makeKeyedBackup(session(), false));
    ASSERT_TRUE(keyed.has_value());
    // A keyed backup is JSON on the outside, so its owner can be rewritten here without touching
    // the sealed contents.
    Json file = *json::parse(*keyed);
    file["account"] = 99;
    file["username"] = "carol";
    // Called directly with the bytes, without the file dialog. No page is open yet, so openPage()
    // runs here and also sets the page used further down.
    EXPECT_EQ(await(restoreKeyed(page ? page : openPage(), session(), QByteArray::fromStdString(file.dump()))),
              std::nullopt);
    EXPECT_EQ(toastText(), "This backup is @carol's. It opens only when signed in as @carol.");
    // The owner is checked before the code is asked for, so the code page never opens.
    EXPECT_NE(topName(), "BackupCodeScreen");
    // A password backup is not one: nothing, and nothing shown.
    hideToasts();
    const QByteArray password = await(Backup::seal(Json::object(), "password1", "alice"));
    // The same empty result as for carol's backup, but without a toast: the silence is what sets
    // "not a keyed backup" apart from a refusal.
    EXPECT_EQ(await(restoreKeyed(page, session(), password)), std::nullopt);
    EXPECT_EQ(toastText(), "");
}

}  // namespace
