/*
 * Checks what NotifyCache puts on disk and what it gives back: exact JSON for chat lists and
 * preferences, raw bytes for MLS state, file modes, and the values read after damage or a wipe.
 * The cache is called without an object, so its folder is a setting that outlasts a test; the
 * fixture points it at a temporary place first and clears it afterwards. Most tests save through
 * the cache and then look at the files directly, which makes file names and field order part of
 * what is held fixed.
 */
#include "core/store/notify_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "core/base/clock.h"

namespace {

class NotifyCacheTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Declared after root because its initialiser reads root's path. Nothing creates this
    // subfolder beforehand, so the first save is expected to make it.
    QString folder = root.filePath("files");

    void SetUp() override { NotifyCache::setFolder(folder); }
    // Folder and clock are set outside the fixture object, so without this a later test would
    // start with this one's folder or its frozen time.
    void TearDown() override {
        NotifyCache::setFolder({});
        Clock::setNowForTest(std::nullopt);
    }

    // A file that can't be opened reads as empty bytes, the same as an empty file, so tests about
    // presence use exists() instead.
    QByteArray contents(const QString& name) const {
        QFile file(folder + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool exists(const QString& name) const { return QFile::exists(folder + "/" + name); }
    void remove(const QString& name) const { QFile::remove(folder + "/" + name); }

    static ChatInfo chat(const char* json) { return ChatInfo(Json::parse(json)); }
};

}  // namespace

// The vault chat keeps only its flag and the locked one loses its title, so neither name reaches
// the file. In chat 4 quiet wins over the tone "loud" and gives "none", while chat 5's "default"
// tone is simply left out. Members show as "You", else the display name, else "@" and the
// username.
TEST_F(NotifyCacheTest, ChatListIsByteExact) {
    const QList<ChatInfo> chats{
        chat(R"({"id":1,"type":"group","title":"Hidden","local":{"vault":true,"muted":true}})"),
        chat(R"({"id":2,"type":"group","title":"Locked","local":{"lock":true,"my_member":4},
                 "members":[{"member_id":4,"you":true}]})"),
        chat(R"({"id":3,"type":"group","title":"Hikers","request":true,"from":{"username":"ann"},
                 "local":{"muted":true,"muted_until":"2030-01-01T00:00:00.000Z","tone":"chime","my_member":7},
                 "members":[{"member_id":7,"you":true},{"member_id":8,"display_name":"Bea"},
                            {"member_id":9,"username":"cy"}]})"),
        chat(
            R"({"id":4,"other":{"username":"dee","display_name":"Dee"},"local":{"quiet":true,"tone":"loud"}})"),
        chat(R"({"id":5,"type":"direct","title":"Eve","local":{"tone":"default"}})"),
    };
    NotifyCache::saveChats("acct-1", chats);

    EXPECT_EQ(
        contents("notify-acct-1.json"),
        QByteArray(
            R"({"1":{"vault":true},)"
            R"("2":{"lock":true,"g":true,"me":4},)"
            R"("3":{"n":"Hikers","g":true,"mute":true,"until":"2030-01-01T00:00:00.000Z","tone":"chime",)"
            R"("req":"ann","me":7,"m":{"7":"You","8":"Bea","9":"@cy"}},)"
            R"("4":{"n":"Dee","tone":"none"},)"
            R"("5":{"n":"Eve"}})"));
    EXPECT_EQ(NotifyCache::chats("acct-1")["3"]["req"], "ann");
}

TEST_F(NotifyCacheTest, UnchangedContentIsWrittenOnceUntilForgotten) {
    const QList<ChatInfo> quiet{chat(R"({"id":1,"title":"A"})")};
    NotifyCache::saveChats("7", quiet);
    // Deleting the file behind the cache's back makes a skipped write visible: had the second save
    // written anything, the file would be there again.
    remove("notify-7.json");
    NotifyCache::saveChats("7", quiet);
    EXPECT_FALSE(exists("notify-7.json"));

    NotifyCache::saveChats("7", {chat(R"({"id":1,"title":"A","local":{"muted":true}})")});
    EXPECT_EQ(contents("notify-7.json"), QByteArray(R"({"1":{"n":"A","mute":true}})"));

    NotifyCache::saveMlsState("7", "state");
    // forget() drops the chat file and the memory of what was last written, but leaves the
    // account's MLS state. The save below repeats the last list exactly, so the file returns only
    // if that memory is gone.
    NotifyCache::forget("7");
    EXPECT_FALSE(exists("notify-7.json"));
    EXPECT_EQ(NotifyCache::mlsState("7"), QByteArray("state"));
    NotifyCache::saveChats("7", {chat(R"({"id":1,"title":"A","local":{"muted":true}})")});
    EXPECT_TRUE(exists("notify-7.json"));
}

