// The keyed backup file, its key derivation, the key ring, and a decryption with keys derived by tools
// that are not ours.
#include "core/backup/backup_keys.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimeZone>
#include <atomic>
#include <random>

#include "core/base/clock.h"
#include "core/crypto/crypto.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "backup_fixtures.h"

namespace {

using backup_test::isStandardBase64;
using backup_test::keysOf;
using backup_test::samplePayload;
using test::await;

// Small costs keep the tests fast; the format carries them, so files open with what they were made with.
constexpr qint64 kT = 1;
// In KiB, since the same number later goes to the argon2 tool's -k. Argon2 needs at least 8 KiB
// for one lane, so a lower value than that would not run.
constexpr qint64 kM = 64;
// Sixteen bytes, the length the key ring gives its own salts. Being fixed, it lets keyFor() derive
// the key that sealed() used, while open() gets to the same key through the salt in the file.
const QByteArray kSalt = "quilvaretsalt016";  // printable, so the argon2 tool can take it as an argument
// The bytes 00 to 1f: exactly the 32 that combine() demands of an account half.
const QByteArray kAccountHalf = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Throws on bytes that are not JSON, so it is for files a test knows to be whole.
Json fileOf(const QByteArray& bytes) {
    return Json::parse(bytes.toStdString());
}

// dump() without an indent writes compact JSON, the form files are sealed in, so an edited file
// differs from the sealed one just where the test changed it.
QByteArray bytesOf(const Json& file) {
    return QByteArray::fromStdString(file.dump());
}

// Replaces one field of a sealed file without sealing it again. The ciphertext in "data" stays as
// it was, so a changed "salt", "account" or "kdf" makes open() derive a key that no longer fits
// it.
QByteArray with(const QByteArray& bytes, const std::string& key, const Json& value) {
    Json file = fileOf(bytes);
    file[key] = value;
    return bytesOf(file);
}

// Derives a key as open() does: the code is stretched by Argon2id into the first half, then
// combine() mixes it with the account half, the salt and the user id. It has to use kSalt, kT and
// kM, as sealed() writes those into the file.
QByteArray keyFor(const QString& code, const QByteArray& half, qint64 userId) {
    return BackupKeys::combine(await(BackupKeys::pinHalf(code, kSalt, kT, kM)), half, kSalt, userId);
}

// The user id goes in twice, once into the key and once into the file's "account". They must
// agree, because open() takes the id from the file. Mind the order of seal()'s arguments:
// iterations stand before the media flag, memory after it.
QByteArray sealed(const Json& payload, const QString& code = "1234", qint64 userId = 7, bool media = true) {
    return await(BackupKeys::seal(payload, keyFor(code, kAccountHalf, userId), userId, kT, media, kM, kSalt, "zoë"));
}

// Stands in for the request that fetches the account half, as make() wants a callback that returns
// a task. The bytes are taken by value so that they live in the coroutine's own frame until it
// ends.
QCoro::Task<QByteArray> given(QByteArray bytes) {
    co_return bytes;
}

// Awaits the task and gives back the text of the failure, or "opened" if there was none. An
// exception of another type passes through and fails the test, so the template argument checks the
// type and the caller checks the text.
template <class E>
std::string failureOf(QCoro::Task<Json> task) {
    try {
        await(std::move(task));
    } catch (const E& e) {
        return e.what();
    }
    return "opened";
}

class BackupKeysTest : public ::testing::Test {
protected:
    // Both hooks are static and outlive a test. A clock left frozen would date the next test's
    // files, and an Argon2 hook left set may hold a reference to a local of the test that set it.
    // googletest runs this after a failed ASSERT too.
    void TearDown() override {
        Clock::setNowForTest(std::nullopt);
        BackupKeys::onArgonForTest = nullptr;
    }
};

TEST_F(BackupKeysTest, RoundTripKeepsThePayloadAndTheFileIsWrittenAsSpecified) {
    // Five milliseconds, so that the check on "made" also covers the padding to three digits: 5
    // must come out as ".005Z".
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0, 0, 5), Qt::UTC));
    const QByteArray bytes = sealed(samplePayload());
    // open() derives the key from the code and the account half; openWithKey() is handed the
    // finished key. Both must come to the same payload.
    EXPECT_EQ(await(BackupKeys::open(bytes, "1234", kAccountHalf)), samplePayload());
    EXPECT_EQ(await(BackupKeys::openWithKey(bytes, keyFor("1234", kAccountHalf, 7))), samplePayload());

    // Holds only if the file has no spaces or line breaks between its tokens and the parser keeps
    // the keys in file order.
    EXPECT_EQ(bytesOf(fileOf(bytes)), bytes);
    const Json file = fileOf(bytes);
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"kind", "v", "username", "account", "made", "salt", "kdf",
                                                      "media", "data"}));
    EXPECT_EQ(file["kind"], "quilvaret-backup");
    EXPECT_EQ(file["v"], 2);
    EXPECT_EQ(file["username"], "zoë");
    EXPECT_EQ(file["account"], 7);
    EXPECT_EQ(file["made"], "2026-12-17T12:00:00.005Z");
    EXPECT_EQ(file["salt"], kSalt.toBase64().toStdString());
    // Compared as text, so the order of the four keys and their being plain integers count as well
    // as their values.
    EXPECT_EQ(file["kdf"].dump(), R"({"alg":"argon2id","m":64,"t":1,"p":1})");
    EXPECT_EQ(file["media"], true);
    EXPECT_TRUE(isStandardBase64(file["data"]));

    // No code and no account half go in: whatever the header tells can be read before the user is
    // asked for anything.
    const auto header = BackupKeys::header(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->username, "zoë");
    EXPECT_EQ(header->account, 7);
    EXPECT_EQ(header->made, QDateTime(QDate(2026, 12, 17), QTime(12, 0, 0, 5), Qt::UTC));
    EXPECT_EQ(header->salt, kSalt);
    EXPECT_EQ(header->memory, kM);
    EXPECT_EQ(header->iterations, kT);
    EXPECT_EQ(header->media, true);
}

