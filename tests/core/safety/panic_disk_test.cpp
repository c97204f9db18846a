// Where panic pieces are kept, and that no folder name or kind from the server can reach outside.
#include "core/safety/panic_disk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

namespace {

// Each test gets a temporary root of its own, and PanicDisk is pointed at it through a
// process-wide setting. The paths a test builds from files are therefore the same ones PanicDisk
// builds.
class PanicDiskTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Initialised after dir, which it uses, so the order of these two members matters. The folder
    // itself is not made here, which lets a test see what put creates from nothing.
    QString files = dir.filePath("app/files");

    void SetUp() override { PanicDisk::setFilesDirForTest(files); }
    void TearDown() override { PanicDisk::setFilesDirForTest({}); }

    // Parent folders are made first because QFile does not create them. A failed ASSERT leaves
    // only this helper, not the test that called it.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

// Qt also reports separate bits for the current user. Masking them out leaves owner, group and
// other, so the result can be compared exactly.
QFile::Permissions permissionsOf(const QString& path) {
    return QFileInfo(path).permissions() &
           (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
            QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

}  // namespace

TEST(PanicDiskNames, EveryTextBecomesOneSafeNameOfItsOwn) {
    // Letters, digits, '-' and '_' stay as they are; each other UTF-8 byte becomes '%' and two
    // upper-case hex digits, so "é" (bytes C3 A9) gives "%C3%A9". Empty text gets a lone "%",
    // which cannot clash because a real '%' becomes "%25".
    const std::pair<QString, QString> cases[] = {
        {"rec-1734000000000", "rec-1734000000000"},
        {"AZaz09_-", "AZaz09_-"},
        {"", "%"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"../..", "%2E%2E%2F%2E%2E"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"%", "%25"},
        {"%2E", "%252E"},
        {"0.bin", "0%2Ebin"},
        {"a b", "a%20b"},
        {QString::fromUtf8("é"), "%C3%A9"},
        {QString::fromUtf8("\xe2\x9c\x93"), "%E2%9C%93"},
        {QString(QChar(0)), "%00"},
    };
    // The set drops duplicates, so its size equals the number of cases only when no two texts map
    // to one name. The closest pair is "." and "%2E", kept apart as "%2E" and "%252E".
    QSet<QString> names;
    for (const auto& [text, name] : cases) {
        EXPECT_EQ(PanicDisk::safeName(text), name) << text.toStdString();
        names.insert(PanicDisk::safeName(text));
    }
    EXPECT_EQ(names.size(), qsizetype(std::size(cases))) << "two texts share a name";
}

TEST(PanicDiskNames, OnlyPlainIdsAndTheThreeKindsAreTakenFromTheServer) {
    for (const char* id : {"1", "rec-1734000000000", "AZaz09_-"}) EXPECT_TRUE(PanicDisk::plainName(id)) << id;
    // These are refused outright, although safeName could turn each into a usable folder name.
    for (const char* id : {"", ".", "..", "../x", "a/b", "a b", "r1?x", "%2E", "\u00e9"})
        EXPECT_FALSE(PanicDisk::plainName(QString::fromUtf8(id))) << id;
    // 128 characters is the longest id accepted.
    EXPECT_TRUE(PanicDisk::plainName(QString(128, 'a')));
    EXPECT_FALSE(PanicDisk::plainName(QString(129, 'a')));
    // The match is exact, including case.
    for (const char* kind : {"audio", "front", "back"}) EXPECT_TRUE(PanicDisk::partKind(kind));
    for (const char* kind : {"", "Audio", "../x", "side"}) EXPECT_FALSE(PanicDisk::partKind(kind)) << kind;
}

TEST_F(PanicDiskTest, PiecesAreKeptWholeOwnerOnlyAndReadBack) {
    // A second put with the same number replaces the piece, and an empty piece is still stored.
    // Reading it gives an empty array, which differs from the nullopt of a piece that was never
    // put.
    PanicDisk::put("rec-1", 0, "first");
    PanicDisk::put("rec-1", 0, "again");
    PanicDisk::put("rec-1", 12, "");
    EXPECT_EQ(PanicDisk::dir("rec-1"), files + "/panic/rec-1");
    // The full listing also shows that no temporary file stays behind after a put.
    EXPECT_EQ(QDir(PanicDisk::dir("rec-1")).entryList(QDir::Files, QDir::Name),
              (QStringList{"0.bin", "12.bin"}));
    EXPECT_EQ(PanicDisk::get("rec-1", 0), QByteArray("again"));
    EXPECT_EQ(PanicDisk::get("rec-1", 12), QByteArray(""));
    EXPECT_EQ(PanicDisk::get("rec-1", 1), std::nullopt);
    EXPECT_EQ(PanicDisk::get("rec-2", 0), std::nullopt);

    const QFile::Permissions folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // All three levels were made by put, so each must be closed to group and others, not just the
    // innermost one.
    for (const QString& made : {files, files + "/panic", PanicDisk::dir("rec-1")})
        EXPECT_EQ(permissionsOf(made), folder) << made.toStdString();
    EXPECT_EQ(permissionsOf(PanicDisk::dir("rec-1") + "/0.bin"), QFile::ReadOwner | QFile::WriteOwner);
}

TEST_F(PanicDiskTest, SeqsAreTheNumbersOfPieceFilesOnly) {
    // Only the spelling put itself uses counts. "007.bin" and "+3.bin" would parse as 7 and 3, but
    // get would look for "7.bin" and "3.bin" and find nothing.
    for (const char* name :
         {"0.bin", "1.bin", "notes.txt", "007.bin", "+3.bin", "x.bin", ".bin", "4.bin.tmp", "5.BIN"})
        write(PanicDisk::dir("rec-1") + "/" + name, "x");
    QDir().mkpath(PanicDisk::dir("rec-1") + "/front");
    // This has the name of piece 9 but is a folder, so it must not be listed.
    QDir().mkpath(PanicDisk::dir("rec-1") + "/9.bin");
    EXPECT_EQ(PanicDisk::seqs("rec-1"), (QSet<qint64>{0, 1}));
    EXPECT_EQ(PanicDisk::seqs("absent"), QSet<qint64>());
}

TEST_F(PanicDiskTest, CameraPartsLiveInTheirKindsSubfolder) {
    EXPECT_TRUE(partFolder("rec-1", "audio").isAudio());
    EXPECT_EQ(PanicDisk::dir(partFolder("rec-1", "audio")), PanicDisk::dir("rec-1"));
    // Sound and front picture share number 0 without overwriting each other, since the kind picks
    // the folder.
    PanicDisk::put("rec-1", 0, "sound");
    PanicDisk::put(partFolder("rec-1", "front"), 0, "picture");
    PanicDisk::put(partFolder("rec-1", "back"), 3, "picture");
    EXPECT_EQ(PanicDisk::dir(partFolder("rec-1", "front")), files + "/panic/rec-1/front");
    EXPECT_EQ(PanicDisk::seqs("rec-1"), QSet<qint64>{0});
    EXPECT_EQ(PanicDisk::seqs(partFolder("rec-1", "back")), QSet<qint64>{3});
    EXPECT_EQ(PanicDisk::get(partFolder("rec-1", "front"), 0), QByteArray("picture"));

    PanicDisk::remove(partFolder("rec-1", "front"));
    EXPECT_EQ(PanicDisk::get(partFolder("rec-1", "front"), 0), std::nullopt);
    EXPECT_EQ(PanicDisk::get("rec-1", 0), QByteArray("sound"));
    // Removing the recording takes the "back" folder along with the sound.
    PanicDisk::remove("rec-1");
    EXPECT_FALSE(QFileInfo::exists(PanicDisk::dir("rec-1")));
    PanicDisk::remove("rec-1");  // absent: nothing happens
}

TEST_F(PanicDiskTest, NoIdOrKindFromTheServerReachesOutsideItsRecording) {
    const QString outside = files + "/keep/me.txt";
    write(outside, "kept");
    // This sits directly in the panic folder. An empty id or "." used unescaped would name that
    // folder itself, and remove would then delete this file and every recording.
    write(files + "/panic/reserve.bin", "reserve");
    PanicDisk::put("rec-1", 0, "sound");

    // Joined unescaped, "../keep" would lead from the panic folder to the file written above, and
    // "%2E%2E" would turn into ".." if names were ever decoded.
    const QString hostile[] = {"",  ".",        "..",          "../..",  "../keep",
                               "/", "rec-1/..", "rec-1/../..", "..\\..", "%2E%2E"};
    for (const QString& id : hostile) {
        SCOPED_TRACE(id.toStdString());
        // The parent must be exactly the panic folder: neither higher up nor deeper inside another
        // recording.
        EXPECT_EQ(QFileInfo(PanicDisk::dir(id)).path(), files + "/panic")
            << "a folder right in the panic folder";
        EXPECT_EQ(QFileInfo(PanicDisk::dir(partFolder("rec-1", id))).path(), files + "/panic/rec-1");
        PanicDisk::put(id, 1, "copy");
        PanicDisk::put(partFolder("rec-1", id), 1, "camera");
        EXPECT_EQ(PanicDisk::seqs(id), QSet<qint64>{1});
        PanicDisk::remove(id);
        PanicDisk::remove(partFolder("rec-1", id));
    }
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(files + "/panic/reserve.bin"));
    EXPECT_EQ(PanicDisk::get("rec-1", 0), QByteArray("sound"));
    // Each round removed what it had put, so only the two entries from before the loop may remain.
    EXPECT_EQ(QDir(files + "/panic").entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"rec-1", "reserve.bin"}));
    EXPECT_EQ(QDir(PanicDisk::dir("rec-1")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"0.bin"});
}

TEST_F(PanicDiskTest, AFolderThatCannotBeMadeFailsThePut) {
    // A plain file in the folder's place makes creating the folder fail on any system, with no
    // need to change permissions.
    write(files + "/panic", "a file where the panic folder should be");
    EXPECT_THROW(PanicDisk::put("rec-1", 0, "sound"), std::runtime_error);
}