TEST_F(NotifyCacheTest, PrefsSeenAndMlsCopyRoundTrip) {
    // With no files yet, the lock is off and the preview is on.
    EXPECT_FALSE(NotifyCache::prefs().appLock);
    EXPECT_TRUE(NotifyCache::prefs().preview);
    EXPECT_TRUE(NotifyCache::seen().isEmpty());
    EXPECT_EQ(NotifyCache::mlsState("a"), std::nullopt);

    NotifyCache::savePrefs(true, false);
    EXPECT_EQ(contents("notify-prefs.json"), QByteArray(R"({"preview":false,"lock":true})"));
    EXPECT_TRUE(NotifyCache::prefs().appLock);
    EXPECT_FALSE(NotifyCache::prefs().preview);

    QStringList keys;
    // One key more than the 400 that are kept. The oldest goes from the front, so a/m0 is lost and
    // a/m1 to a/m400 stay in order.
    for (int i = 0; i < 401; ++i) keys << QString("a/m%1").arg(i);
    NotifyCache::saveSeen(keys);
    const QStringList seen = NotifyCache::seen();
    ASSERT_EQ(seen.size(), 400);
    EXPECT_EQ(seen.front(), "a/m1");
    EXPECT_EQ(seen.back(), "a/m400");

    // The length is given because the first byte is zero, where a plain C string would end: two
    // bytes, the six letters and the last byte make 9.
    const QByteArray bytes("\x00\x01sealed\xff", 9);
    NotifyCache::saveMlsState("a", bytes);
    EXPECT_EQ(contents("notify-mls-a.bin"), bytes);
    EXPECT_EQ(NotifyCache::mlsState("a"), bytes);
}

TEST_F(NotifyCacheTest, DamagedFilesReadAsEmptyValues) {
    QDir().mkpath(folder);
    for (const char* name : {"notify-x.json", "notify-prefs.json", "notify-seen.json"}) {
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // "notify-" has seven characters, so name[7] is the first letter after it and 'p' picks
        // the preferences. They get broken JSON; the other two get valid JSON of the wrong shape,
        // an array for the chats and numbers for the seen keys.
        file.write(name[7] == 'p' ? R"({"preview":fal)" : "[1,2]");
    }
    EXPECT_EQ(NotifyCache::chats("x"), Json::object());
    EXPECT_TRUE(NotifyCache::prefs().preview);
    EXPECT_TRUE(NotifyCache::seen().isEmpty());
}

TEST_F(NotifyCacheTest, MutedReadsTheFlagAndTheUntilTime) {
    // The clock stands at noon, so the two until times lie one second to either side of it. A time
    // that can't be read counts as not muted.
    Clock::setNowForTest(QDateTime::fromString("2024-06-01T12:00:00Z", Qt::ISODate));
    EXPECT_FALSE(NotifyCache::muted(Json()));
    EXPECT_TRUE(NotifyCache::muted(Json{{"mute", true}}));
    EXPECT_TRUE(NotifyCache::muted(Json{{"until", "2024-06-01T12:00:01.000Z"}}));
    EXPECT_FALSE(NotifyCache::muted(Json{{"until", "2024-06-01T11:59:59.000Z"}}));
    EXPECT_FALSE(NotifyCache::muted(Json{{"until", "soon"}}));
}

