// The password backup file: its bytes, its header, its failures, and an independent decryption.
#include "core/backup/backup.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <random>

#include "core/backup/backup_keys.h"
#include "core/base/clock.h"
#include "support/await.h"
#include "backup_fixtures.h"

namespace {

using backup_test::isStandardBase64;
using backup_test::keysOf;
using backup_test::samplePayload;
using test::await;

// Throws on anything that is not JSON; the damaged files below go straight to the reader instead.
Json fileOf(const QByteArray& bytes) {
    return Json::parse(bytes.toStdString());
}

// Compact like the sealed file, so parsing and writing again changes nothing but the field a test
// has edited.
QByteArray bytesOf(const Json& file) {
    return QByteArray::fromStdString(file.dump());
}

class BackupTest : public ::testing::Test {
protected:
    // The test clock is static; left frozen, it would give later backups equal "made" times, which
    // TwoBackupsOfTheSameDataDiffer rules out.
    void TearDown() override { Clock::setNowForTest(std::nullopt); }
};

TEST_F(BackupTest, RoundTripKeepsThePayloadAndTheFileIsWrittenAsSpecified) {
    // One second and 20 milliseconds, so both need a leading zero in "made": "01.020Z".
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0, 1, 20), Qt::UTC));
    const QByteArray bytes = await(Backup::seal(samplePayload(), QStringLiteral("correct horse ✓"), "zoë"));

    EXPECT_EQ(await(Backup::open(bytes, QStringLiteral("correct horse ✓"))), samplePayload());
    // Compact UTF-8, keys in their order.
    EXPECT_EQ(bytesOf(fileOf(bytes)), bytes);
    const Json file = fileOf(bytes);
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"kind", "v", "username", "made", "salt", "data"}));
    EXPECT_EQ(file["kind"], "messaging-backup");
    EXPECT_EQ(file["v"], 1);
    EXPECT_EQ(file["username"], "zoë");
    EXPECT_EQ(file["made"], "2026-12-17T12:00:01.020Z");
    EXPECT_TRUE(isStandardBase64(file["salt"]));
    // This salt is made inside seal(), which takes none from the caller, so the test can check its
    // length but not its value.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(file["salt"])).size(), 16);
    EXPECT_TRUE(isStandardBase64(file["data"]));
    // Exactly these two fields: the header leaves out the salt and the data.
    EXPECT_EQ(Backup::header(bytes), (Json{{"username", "zoë"}, {"made", "2026-12-17T12:00:01.020Z"}}));
}

TEST_F(BackupTest, WrongPasswordsAndDamagedDataSayWrongPassword) {
    const QByteArray bytes = await(Backup::seal(samplePayload(), QString(), "al"));
    // The empty password still seals under a key of "backup:".
    EXPECT_EQ(await(Backup::open(bytes, QString())), samplePayload());

    Json truncated = fileOf(bytes);
    // 20 base64 characters are 15 bytes: the 12-byte nonce and 3 more, too few for the 16-byte
    // tag.
    truncated["data"] = truncated["data"].get<std::string>().substr(0, 20);
    Json notJsonInside = fileOf(bytes);
    Json missing = fileOf(bytes);
    // Missing data counts as a wrong password, while the next test shows that a missing salt
    // counts as a wrong format.
    missing.erase("data");
    // The file's password is empty, so the single space shows that passwords are not trimmed
    // before the key is made.
    const std::vector<std::pair<QByteArray, QString>> cases{
        {bytes, QStringLiteral("x")},
        {bytes, QStringLiteral(" ")},
        {bytesOf(truncated), QString()},
        {bytesOf(missing), QString()},
    };
    for (const auto& [file, password] : cases) {
        try {
            await(Backup::open(file, password));
            ADD_FAILURE() << "opened with " << password.toStdString();
        } catch (const BackupPasswordException& e) {
            EXPECT_STREQ(e.what(), "Wrong backup password.");
        }
    }
}

TEST_F(BackupTest, BytesThatAreNotAPasswordBackupAreRefused) {
    const QByteArray good = await(Backup::seal(samplePayload(), "pw", "al"));
    Json otherVersion = fileOf(good);
    // open() does not go by "v" for this kind: version 7 still opens. The keyed format is
    // stricter, and its header is refused unless "v" is 2.
    otherVersion["v"] = 7;
    EXPECT_EQ(await(Backup::open(bytesOf(otherVersion), "pw")), samplePayload());

    // Any 32 bytes serve as the key, since the file has to be refused for its "kind" before a key
    // matters.
    const QByteArray keyed = await(BackupKeys::seal(samplePayload(), QByteArray(32, 'k'), 7, 1, false, 8,
                                                    QByteArray(16, 's'), "al"));
    Json noSalt = fileOf(good);
    noSalt.erase("salt");
    Json numberSalt = fileOf(good);
    numberSalt["salt"] = 5;
    // Besides the keyed file: empty bytes, JSON that is not an object, an object left unclosed,
    // text that is not UTF-8, and a salt that is missing or a number. Parser errors must come out
    // as BackupFormatError too.
    const std::vector<QByteArray> refused{keyed, "", "[]", "\"messaging-backup\"", "{\"kind\":\"messaging-backup\"",
                                          QByteArray("{\"kind\":\"messaging-backup\",\"x\":\"\xff\"}"),
                                          bytesOf(noSalt), bytesOf(numberSalt)};
    for (const QByteArray& bytes : refused) {
        try {
            await(Backup::open(bytes, "pw"));
            ADD_FAILURE() << "opened " << bytes.left(60).toStdString();
        } catch (const BackupFormatError& e) {
            EXPECT_STREQ(e.what(), "This is not a Quilvaret backup file.");
        }
    }
    for (const QByteArray& bytes : {keyed, QByteArray("[]"), QByteArray("\xff\xfe")})
        EXPECT_FALSE(Backup::header(bytes).has_value());
    // The header tells what is stored, unparsed.
    EXPECT_EQ(Backup::header("{\"kind\":\"messaging-backup\",\"made\":3}"), (Json{{"username", nullptr}, {"made", 3}}));
}

