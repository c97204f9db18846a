/*
 * Runs a store's opening against a temporary folder and an in-memory key store, and checks what is
 * left on the disk. With a key, opening finishes an interrupted conversion, converts a plain file
 * through a ".enc" copy and a ".old" rename, and gives back a sealed database with its blob
 * folder. Without a key, it opens plain files or refuses sealed ones. The tests read the raw file
 * bytes, file modes, sync calls, console lines and the signals of the process-wide StoreCrypt
 * object, whose state is reset around each test. Failing cases compare the file before and after,
 * because a refused or failed opening must leave it unchanged.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/private_files.h"
#include "core/crypto/crypto.h"
#include "core/store/disk_blobs.h"
#include "core/store/docdb.h"
#include "core/base/encoding.h"
#include "core/store/store_crypt.h"
#include "core/store/store_io.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

using docdb::DocDb;

namespace {

// Gives an empty array when the file cannot be opened, so comparisons mean something only against
// contents known not to be empty.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Truncates first, so a test can replace a sealed database at the same path with shorter contents
// and no old tail remains.
void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
}

// Returns only the nine permission bits. A path that cannot be read gives 0, which matches none of
// the expected modes, so a missing file fails the comparison instead of passing unnoticed.
unsigned modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Gives each test its own folder, key and key store. StoreCrypt is one object for the whole
// process and keeps the notice and the converting flag, so it is reset on both sides of a test;
// otherwise a notice set by one test would show up in the next.
class StoreCryptTest : public ::testing::Test {
protected:
    void SetUp() override { StoreCrypt::instance().resetForTests(); }
    void TearDown() override { StoreCrypt::instance().resetForTests(); }

    // Must stay declared before path, which is built from it: members are initialised in the order
    // of declaration.
    QTemporaryDir dir;
    QString name = "msg_42";
    QString path = dir.filePath("msg_42.db");
    QByteArray key = QByteArray(32, '\x5a');
    MemoryKeyValue keys;

    // Opens with a given key, or with none, and so passes by the key store; tests of the key store
    // call openAccountStore instead. A result that is not kept is destroyed at the end of the
    // statement, which lets the next statement open the same file again.
    OpenedDatabase open(const std::optional<QByteArray>& withKey) {
        return test::await(store_io::openStore(dir.path(), name, withKey));
    }
    // A plain database as an earlier version left it.
    void makePlain(const QString& at) {
        // The handle is local, so this database is let go before a test opens the path again. The
        // "messages" store written here also serves as a mark: finding it after a conversion shows
        // that the contents came from the plain file.
        auto db = DocDb::open(at, std::nullopt);
        db->put("chats", 7, Json{{"id", 7}});
        db->put("messages", "m1", Json{{"id", "m1"}, {"chat_id", 7}, {"body", "hi"}});
    }
    // Takes a file name relative to the test's folder, such as "msg_42.db.old", not just an
    // ending.
    bool exists(const QString& suffix) const { return QFile::exists(dir.filePath(suffix)); }
};

}  // namespace

// ---- the store key ----------------------------------------------------------------------------------

TEST_F(StoreCryptTest, KeyIsMadeOnceAndKeptAsBase64) {
    auto first = test::await(StoreCrypt::key(keys, name));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32);
    EXPECT_EQ(keys.values().value("storekey:msg_42"), encoding::base64(*first));
    // The second call must find the stored key. A newly made one would differ and could not open
    // what the first had sealed.
    EXPECT_EQ(test::await(StoreCrypt::key(keys, name)), first);

    test::await(StoreCrypt::forget(keys, name));
    EXPECT_TRUE(keys.values().isEmpty());
    // Forgetting is also called when the key store does not answer; the test passes here simply
    // because nothing is thrown.
    keys.setUnavailable(true);
    test::await(StoreCrypt::forget(keys, name));  // failures are ignored
}

TEST_F(StoreCryptTest, KeyIsNoneForBadValuesAndAnUnavailableStoreNeverReplacesAKey) {
    const QString stored = encoding::base64(QByteArray(32, 'k'));
    keys.values().insert("storekey:msg_42", stored);
    // A key store that does not answer is a different case from one that holds no key. If the two
    // were mixed up, a new key would be made and the stored one overwritten, and the database
    // sealed with it could no longer be opened.
    keys.setUnavailable(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(test::await(StoreCrypt::key(keys, name)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "store key: SecureStoreUnavailable\n");
    keys.setUnavailable(false);
    EXPECT_EQ(keys.values().value("storekey:msg_42"), stored);

    // The first value is correct base64 but one byte short of the 32 a key needs; the second does
    // not decode at all. Both give no key, and both stay stored as they were.
    for (const QString& bad : {encoding::base64(QByteArray(31, 'k')), QString("not base64!")}) {
        keys.values().insert("storekey:msg_42", bad);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(test::await(StoreCrypt::key(keys, name))) << bad.toStdString();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(keys.values().value("storekey:msg_42"), bad);
    }
}

// ---- opening ----------------------------------------------------------------------------------------

TEST_F(StoreCryptTest, FirstOpeningMakesAKeyAndASealedFileWithoutConversion) {
    // The spy has to exist before the opening, since it records only signals sent after it was
    // made. A new store has nothing to convert, so the count stays 0 and no cover would appear.
    QSignalSpy converting(&StoreCrypt::instance(), &StoreCrypt::convertingChanged);
    auto opened = test::await(store_io::openAccountStore(keys, dir.path(), name));
    ASSERT_TRUE(opened.db && opened.blobs);
    EXPECT_TRUE(keys.values().contains("storekey:msg_42"));
    EXPECT_TRUE(store_io::isSealed(path));
    EXPECT_EQ(opened.blobs->folder(), dir.filePath("blobs_msg_42"));
    EXPECT_EQ(converting.count(), 0);
    EXPECT_FALSE(StoreCrypt::instance().notice());
}

TEST_F(StoreCryptTest, UnavailableKeyStoreGivesAPlainStoreThenTheNextStartConverts) {
    keys.setUnavailable(true);
    testing::internal::CaptureStderr();
    {
        // Lives in an inner block so that the plain database is closed before the second opening
        // converts the same file.
        auto opened = test::await(store_io::openAccountStore(keys, dir.path(), name));
        EXPECT_FALSE(opened.blobs);
        EXPECT_TRUE(store_io::isPlain(path));
        EXPECT_EQ(StoreCrypt::instance().notice(), QString(StoreCrypt::kNoticeText));
        auto& db = *opened.db;
        db.put("chats", 7, Json{{"id", 7}});
        // One record for each way a file can be stored: f1 with plain bytes in base64, v1 already
        // sealed for the vault, x1 with a chat id that is text instead of a number, and n1 with no
        // bytes at all.
        db.put("files", "f1", Json{{"chat_id", 7}, {"bytes", QByteArray("0123456789").toBase64().toStdString()}});
        db.put("files", "v1", Json{{"chat_id", 7}, {"vault", true}, {"sealed", std::string(100, 'Q')}});
        db.put("files", "x1", Json{{"chat_id", "7"}, {"bytes", "AAAA"}});
        db.put("files", "n1", Json{{"chat_id", 8}});
    }
    testing::internal::GetCapturedStderr();

    keys.setUnavailable(false);
    QSignalSpy converting(&StoreCrypt::instance(), &StoreCrypt::convertingChanged);
    testing::internal::CaptureStderr();
    auto opened = test::await(store_io::openAccountStore(keys, dir.path(), name));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.rfind("store sealed: 4 records in ", 0), 0u) << console;
    // Asserted, not just expected, because the next two lines index into the recorded signals:
    // first true when the conversion starts, then false when it ends.
    ASSERT_EQ(converting.count(), 2);
    EXPECT_TRUE(converting[0][0].toBool());
    EXPECT_FALSE(converting[1][0].toBool());

    EXPECT_TRUE(store_io::isSealed(path));
    EXPECT_FALSE(exists("msg_42.db.old") || exists("msg_42.db.enc"));
    auto& db = *opened.db;
    EXPECT_EQ(db.get("chats", 7), (Json{{"id", 7}}));
    // The bytes move out to a blob and the record keeps only their length: "0123456789" gives 10.
    EXPECT_EQ(db.get("files", "f1"), (Json{{"chat_id", 7}, {"size", 10}}));
    // The size of a sealed file is worked out from its base64 length, as its contents cannot be
    // read here: 100 characters times 3/4 gives 75.
    EXPECT_EQ(db.get("files", "v1"), (Json{{"chat_id", 7}, {"vault", true}, {"size", 75}}));
    // Neither record describes a usable file, so both are dropped; compare the damaged base64 in a
    // later test, which stops the conversion.
    EXPECT_FALSE(db.exists("files", "x1"));
    EXPECT_FALSE(db.exists("files", "n1"));
    EXPECT_EQ(opened.blobs->read("f1"), QByteArray("0123456789"));
    // The blob holds the sealed text as it stood in the record, all 100 characters, without
    // decoding it.
    EXPECT_EQ(opened.blobs->read("v1"), QByteArray(100, 'Q'));
    EXPECT_FALSE(fileBytes(path).contains("0123456789"));
}

TEST_F(StoreCryptTest, SealedDatabaseIsLeftAsItIsWithoutTheKeyOrWithAnotherKey) {
    // The temporary result goes away at the semicolon, so the bytes read next are those of a
    // closed database.
    open(key).db->put("chats", 1, Json{{"id", 1}});
    const QByteArray before = fileBytes(path);
    // Caught by hand because the text matters as well as the type: it must be the locked message.
    try {
        open(std::nullopt);
        ADD_FAILURE() << "opened without a key";
    } catch (const StoreStateError& e) {
        EXPECT_STREQ(e.what(), store_io::kLockedText);
    }
    // The notice belongs to the fallback to a plain store. A locked database is an error, and no
    // plain store is opened in its place.
    EXPECT_FALSE(StoreCrypt::instance().notice());
    // A wrong key is noticed through the codec's signature in the header, before anything is
    // written, which the byte comparison below confirms.
    EXPECT_THROW(open(QByteArray(32, '\x01')), docdb::CodecSignatureError);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(open(key).db->get("chats", 1), (Json{{"id", 1}}));
}

// Builds by hand the file sets that a kill can leave between the steps of a conversion, then opens
// with the key. Whatever the starting point, the end must be one sealed file at path, with neither
// ".old" nor ".enc" beside it.
TEST_F(StoreCryptTest, InterruptedConversionsAreFinishedOrRedone) {
    const QString old = path + ".old", copy = path + ".enc";
    struct Case {
        const char* what;
        bool plainAtP, plainAtOld, sealedCopy, garbageCopy;
        // Shows which file won: "sealedcopy" is written only into the finished copy, "messages"
        // only into the plain database.
        const char* expectedStore;
    };
    const Case cases[] = {
        {"old and complete copy, no P: the copy becomes P", false, true, true, false, "sealedcopy"},
        {"only old: it goes back and is converted again", false, true, false, false, "messages"},
        {"P and a half copy: the copy is dropped, P converted", true, false, false, true, "messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use the same name, so the files of the previous one must go first; a leftover
        // would turn the case into a different one.
        store_io::deleteStore(dir.path(), name);
        if (c.plainAtP) makePlain(path);
        if (c.plainAtOld) makePlain(old);
        if (c.sealedCopy) DocDb::open(copy, StoreCrypt::codec(key))->put("sealedcopy", 1, 1);
        // A header line followed by a cut-off record, as when the writing stopped halfway. Since
        // the plain file is still at path, this copy is worth nothing and is made again.
        if (c.garbageCopy) writeFile(copy, "{\"version\":1,\"format\":1,\"codec\":\"x\"}\nhalf");
        testing::internal::CaptureStderr();
        auto opened = open(key);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(store_io::isSealed(path));
        EXPECT_TRUE(opened.db->storeNames().contains(c.expectedStore));
        EXPECT_FALSE(QFile::exists(old));
        EXPECT_FALSE(QFile::exists(copy));
    }
}

TEST_F(StoreCryptTest, ShreddingOverwritesTheWholeFileWithZerosThenDeletesIt) {
    const QString file = dir.filePath("big.db"), link = dir.filePath("link");
    // 2.5 MiB, or 2,621,440 bytes, which is no whole number of MiB. An overwrite that works in
    // larger blocks therefore has to handle a shorter last one, and the comparison also catches a
    // file that grew past its length.
    const qint64 size = 5 * (1 << 20) / 2;
    writeFile(file, QByteArray(size, '\xab'));
    // A second name for the same data shows what the shredding left in it.
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    store_io::shred(file);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(fileBytes(link), QByteArray(size, '\0'));
    // A missing file is accepted without an exception, so a caller can repeat the shredding after
    // an interruption.
    store_io::shred(dir.filePath("missing"));
}

TEST_F(StoreCryptTest, DeletingAStoreRemovesEveryFileOfItsName) {
    // Stays open during the deletion on purpose: deleteStore must also close a database that is in
    // use, as isOpen() shows afterwards.
    auto opened = open(key);
    opened.db->put("chats", 1, Json{{"id", 1}});
    opened.blobs->write("m1", "bytes");
    for (const char* other : {"msg_42.db.enc", "msg_42.db.old", "~msg_42.db"}) writeFile(dir.filePath(other), "x");
    // Differs from the deleted name in the last digit only, so matching by a shorter prefix would
    // remove it too.
    writeFile(dir.filePath("msg_43.db"), "other account");
    store_io::deleteStore(dir.path(), name);
    EXPECT_FALSE(opened.db->isOpen());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"msg_43.db"});
}

// ---- an independent reader of the file -------------------------------------------------------------

TEST_F(StoreCryptTest, SealedFileOpensWithAnIndependentReader) {
    // Decodes the file with other code than the store's own, which pins the format. The header is
    // plain JSON whose codec field is sealed, and every later line is sealed whole. A sealed text
    // is base64 of a 12-byte nonce followed by the AES-GCM ciphertext and tag, with no associated
    // data. The key arrives as one line of hex on standard input, and the pairs hook keeps the
    // field order visible.
    const char* script = R"PY(
import base64, json, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("SKIP no cryptography module"); sys.exit(0)
key = bytes.fromhex(sys.stdin.readline().strip())
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\n")
lines = data[:-1].split(b"\n")
aead = AESGCM(key)
def unseal(text):
    raw = base64.b64decode(text, validate=True)
    return aead.decrypt(raw[:12], raw[12:], None).decode("utf-8")
header = json.loads(lines[0], object_pairs_hook=list)
print(",".join(k for k, _ in header))
print(unseal(dict(header)["codec"]))
for line in lines[1:]:
    text = unseal(line)
    record = json.loads(text, object_pairs_hook=list)
    print(",".join(k for k, _ in record) + " " + text)
)PY";
    {
        // The block closes the database before Python reads the file. Two puts and a removal leave
        // three lines after the header, since the removal is appended as a deletion record and the
        // removed value still stands above it.
        auto opened = open(key);
        opened.db->put("chats", 7, Json{{"id", 7}, {"title", "Ünïcode ✓"}});
        opened.db->put("messages", "m1", Json{{"at", "2024-01-01T00:00:00.000Z"}, {"chat_id", 7}});
        opened.db->remove("chats", 7);
    }
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script, path});
    if (!python.waitForStarted()) GTEST_SKIP() << "/usr/bin/python3 is not available";
    // The script reads one line, so the line break is needed; closing the channel then sends the
    // end of input.
    python.write(key.toHex() + "\n");
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(30000));
    const QString out = QString::fromUtf8(python.readAllStandardOutput());
    // Checked before the output is compared, because the script exits with 0 in this case too and
    // only its text tells the difference.
    if (out.startsWith("SKIP")) GTEST_SKIP() << "python3-cryptography is not installed";
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QStringList expected = {
        "version,format,codec",
        R"({"signature":"quilvaret-store-1"})",
        QString::fromUtf8(R"(key,store,value {"key":7,"store":"chats","value":{"id":7,"title":"Ünïcode ✓"}})"),
        R"(key,store,value {"key":"m1","store":"messages","value":{"at":"2024-01-01T00:00:00.000Z","chat_id":7}})",
        R"(key,deleted,store {"key":7,"deleted":true,"store":"chats"})",
    };
    EXPECT_EQ(out.trimmed().split('\n'), expected);
}

// The failure must reach the caller as an exception, yet the converting flag has to go back to
// false on the way. Otherwise the cover shown during a conversion would stay up.
TEST_F(StoreCryptTest, FailedConversionLeavesThePlainFileAndEndsTheCover) {
    makePlain(path);
    const QByteArray before = fileBytes(path);
    // A folder where the sealed copy goes makes the conversion fail on its worker thread.
    QDir().mkpath(path + ".enc");
    QSignalSpy converting(&StoreCrypt::instance(), &StoreCrypt::convertingChanged);
    EXPECT_THROW(open(key), docdb::Error);
    // One signal for the start and one for the end, although nothing was converted.
    EXPECT_EQ(converting.count(), 2);
    EXPECT_FALSE(StoreCrypt::instance().converting());
    EXPECT_EQ(fileBytes(path), before);
}

TEST_F(StoreCryptTest, EmptyOrUnreadableFilesWithAndWithoutAKey) {
    // A file of zero bytes counts as plain and goes through the conversion, ending as a header
    // line without records, hence the single line break.
    writeFile(path, "");
    testing::internal::CaptureStderr();
    open(key);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("store sealed: 0 records in ", 0), 0u);
    EXPECT_TRUE(store_io::isSealed(path));
    EXPECT_EQ(fileBytes(path).count('\n'), 1);

    // A first line that is no JSON object is neither sealed nor plain: without a key it is left alone.
    writeFile(path, "garbage\n");
    EXPECT_THROW(open(std::nullopt), StoreStateError);
    EXPECT_EQ(fileBytes(path), "garbage\n");
    EXPECT_THROW(open(key), docdb::FormatError);
    EXPECT_EQ(fileBytes(path), "garbage\n");
}

// Bytes that cannot be decoded stop the conversion instead of being dropped, because dropping them
// would destroy the only copy. The message names the record, so it can be found.
TEST_F(StoreCryptTest, ConversionLosesNoFileWhoseBytesAreDamagedAndNamesTheRecord) {
    makePlain(path);
    {
        auto db = DocDb::open(path, std::nullopt);
        db->put("files", "good",
                Json{{"chat_id", 7}, {"bytes", QByteArray("fine").toBase64().toStdString()}});
        db->put("files", "f9", Json{{"chat_id", 7}, {"bytes", "not base64!"}});
    }
    const QByteArray before = fileBytes(path);
    // The second attempt shows that a failed one leaves nothing behind that changes the next: same
    // error, same plain file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStderr();
        try {
            open(key);
            ADD_FAILURE() << "converted a store with a damaged file";
        } catch (const docdb::FormatError& e) {
            EXPECT_STREQ(e.what(), "file record f9 holds bytes that are not base64");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("store sealed"), std::string::npos);
        EXPECT_FALSE(StoreCrypt::instance().converting());
        EXPECT_TRUE(store_io::isPlain(path));
        EXPECT_EQ(fileBytes(path), before);
    }
    auto plain = DocDb::open(path, std::nullopt);
    EXPECT_EQ(plain->get("files", "f9"), (Json{{"chat_id", 7}, {"bytes", "not base64!"}}));
}

TEST_F(StoreCryptTest, ConversionPutsTheSealedCopyAndItsBlobsOnTheDiskBeforeTouchingThePlainOne) {
    makePlain(path);
    {
        auto db = DocDb::open(path, std::nullopt);
        db->put("files", "f1", Json{{"chat_id", 7}, {"bytes", QByteArray("one").toBase64().toStdString()}});
        db->put("files", "f2", Json{{"chat_id", 7}, {"bytes", QByteArray("two").toBase64().toStdString()}});
    }
    // The state of the disk at the moment of one sync. The order of steps is judged from these
    // snapshots afterwards, as the final files look the same whatever the order was.
    struct Synced {
        QString path;
        bool plainStillInPlace;
        bool oldPlainStillThere;
    };
    std::vector<Synced> synced;
    // Captures locals by reference, so it must be removed again before they go out of scope; this
    // happens right after the opening, ahead of any assertion that could leave the test early.
    private_files::setSyncObserverForTests([&](const QString& at) {
        synced.push_back(
            {QFileInfo(at).absoluteFilePath(), store_io::isPlain(path), QFile::exists(path + ".old")});
    });
    testing::internal::CaptureStderr();
    auto opened = open(key);
    testing::internal::GetCapturedStderr();
    private_files::setSyncObserverForTests({});
    ASSERT_TRUE(store_io::isSealed(path));

    auto syncedBeforeTouching = [&](const QString& what) {
        const QString absolute = QFileInfo(what).absoluteFilePath();
        // Asks for one sync of this path made while the plain database was still in place. A later
        // sync alone would not do: a power cut before it could lose the copy after the plain file
        // had gone.
        return std::any_of(synced.begin(), synced.end(),
                           [&](const Synced& s) { return s.path == absolute && s.plainStillInPlace; });
    };
    const QString blobs = dir.filePath("blobs_msg_42");
    EXPECT_TRUE(syncedBeforeTouching(path + ".enc"));
    EXPECT_TRUE(syncedBeforeTouching(blobs + "/f1"));
    EXPECT_TRUE(syncedBeforeTouching(blobs + "/f2"));
    // Syncing a file does not secure its name in the folder, so the folders are synced as well:
    // this one for the blobs' names, the next for the name of the copy.
    EXPECT_TRUE(syncedBeforeTouching(blobs));
    EXPECT_TRUE(syncedBeforeTouching(dir.path()));
    // The renames are on the disk before the plain database is overwritten.
    const QString folder = QFileInfo(dir.path()).absoluteFilePath();
    // Looks for a sync of the folder in the gap between the renames and the shredding: path is no
    // longer plain, but ".old" still exists.
    EXPECT_TRUE(std::any_of(synced.begin(), synced.end(), [&](const Synced& s) {
        return s.path == folder && !s.plainStillInPlace && s.oldPlainStillThere;
    }));
    EXPECT_EQ(opened.blobs->read("f2"), QByteArray("two"));
}

TEST_F(StoreCryptTest, EveryFileAndFolderOfAStoreIsTheOwnersAlone) {
    // A umask of 022 would leave new files at 0644 and folders at 0755. It is set here so that the
    // strict modes below must come from the store itself and not from a strict umask in the
    // tester's shell.
    const mode_t umaskBefore = ::umask(022);
    // Neither level exists yet, so the opening has to create both, and both are checked.
    const QString data = dir.filePath("data/app");
    {
        // Plain first, so that the sealed file is a conversion's copy.
        auto plain = test::await(store_io::openStore(data, name, std::nullopt));
        plain.db->put("files", "f1",
                      Json{{"chat_id", 7}, {"bytes", QByteArray("one").toBase64().toStdString()}});
    }
    testing::internal::CaptureStderr();
    auto opened = test::await(store_io::openStore(data, name, key));
    testing::internal::GetCapturedStderr();
    opened.blobs->write("m2", "two");
    // The same key is replaced ten times, so that the file is rewritten; the mode must survive the
    // new file taking the old one's place.
    for (int i = 0; i < 10; ++i) opened.db->put("chats", 1, Json{{"n", i}});  // compacted meanwhile
    ::umask(umaskBefore);

    EXPECT_EQ(modeOf(dir.filePath("data")), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(store_io::databasePath(data, name)), 0600u);
    EXPECT_EQ(modeOf(store_io::blobFolder(data, name)), 0700u);
    EXPECT_EQ(modeOf(opened.blobs->pathOf("f1")), 0600u);
    EXPECT_EQ(modeOf(opened.blobs->pathOf("m2")), 0600u);
}
