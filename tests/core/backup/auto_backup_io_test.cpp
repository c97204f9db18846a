#include "core/backup/auto_backup_io.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <ctime>

#include "core/base/private_files.h"
#include "support/await.h"

namespace {

void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

TEST(AutoBackupIo, SaveMakesTheFolderAndSyncsThePartFileBeforeTheRename) {
    QTemporaryDir root;
    const QString dir = root.filePath("a/b/Quilvaret");
    QStringList synced;
    private_files::setSyncObserverForTests([&](const QString& path) {
        synced << QFileInfo(path).fileName() + (QFileInfo::exists(dir + "/x.msgbackup") ? "+" : "-");
    });
    const QString path = test::await(auto_backup_io::save(dir, "x.msgbackup", "payload"));
    private_files::setSyncObserverForTests({});
    EXPECT_EQ(path, dir + "/x.msgbackup");
    EXPECT_EQ(contents(path), "payload");
    EXPECT_FALSE(QFileInfo::exists(path + ".part"));
    // The bytes reach the disk under the ".part" name before the rename, and the folder after it, so the
    // new name itself is on the disk too.
    EXPECT_EQ(synced, QStringList({"x.msgbackup.part-", "Quilvaret+"}));

    // A second save under the same name replaces the file.
    test::await(auto_backup_io::save(dir, "x.msgbackup", "newer"));
    EXPECT_EQ(contents(path), "newer");
}

TEST(AutoBackupIo, SaveRefusesNamesThatLeaveTheFolder) {
    QTemporaryDir root;
    for (const QString name : {"../x.msgbackup", "a/b.msgbackup", "..", ""}) {
        EXPECT_THROW(test::await(auto_backup_io::save(root.filePath("in"), name, "x")), std::runtime_error) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(root.filePath("x.msgbackup")));
}

TEST(AutoBackupIo, OursListsOnlyOurStampedPlainFilesOldestFirst) {
    QTemporaryDir root;
    const QString dir = root.path();
    const QString p = "quilvaret-auto-bob-host-";
    put(dir + "/" + p + "2027-03-09-070503042.msgbackup", "a");
    put(dir + "/" + p + "2026-12-31-235959999.msgbackup", "b");
    put(dir + "/" + p + "2027-03-09-070503043.msgbackup.part", "crash");         // left by a crash
    put(dir + "/" + p + "my notes.msgbackup", "user's own file");              // not a stamp
    put(dir + "/" + p + "2027-03-09-070503044.txt", "other ending");
    put(dir + "/quilvaret-auto-bob-host%2Dx-2027-03-09-070503045.msgbackup", "other account");
    put(dir + "/quilvaret-media-bob-host-2027-03-09-070503046.msgbackup", "other prefix");
    QDir(dir).mkdir(p + "2027-03-09-070503047.msgbackup");                         // a folder
    QFile::link(dir + "/" + p + "2027-03-09-070503042.msgbackup", dir + "/" + p + "2027-03-09-070503048.msgbackup");
    const QStringList names = test::await(auto_backup_io::ours(dir, p));
    EXPECT_EQ(names, QStringList({p + "2026-12-31-235959999.msgbackup", p + "2027-03-09-070503042.msgbackup"}));
    EXPECT_TRUE(test::await(auto_backup_io::ours(root.filePath("missing"), p)).isEmpty());
}

TEST(AutoBackupIo, ReadAndRemove) {
    QTemporaryDir root;
    put(root.filePath("f.msgbackup"), "bytes");
    EXPECT_EQ(test::await(auto_backup_io::read(root.filePath("f.msgbackup"))), QByteArray("bytes"));
    EXPECT_EQ(test::await(auto_backup_io::read(root.filePath("gone.msgbackup"))), std::nullopt);
    test::await(auto_backup_io::remove(root.path(), "f.msgbackup"));
    test::await(auto_backup_io::remove(root.path(), "f.msgbackup"));  // missing: no failure
    EXPECT_FALSE(QFileInfo::exists(root.filePath("f.msgbackup")));
}

TEST(AutoBackupIo, StampsCarryTheLocalTime) {
    // The tests run in Berlin: 07:05:03.042 there is 06:05:03.042 in UTC in March.
    const QDateTime local(QDate(2027, 3, 9), QTime(7, 5, 3, 42));
    EXPECT_EQ(auto_backup_io::stamp(local), "2027-03-09-070503042");
    EXPECT_EQ(auto_backup_io::stamp(local.toUTC()), "2027-03-09-070503042");
    EXPECT_EQ(auto_backup_io::stamp(local.toTimeZone(QTimeZone(QByteArray("America/New_York")))), "2027-03-09-070503042");
    EXPECT_EQ(auto_backup_io::stamp(QDateTime(QDate(987, 1, 2), QTime(0, 0))), "987-01-02-000000000");
    EXPECT_TRUE(auto_backup_io::isStamp("2027-03-09-070503042"));
    for (const QString bad : {"2027-03-09-07050304", "2027-3-09-070503042", "x2027-03-09-070503042", "2027-03-09-070503042 ", ""})
        EXPECT_FALSE(auto_backup_io::isStamp(bad)) << bad.toStdString();
}

// A stamp is read as local time, or as UTC (the form earlier versions wrote) when the file was written just
// after that reading; in the hour a clock turns back, the file's time picks between the two local readings.
TEST(AutoBackupIo, StampMomentsReadBothForms) {
    const auto utc = [](int month, int day, int hour, int minute) {
        return QDateTime(QDate(2026, month, day), QTime(hour, minute), QTimeZone::utc());
    };
    const struct {
        const char* what;
        QString stamp;
        QDateTime written;
        QDateTime moment;
    } cases[] = {
        {"local, just written", "2026-03-02-110000000", utc(3, 2, 10, 0).addSecs(20), utc(3, 2, 10, 0)},
        {"UTC, just written", "2026-03-02-100000000", utc(3, 2, 10, 0).addSecs(20), utc(3, 2, 10, 0)},
        {"UTC, written slowly", "2026-03-02-100000000", utc(3, 2, 10, 25), utc(3, 2, 10, 0)},
        {"copied days later", "2026-03-02-100000000", utc(3, 5, 10, 0), utc(3, 2, 9, 0)},
        {"written before it", "2026-03-02-100000000", utc(1, 1, 0, 0), utc(3, 2, 9, 0)},
        // 02:30 on 25 October happens twice in Berlin: 00:30 UTC (summer time) and 01:30 UTC.
        {"first 02:30", "2026-10-25-023000000", utc(10, 25, 0, 30).addSecs(5), utc(10, 25, 0, 30)},
        {"second 02:30", "2026-10-25-023000000", utc(10, 25, 1, 30).addSecs(5), utc(10, 25, 1, 30)},
        {"02:30 copied later", "2026-10-25-023000000", utc(11, 1, 0, 0), utc(10, 25, 0, 30)},
    };
    for (const auto& c : cases) {
        const std::optional<QDateTime> moment = auto_backup_io::stampMoment(c.stamp, c.written);
        ASSERT_TRUE(moment.has_value()) << c.what;
        EXPECT_EQ(moment->toUTC(), c.moment) << c.what << ": " << moment->toUTC().toString(Qt::ISODate).toStdString();
    }
    EXPECT_FALSE(auto_backup_io::stampMoment("2026-13-02-100000000", utc(3, 2, 10, 0)).has_value());
    EXPECT_FALSE(auto_backup_io::stampMoment("notes", utc(3, 2, 10, 0)).has_value());
}

// West of UTC, files named in UTC by an earlier version have names after those of newer files; the list
// still puts them in the order they were made, so the newest stay and the newest is found.
TEST(AutoBackupIo, OursOrdersOldUtcNamesAmongLocalOnes) {
    const QByteArray berlin = qgetenv("TZ");
    qputenv("TZ", "America/New_York");
    tzset();
    QTemporaryDir root;
    const QString p = "quilvaret-auto-bob-host-";
    const auto made = [&](const QString& stamp, const QDateTime& at) {
        const QString path = root.filePath(p + stamp + ".msgbackup");
        put(path, "x");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(at.addSecs(3), QFileDevice::FileModificationTime));
    };
    const QDateTime first(QDate(2026, 12, 1), QTime(14, 0), QTimeZone::utc());
    made("2026-12-01-140000000", first);                 // UTC, by the earlier version
    made("2026-12-01-150000000", first.addSecs(3600));   // UTC
    made("2026-12-01-110000000", first.addSecs(7200));   // local: 16:00 UTC
    made("2026-12-01-120000000", first.addSecs(10800));  // local: 17:00 UTC
    const QStringList names = test::await(auto_backup_io::ours(root.path(), p));
    qputenv("TZ", berlin);
    tzset();
    EXPECT_EQ(names, QStringList({p + "2026-12-01-140000000.msgbackup", p + "2026-12-01-150000000.msgbackup",
                                  p + "2026-12-01-110000000.msgbackup", p + "2026-12-01-120000000.msgbackup"}));
}