// Each case spoils something the key depends on, or the ciphertext itself. AES-GCM reports just
// that the tag does not match, so all of them end in the same failure and the same text.
TEST_F(BackupKeysTest, WrongCodeAccountHalfOrAccountSayTheCodeIsWrong) {
    const QByteArray bytes = sealed(samplePayload());
    QByteArray otherHalf = kAccountHalf;
    // Flips the lowest bit of the last byte, 1f to 1e. The half keeps its 32 bytes, so combine()
    // accepts it and the failure comes from decryption.
    otherHalf[31] = char(otherHalf[31] ^ 1);
    Json otherAccount = fileOf(bytes);
    // The file was sealed for user 7; open() now derives a key for user 8, which does not fit.
    otherAccount["account"] = 8;
    Json truncated = fileOf(bytes);
    // 24 base64 characters are 18 bytes: the 12 of the nonce and 6 more, fewer than the 16 a GCM
    // tag takes. Too short a ciphertext must end as a wrong code, not as a read past its end.
    truncated["data"] = truncated["data"].get<std::string>().substr(0, 24);
    Json textAccount = fileOf(bytes);
    // The right id, but as text. This too counts as a wrong code, not as a file of another format.
    textAccount["account"] = "7";
    const std::vector<std::tuple<QByteArray, QString, QByteArray>> cases{
        {bytes, "1235", kAccountHalf},
        {bytes, "0-1-4", kAccountHalf},
        {bytes, "1234", otherHalf},
        {bytesOf(otherAccount), "1234", kAccountHalf},
        {bytesOf(truncated), "1234", kAccountHalf},
        {bytesOf(textAccount), "1234", kAccountHalf},
        {with(bytes, "salt", "c2hvcnQ="), "1234", kAccountHalf},
    };
    for (const auto& [file, code, half] : cases)
        EXPECT_EQ(failureOf<BackupCodeException>(BackupKeys::open(file, code, half)),
                  "That's not the pattern or PIN these backups were made with.");
    // The key has the right length, so the refusal comes from the tag and not from a length check.
    EXPECT_EQ(failureOf<BackupCodeException>(BackupKeys::openWithKey(bytes, QByteArray(32, 'x'))),
              "That's not the pattern or PIN these backups were made with.");

    // A password file also has a salt and data, but its "kind" is another, so it is refused as a
    // format before any code is judged. Backup::open() words the same refusal differently, ending
    // in "backup file."
    const QByteArray password = await(Backup::seal(samplePayload(), "pw", "zoë"));
    EXPECT_EQ(failureOf<BackupFormatError>(BackupKeys::open(password, "1234", kAccountHalf)),
              "This is not a Quilvaret backup.");
}

