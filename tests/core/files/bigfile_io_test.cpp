/*
 * Runs the asynchronous bigfile_io functions against real files and checks what they leave on
 * disk. The fixture gives a test its own temporary folder and helpers that prepare files with
 * plain Qt calls, and await drives each returned task to its end before the next line looks at the
 * result. Two scoped helpers change state shared by the whole process, the environment and the
 * file size limit, and undo it in their destructors, so they must not overlap with other work in
 * the same process. The replaceable source of free space is also global and is put back the same
 * way.
 */
#include "core/files/bigfile_io.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <csignal>
#include <stdexcept>
#include <sys/resource.h>

#include "support/await.h"

namespace {

using test::await;

// Sets environment variables for one test and puts the old values back after it.
class EnvOverride {
public:
    void set(const char* name, const QString& value) {
        // Only the first set of a name saves the old value, so setting it twice still restores
        // what was there before the test. An empty optional means the variable was not set, which
        // differs from set but empty.
        if (!saved_.contains(name)) saved_.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value.toUtf8());
    }
    ~EnvOverride() {
        for (auto it = saved_.cbegin(); it != saved_.cend(); ++it) {
            // A variable that was missing is removed again rather than left empty, because readers
            // of the environment can tell the two apart.
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> saved_;
};

// Makes every file of this process stop growing at `bytes`, as a full disk would, while it lives.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops: by default SIGXFSZ ends the process, while an
    // ignored one makes the write fail with an error the code can handle. Only the soft limit is
    // lowered, since a process without privileges may raise it again up to the hard limit but
    // could not raise the hard limit back.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes up first and the handler returns second, so there is no moment in which a
    // write over the low limit could end the process.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

class BigFileIoTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    // Makes missing parent folders, so names such as "deep/er/b.bin" work, and empties a file that
    // already exists. A failed ASSERT here leaves only this helper; the calling test goes on with
    // the failure recorded.
    void touch(const QString& name, const QByteArray& bytes = {}) const {
        QDir().mkpath(QFileInfo(path(name)).absolutePath());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Sets the length without writing data, so on file systems with holes a file of hundreds of
    // megabytes takes almost no space. Unlike touch, it makes no parent folder.
    void sparse(const QString& name, qint64 length) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(length));
    }
    QString unique(const QString& name) const {
        return QFileInfo(await(bigfile_io::uniquePath(dir.path(), name))).fileName();
    }
};

// The parameters are taken by value because the coroutine outlives the call: a reference to the
// caller's temporary list would dangle once the body resumes. With failAtEnd the exception comes
// only when the reader asks for more after the last chunk, so all chunks have been handed over by
// then.
QCoro::AsyncGenerator<QByteArray> chunks(QList<QByteArray> parts, bool failAtEnd) {
    for (QByteArray part : parts) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));  // chunks arrive on later turns of the loop
        co_yield part;
    }
    if (failAtEnd) throw std::runtime_error("connection lost");
}

}  // namespace

TEST(BigFileIoNames, PeersNamesBecomeNamesThatStayInTheirFolder) {
    // Each forbidden or control character becomes one underscore, so nine of them give nine
    // underscores and "../" turns into a harmless ".._". Dots and spaces at the end are cut, and a
    // name with nothing left becomes "file". Device names reserved by Windows get a leading
    // underscore in any letter case, judged by the part before the first dot: "Com1.tar.gz" is
    // caught, "com10" and "console.txt" are not.
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"a:b?.txt", "a_b_.txt"},
        {"  ", "file"},
        {"", "file"},
        {"\\/:*?\"<>|", "_________"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..\\..\\win.ini", ".._.._win.ini"},
        {".", "file"},
        {"..", "file"},
        {"...", "file"},
        {" ..  ", "file"},
        {"notes.txt. . ", "notes.txt"},
        {"tab\there\nline\x7f", "tab_here_line_"},
        {QString::fromUtf8("c1\xc2\x85x"), "c1_x"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"Com1.tar.gz", "_Com1.tar.gz"},
        {"lpt9", "_lpt9"},
        {"aux .log", "_aux .log"},
        {"conin$", "_conin$"},
        {"console.txt", "console.txt"},
        {"com10", "com10"},
        {".bashrc", ".bashrc"},
        {QString::fromUtf8("Grüße.txt"), QString::fromUtf8("Grüße.txt")},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(bigfile_io::safeName(name), safe) << name.toStdString();
}

