// Recording keys and their envelopes, the sealed piece files and where they are kept.
#include "core/safety/panic_keys.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "support/await.h"
#include "support/fake_server.h"

using test::await;
using test::FakeServer;
using test::Reply;

namespace {

// The id handed to create as this device's own. There is no session here to supply one.
constexpr qint64 kThisDevice = 11;

// The id is taken as JSON so that a test can also pass it as text, as with "51" below.
Json holder(Json id, const DeviceKeys& keys, bool mine, bool canWatch) {
    Json entry = Json::object();
    entry["device_id"] = std::move(id);
    entry["identity_key"] = keys.publicB64();
    entry["mine"] = mine;
    entry["can_watch"] = canWatch;
    return entry;
}

Json holders(const Json& devices) {
    return Json{{"devices", devices}};
}

Json recordingWith(const QString& envelope) {
    return Json{{"sealed_key", envelope}};
}

// Seals for a single device, with the key in base64 under "k", the form openWith expects to find
// inside.
QString envelopeFor(const QByteArray& key, qint64 device, const DeviceKeys& keys) {
    return Sealed::seal(Json{{"k", encoding::base64(key)}}, {{device, keys.publicB64()}});
}

// Drives PanicKey::create directly through an Api on a fake server, without a session. The server
// is declared before the Api because the Api is built from its address.
class PanicKeyTest : public ::testing::Test {
protected:
    FakeServer server;
    Api api{server.base(), QStringLiteral("tok")};
    DeviceKeys mine = DeviceKeys::generate();

    // A fresh account id per test: the holder lists are kept per account for the whole process.
    QString account() const {
        return QStringLiteral("acc-") +
               QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // Gives the raw key and the envelope it was sealed into. Each call asks for the holder list
    // again and makes a new key.
    std::pair<QByteArray, QString> create(const QString& accountId) {
        return await(PanicKey::create(api, accountId, kThisDevice, mine));
    }
};

}  // namespace

TEST_F(PanicKeyTest, TheKeyIsSealedForThisDeviceMyDevicesAndWatchersOnly) {
    const DeviceKeys otherOfMine = DeviceKeys::generate();
    const DeviceKeys watcher = DeviceKeys::generate();
    const DeviceKeys bystander = DeviceKeys::generate();
    const DeviceKeys textId = DeviceKeys::generate();
    // The server lists this key for device 11 instead of the local one, to show which of the two
    // the envelope is sealed to.
    const DeviceKeys replacement = DeviceKeys::generate();
    // Both odd holders are marked as mine, so only their identity keys can be the reason they are
    // left out.
    Json badKey = holder(61, bystander, true, false);
    badKey["identity_key"] = "bm90IGEga2V5";  // base64, but not a 32-byte key
    Json noKey = holder(71, bystander, true, false);
    noKey["identity_key"] = 5;
    server.on("GET", "/api/v1/panic/holders",
              Reply::json(
                  holders(Json::array({holder(21, otherOfMine, true, false), holder(31, watcher, false, true),
                                       holder(41, bystander, false, false), holder("51", textId, true, true),
                                       holder(kThisDevice, replacement, true, false), badKey, noKey}))));

    const auto [key, envelope] = create(account());
    EXPECT_EQ(key.size(), 32);
    const QList<Json> envelopes = PanicKey::envelopesOf(recordingWith(envelope));
    EXPECT_EQ(PanicKey::openWith(envelopes, 21, otherOfMine), key);
    EXPECT_EQ(PanicKey::openWith(envelopes, 31, watcher), key);
    EXPECT_EQ(PanicKey::openWith(envelopes, kThisDevice, replacement), key)
        << "the server's key for my id wins";
    // Only one key is used per device id, so once the listed key has won, the local one opens
    // nothing.
    EXPECT_EQ(PanicKey::openWith(envelopes, kThisDevice, mine), std::nullopt);
    EXPECT_EQ(PanicKey::openWith(envelopes, 41, bystander), std::nullopt) << "neither mine nor a watcher";
    EXPECT_EQ(PanicKey::openWith(envelopes, 51, textId), std::nullopt) << "a device id given as text";
    EXPECT_EQ(PanicKey::openWith(envelopes, 61, bystander), std::nullopt);
    EXPECT_EQ(PanicKey::openWith(envelopes, 71, bystander), std::nullopt);

    // Checked before the next create, which sends a second request.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
    EXPECT_NE(create(account()).first, key) << "every recording has a fresh key";
}

TEST_F(PanicKeyTest, PiecesSealedOnOneDeviceOpenOnAnotherOfTheAccountButNotOnAnotherAccount) {
    QTemporaryDir dir;
    // This fixture does not redirect PanicDisk itself, so the test sets the folder and resets it
    // at the end.
    PanicDisk::setFilesDirForTest(dir.filePath("files"));
    const DeviceKeys laptop = DeviceKeys::generate();
    const DeviceKeys strangerDevice = DeviceKeys::generate();
    server.on("GET", "/api/v1/panic/holders",
              Reply::json(holders(Json::array({holder(22, laptop, true, false)}))));

    const auto [key, envelope] = create(account());
    // PanicDisk stores bytes as given and does no sealing; the caller encrypts before put and
    // decrypts after get.
    PanicDisk::put("rec-1", 0, PinKeys::encryptBytes(key, "five seconds of sound"));

    // The laptop reads the envelope from the server's recording and the piece as it was kept.
    const Json listed = Json{{"sealed_keys", Json::array({envelope})}};
    const std::optional<QByteArray> opened = PanicKey::openWith(PanicKey::envelopesOf(listed), 22, laptop);
    ASSERT_TRUE(opened);
    EXPECT_EQ(PinKeys::decryptBytes(*opened, *PanicDisk::get("rec-1", 0)), "five seconds of sound");

    // A device of another account is in no envelope, whatever id it claims.
    for (const qint64 id : {qint64(22), kThisDevice, qint64(33)})
        EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(listed), id, strangerDevice), std::nullopt);
    PanicDisk::setFilesDirForTest({});
}