TEST_F(BackupKeysTest, HeaderIsGivenOnlyForVersionTwoFiles) {
    const Json good = fileOf(sealed(samplePayload()));
    // Hides the with() above inside this test and starts each time from a fresh copy of the good
    // file, so the changes do not add up.
    auto with = [&good](const std::string& key, const Json& value) {
        Json file = good;
        file[key] = value;
        return bytesOf(file);
    };
    auto without = [&good](const std::string& key) {
        Json file = good;
        file.erase(key);
        return bytesOf(file);
    };
    // A wrong kind, a version that is not the number 2, a salt that is not base64 text and bytes
    // that do not parse all give no header instead of an exception. Among the costs, 32769 and 5
    // stand one past the 32768 and 4 that the last check of this test accepts.
    const std::vector<QByteArray> none{
        with("kind", "messaging-backup"), with("v", 1), with("v", "2"), with("salt", 5), with("salt", "***"),
        with("kdf", "argon2id"), without("salt"), "[]", "", QByteArray("{\"kind\":\"quilvaret-backup\",\"v\":2,\"\xff\":1}"),
        // Costs beyond what this program writes, or below what Argon2id can run.
        with("kdf", Json{{"alg", "argon2id"}, {"m", 4000000}, {"t", 2}, {"p", 1}}),
        with("kdf", Json{{"alg", "argon2id"}, {"m", 19456}, {"t", 1000000}, {"p", 1}}),
        with("kdf", Json{{"m", 32769}}), with("kdf", Json{{"t", 5}}), with("kdf", Json{{"m", 7}}),
        with("kdf", Json{{"t", 0}}), with("kdf", Json{{"m", -19456}})};
    for (const QByteArray& bytes : none) EXPECT_FALSE(BackupKeys::header(bytes).has_value()) << bytes.left(200).toStdString();
    // A file that asks for gigabytes is refused before any derivation runs.
    EXPECT_EQ(failureOf<BackupFormatError>(BackupKeys::open(with("kdf", Json{{"m", 4000000}, {"t", 2}}), "1234", kAccountHalf)),
              "This is not a Quilvaret backup.");

    // A file may lack "kdf"; the header then reports the costs new key rings are made with. "salt"
    // has no such fallback, and a file without it is refused above.
    const auto noKdf = BackupKeys::header(without("kdf"));
    ASSERT_TRUE(noKdf.has_value());
    EXPECT_EQ(noKdf->memory, 19456);
    EXPECT_EQ(noKdf->iterations, 2);
    // A "media" that is not a boolean leaves that one field empty; the header as a whole is still
    // given.
    const auto odd = BackupKeys::header(with("media", "yes"));
    ASSERT_TRUE(odd.has_value());
    EXPECT_FALSE(odd->media.has_value());
    // "made" is read only in the form files are written in: UTC with milliseconds (or microseconds) and "Z".
    for (const char* made : {"yesterday", "2026,12-17T12:00:00.005Z", "2026-12-17T12:00:00Z", "2026-12-17T12:00:00.05Z",
                             "2026-12-17T12:00:00.005+01:00", "2026-12-17 12:00:00.005Z", "2026-12-17T12:00:00.005",
                             "2026-02-30T12:00:00.000Z", "2026-12-17T24:00:00.000Z", "2026-12-17T12:00:00.005Z\n",
                             "+2026-12-17T12:00:00.005Z"}) {
        // A bad time costs the file nothing but its time. February 30th and 24:00 have the right
        // shape yet name no valid moment, so a match on the pattern alone would not do; the last
        // two have a character too many at the end or the start.
        const auto notATime = BackupKeys::header(with("made", made));
        ASSERT_TRUE(notATime.has_value()) << made;
        EXPECT_FALSE(notATime->made.has_value()) << made;
    }
    // Microseconds are cut to milliseconds: .005123 is read as 5 ms.
    const auto micro = BackupKeys::header(with("made", "2026-12-17T12:00:00.005123Z"));
    ASSERT_TRUE(micro.has_value());
    EXPECT_EQ(micro->made, QDateTime(QDate(2026, 12, 17), QTime(12, 0, 0, 5), QTimeZone::utc()));
    // The highest costs accepted. Lowering either limit would lock out files made with them.
    ASSERT_TRUE(BackupKeys::header(with("kdf", Json{{"m", 32768}, {"t", 4}})).has_value());
}

