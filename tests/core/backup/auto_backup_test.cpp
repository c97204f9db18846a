/*
 * Tests when automatic backups run, which files they write and keep, and what they remember, with
 * a source in memory and real files in a temporary folder. The clock is frozen and moves when a
 * test moves it, so gaps are exact to the second. Two kinds of run share one record: password
 * backups on a daily or weekly schedule, and keyed backups about once an hour, some with media. A
 * run asks the source for bytes, writes a stamped file, removes old ones of its kind and saves the
 * record, which a second object can load.
 */
#include "core/backup/auto_backup.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <stdexcept>

#include "core/backup/auto_backup_io.h"
#include "core/base/clock.h"
#include "support/await.h"

namespace {

// An account whose backups are made up bytes, its record and password kept in memory.
class FakeSource : public AutoBackupSource {
public:
    QString user = "bob";
    QString host = "chat.example:8443";
    std::optional<Json> record;
    std::optional<QString> password;
    // When false, makeKeyedBackup gives nothing, as for an account without a key ring.
    bool ring = true;
    bool failMaking = false;
    QString dir;
    // One entry for each keyed backup that was made, true if it had media. Its size counts them
    // and its last entry tells the kind of the newest; refused and failed attempts add nothing.
    QList<bool> keyedMedia;
    int passwordMade = 0;

    QString username() const override { return user; }
    QString server() const override { return host; }
    // The keyed files made by keyedFile must carry this number to count as this account's.
    qint64 userId() const override { return 7; }
    QCoro::Task<std::optional<Json>> readRecord() override { co_return std::optional<Json>(record); }
    QCoro::Task<void> writeRecord(Json value) override {
        record = std::move(value);
        co_return;
    }
    QCoro::Task<std::optional<QString>> readPassword() override { co_return std::optional<QString>(password); }
    QCoro::Task<void> writePassword(QString value) override {
        password = std::move(value);
        co_return;
    }
    QCoro::Task<void> removePassword() override {
        password.reset();
        co_return;
    }
    QCoro::Task<QByteArray> makePasswordBackup(QString, bool) override {
        // Thrown inside the coroutine, so it reaches the code that awaits the task. Its text ends
        // up in the error the tests compare.
        if (failMaking) throw std::runtime_error("disk full");
        ++passwordMade;
        co_return QByteArray("password-backup");
    }
    QCoro::Task<std::optional<QByteArray>> makeKeyedBackup(bool media) override {
        if (failMaking) throw std::runtime_error("disk full");
        if (!ring) co_return std::nullopt;
        keyedMedia << media;
        // The two texts differ in length, 16 bytes with media and 5 without, so the recorded size
        // also tells which one was written.
        co_return QByteArray(media ? "keyed-with-media" : "keyed");
    }
    QCoro::Task<QString> defaultDir() override { co_return QString(dir); }
};

// Each test gets its own folder, source and frozen clock. The AutoBackup owns the source, and
// "source" is a borrowed pointer for changing and inspecting it, good for as long as "backup"
// lives. The folder is declared before "backup", so it is removed after the object that writes to
// it is gone.
class AutoBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        auto made = std::make_unique<FakeSource>();
        made->dir = root.filePath("Quilvaret");
        source = made.get();
        backup = std::make_unique<AutoBackup>(std::move(made));
        setNow(start);
    }
    // The clock is shared by the whole process; a frozen time left behind would reach other tests.
    void TearDown() override { Clock::setNowForTest(std::nullopt); }

    void setNow(const QDateTime& time) { Clock::setNowForTest(time); }
    // Counts from the frozen time, so successive calls add up without drift.
    void later(qint64 seconds) { setNow(Clock::now().addSecs(seconds)); }
    QStringList files() const {
        // Sorted by name, which for files with the same prefix is also the order of their stamps.
        // A folder that doesn't exist yet gives an empty list.
        QStringList names = QDir(root.filePath("Quilvaret")).entryList(QDir::Files, QDir::Name);
        return names;
    }
    // Our stamped files with this prefix.
    QStringList filesStarting(const QString& prefix) const {
        QStringList ours;
        for (const QString& name : files()) {
            // The 10 is the length of ".msgbackup"; what is left between prefix and ending must be
            // a stamp. For "quilvaret-auto-bob-chat.example_8443-my copy.msgbackup" that is "my
            // copy", so the file isn't counted.
            if (name.startsWith(prefix) && name.endsWith(".msgbackup") &&
                auto_backup_io::isStamp(name.mid(prefix.size(), name.size() - prefix.size() - 10)))
                ours << name;
        }
        return ours;
    }

    const QDateTime start{QDate(2027, 3, 9), QTime(7, 5, 3, 42), QTimeZone::utc()};
    QTemporaryDir root;
    FakeSource* source = nullptr;
    std::unique_ptr<AutoBackup> backup;
};