TEST_F(PanicKeyTest, AFailedHolderRequestUsesTheAccountsLastListOrThisDeviceAlone) {
    const DeviceKeys otherOfMine = DeviceKeys::generate();
    // The first create gets a list and keeps it for the account; the second gets a 503 and has to
    // fall back on it.
    server.onSequence("GET", "/api/v1/panic/holders",
                      {Reply::json(holders(Json::array({holder(21, otherOfMine, true, false)}))),
                       Reply::json(Json{{"message", "busy"}}, 503)});
    const QString accountId = account();
    create(accountId);

    const auto [key, envelope] = create(accountId);
    const QList<Json> envelopes = PanicKey::envelopesOf(recordingWith(envelope));
    EXPECT_EQ(PanicKey::openWith(envelopes, 21, otherOfMine), key) << "the list kept from the last answer";
    EXPECT_EQ(PanicKey::openWith(envelopes, kThisDevice, mine), key);

    // Another account on the same program has no list of its own yet.
    const auto [otherKey, otherEnvelope] = create(accountId + "-other");
    const QList<Json> others = PanicKey::envelopesOf(recordingWith(otherEnvelope));
    EXPECT_EQ(PanicKey::openWith(others, kThisDevice, mine), otherKey);
    EXPECT_EQ(PanicKey::openWith(others, 21, otherOfMine), std::nullopt);

    // An answer without a list counts as an empty list and replaces the kept one.
    server.on("GET", "/api/v1/panic/holders", Reply::json(Json::object()));
    // A successful answer without "devices" is not treated as a failure, so device 21 is already
    // missing from this envelope.
    const auto [emptyKey, emptyEnvelope] = create(accountId);
    EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(recordingWith(emptyEnvelope)), 21, otherOfMine),
              std::nullopt);
    server.on("GET", "/api/v1/panic/holders", Reply::json(Json::object(), 500));
    // The request fails again, so the kept list is used. Device 21 is still missing, which proves
    // that the old list was replaced and not merely passed over once.
    const auto [laterKey, laterEnvelope] = create(accountId);
    EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(recordingWith(laterEnvelope)), 21, otherOfMine),
              std::nullopt);
}

TEST_F(PanicKeyTest, AnUnreachableServerStillGivesAKeyForThisDevice) {
    QString deadBase;
    {
        // A server that lived only for this block leaves an address where nothing listens any
        // more. The request then fails at connecting, without any HTTP status.
        FakeServer gone;
        deadBase = gone.base();
    }
    Api offline(deadBase, QStringLiteral("tok"));
    // create must not throw here: a recording has to be able to begin offline, with a key that at
    // least this device can open.
    const auto [key, envelope] = await(PanicKey::create(offline, account(), kThisDevice, mine));
    EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(recordingWith(envelope)), kThisDevice, mine), key);
}