TEST_F(BackupKeysTest, AFileWithoutCostsOpensWithTheCostsKeyRingsAreMadeWith) {
    // These must be the fallback costs and not kT and kM: once "kdf" is gone, open() derives with
    // 2 passes and 19456 KiB, and any other pair here would give another key.
    const QByteArray pin = await(BackupKeys::pinHalf("1234", kSalt, 2, 19456));
    const QByteArray key = BackupKeys::combine(pin, kAccountHalf, kSalt, 7);
    // seal() gets a key that is already made, so the costs passed along merely describe in the
    // file how to make it again.
    Json file = fileOf(await(BackupKeys::seal(samplePayload(), key, 7, 2, false, 19456, kSalt, "zoë")));
    file.erase("kdf");
    EXPECT_EQ(await(BackupKeys::open(bytesOf(file), "1234", kAccountHalf)), samplePayload());
}

// combine() checks exact lengths, so that a missing or cut half cannot quietly yield a key that
// rests on the other half alone.
TEST_F(BackupKeysTest, CombineWantsTwoHalvesOf32Bytes) {
    const QByteArray pin(32, 'p');
    // The first case lacks both halves and names the pattern/PIN one, so that half is checked
    // first. 31 and 33 bytes show that the length is exact and not a minimum.
    const std::vector<std::tuple<QByteArray, QByteArray, std::string>> cases{
        {QByteArray(), QByteArray(), "The pattern/PIN half is missing."},
        {QByteArray(31, 'p'), kAccountHalf, "The pattern/PIN half is missing."},
        {pin, QByteArray(31, 'a'), "The account half is missing."},
        {pin, QByteArray(33, 'a'), "The account half is missing."},
        {pin, QByteArray(), "The account half is missing."},
    };
    for (const auto& [pinHalf, accountHalf, text] : cases) {
        try {
            BackupKeys::combine(pinHalf, accountHalf, kSalt, 7);
            // Reached only if combine() did not throw.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // Another user id gives another key.
    EXPECT_NE(BackupKeys::combine(pin, kAccountHalf, kSalt, 7), BackupKeys::combine(pin, kAccountHalf, kSalt, 8));
}

// The line lies at 4096 KiB: 4095 still runs on the calling thread, 4096 moves to a worker, so
// that a costly derivation does not hold up the event loop.
TEST_F(BackupKeysTest, LargeMemoryCostsRunOnAWorkerThread) {
    // Atomic because the hook writes it on the worker while the test reads it on the main thread.
    std::atomic<QThread*> ranOn{nullptr};
    BackupKeys::onArgonForTest = [&ranOn] { ranOn = QThread::currentThread(); };
    QThread* main = QCoreApplication::instance()->thread();

    const QByteArray inline4095 = await(BackupKeys::pinHalf("1234", kSalt, 1, 4095));
    EXPECT_EQ(ranOn.load(), main);
    const QByteArray worker4096 = await(BackupKeys::pinHalf("1234", kSalt, 1, 4096));
    EXPECT_NE(ranOn.load(), main);
    EXPECT_EQ(worker4096.size(), 32);
    // Same code, salt and passes: the one KiB of difference changes the hash, since the memory
    // cost is an input to Argon2. Moving the threshold changes no key, but changing a cost does.
    EXPECT_NE(inline4095, worker4096);
    EXPECT_THROW(await(BackupKeys::pinHalf("1234", kSalt, 1, 4000000)), std::invalid_argument);
}

TEST_F(BackupKeysTest, KeyRingIsStoredReadAndForgotten) {
    auto secure = std::make_shared<MemoryKeyValue>();
    // The second argument names the entry in the store; the third, the user id, goes into the key.
    // The two are independent, which is what lets equal ids on two servers have separate rings.
    const BackupKeyring ring(secure, "chat.example-42", 42);
    EXPECT_EQ(ring.name(), "backup.key2:chat.example-42");
    EXPECT_FALSE(await(ring.read()).has_value());

    int asked = 0;
    // A plain lambda, not a coroutine: it counts the call and returns given()'s task. make() has
    // to ask for the account half exactly once.
    await(ring.make("1234", [&asked]() -> QCoro::Task<QByteArray> {
        ++asked;
        return given(kAccountHalf);
    }));
    EXPECT_EQ(asked, 1);
    const QString stored = secure->values().value("backup.key2:chat.example-42");
    const Json entry = Json::parse(stored.toStdString());
    // The entry holds the finished key and what is needed to describe it in a file. Neither the
    // code nor the two halves have a field of their own.
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"k", "salt", "m", "t"}));
    EXPECT_EQ(entry["m"], 19456);
    EXPECT_EQ(entry["t"], 2);
    const auto record = await(ring.read());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->memory, 19456);
    EXPECT_EQ(record->iterations, 2);
    EXPECT_EQ(record->salt.size(), 16);
    // Derives the key again from the code, the account half and the ring's salt and costs. They
    // must agree, or files sealed from the ring could not be opened on a device that has no ring.
    const QByteArray pin = await(BackupKeys::pinHalf("1234", record->salt, 2, 19456));
    EXPECT_EQ(record->key, BackupKeys::combine(pin, kAccountHalf, record->salt, 42));

    // Two files sealed from one ring share salt and costs, not nonces; both open with the code.
    const QByteArray a = await(BackupKeys::seal(samplePayload(), record->key, 42, record->iterations, false,
                                                record->memory, record->salt, "zoë"));
    const QByteArray b = await(BackupKeys::seal(samplePayload(), record->key, 42, record->iterations, false,
                                                record->memory, record->salt, "zoë"));
    EXPECT_EQ(fileOf(a)["salt"], fileOf(b)["salt"]);
    EXPECT_EQ(fileOf(a)["kdf"], fileOf(b)["kdf"]);
    // 16 base64 characters are exactly the 12 bytes of the nonce. Files from one ring share their
    // key, and AES-GCM loses its protection when a nonce is used twice under one key, so each seal
    // needs a fresh one.
    EXPECT_NE(fileOf(a)["data"].get<std::string>().substr(0, 16), fileOf(b)["data"].get<std::string>().substr(0, 16));
    EXPECT_EQ(await(BackupKeys::open(a, "1234", kAccountHalf)), samplePayload());

    // An empty account half fails the making and leaves the stored ring as it was.
    EXPECT_THROW(await(ring.make("9999", [] { return given(QByteArray()); })),
                 std::invalid_argument);
    // The entry is written only after combine() has accepted both halves, so a failed change of
    // code keeps the old ring usable.
    EXPECT_EQ(secure->values().value("backup.key2:chat.example-42"), stored);

    // A damaged entry reads as no ring at all and does not throw. A cost written as text and a
    // missing cost count as damage; the ring has no fallback costs as the file header has.
    for (const char* damaged : {"", "{", "[]", R"({"k":"***","salt":"AA==","m":1,"t":1})",
                                R"({"k":"AA==","salt":"AA==","m":"1","t":1})", R"({"k":"AA==","salt":"AA==","m":1})"}) {
        secure->values()["backup.key2:chat.example-42"] = QString::fromUtf8(damaged);
        EXPECT_FALSE(await(ring.read()).has_value()) << damaged;
    }
    await(ring.forget());
    EXPECT_FALSE(secure->values().contains("backup.key2:chat.example-42"));

    // The server's answer carries the half as base64 in "key". A value of another type, or an
    // answer that is not an object, gives nothing instead of an exception.
    EXPECT_EQ(BackupKeyring::serverHalfOf(Json{{"key", kAccountHalf.toBase64().toStdString()}}), kAccountHalf);
    EXPECT_FALSE(BackupKeyring::serverHalfOf(Json{{"key", 5}}).has_value());
    EXPECT_FALSE(BackupKeyring::serverHalfOf(Json{{"key", nullptr}}).has_value());
    EXPECT_FALSE(BackupKeyring::serverHalfOf(Json::array()).has_value());
}