// A schedule is due an hour before its full period: daily after 23 hours, or 82800 s, and weekly
// after 6 days and 23 hours, or 601200 s. The bound itself is due and one second less is not. With
// no earlier backup it is due at once, and an unknown word such as "monthly" counts as off.
TEST_F(AutoBackupTest, DueTable) {
    const struct {
        std::optional<QString> every;
        std::optional<qint64> since;  // s since the last password backup; none = never
        bool due;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {"monthly", std::nullopt, false},
        {"daily", std::nullopt, true},
        {"daily", 23 * 3600 - 60, false},
        {"daily", 23 * 3600, true},
        {"weekly", 6 * 86400 + 23 * 3600 - 1, false},
        {"weekly", 6 * 86400 + 23 * 3600, true},
        {"weekly", 23 * 3600, false},
    };
    for (const auto& c : cases) {
        // The password backup's time is set back from the frozen start, so the age is exact. The
        // record has no size or path for that backup, and it must load all the same.
        Json record = {{"every", c.every ? Json(c.every->toStdString()) : Json(nullptr)}, {"files", true}, {"dir", nullptr},
                       {"last", nullptr}, {"media", nullptr}, {"bytes", nullptr}, {"path", nullptr}, {"error", nullptr},
                       {"password_last", c.since ? Json(start.addSecs(-*c.since).toString(Qt::ISODateWithMs).toStdString()) : Json(nullptr)}};
        // Owned by the AutoBackup two lines on; its record has to be in place before load reads
        // it.
        FakeSource* fresh = new FakeSource;
        fresh->record = record;
        AutoBackup one{std::unique_ptr<AutoBackupSource>(fresh)};
        test::await(one.load());
        EXPECT_EQ(one.due(), c.due) << (c.every ? c.every->toStdString() : "off") << " " << (c.since ? *c.since : -1);
    }
}

// Keyed runs need 59 minutes, or 3540 s, since the last backup of either kind, and media goes
// along again after 23 hours. After the media run the steps add 3540, 3539, 1 and 72180 s,
// together 79260 s or 22 h 1 min, so there is no media yet; 3540 s more makes 82800 s, exactly 23
// hours.
TEST_F(AutoBackupTest, KeyedRunsKeepTheirGapAndMediaOnceADay) {
    source->password = "secret-pw";
    test::await(backup->setEvery("daily"));
    // A password backup comes first, so the first step measures the gap from it.
    ASSERT_TRUE(test::await(backup->run()).has_value());
    const struct {
        qint64 after;  // s since the previous step
        bool runs;
        bool media;
    } steps[] = {
        {58 * 60, false, false},      // 58 min after the password backup
        {60, true, true},             // 59 min: runs, and the first keyed run has media
        {3540, true, false},
        {3539, false, false},
        {1, true, false},
        {23 * 3600 - 3 * 3540, true, false},  // 22 h 1 min since the media run
        {3540, true, true},                   // 23 h since the media run
    };
    qint64 steps_done = 0;
    for (const auto& s : steps) {
        later(s.after);
        const qsizetype before = source->keyedMedia.size();
        const auto path = test::await(backup->runKeyed());
        EXPECT_EQ(path.has_value(), s.runs) << "step " << steps_done << " " << backup->error().value_or("").toStdString();
        if (s.runs) {
            ASSERT_EQ(source->keyedMedia.size(), before + 1);
            EXPECT_EQ(source->keyedMedia.last(), s.media) << "step " << steps_done;
            // A keyed run moves last() as well, which is what the next gap is measured from.
            EXPECT_EQ(backup->last(), Clock::now());
        }
        ++steps_done;
    }
}