TEST_F(NotifyCacheTest, AccountIdsNeverLeaveTheFolder) {
    NotifyCache::saveChats("../escape", {chat(R"({"id":1,"title":"A"})")});
    NotifyCache::saveMlsState("..", "x");
    NotifyCache::saveMlsState("a/../../b", "y");
    // Only plain files are listed, so the cache's own subfolder doesn't count, and a file here
    // would have climbed out of it.
    EXPECT_TRUE(QDir(root.path()).entryList(QDir::Files).isEmpty());
    // Three saves give three files directly in the folder, so no id was turned into a subfolder or
    // onto another's name.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
    EXPECT_EQ(NotifyCache::chats("../escape")["1"]["n"], "A");
    EXPECT_EQ(NotifyCache::mlsState(".."), QByteArray("x"));
}

TEST_F(NotifyCacheTest, WipeAllEmptiesEveryRead) {
    NotifyCache::saveChats("1", {chat(R"({"id":1,"title":"A"})")});
    NotifyCache::savePrefs(true, false);
    NotifyCache::saveSeen({"1/m1"});
    NotifyCache::saveMlsState("1", "x");
    NotifyCache::wipeAll();

    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_EQ(NotifyCache::chats("1"), Json::object());
    EXPECT_FALSE(NotifyCache::prefs().appLock);
    EXPECT_TRUE(NotifyCache::seen().isEmpty());
    EXPECT_EQ(NotifyCache::mlsState("1"), std::nullopt);
    // Nothing is remembered: the same list is written again.
    NotifyCache::saveChats("1", {chat(R"({"id":1,"title":"A"})")});
    EXPECT_TRUE(exists("notify-1.json"));
}

TEST_F(NotifyCacheTest, FilesAndTheirFolderAreTheOwnersAlone) {
    // The mask leaves only the permission bits. A failed stat gives 0, which matches neither
    // expected mode.
    auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 0777) : 0u;
    };
    // Under 022 a file made with the usual defaults would be 0644 and a folder 0755, so the strict
    // modes below can't come from the umask of whoever runs the test.
    const mode_t umaskBefore = ::umask(022);
    NotifyCache::saveChats("acc", {chat(R"({"id":1,"type":"group","title":"Names in clear"})")});
    NotifyCache::saveSeen({"acc/m1"});
    NotifyCache::saveMlsState("acc", "sealed state");
    // A file an earlier version left readable to all is narrowed when it is written again.
    QFile old(folder + "/notify-prefs.json");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    ::chmod(QFile::encodeName(old.fileName()).constData(), 0644);
    NotifyCache::savePrefs(true, false);
    ::umask(umaskBefore);

    EXPECT_EQ(modeOf(folder), 0700u);
    const QStringList names = QDir(folder).entryList(QDir::Files);
    EXPECT_EQ(names.size(), 4);
    for (const QString& name : names) EXPECT_EQ(modeOf(folder + "/" + name), 0600u) << name.toStdString();
    EXPECT_EQ(NotifyCache::prefs().appLock, true);
}

// A push-sync run in another process may read while the program writes: a save replaces the whole file in
// one step, so a reader that opened the old file still reads all of it, and nothing half-written is left.
TEST_F(NotifyCacheTest, SavesReplaceTheFileInOneStep) {
    QStringList keys;
    // 300 keys stay under the limit of 400, so all are kept and the old file is much longer than
    // the one that replaces it.
    for (int i = 0; i < 300; ++i) keys << QStringLiteral("acc/m%1").arg(i);
    NotifyCache::saveSeen(keys);
    const QByteArray before = contents("notify-seen.json");
    QFile reader(folder + "/notify-seen.json");
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));

    // The reader has the old file open but hasn't read yet. Writing into that same file would
    // change or shorten what it gets, while a replaced file stays readable through the open
    // handle.
    NotifyCache::saveSeen({"acc/m1"});
    NotifyCache::saveMlsState("acc", "second state");
    EXPECT_EQ(reader.readAll(), before) << "the old file is whole for the reader that has it open";
    EXPECT_EQ(NotifyCache::seen(), QStringList{"acc/m1"});
    EXPECT_EQ(NotifyCache::mlsState("acc"), QByteArray("second state"));
    // The listing is sorted by name and compared whole, so a listed leftover from saving would
    // show as an extra entry.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{"notify-mls-acc.bin", "notify-seen.json"}));
}