// Two accounts with the same user id on two servers: each has a ring of its own, and a ring kept under
// the user id alone by an earlier version goes to the first account that reads it, and only to it.
TEST_F(BackupKeysTest, RingsAreNamedPerServerAndAnOldRingMovesOnce) {
    // Both accounts share one store, so the names of the entries are all that keeps them apart.
    auto secure = std::make_shared<MemoryKeyValue>();
    const BackupKeyring first(secure, "a.example-42", 42);
    const BackupKeyring second(secure, "b.example-42", 42);
    await(first.make("1234", [] { return given(kAccountHalf); }));
    // Makes an old entry out of a new one: the content stays as it is and moves to the name made
    // of the user id alone.
    const QString old = secure->values().take("backup.key2:a.example-42");
    secure->values()["backup.key2:42"] = old;

    // Nothing is stored under the account's own name, so read() falls back to the old name and
    // moves the entry. Reading therefore writes to the store here.
    const auto taken = await(first.read());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(secure->values().value("backup.key2:a.example-42"), old);
    EXPECT_FALSE(secure->values().contains("backup.key2:42"));
    EXPECT_FALSE(await(second.read()).has_value()) << "the other server's account never takes it";

    const QByteArray otherHalf(32, '\x07');
    await(second.make("1234", [otherHalf] { return given(otherHalf); }));
    const auto own = await(second.read());
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(own->key, taken->key);
    // Making the second ring must not touch the first, though both carry user id 42.
    EXPECT_EQ(await(first.read())->key, taken->key);
    // Each opens what it sealed with its own account half, and not the other's.
    const QByteArray sealed = await(BackupKeys::seal(samplePayload(), own->key, 42, own->iterations, false, own->memory,
                                                     own->salt, "zoë"));
    EXPECT_EQ(await(BackupKeys::open(sealed, "1234", otherHalf)), samplePayload());
    EXPECT_THROW(await(BackupKeys::open(sealed, "1234", kAccountHalf)), BackupCodeException);

    // Forgetting one leaves the other; a ring made anew takes the place of an old one left under the user id.
    await(first.forget());
    EXPECT_FALSE(await(first.read()).has_value());
    EXPECT_TRUE(await(second.read()).has_value());
    // The old entry has to go when a new ring is made, or an account with the same user id on
    // another server could still take it.
    secure->values()["backup.key2:42"] = old;
    await(first.make("1234", [] { return given(kAccountHalf); }));
    EXPECT_FALSE(secure->values().contains("backup.key2:42"));
    // Forgetting clears both names. If the old entry stayed, the next read() would move it back
    // and the forgotten ring would return.
    secure->values()["backup.key2:42"] = old;
    await(first.forget());
    EXPECT_FALSE(secure->values().contains("backup.key2:42"));
    EXPECT_FALSE(secure->values().contains("backup.key2:a.example-42"));
}