TEST_F(AutoBackupTest, FilesOffNeverIncludesMedia) {
    test::await(backup->setFiles(false));
    // The runs span 29 hours. With files on, the first run and the one at 23 hours would have had
    // media, so this is long enough to show a slip.
    for (int i = 0; i < 30; ++i) {
        test::await(backup->runKeyed());
        later(3600);
    }
    EXPECT_EQ(source->keyedMedia.size(), 30);
    EXPECT_FALSE(source->keyedMedia.contains(true));
}

// A missing key ring is not an error: the run ends without a file, a new time or any change to the
// record. The comparison also holds if no record was ever written, as both sides are then null.
TEST_F(AutoBackupTest, NoKeyRingChangesNothing) {
    source->ring = false;
    test::await(backup->load());
    const Json before = source->record.value_or(Json());
    EXPECT_EQ(test::await(backup->runKeyed()), std::nullopt);
    EXPECT_FALSE(backup->last());
    EXPECT_FALSE(backup->running());
    EXPECT_EQ(source->record.value_or(Json()), before);
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(AutoBackupTest, RetentionKeepsTheNewestOfEachKindAndNothingElse) {
    source->password = "secret-pw";
    test::await(backup->setEvery("daily"));
    // Files that are not ours: another account with a similar name, another server, a user's own file.
    const QString dir = root.filePath("Quilvaret");
    QDir().mkpath(dir);
    // Near misses in both ways of writing names: another server, a longer username, no stamp, and
    // an unfinished ".part". Their stamps are from 2020, older than what this test writes, so a
    // match that was too loose would delete them first.
    const QStringList strangers = {
        "quilvaret-auto-bob-other.example%3A8443-2020-01-01-000000000.msgbackup",
        "quilvaret-auto-bob%2Dx-chat.example%3A8443-2020-01-01-000000000.msgbackup",
        "quilvaret-auto-bob-chat.example%3A8443-my copy.msgbackup",
        "quilvaret-auto-bob-chat.example%3A8443-2020-01-01-000000000.msgbackup.part",
        "quilvaret-auto-bob-other.example_8443-2020-01-01-000000000.msgbackup",
        "quilvaret-auto-bob_x-chat.example_8443-2020-01-01-000000000.msgbackup",
        "quilvaret-auto-bob-chat.example_8443-my copy.msgbackup",
        "quilvaret-auto-bob-chat.example_8443-2020-01-01-000000000.msgbackup.part",
        "notes.txt",
    };
    for (const QString& name : strangers) {
        QFile file(dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A round takes 29 hours, so the first keyed run in each has media and the other four don't.
    // That makes 5 password backups, 5 with media and 20 without, of which 3, 2 and 3 of the plain
    // keyed ones stay. Each kind is counted apart; otherwise the frequent keyed files would push
    // out the password backups.
    for (int day = 0; day < 5; ++day) {
        ASSERT_TRUE(test::await(backup->run()).has_value());  // a password backup
        for (int hour = 0; hour < 5; ++hour) {
            later(3600);
            ASSERT_TRUE(test::await(backup->runKeyed()).has_value());
        }
        later(24 * 3600);
    }
    EXPECT_EQ(source->passwordMade, 5);
    const QStringList keyed = filesStarting(backup->prefix());
    const QStringList media = filesStarting(backup->mediaPrefix());
    const QStringList password = filesStarting(backup->passwordPrefix());
    EXPECT_EQ(keyed.size(), 3);
    EXPECT_EQ(media.size(), 2);
    EXPECT_EQ(password.size(), 3);
    // The newest ones stay: the last file written is the newest keyed one.
    ASSERT_TRUE(backup->path().has_value());
    // The last run was a keyed one without media, so its file must be the last name under that
    // prefix.
    EXPECT_EQ(keyed.last(), QFileInfo(*backup->path()).fileName());
    for (const QString& name : strangers) EXPECT_TRUE(QFileInfo::exists(dir + "/" + name)) << name.toStdString();
}

TEST_F(AutoBackupTest, PasswordBackupsKeepTheirOwnScheduleBesideHourlyKeyedOnes) {
    source->password = "secret-pw";
    test::await(backup->setEvery("daily"));
    test::await(backup->runIfDue());
    EXPECT_EQ(source->passwordMade, 1);
    // Both kinds are tried each hour. The password backup falls due in the last round, 23 hours
    // after the first, although a keyed run was made at that same moment: its schedule looks at
    // its own last time and not at last().
    for (int hour = 0; hour < 23; ++hour) {
        later(3600);
        test::await(backup->runKeyed());
        test::await(backup->runIfDue());
    }
    EXPECT_EQ(source->passwordMade, 2);  // due 23 h after the last password backup, keyed runs notwithstanding
    EXPECT_EQ(filesStarting(backup->passwordPrefix()).size(), 2);

    // The password backup's own file stays what a copy is made of, after keyed runs wrote newer files.
    const std::optional<QString> own = backup->passwordPath();
    ASSERT_TRUE(own.has_value());
    later(3600);
    test::await(backup->runKeyed());
    EXPECT_NE(backup->path(), own);
    EXPECT_EQ(backup->passwordPath(), own);
    // Asking for the password backup must give the bytes of its own file, though path() now points
    // to a newer keyed one.
    EXPECT_EQ(test::await(backup->latest(true)), test::await(auto_backup_io::read(*own)));
    // A second object that knows nothing but the saved record shows that the password backup's
    // path and size outlast a restart.
    FakeSource* again = new FakeSource;
    again->record = *source->record;
    AutoBackup reread{std::unique_ptr<AutoBackupSource>(again)};
    test::await(reread.load());
    EXPECT_EQ(reread.passwordPath(), own);
    EXPECT_EQ(reread.passwordBytes(), backup->passwordBytes());
}

TEST_F(AutoBackupTest, NamesCarryTheSafeUsernameServerAndLocalStamp) {
    // Given without a zone, the time is local, and so is the stamp; the expected name holds in
    // whatever zone the test runs.
    setNow(QDateTime(QDate(2027, 3, 9), QTime(7, 5, 3, 42)));  // local time
    // Slashes would lead out of the folder, and "-" separates the parts of a file name. Both
    // become "_", so this user is written ".._.._evil_name"; the dots do no harm once no slash is
    // left.
    source->user = "../../evil-name";
    source->password = "secret-pw";
    test::await(backup->setEvery("weekly"));
    const auto path = test::await(backup->run());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(root.filePath("Quilvaret")).absoluteFilePath());
    EXPECT_EQ(QFileInfo(*path).fileName(),
              "quilvaret-password-.._.._evil_name-chat.example_8443-2027-03-09-070503042.msgbackup");
    EXPECT_EQ(backup->prefix(), "quilvaret-auto-.._.._evil_name-chat.example_8443-");
    EXPECT_EQ(backup->mediaPrefix(), "quilvaret-media-.._.._evil_name-chat.example_8443-");
    EXPECT_FALSE(path->contains("secret-pw"));
}

// Earlier names wrote ":" as "%3A" where today's have "_". Asking for the folder renames this
// account's files, so the list, which looks for today's prefix, finds nothing before that call and
// the renamed file after it.
TEST_F(AutoBackupTest, FilesNamedTheEarlierWayTakeTodaysNamesAndAreFound) {
    const QString dir = root.filePath("Quilvaret");
    QDir().mkpath(dir);
    const QString old = "quilvaret-auto-bob-chat.example%3A8443-2027-03-09-060000000.msgbackup";
    const QString taken = "quilvaret-media-bob-chat.example%3A8443-2027-03-09-050000000.msgbackup";
    const QString stranger = "quilvaret-auto-bob-other.example%3A8443-2027-03-09-060000000.msgbackup";
    // The fourth name is what "taken" would be renamed to, so that one rename can't be done
    // without overwriting a file.
    for (const QString& name : {old, taken, stranger, QString("quilvaret-media-bob-chat.example_8443-2027-03-09-050000000.msgbackup")}) {
        QFile file(dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
    }
    EXPECT_EQ(test::await(auto_backup_io::ours(dir, backup->prefix())), QStringList());
    EXPECT_EQ(test::await(backup->folder()), dir);
    EXPECT_EQ(test::await(auto_backup_io::ours(dir, backup->prefix())),
              QStringList{"quilvaret-auto-bob-chat.example_8443-2027-03-09-060000000.msgbackup"});
    // A name already taken leaves the older file as it was; another account's file is not touched.
    EXPECT_TRUE(QFileInfo::exists(dir + "/" + taken));
    EXPECT_TRUE(QFileInfo::exists(dir + "/" + stranger));
    EXPECT_FALSE(QFileInfo::exists(dir + "/" + old));
}

// A failure may change the error and nothing else: path, time and size go on describing the last
// backup that worked, so there is still one to restore from.
TEST_F(AutoBackupTest, AFailedRunKeepsThePreviousFileAndSavesTheError) {
    source->password = "secret-pw";
    test::await(backup->setEvery("daily"));
    const auto first = test::await(backup->run());
    ASSERT_TRUE(first.has_value());
    const auto last = backup->last();
    later(86400);
    source->failMaking = true;
    EXPECT_EQ(test::await(backup->run()), std::nullopt);
    EXPECT_EQ(backup->path(), first);
    EXPECT_EQ(backup->last(), last);
    EXPECT_EQ(backup->bytes(), qint64(QByteArray("password-backup").size()));
    EXPECT_EQ(backup->error(), QString("The last automatic backup didn't work: disk full"));
    EXPECT_FALSE(backup->running());
    // The error is in the saved record too, so it is still known after a restart.
    EXPECT_EQ(source->record->at("error"), "The last automatic backup didn't work: disk full");
    later(3600);
    EXPECT_EQ(test::await(backup->runKeyed()), std::nullopt);
    EXPECT_EQ(backup->path(), first);
    EXPECT_EQ(test::await(backup->latest()), QByteArray("password-backup"));

    // A folder that cannot be made is a save failure.
    source->failMaking = false;
    // A plain file stands where a parent folder would be needed, so "blocker/sub" can't be made,
    // whatever rights the user has.
    QFile blocker(root.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    test::await(backup->setDir(root.filePath("blocker/sub")));
    later(3600);
    EXPECT_EQ(test::await(backup->runKeyed()), std::nullopt);
    // The reason after this text comes from the failed save, so just the fixed beginning is
    // compared.
    EXPECT_TRUE(backup->error()->startsWith("The last automatic backup didn't work: "));
    EXPECT_EQ(backup->path(), first);
}

TEST_F(AutoBackupTest, TurningOffKeepsFilesAndLast) {
    test::await(backup->turnOn("daily", "secret-pw"));
    EXPECT_EQ(source->password, QString("secret-pw"));
    // Turning it on makes the first backup straight away, without waiting for the schedule.
    EXPECT_EQ(source->passwordMade, 1);
    EXPECT_TRUE(test::await(backup->hasPassword()));
    const auto last = backup->last();
    ASSERT_TRUE(last);
    test::await(backup->turnOff());
    EXPECT_FALSE(test::await(backup->hasPassword()));
    EXPECT_FALSE(backup->every());
    EXPECT_EQ(backup->last(), last);
    EXPECT_EQ(filesStarting(backup->passwordPrefix()).size(), 1);
    // The password went with turnOff, so even a run asked for by hand makes nothing.
    EXPECT_EQ(test::await(backup->run()), std::nullopt);
}

// Builds a keyed backup's outer form with filler for the encrypted part. Null for "made" leaves
// the key out. The same arguments give the same bytes, so a test can compare what was found with a
// second call.
QByteArray keyedFile(qint64 account, const char* made) {
    Json file = {{"kind", "quilvaret-backup"}, {"v", 2}, {"username", "bob"}, {"account", account}};
    if (made) file["made"] = made;
    file["salt"] = "AAAAAAAAAAAAAAAAAAAAAA==";
    file["kdf"] = {{"alg", "argon2id"}, {"m", 19456}, {"t", 2}, {"p", 1}};
    file["media"] = false;
    file["data"] = "AAAA";
    return QByteArray::fromStdString(file.dump());
}

// Names alone don't decide, the contents do. From the newest back, the file of 4 January isn't a
// keyed backup and that of 3 January belongs to account 8, so the one of 2 January is the answer.
TEST_F(AutoBackupTest, NewestKeyedSkipsFilesOfOtherAccountsAndOtherFormats) {
    const QString dir = root.filePath("Quilvaret");
    QDir().mkpath(dir);
    const auto put = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    EXPECT_EQ(test::await(backup->newestKeyed()), std::nullopt);
    put(backup->prefix() + "2027-01-01-000000000.msgbackup", keyedFile(7, "2027-01-01T00:00:00.000Z"));
    put(backup->prefix() + "2027-01-02-000000000.msgbackup", keyedFile(7, nullptr));
    put(backup->prefix() + "2027-01-03-000000000.msgbackup", keyedFile(8, "2027-01-03T00:00:00.000Z"));
    put(backup->prefix() + "2027-01-04-000000000.msgbackup", "password backup bytes");
    put(backup->mediaPrefix() + "2027-01-01-000000000.msgbackup", keyedFile(7, "2026-12-31T00:00:00.000Z"));
    const auto found = test::await(backup->newestKeyed());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, keyedFile(7, nullptr));
    EXPECT_EQ(found->second, Clock::now());  // no "made": the current time
    // Asked for media, it looks at the media prefix. The time is taken from "made", 31 December
    // 2026, and not from the stamp in the name, 1 January 2027.
    const auto media = test::await(backup->newestKeyed(true));
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->second, QDateTime(QDate(2026, 12, 31), QTime(0, 0), QTimeZone::utc()));
}

TEST_F(AutoBackupTest, TheRecordRoundTrips) {
    test::await(backup->load());
    test::await(backup->setFiles(false));
    const Json fresh = *source->record;
    // Compared as text, so the order of the keys counts too, and unset values are written as null,
    // not left out.
    EXPECT_EQ(fresh.dump(), R"({"every":null,"files":false,"dir":null,"last":null,"media":null,"bytes":null,"path":null,"error":null,"password_last":null,"password_bytes":null,"password_path":null})");

    test::await(backup->setFiles(true));
    test::await(backup->runKeyed());
    const Json record = *source->record;
    EXPECT_EQ(record.at("last"), "2027-03-09T07:05:03.042Z");
    EXPECT_EQ(record.at("media"), "2027-03-09T07:05:03.042Z");
    // The length of "keyed-with-media": with files on, the first keyed run has media.
    EXPECT_EQ(record.at("bytes"), 16);

    FakeSource* again = new FakeSource;
    again->record = record;
    AutoBackup reread{std::unique_ptr<AutoBackupSource>(again)};
    test::await(reread.load());
    EXPECT_EQ(reread.last(), start);
    EXPECT_EQ(reread.media(), start);
    EXPECT_EQ(reread.bytes(), 16);
    EXPECT_EQ(reread.path(), backup->path());
    EXPECT_TRUE(reread.files());

    // A value of the wrong type ends the reading; what came before it stays.
    FakeSource* odd = new FakeSource;
    // Values are read in a fixed order. "every" comes before the faulty "dir" and is kept; "last"
    // comes after it and stays unset, though its own value is well formed.
    odd->record = Json{{"every", "weekly"}, {"files", true}, {"dir", 5}, {"last", "2027-01-01T00:00:00Z"}};
    AutoBackup partial{std::unique_ptr<AutoBackupSource>(odd)};
    test::await(partial.load());
    EXPECT_EQ(partial.every(), QString("weekly"));
    EXPECT_FALSE(partial.last());
}

}  // namespace
