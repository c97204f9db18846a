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

using BackupRoadTest = RoadTest;

TEST_F(BackupRoadTest, ABackupFromOneComputerBringsTheChatsBackOnAFreshOne) {
    nameRoad(QStringLiteral("road-backup"));
    serve();
    const QString text = QStringLiteral("Ann's message that her backups keep");
    const QString list = QStringLiteral("message-list");
    const QString passwordFile = root.path() + QStringLiteral("/ann-password-backup.msgbackup");
    const QString annFolder = root.path() + QStringLiteral("/ann/home/Documents/Quilvaret");

    ann->start();
    signUp(*ann, "ann.lee");
    bob->start();
    signUp(*bob, "bob.ray");
    startChat(*ann, "bob.ray", "Bob", text);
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
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(keyed = newestBackup(annFolder, "quilvaret-media-ann.lee-")).isEmpty(); }, 150000))
        << "no keyed backup in " << annFolder.toStdString() << "\n" << ann->log();
    ASSERT_FALSE(keyed.isEmpty());

    // The backup screen: a password backup, saved where she chooses.
    openBackupScreen(*ann);
    makePasswordBackup(*ann, passwordFile);

    ann->quit();

    // A fresh computer: after the sign-in the program offers the chats back; she finds her backup.
    Person& fresh = annOnANewComputer();
    restoreFromOffer(fresh, keyed);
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