TEST_F(BigFileIoTest, UniquePathAvoidsTakenNamesAndWaitingPartFiles) {
    EXPECT_EQ(unique("report.pdf"), "report.pdf");
    touch("report.pdf");
    EXPECT_EQ(unique("report.pdf"), "report (2).pdf");
    // A waiting part file holds the name it would finish under, so number 2 counts as taken
    // although no "report (2).pdf" exists.
    touch("report (2).pdf.part");
    EXPECT_EQ(unique("report.pdf"), "report (3).pdf");

    EXPECT_EQ(unique("a:b?.txt"), "a_b_.txt");
    EXPECT_EQ(unique("  "), "file");
    // Only the last extension is split off, so the number lands between "tar" and "gz".
    touch("archive.tar.gz");
    EXPECT_EQ(unique("archive.tar.gz"), "archive.tar (2).gz");
    touch(".profile");
    EXPECT_EQ(unique(".profile"), ".profile (2)") << "a name that starts with its only dot has no extension";
    touch("notes");
    EXPECT_EQ(unique("notes"), "notes (2)");
    touch("movie.mkv.part");
    EXPECT_EQ(unique("movie.mkv"), "movie (2).mkv");
    QDir(dir.path()).mkdir("folder");
    EXPECT_EQ(unique("folder"), "folder (2)") << "a folder takes the name too";
    // QFileInfo::exists follows a link and answers false when its target is missing, so the link
    // itself has to be looked for. Otherwise its name would be given out.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dangling")));
    EXPECT_EQ(unique("dangling"), "dangling (2)") << "a dangling link takes the name too";

    // Only the folder of the result matters here. Joined as it stands, "a/../../b" would climb to
    // the parent of the test folder.
    for (const QString& hostile : {QStringLiteral(".."), QStringLiteral("../x"), QStringLiteral("a/../../b")}) {
        const QString result = await(bigfile_io::uniquePath(dir.path(), hostile));
        EXPECT_EQ(QFileInfo(result).absolutePath(), QFileInfo(dir.path()).absoluteFilePath()) << hostile.toStdString();
    }
}