TEST(AutoBackupIo, SafePartReadsAsItsTextAndKeepsNamesInsideTheFolderAndApart) {
    const struct {
        QString in, safe, encoded;  // the part today, and as earlier versions wrote it
    } cases[] = {
        {"bob", "bob", "bob"},
        {"bob_2.x", "bob_2.x", "bob_2.x"},
        {"../etc", ".._etc", "..%2Fetc"},
        {"a/b", "a_b", "a%2Fb"},
        {"bob-x", "bob_x", "bob%2Dx"},
        {"50%", "50_", "50%25"},
        {QString::fromUtf8("héllo"), QString::fromUtf8("héllo"), "h%C3%A9llo"},
        {"127.0.0.1:8797", "127.0.0.1_8797", "127.0.0.1%3A8797"},
        {"a\\b", "a_b", "a%5Cb"},
        {"tab\there\nnext", "tab_here_next", "tab%09here%0Anext"},
        {QString::fromUtf8("x\u202Eexe"), "x_exe", "x%E2%80%AEexe"},
        {"[::1]:8797", "___1__8797", "%5B%3A%3A1%5D%3A8797"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_backup_io::safePart(c.in), c.safe) << c.in.toStdString();
        EXPECT_EQ(auto_backup_io::encodedPart(c.in), c.encoded) << c.in.toStdString();
    }
}