// Password and payload are the same both times, so whatever differs comes from seal() itself.
TEST_F(BackupTest, TwoBackupsOfTheSameDataDiffer) {
    const QByteArray a = await(Backup::seal(samplePayload(), "pw", "al"));
    const QByteArray b = await(Backup::seal(samplePayload(), "pw", "al"));
    // A fresh salt gives each file its own key, even under one password.
    EXPECT_NE(fileOf(a)["salt"], fileOf(b)["salt"]);
    // Needs the running clock; with a frozen one both times would be equal.
    EXPECT_NE(fileOf(a)["made"], fileOf(b)["made"]);
    const QByteArray dataA = QByteArray::fromBase64(QByteArray::fromStdString(fileOf(a)["data"]));
    const QByteArray dataB = QByteArray::fromBase64(QByteArray::fromStdString(fileOf(b)["data"]));
    // The first 12 bytes are the nonce, which is drawn anew for each file.
    EXPECT_NE(dataA.left(12), dataB.left(12));
}

// Damaged files of every sort: open and header refuse them with their own failures and never crash.
TEST_F(BackupTest, DamagedFilesNeverCrashTheReader) {
    const QByteArray good = await(Backup::seal(samplePayload(), "pw", "al"));
    // A fixed seed, so a failing file comes up again at the same step in the next run.
    std::mt19937 random(101);
    for (int i = 0; i < 200; ++i) {
        QByteArray bytes = good;
        const int changes = 1 + int(random() % 4);
        // One to four changes, each made to the result of the one before.
        for (int c = 0; c < changes; ++c) {
            const int at = int(random() % bytes.size());
            switch (random() % 3) {
            case 0: bytes[at] = char(random()); break;
            case 1: bytes.truncate(at); break;
            default: bytes.insert(at, char(random())); break;
            }
            // Truncating at 0 empties the bytes, and the next position would then be a remainder
            // by zero.
            if (bytes.isEmpty()) break;
        }
        // Stands outside the try because header() must answer damage with an empty result and not
        // with an exception.
        Backup::header(bytes);
        // A file that still opens passes as well: a change to "username" or "made" does not reach
        // the key or the ciphertext.
        try {
            await(Backup::open(bytes, "pw"));
        } catch (const BackupFormatError&) {
        } catch (const BackupPasswordException&) {
        }
    }
}

// The file opens with an implementation of PBKDF2 and AES-GCM that is not ours.
TEST_F(BackupTest, IndependentImplementationOpensThePasswordFile) {
    const char* python = "/usr/bin/python3";
    if (!QFile::exists(python)) GTEST_SKIP() << "no /usr/bin/python3 for the cross-check";
    // Tries the import alone first, so a machine without the module skips the test instead of
    // failing it.
    QProcess probe;
    probe.start(python, {"-c", "import cryptography.hazmat.primitives.ciphers.aead"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        GTEST_SKIP() << "/usr/bin/python3 lacks the 'cryptography' module (Debian: python3-cryptography)";

    // The whole recipe of the format: PBKDF2 with SHA-256 over "backup:" and the password, the
    // file's salt, 60000 rounds and a 32-byte key, then AES-GCM with the first 12 bytes of "data"
    // as the nonce. Changing any of these in the program would leave existing files unreadable.
    const char* script = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
f = json.loads(sys.stdin.buffer.read().decode("utf-8"))
key = hashlib.pbkdf2_hmac("sha256", ("backup:" + sys.argv[1]).encode("utf-8"), base64.b64decode(f["salt"]), 60000, 32)
d = base64.b64decode(f["data"])
sys.stdout.buffer.write(AESGCM(key).decrypt(d[:12], d[12:], None))
)";
    // Letters outside ASCII, so the two sides agree only if the program also hashes the password
    // as UTF-8.
    const QByteArray bytes = await(Backup::seal(samplePayload(), QStringLiteral("pässwörd"), "al"));
    QProcess oracle;
    oracle.start(python, {"-c", script, QStringLiteral("pässwörd")});
    oracle.write(bytes);
    // The script reads its input to the end and would otherwise wait until the timeout.
    oracle.closeWriteChannel();
    ASSERT_TRUE(oracle.waitForFinished(30000));
    ASSERT_EQ(oracle.exitCode(), 0) << oracle.readAllStandardError().toStdString();
    const QByteArray plain = oracle.readAllStandardOutput();
    EXPECT_EQ(Json::parse(plain.toStdString()), samplePayload());
    // The plaintext is the payload's compact JSON, non-ASCII text unescaped.
    EXPECT_EQ(plain, QByteArray::fromStdString(samplePayload().dump()));
    EXPECT_TRUE(plain.contains("こんにちは"));
}

}  // namespace
