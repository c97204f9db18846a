// Backups as people use them, in the program itself: Ann writes to Bob, locks her program with a PIN and
// makes a password backup on the backup screen; her running program makes its hourly keyed backup by
// itself. On a fresh computer she signs in, the program offers to bring her chats back, and her keyed
// backup restores the chat with its message under her old PIN; her password backup, restored from the
// backup screen there, then has nothing new.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "road_people.h"

namespace {

using road::Person;
using road::RoadTest;

class BackupRoadTest : public RoadTest {
protected:
    // Through the welcome screen's sign-in to an account made elsewhere.
    void signIn(Person& person, const QString& username) {
        chooseServer(person);
        person.step(click("mode-sign-in"));
        person.step(type("username", username));
        person.step(type("password", "a long road test password"));
        shoot("sign-in");
        person.step(click("main-button"));
    }
    // Settings > Chats > Chat backup.
    static void openBackupScreen(Person& person) {
        person.step(click("home-tab-settings"));
        person.step(wait("settings-screen"));
        person.step(click("settings-chats"));
        person.step(wait("settings-page-chats"));
        person.step(click("chat-backup", {}, "settings-page-chats"));
        person.step(wait("backup-screen"));
    }
    // The newest of the program's automatic backup files with that beginning in the profile's backup folder.
    static QString newestIn(const QString& folder, const QString& beginning) {
        const QStringList names = QDir(folder).entryList({beginning + QStringLiteral("*.msgbackup")}, QDir::Files, QDir::Name);
        return names.isEmpty() ? QString() : QDir(folder).filePath(names.last());
    }
};

TEST_F(BackupRoadTest, ABackupFromOneComputerBringsTheChatsBackOnAFreshOne) {
    serve();
    const QString text = QStringLiteral("Ann's message that her backups keep");
    const QString list = QStringLiteral("message-list");
    const QString passwordFile = root.path() + QStringLiteral("/ann-password-backup.msgbackup");
    const QString annFolder = root.path() + QStringLiteral("/ann/home/Documents/Quilvaret");

    ann->start();
    signUp(*ann, "ann.lee");
    bob->start();
    signUp(*bob, "bob.ray");
    ann->step(click("chats-new"));
    ann->step(type("who", "@bob.ray"));
    ann->step(wait({}, "Bob (@bob.ray)", "who"));
    ann->step(click("quick"));
    ann->step(wait("chat-composer"));
    ann->step(type("composer", text));
    ann->step(click("send"));
    ann->step(wait(list, text, {}, 30000));
    bob->quit();

    // A PIN for the app lock makes the key ring of her keyed backups.
    lockWithPin(*ann);

    // Started again behind her lock (the unlock makes the key ring if it is not there yet), the program
    // makes its keyed backup a minute after it shows.
    ann->quit();
    ann->start();
    ann->step(wait("lock-screen", {}, {}, 30000));
    pin(*ann, "lock-screen");
    ann->step(wait("chats-new", {}, {}, 30000));

    QString keyed;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(keyed = newestIn(annFolder, "quilvaret-media-ann.lee-")).isEmpty(); }, 150000))
        << "no keyed backup in " << annFolder.toStdString() << "\n" << ann->log();
    ASSERT_FALSE(keyed.isEmpty());

    // The backup screen: a password backup, saved where she chooses.
    openBackupScreen(*ann);
    ann->step(wait("auto-backup-keyed", "Messages every hour", {}, 30000));
    shoot("backup-screen");
    ann->step(click("backup-create"));
    ann->step(wait("backup-password", {}, {}, 60000));
    ann->step(type("backup-password-1", "a backup password"));
    ann->step(type("backup-password-2", "a backup password"));
    shoot("backup-password");
    ann->step(click("backup-password-ok"));
    ann->step({{"do", "save"}, {"path", passwordFile}, {"timeout", 60000}});
    ann->step(wait({}, "Backup ready (", {}, 30000));
    shoot("backup-ready");
    EXPECT_TRUE(QFileInfo(passwordFile).size() > 0);

    ann->quit();

    // A fresh computer: after the sign-in the program offers the chats back; she finds her backup.
    more.push_back(std::make_unique<Person>(QStringLiteral("Ann on a new computer"), QStringLiteral("ann-new"), root.path()));
    Person& fresh = *more.back();
    fresh.start();
    signIn(fresh, "ann.lee");
    fresh.step(wait({}, "Bring your chats back?", {}, 60000));
    fresh.step(wait("confirm-yes", "Find my backup"));
    shoot("restore-offer");
    fresh.step(click("confirm-yes"));
    fresh.step({{"do", "pick"}, {"path", keyed}, {"timeout", 30000}});
    fresh.step(wait("backup-code-screen", {}, {}, 60000));
    shoot("backup-code");
    pin(fresh, "backup-code-screen");
    fresh.step(wait({}, "Restored ", {}, 60000));
    shoot("restored");
    fresh.step(wait("chats-list", "Bob", {}, 30000));
    fresh.step(click("chats-list", "Bob"));
    fresh.step(wait(list, text, {}, 30000));
    shoot("restored-chat");

    // Her password backup, restored from the backup screen there, has nothing new.
    openBackupScreen(fresh);
    shoot("backup-screen-fresh");
    fresh.step(click("backup-restore"));
    fresh.step({{"do", "pick"}, {"path", passwordFile}, {"timeout", 30000}});
    fresh.step(wait("backup-password", {}, {}, 60000));
    fresh.step(type("backup-password-1", "a backup password"));
    fresh.step(click("backup-password-ok"));
    fresh.step(wait({}, "Nothing new: everything in the backup is already here.", {}, 60000));
    shoot("password-restore");
    fresh.quit();
}

}  // namespace