TEST(AutoBackupIo, DefaultFolderIsTheDocumentsFoldersQuilvaret) {
    const QString dir = test::await(auto_backup_io::defaultDir());
    EXPECT_EQ(QFileInfo(dir).fileName(), "Quilvaret");
}

TEST(AutoBackupIo, MoveOldBackupsLeavesTakenNamesAndTheFolderBehind) {
    QTemporaryDir root;
    const QString from = root.filePath("old"), to = root.filePath("new/Quilvaret");
    QDir().mkpath(from);
    QDir().mkpath(to);
    put(from + "/a.msgbackup", "a");
    put(from + "/b.msgbackup", "b-old");
    put(to + "/b.msgbackup", "b-kept");
    put(from + "/notes.txt", "other");
    test::await(auto_backup_io::moveOldBackups(from, to));
    EXPECT_EQ(contents(to + "/a.msgbackup"), "a");
    EXPECT_EQ(contents(to + "/b.msgbackup"), "b-kept");
    EXPECT_EQ(contents(from + "/b.msgbackup"), "b-old");
    EXPECT_TRUE(QFileInfo::exists(from + "/notes.txt"));
    EXPECT_FALSE(QFileInfo::exists(to + "/notes.txt"));

    // Emptied of everything, the old folder goes; a missing one is no failure.
    QFile::remove(from + "/notes.txt");
    QFile::remove(to + "/b.msgbackup");
    test::await(auto_backup_io::moveOldBackups(from, to));
    EXPECT_FALSE(QFileInfo::exists(from));
    test::await(auto_backup_io::moveOldBackups(from, to));
}

}  // namespace