// Damaged files of every sort: header and open refuse them with their own failures and never crash.
TEST_F(BackupKeysTest, DamagedFilesNeverCrashTheReader) {
    const QByteArray good = sealed(samplePayload());
    // The seed is fixed and the standard defines what mt19937 yields, so each run makes the same
    // 200 damaged files and a failure can be repeated.
    std::mt19937 random(102);
    for (int i = 0; i < 200; ++i) {
        QByteArray bytes = good;
        // One to four changes. The loop stops once a truncation to 0 has emptied the bytes, as the
        // next position would be a remainder by zero.
        for (int c = 0, n = 1 + int(random() % 4); c < n && !bytes.isEmpty(); ++c) {
            const int at = int(random() % bytes.size());
            switch (random() % 3) {
            case 0: bytes[at] = char(random()); break;
            case 1: bytes.truncate(at); break;
            default: bytes.insert(at, char(random())); break;
            }
        }
        // Outside the try: header() has to report damage by an empty result, and an exception from
        // it fails the test.
        BackupKeys::header(bytes);
        // Opening without a failure is fine too, since a change may hit a field such as "username"
        // that takes no part in the key. Any exception but these two fails the test.
        try {
            await(BackupKeys::open(bytes, "1234", kAccountHalf));
        } catch (const BackupFormatError&) {
        } catch (const BackupCodeException&) {
        }
    }
}

