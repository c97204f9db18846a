/*
 * Checks that encrypted blobs survive a round trip through files on disk and that no id can reach
 * beyond its own file. An id is first escaped into a file name, and the bytes are then sealed with
 * the store's key and written under that name. The tests look at the folder itself as well as at
 * what the store reads back, so stray or shared files show up. Each fixture test works in a
 * temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/crypto/crypto.h"
#include "core/store/disk_blobs.h"

namespace {

class DiskBlobsTest : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised from top to bottom, and the store
    // needs both the directory and the key. The directory is destroyed last and takes its files
    // with it.
    QTemporaryDir dir;
    QByteArray key = QByteArray(32, '\x07');
    DiskBlobs blobs{dir.filePath("blobs_msg_1"), key};

    // Hidden entries are listed too, since a leftover whose name begins with a dot would otherwise
    // go unseen. Sorting by name lets the tests compare whole lists.
    QStringList entries(const QString& folder) const {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
};

}  // namespace

TEST(DiskBlobsNames, EscapeEverythingThatCouldLeaveTheFolder) {
    // Dots are escaped just when they are the whole name; in "../up" escaping the slash is enough.
    // Characters up to 0xff become % and two digits, higher ones %u and four. The u keeps U+0100
    // ("%u0100") apart from U+0010 followed by "0" ("%100"). The empty id becomes a bare "%",
    // which the id "%" can't collide with because it turns into "%25".
    const std::pair<QString, QString> cases[] = {
        {"a/b", "a%2fb"},
        {"Az09_.-", "Az09_.-"},
        {"..", "%2e%2e"},
        {".", "%2e"},
        {"", "%"},
        {"..\\x", "..%5cx"},
        {"../up", "..%2fup"},
        {QString::fromUtf8("é"), "%e9"},
        {QString::fromUtf8("\xe2\x9c\x93"), "%u2713"},
        {"'13", "%2713"},
        {QString(QChar(0x100)), "%u0100"},
        {QString(QChar(0x10)) + "0", "%100"},
        {"%", "%25"},
        {"%2e", "%252e"},
        {"local-pending-1 2", "local-pending-1%202"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(DiskBlobs::fileName(id), name) << id.toStdString();
}

TEST_F(DiskBlobsTest, NoTwoIdsShareAFileAndAHalfWrittenBlobIsNoOtherBlob) {
    const QString ids[] = {"x",
                           "x.tmp",
                           "~x.tmp",
                           "'13",
                           QString::fromUtf8("\xe2\x9c\x93"),
                           QString(QChar(0x100)),
                           QString(QChar(0x10)) + "0",
                           "%",
                           ""};
    // All ids are written before the first is read, so two that shared a file would show the later
    // one's bytes. Ids such as "x.tmp" and "~x.tmp" look like temporary names for "x" and must
    // still be separate blobs.
    for (const QString& id : ids) blobs.write(id, id.toUtf8() + "!");
    for (const QString& id : ids) EXPECT_EQ(blobs.read(id), id.toUtf8() + "!") << id.toStdString();
    EXPECT_EQ(entries(blobs.folder()).size(), qsizetype(std::size(ids)));

    // Writing and removing "x" touch only its own file and its own half-written copy.
    blobs.write("x", "again");
    blobs.remove("x");
    EXPECT_EQ(blobs.read("x.tmp"), QByteArray("x.tmp!"));
    EXPECT_EQ(blobs.read("~x.tmp"), QByteArray("~x.tmp!"));
}

TEST_F(DiskBlobsTest, WritesSealedFilesAndReadsThemBack) {
    blobs.write("m/1", "first");
    blobs.write("m/1", "second");
    // One entry after two writes means that the second replaced the first and left no half-written
    // copy behind.
    EXPECT_EQ(entries(blobs.folder()), QStringList{"m%2f1"});
    QFile file(blobs.pathOf("m/1"));
    file.open(QIODevice::ReadOnly);
    const QByteArray sealed = file.readAll();
    EXPECT_FALSE(sealed.contains("second"));
    // The file holds exactly what aesGcmOpen takes, so the key alone is enough to recover the
    // bytes without going through the store.
    EXPECT_EQ(crypto::aesGcmOpen(key, sealed), QByteArray("second"));
    EXPECT_EQ(blobs.read("m/1"), QByteArray("second"));
    EXPECT_EQ(blobs.read("missing"), std::nullopt);
}

TEST_F(DiskBlobsTest, DamagedOrForeignBlobsReadAsNone) {
    blobs.write("a", "bytes");
    // A second store on the same folder with another key: AES-GCM authentication fails, and read
    // turns that into no value instead of letting the error out. The log line names the kind of
    // error but not the blob.
    DiskBlobs other(blobs.folder(), QByteArray(32, '\x08'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(other.read("a"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "store file: CryptoError\n");
}

TEST_F(DiskBlobsTest, DotIdsStayInsideTheFolder) {
    // This file lies beside the blob folder, exactly where "../precious" would lead if the id were
    // used as a path. It has to outlast both the writes and the removals.
    QFile outside(dir.filePath("precious"));
    outside.open(QIODevice::WriteOnly);
    outside.write("keep");
    outside.close();
    for (const char* id : {"..", ".", "../precious", ""}) blobs.write(id, "x");
    EXPECT_EQ(entries(dir.path()), (QStringList{"blobs_msg_1", "precious"}));
    EXPECT_EQ(entries(blobs.folder()), (QStringList{"%", "%2e", "%2e%2e", "..%2fprecious"}));
    for (const char* id : {"..", ".", "../precious", ""}) {
        EXPECT_EQ(blobs.read(id), QByteArray("x"));
        blobs.remove(id);
    }
    EXPECT_TRUE(entries(blobs.folder()).isEmpty());
    EXPECT_TRUE(QFile::exists(dir.filePath("precious")));
}

TEST_F(DiskBlobsTest, RemoveTakesTheHalfWrittenCopyAndRemoveAllTheFolder) {
    blobs.write("a", "1");
    // An empty file under the partial name stands for a write that was interrupted. Removing the
    // blob has to delete this as well, or the folder wouldn't be empty.
    QFile partial(blobs.folder() + "/" + DiskBlobs::partialName("a"));
    partial.open(QIODevice::WriteOnly);
    partial.close();
    blobs.remove("a");
    EXPECT_TRUE(entries(blobs.folder()).isEmpty());
    blobs.write("b", "2");
    blobs.removeAll();
    EXPECT_FALSE(QDir(blobs.folder()).exists());
    // Removing everything again, with the folder already gone, must pass quietly.
    blobs.removeAll();
}