TEST_F(BigFileIoTest, SizeFileGrowsInBlocksAndStopsWhenAsked) {
    int asked = 0;
    // The stop check turns true only at its hundredth call, so in this run it just counts the
    // blocks.
    EXPECT_EQ(await(bigfile_io::sizeFile(path("grow.bin"), 3 * 1048576 + 10, [&] { return ++asked > 99; })),
              3 * 1048576 + 10);
    EXPECT_EQ(asked, 4) << "three 1 MiB blocks and one of 10 bytes, the stop check asked before each";
    EXPECT_EQ(QFileInfo(path("grow.bin")).size(), 3 * 1048576 + 10);

    // The first question gets false and one block is written; the second gets true. The result is
    // the length reached, 1048576, and not the length asked for.
    asked = 0;
    EXPECT_EQ(await(bigfile_io::sizeFile(path("sub/stopped.bin"), 3 * 1048576, [&] { return ++asked > 1; })),
              1048576);
    EXPECT_EQ(QFileInfo(path("sub/stopped.bin")).size(), 1048576) << "the parent folder is made";

    touch("keep.bin", QByteArray("0123456789"));
    EXPECT_EQ(await(bigfile_io::sizeFile(path("keep.bin"), 4)), 4);
    QFile kept(path("keep.bin"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "0123") << "cutting keeps the start";
    kept.close();

    touch("grow-keep.bin", QByteArray("abc"));
    EXPECT_EQ(await(bigfile_io::sizeFile(path("grow-keep.bin"), 6)), 6);
    QFile grown(path("grow-keep.bin"));
    ASSERT_TRUE(grown.open(QIODevice::ReadOnly));
    // The explicit length 6 is needed, as a QByteArray built from the bare text would end at the
    // first zero byte.
    EXPECT_EQ(grown.readAll(), QByteArray("abc\0\0\0", 6)) << "growing appends zeros";

    // A length of zero removes the file instead of leaving an empty one, and a negative length is
    // treated like zero, so nothing is created.
    EXPECT_EQ(await(bigfile_io::sizeFile(path("keep.bin"), 0)), 0);
    EXPECT_FALSE(QFileInfo::exists(path("keep.bin")));
    EXPECT_EQ(await(bigfile_io::sizeFile(path("never.bin"), -5)), 0);
    EXPECT_FALSE(QFileInfo::exists(path("never.bin")));
}

TEST_F(BigFileIoTest, AFullDiskEndsGrowthQuietlyAndLeavesAnOldWholeFileIntact) {
    touch("kept.json", "the old content");
    std::optional<qint64> grown;
    bool writeFailed = false;
    {
        // Two whole blocks fit and the third gets only 100 bytes. The results are stored here and
        // checked after the block, because the limit holds for every file the process writes, a
        // test log included.
        const FileSizeLimit disk(2 * 1048576 + 100);
        grown = await(bigfile_io::sizeFile(path("grow.bin"), 5 * 1048576));
        try {
            // The new content of 3 MiB cannot fit under the limit, so this write has to fail while
            // the old file is still in place.
            await(bigfile_io::writeWhole(path("kept.json"), QByteArray(3 * 1048576, 'n')));
        } catch (const FileError&) {
            writeFailed = true;
        }
    }
    EXPECT_EQ(grown, 2 * 1048576 + 100) << "the growth ends with what fitted";
    EXPECT_TRUE(writeFailed);
    EXPECT_EQ(await(bigfile_io::readWhole(path("kept.json"))), QByteArray("the old content"));
    QStringList names = QDir(dir.path()).entryList(QDir::Files);
    names.sort();
    EXPECT_EQ(names, (QStringList{"grow.bin", "kept.json"})) << "no half-written copy stays behind";
}

TEST_F(BigFileIoTest, DirBytesCountsFilesUnderTheFolderButNotTheReserveOrLinks) {
    sparse("reserve.bin", 500LL * 1048576);
    touch("a.bin", QByteArray(10, 'a'));
    EXPECT_EQ(await(bigfile_io::dirBytes(dir.path())), 10);

    touch("deep/er/b.bin", QByteArray(5, 'b'));
    touch(".hidden/c.bin", QByteArray(3, 'c'));
    touch("deep/reserve.bin", QByteArray(7, 'r'));
    // The second temporary folder keeps these 1000 bytes out of the counted tree except through
    // the two links.
    QTemporaryDir outside;
    QFile big(outside.filePath("big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(1000));
    big.close();
    ASSERT_TRUE(QFile::link(outside.filePath("big.bin"), path("link.bin")));
    ASSERT_TRUE(QFile::link(outside.path(), path("linked-folder")));
    // 10 + 5 + 3 = 18: hidden folders count, while the 7 bytes of the nested "reserve.bin" do not,
    // so that name is left out at any depth.
    EXPECT_EQ(await(bigfile_io::dirBytes(dir.path())), 18);

    EXPECT_EQ(await(bigfile_io::dirBytes(path("missing"))), 0);
}

TEST_F(BigFileIoTest, ListNamesGivesThePlainFilesDirectlyInside) {
    touch("one.txt");
    touch(".two");
    touch("sub/three.txt");
    QStringList names = await(bigfile_io::listNames(dir.path()));
    // Sorted because the test expects no particular order. The hidden file is listed; the folder
    // "sub" and the file in it are not.
    names.sort();
    EXPECT_EQ(names, (QStringList{".two", "one.txt"}));
    EXPECT_TRUE(await(bigfile_io::listNames(path("missing"))).isEmpty());
}

TEST_F(BigFileIoTest, FreeBytesTurnsTheSystemsMegabytesIntoBytes) {
    // The destructor takes the fake source away even when an ASSERT leaves the test early; later
    // tests would otherwise see its answers.
    struct Restore {
        ~Restore() { bigfile_io::setFreeSpaceSourceForTest({}); }
    } restore;
    // 1.5 × 1048576 = 1572864, and a fraction of a byte is cut to 0. Zero is a real answer, a full
    // disk; a missing or negative figure means unknown and must stay apart from it.
    const std::pair<std::optional<double>, std::optional<qint64>> cases[] = {
        {1.5, 1572864},
        {0.0000001, 0},
        {0.0, 0},
        {std::nullopt, std::nullopt},
        {-1.0, std::nullopt},
    };
    for (const auto& [megabytes, bytes] : cases) {
        const std::optional<double> answer = megabytes;
        bigfile_io::setFreeSpaceSourceForTest([answer](const QString&) { return answer; });
        EXPECT_EQ(await(bigfile_io::freeBytes(dir.path())), bytes) << answer.value_or(-99);
    }
    bigfile_io::setFreeSpaceSourceForTest({});
    const std::optional<qint64> real = await(bigfile_io::freeBytes(dir.path()));
    ASSERT_TRUE(real);
    EXPECT_GT(*real, 0);
}

TEST_F(BigFileIoTest, WholeFilesAndTheirFailures) {
    // The two differ on a missing file: reading gives an empty optional, asking for the length
    // throws.
    EXPECT_EQ(await(bigfile_io::readWhole(path("missing"))), std::nullopt);
    EXPECT_THROW(await(bigfile_io::fileLength(path("missing"))), FileError);
    EXPECT_FALSE(await(bigfile_io::fileExists(path("missing"))));

    await(bigfile_io::writeWhole(path("new/deeper/data.bin"), "first content"));
    // The second content is shorter on purpose. Written over the old bytes without cutting,
    // "short" would leave "short content" behind.
    await(bigfile_io::writeWhole(path("new/deeper/data.bin"), "short"));
    EXPECT_EQ(await(bigfile_io::readWhole(path("new/deeper/data.bin"))), QByteArray("short"));
    EXPECT_EQ(await(bigfile_io::fileLength(path("new/deeper/data.bin"))), 5);
    EXPECT_TRUE(await(bigfile_io::fileExists(path("new/deeper/data.bin"))));
    EXPECT_FALSE(await(bigfile_io::fileExists(path("new/deeper")))) << "a folder is not a file";
    EXPECT_EQ(await(bigfile_io::readWhole(path("new/deeper"))), std::nullopt);

    // A plain file standing where a folder is needed, so nothing can be created below it.
    touch("blocker");
    EXPECT_THROW(await(bigfile_io::writeWhole(path("blocker/x.bin"), "x")), FileError);

    touch("target.bin", "old");
    // The target exists already and is replaced, which QFile::rename would refuse.
    await(bigfile_io::renameFile(path("new/deeper/data.bin"), path("target.bin")));
    EXPECT_EQ(await(bigfile_io::readWhole(path("target.bin"))), QByteArray("short"));
    EXPECT_THROW(await(bigfile_io::renameFile(path("new/deeper/data.bin"), path("x.bin"))), FileError);

    await(bigfile_io::deleteBigFile(path("target.bin")));
    EXPECT_FALSE(QFileInfo::exists(path("target.bin")));
    // Deleting what is already gone passes quietly, and the same holds for the folder below.
    await(bigfile_io::deleteBigFile(path("target.bin")));

    await(bigfile_io::ensureDir(path("made/here")));
    EXPECT_TRUE(QFileInfo(path("made/here")).isDir());
    EXPECT_THROW(await(bigfile_io::ensureDir(path("blocker/sub"))), FileError);
    touch("made/here/f.txt");
    await(bigfile_io::deleteDir(path("made")));
    EXPECT_FALSE(QFileInfo::exists(path("made")));
    await(bigfile_io::deleteDir(path("made")));
}

TEST_F(BigFileIoTest, CopyStreamWritesEveryChunkOrKeepsWhatCameBeforeAFailure) {
    // The old content is longer than the new, so leftovers would show at the end.
    touch("out.bin", "older and longer content");
    await(bigfile_io::copyStreamTo(chunks({"one ", "two ", "three"}, false), path("out.bin")));
    EXPECT_EQ(await(bigfile_io::readWhole(path("out.bin"))), QByteArray("one two three"));

    try {
        await(bigfile_io::copyStreamTo(chunks({"partial ", "data"}, true), path("cut.bin")));
        FAIL() << "the stream's failure passes on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection lost");
    }
    EXPECT_EQ(await(bigfile_io::readWhole(path("cut.bin"))), QByteArray("partial data"));
    // Unlike writeWhole, this does not make a missing parent folder.
    EXPECT_THROW(await(bigfile_io::copyStreamTo(chunks({"x"}, false), path("no/such/folder.bin"))), FileError);
}

TEST_F(BigFileIoTest, FoldersOfTheProgram) {
    EnvOverride env;
    // All three variables are set before the first call, so the test stays out of the user's real
    // folders.
    env.set("XDG_DATA_HOME", path("data"));
    env.set("XDG_CONFIG_HOME", path("config"));
    env.set("HOME", path("home"));
    const QString files = await(bigfile_io::appFilesDir());
    EXPECT_TRUE(files.startsWith(path("data"))) << files.toStdString();
    EXPECT_TRUE(files.endsWith("/files"));
    EXPECT_TRUE(QFileInfo(files).isDir());
    EXPECT_EQ(QFileInfo(files).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeGroup | QFileDevice::ExeOther),
              QFileDevice::Permissions()) << "the program's files are its own";
    // The second call finds the folder in place and gives the same path.
    EXPECT_EQ(await(bigfile_io::appFilesDir()), files);

    const QString big = await(bigfile_io::bigFilesDir());
    EXPECT_EQ(big, path("home/Downloads/Quilvaret"));
    EXPECT_TRUE(QFileInfo(big).isDir());
}