TEST(PanicKeyEnvelopes, EnvelopesOfARecordingAndTheirCount) {
    const Json absent;
    // Something that is not a map has no envelopes. In a map, a non-empty "sealed_keys" list wins
    // and "sealed_key" is ignored; otherwise "sealed_key" is the only envelope, null if absent.
    // The count takes in texts only, so the list with E1, 5 and E2 has three entries but counts 2.
    const struct {
        Json recording;
        QList<Json> envelopes;
        int count;
    } cases[] = {
        {Json::array({"E"}), {}, 0},
        {Json("E"), {}, 0},
        {Json::object(), {absent}, 0},
        {Json{{"sealed_keys", Json::array()}, {"sealed_key", "E"}}, {Json("E")}, 1},
        {Json{{"sealed_keys", "E1"}, {"sealed_key", "E2"}}, {Json("E2")}, 1},
        {Json{{"sealed_keys", Json::array({"E1", 5, "E2"})}, {"sealed_key", "E3"}},
         {Json("E1"), Json(5), Json("E2")},
         2},
        {Json{{"sealed_key", 7}}, {Json(7)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording.dump());
        EXPECT_EQ(PanicKey::envelopesOf(c.recording), c.envelopes);
        EXPECT_EQ(PanicKey::countOf(c.recording), c.count);
    }
    // A recording without keys yields one null envelope, which openWith has to pass over like any
    // other that does not open.
    EXPECT_EQ(PanicKey::openWith(PanicKey::envelopesOf(Json::object()), 1, DeviceKeys::generate()),
              std::nullopt);
}

TEST(PanicKeyEnvelopes, TheFirstEnvelopeThatOpensToAKeyGivesIt) {
    const DeviceKeys keys = DeviceKeys::generate();
    const DeviceKeys other = DeviceKeys::generate();
    const QByteArray first = crypto::randomBytes(32);
    const QByteArray second = crypto::randomBytes(32);
    // Six entries that give no key come before two that do. Some cannot be unsealed by device 3,
    // others unseal but hold no usable key, and neither sort may end the search.
    const QList<Json> envelopes{
        Json(12),
        Json(envelopeFor(first, 9, other).toStdString()),  // not for me
        Json("not an envelope"),
        Json(Sealed::seal(Json{{"k", 5}}, {{3, keys.publicB64()}}).toStdString()),      // "k" not a text
        Json(Sealed::seal(Json{{"k", "%%%"}}, {{3, keys.publicB64()}}).toStdString()),  // "k" not base64
        Json(Sealed::seal(Json::array({1}), {{3, keys.publicB64()}}).toStdString()),    // not a map
        Json(envelopeFor(first, 3, keys).toStdString()),
        Json(envelopeFor(second, 3, keys).toStdString()),
    };
    // Both of the last two envelopes open for device 3; the earlier one decides.
    EXPECT_EQ(PanicKey::openWith(envelopes, 3, keys), first);
    // Only the six useless entries, so the search runs to the end and finds nothing.
    EXPECT_EQ(PanicKey::openWith(envelopes.mid(0, 6), 3, keys), std::nullopt);
}

TEST(PanicDigest, LowerCaseHexOfSha256) {
    // Fixed values show at once if the algorithm, the letter case or the handling of empty input
    // changes.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PanicPartFile, SealsOnAWorkerToNonceCiphertextAndTagWithTheDigestOfTheSealedBytes) {
    QTemporaryDir dir;
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray plain = QByteArray(300'000, 'p') + "end";
    QFile file(dir.filePath("part.m4a"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(plain);
    // Closing flushes QFile's buffer; without it sealPartFile could read a shorter file.
    file.close();

    const auto [sealed, digest] = await(sealPartFile(key, file.fileName()));
    // 12 bytes of nonce in front and 16 bytes of tag behind, so 300,003 plain bytes become
    // 300,031.
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    // The digest covers the sealed bytes, so it can be checked by someone who does not hold the
    // key.
    EXPECT_EQ(digest, sha256Hex(sealed));
    EXPECT_NE(digest, sha256Hex(plain));
    EXPECT_EQ(PinKeys::decryptBytes(key, sealed), plain);
    // The nonce is the first 12 bytes. AES-GCM loses its protection when a nonce is used twice
    // with one key, so sealing the same file again must give a different one.
    EXPECT_NE(await(sealPartFile(key, file.fileName())).first.left(12), sealed.left(12)) << "a fresh nonce";

    QByteArray damaged = sealed;
    // Flips a single bit in the middle of the ciphertext. The tag covers all of it, so opening
    // fails as a whole and does not return partly damaged data.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x01);
    EXPECT_EQ(crypto::aesGcmOpen(key, damaged), std::nullopt);
    EXPECT_EQ(crypto::aesGcmOpen(crypto::randomBytes(32), sealed), std::nullopt);

    QFile empty(dir.filePath("empty"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // An empty file gives no bytes and no digest, not a 28-byte sealing of nothing, so a caller
    // has to treat an empty result as nothing recorded.
    EXPECT_EQ(await(sealPartFile(key, empty.fileName())), std::make_pair(QByteArray(), QString()));
    // Errors come out where the result is awaited. A missing file is thus told apart from an empty
    // one, and a 16-byte key is refused although AES as such allows that size.
    EXPECT_THROW(await(sealPartFile(key, dir.filePath("missing"))), std::runtime_error);
    EXPECT_THROW(await(sealPartFile(QByteArray(16, 'k'), file.fileName())), crypto::CryptoError);
}