// ---- An independent derivation: the argon2 tool, openssl's HKDF and Python's AES-GCM ----

std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments, const QByteArray& input) {
    // Gives the tool's output, or nothing if it did not start, ran past 30 seconds, crashed or
    // returned a code other than 0.
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    // The tools read their input to its end; with the channel left open they would wait for more
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// Follows the derivation step by step with other programs, so a mistake made alike in sealing and
// opening, which a round trip cannot show, comes out here.
TEST_F(BackupKeysTest, IndependentToolsDeriveTheKeyAndOpenTheFile) {
    const QString argon2 = QStandardPaths::findExecutable("argon2");
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (argon2.isEmpty()) GTEST_SKIP() << "no argon2 tool (Debian: argon2)";
    if (openssl.isEmpty()) GTEST_SKIP() << "no openssl tool (Debian: openssl)";

    const qint64 userId = 1234567;
    const QByteArray bytes = sealed(samplePayload(), "0-3-6-7-8", userId);
    const Json file = fileOf(bytes);
    const QByteArray salt = QByteArray::fromBase64(QByteArray::fromStdString(file["salt"]));
    ASSERT_EQ(salt, kSalt);

    // The tool takes the password from its input and the salt as an argument. What is hashed is
    // "backup:" and the code, with no line break, as that would count as part of the password. -r
    // prints bare hex.
    const auto pin = runTool(argon2, {QString::fromLatin1(salt), "-id", "-t", QString::number(file["kdf"]["t"].get<int>()),
                                      "-k", QString::number(file["kdf"]["m"].get<int>()), "-p", "1", "-l", "32", "-r"},
                             "backup:0-3-6-7-8");
    ASSERT_TRUE(pin.has_value());
    const QByteArray pinHalf = QByteArray::fromHex(pin->trimmed());
    ASSERT_EQ(pinHalf.size(), 32);

    // The input key is the 64 bytes of the pattern/PIN half followed by the account half; swapping
    // them gives another key. The salt is the one Argon2 had, and the info ends in the user id in
    // decimal.
    const auto hkdf = runTool(openssl, {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                        "hexkey:" + QString::fromLatin1((pinHalf + kAccountHalf).toHex()), "-kdfopt",
                                        "hexsalt:" + QString::fromLatin1(salt.toHex()), "-kdfopt",
                                        "info:quilvaret-backup-v2:1234567", "HKDF"},
                              {});
    ASSERT_TRUE(hkdf.has_value());
    // openssl prints the key as pairs of hex digits with colons between them.
    const QByteArray key = QByteArray::fromHex(hkdf->trimmed().replace(':', ""));
    ASSERT_EQ(key.size(), 32);
    EXPECT_EQ(key, keyFor("0-3-6-7-8", kAccountHalf, userId));

    const char* python = "/usr/bin/python3";
    // Running the import alone tells whether the module is there, as a failed import ends Python
    // with a code other than 0. The key has been checked by now, so a skip here gives up just the
    // decryption.
    if (!QFile::exists(python) || !runTool(python, {"-c", "import cryptography.hazmat.primitives.ciphers.aead"}, {}))
        GTEST_SKIP() << "key checked; /usr/bin/python3 with 'cryptography' (Debian: python3-cryptography) is "
                        "missing for the AES-GCM leg";
    // "data" is the 12-byte nonce followed by the ciphertext with its tag. No associated data goes
    // in, so the tag covers none of the file's other fields.
    const char* script = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
f = json.loads(sys.stdin.buffer.read().decode("utf-8"))
d = base64.b64decode(f["data"])
sys.stdout.buffer.write(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(d[:12], d[12:], None))
)";
    const auto plain = runTool(python, {"-c", script, QString::fromLatin1(key.toHex())}, bytes);
    ASSERT_TRUE(plain.has_value());
    // Compared byte by byte, so the plaintext has to be the compact dump itself and not merely
    // equal JSON.
    EXPECT_EQ(*plain, QByteArray::fromStdString(samplePayload().dump()));
}

}  // namespace
