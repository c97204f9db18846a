// The device's index of own panic recordings: entries and their vault copies of keys, deleting
// recordings, and joining a recording's sound from this device and the server.
#include "core/safety/panic_vault.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

using test::await;
using test::FakeServer;
using test::Reply;

namespace {

// The id the index is made with; an envelope opens here only if it was sealed for this id with
// this device's keys.
constexpr qint64 kThisDevice = 11;

QCoro::Task<void> marking(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    // If the task throws, the flag is not set, and a wait for it fails instead of passing.
    co_await std::move(task);
    *done = true;
}

std::shared_ptr<bool> detach(QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    marking(std::move(task), done);
    return done;
}

// The sealed content is an object with the key in base64 under "k", the same form the vault copy
// has.
QString envelopeFor(const QByteArray& key, qint64 device, const DeviceKeys& keys) {
    return Sealed::seal(Json{{"k", encoding::base64(key)}}, {{device, keys.publicB64()}});
}

// The number is passed as Json so that a test can also send one of the wrong type, such as the
// string "6". Without a kind the field is left out altogether, which differs from sending "audio".
Json segment(Json seq, bool onServer, std::optional<std::string> kind = std::nullopt) {
    Json entry = Json::object();
    entry["seq"] = std::move(seq);
    if (kind) entry["kind"] = *kind;
    entry["on_server"] = onServer;
    return entry;
}

// A 16 kHz WAV piece holding `pcm`.
QByteArray piece(const QByteArray& pcm) {
    return wavFromPcm(pcm, 16'000);
}

// An index over a real store, a fake server and two key pairs, one for the device and one for the
// vault. The index asks for keys through callbacks that read the fixture's fields at each call, so
// a test changes the vault's state by setting a field and needs no new index.
class PanicVaultTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeServer server;
    Api api{server.base(), QStringLiteral("tok")};
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    DeviceKeys device = DeviceKeys::generate();
    DeviceKeys vault = DeviceKeys::generate();
    // When false there is no vault at all: neither its public key nor its key pair is given out,
    // whatever vaultOpen says.
    bool vaultMade = true;
    // When false the vault is locked: its public key is still there for sealing, but the key pair
    // for opening is not.
    bool vaultOpen = true;
    std::unique_ptr<PanicVault> index;
    // Goes on counting when makeIndex() replaces the index, so tests compare it with a value taken
    // just before the step they check.
    int changes = 0;

    void SetUp() override {
        // A fixed noon in UTC, which makes the time of an entry kept without one predictable.
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), "msg_vault"));
        makeIndex();
    }

    void TearDown() override {
        // The index works on a reference to the store, so it is disposed and destroyed before the
        // store closes.
        index->dispose();
        index.reset();
        store->close();
        PanicDisk::setFilesDirForTest({});
        Clock::setNowForTest(std::nullopt);
    }

    // Called again in a test, it acts like a restart of the app: the new index has the same store
    // and keys but must load its entries anew.
    void makeIndex() {
        // The order counts: this device's key pair, then the vault's public key, then the vault's
        // key pair while it is unlocked.
        PanicVault::Sources sources{
            [this] { return std::optional<DeviceKeys>(device); },
            [this] { return vaultMade ? std::optional<QString>(vault.publicB64()) : std::nullopt; },
            [this] { return vaultMade && vaultOpen ? std::optional<DeviceKeys>(vault) : std::nullopt; }};
        index = std::make_unique<PanicVault>(*store, api, kThisDevice, std::move(sources));
        QObject::connect(index.get(), &PanicVault::changed, [this] { ++changes; });
    }

    // Reads past the index straight from the store, which shows whether a change was saved and not
    // only held in memory.
    std::optional<Json> stored() { return await(store->meta(PanicVault::kMetaKey)); }

    void keep(const QString& folder, PanicVault::KeepOptions options = {}) {
        await(index->keep(folder, std::move(options)));
    }

    PanicAudio assemble(std::optional<QString> folder, std::optional<QString> id) {
        return await(index->assemble(std::move(folder), std::move(id)));
    }

    // The server's answer for a recording whose envelope opens on this device with `key`.
    Json answerFor(const QString& id, const QByteArray& key, const Json& segments) {
        Json recording = Json::object();
        recording["id"] = id;
        // The envelope for a stranger, device 99, comes first, so the index has to choose by
        // device id and cannot just take the first one.
        recording["sealed_keys"] = Json::array(
            {envelopeFor(key, 99, DeviceKeys::generate()), envelopeFor(key, kThisDevice, device)});
        return Json{{"recording", recording}, {"segments", segments}};
    }

    int requestsFor(const QString& path) const { return server.count("GET", "/api/v1" + path); }
};

}  // namespace

// Follows one entry through three calls. The time and the vault copy stay as first set, while the
// id goes from none to "r1" to "r2". The four calls to keep() give four signals, even where little
// changes.
TEST_F(PanicVaultTest, KeepAddsAnEntryThenOnlyCompletesIt) {
    const QByteArray key = crypto::randomBytes(32);
    keep("rec-1", {.at = "2026-12-17T11:00:00.123Z", .key = key});
    const Json first = index->entries()["rec-1"];
    EXPECT_EQ(first["dir"], "rec-1");
    EXPECT_EQ(first["at"], "2026-12-17T11:00:00.123Z");
    EXPECT_FALSE(first.contains("id"));
    ASSERT_TRUE(first["vk"].is_string());
    EXPECT_EQ(Sealed::open(QString::fromStdString(first["vk"].get<std::string>()), 0, vault),
              Json({{"k", encoding::base64(key).toStdString()}}))
        << "sealed for the vault as pseudo device 0";

    // The later time and the different key must both be ignored; only the id is new.
    keep("rec-1", {.at = "2027-01-01T00:00:00.000Z", .id = "r1", .key = crypto::randomBytes(32)});
    keep("rec-1", {.id = "r2"});
    // Without a time the entry gets the clock's, here the fixed noon.
    keep("rec-0");
    const Json entries = index->entries();
    EXPECT_EQ(entries["rec-1"]["at"], "2026-12-17T11:00:00.123Z");
    EXPECT_EQ(entries["rec-1"]["id"], "r2");
    EXPECT_EQ(entries["rec-1"]["vk"], first["vk"]) << "a vault copy is never replaced";
    EXPECT_EQ(await(index->keyOf("rec-1")), key);
    EXPECT_EQ(entries["rec-0"], Json({{"dir", "rec-0"}, {"at", "2026-12-17T12:00:00.000Z"}}));

    // Entries stay in the order they were added. Sorted names would put "rec-0" first, so the list
    // shows that the order is really kept.
    std::vector<std::string> order;
    for (const auto& [name, entry] : entries.items()) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"rec-1", "rec-0"}));
    EXPECT_EQ(stored(), entries);
    EXPECT_EQ(changes, 4);

    // A new index reads the same entries in the same order.
    makeIndex();
    await(index->load());
    // Compares the texts, in which a different order of entries would show.
    EXPECT_EQ(index->entries().dump(), entries.dump());
}

// Sealing needs only the vault's public key, opening its key pair. A locked vault, a missing copy,
// a missing entry and a different vault all give no key rather than an error.
TEST_F(PanicVaultTest, TheVaultCopyOpensOnlyWhileTheVaultIsUnlocked) {
    const QByteArray key = crypto::randomBytes(32);
    keep("rec-1", {.key = key});
    keep("rec-2");
    vaultOpen = false;
    EXPECT_EQ(await(index->keyOf("rec-1")), std::nullopt);
    vaultOpen = true;
    EXPECT_EQ(await(index->keyOf("rec-1")), key);
    EXPECT_EQ(await(index->keyOf("rec-2")), std::nullopt) << "no vault copy";
    EXPECT_EQ(await(index->keyOf("rec-3")), std::nullopt) << "no entry";
    const DeviceKeys otherVault = vault;
    // The callbacks read this field, so the index now meets a key pair that the copy was not
    // sealed for.
    vault = DeviceKeys::generate();
    EXPECT_EQ(await(index->keyOf("rec-1")), std::nullopt) << "another vault's keys";
    vault = otherVault;
}

// Four entries cover the cases: "rec-1" can be completed from the server, "rec-2" has no id to ask
// with, "r3" gets an error from the server, and "rec-4" is sealed directly once a vault exists. A
// key handed over while there is no vault is not remembered for later.
TEST_F(PanicVaultTest, WithoutAVaultNoKeyIsKeptUntilTheVaultIsMade) {
    vaultMade = false;
    const QByteArray key = crypto::randomBytes(32);
    keep("rec-1", {.id = "r1", .key = key});
    keep("rec-2", {.key = key});
    keep("r3", {.id = "r3"});
    keep("rec-4", {.id = "r4"});
    EXPECT_FALSE(index->entries()["rec-1"].contains("vk"));
    await(index->sealMissing());
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing to seal for without a vault";

    vaultMade = true;
    keep("rec-4", {.key = key});  // sealed when kept: no request for it later
    server.on("GET", "/api/v1/panic/r1", Reply::json(answerFor("r1", key, Json::array())));
    server.on("GET", "/api/v1/panic/r3", Reply::json(Json{{"message", "gone"}}, 404));
    const int before = changes;
    await(index->sealMissing());
    // One signal for the whole run, not one for each sealed entry; the count was taken after
    // "rec-4" was kept.
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(await(index->keyOf("rec-1")), key) << "from the server's envelope for this device";
    EXPECT_FALSE(index->entries()["rec-2"].contains("vk")) << "no id to ask the server with";
    EXPECT_FALSE(index->entries()["r3"].contains("vk")) << "its request failed; the others went on";
    EXPECT_EQ(requestsFor("/panic/r1"), 1);
    EXPECT_EQ(requestsFor("/panic/r3"), 1);
    // An entry that already has its vault copy is skipped without asking the server.
    EXPECT_EQ(requestsFor("/panic/r4"), 0);
    EXPECT_EQ(stored(), index->entries());
}

// A name is matched against ids as well as folders: "r1" is the id of "rec-1" and also a folder of
// its own, so both entries and both folders go, while "rec-3" stays.
TEST_F(PanicVaultTest, ForgetDeletesTheRecordingsOfAnIdOrAFolder) {
    keep("rec-1", {.id = "r1"});
    keep("r1", {.id = "r1"});  // a copy of the same recording, kept under its id
    keep("rec-3");
    for (const char* folder : {"rec-1", "r1", "rec-3"}) PanicDisk::put(folder, 0, "sealed");
    PanicDisk::put(partFolder("rec-1", "front"), 0, "sealed");

    await(index->forget("r1"));
    EXPECT_EQ(index->entries(), Json({{"rec-3", index->entries()["rec-3"]}}));
    EXPECT_FALSE(QFileInfo::exists(PanicDisk::dir("rec-1")));
    EXPECT_FALSE(QFileInfo::exists(PanicDisk::dir("r1")));
    EXPECT_EQ(PanicDisk::seqs("rec-3"), QSet<qint64>{0});

    // This entry has no id, so it can be found only by its folder name.
    await(index->forget("rec-3"));
    EXPECT_TRUE(index->entries().empty());
    EXPECT_FALSE(QFileInfo::exists(PanicDisk::dir("rec-3")));
    const int before = changes;
    // Forgetting an unknown name is no error and still signals once; the store then holds an empty
    // object.
    await(index->forget("nothing"));
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(stored(), Json::object());
}

// Joined to the panic folder as a path, ".." would lead to its parent, where this test puts a
// file. Forgetting such an id must remove its entry and leave both that file and the other
// recording alone.
TEST_F(PanicVaultTest, ForgettingARecordingIdThatNamesAParentDeletesNothingElse) {
    QFile outside(dir.filePath("files/keep.txt"));
    QDir().mkpath(dir.filePath("files"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    keep("rec-1");
    PanicDisk::put("rec-1", 0, "sealed");
    for (const char* id : {"..", ".", "", "../..", "/"}) {
        keep(id, {.id = id});
        PanicDisk::put(id, 0, "copy");
        await(index->forget(id));
    }
    EXPECT_TRUE(outside.exists());
    EXPECT_EQ(PanicDisk::get("rec-1", 0), QByteArray("sealed"));
    // The listing also shows that storing pieces under these names left nothing behind in the
    // panic folder.
    EXPECT_EQ(QDir(PanicDisk::root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"rec-1"});
    EXPECT_EQ(index->entries().size(), 1u);
}

// The store already holds "rec-0" when a load, a keep and another load start together. If the keep
// saved before the read had finished, the store would end up with "rec-1" alone; two entries show
// that it waited.
TEST_F(PanicVaultTest, CallersOfTheFirstLoadShareOneReadAndLoseNoEntry) {
    await(store->setMeta(PanicVault::kMetaKey,
                         Json{{"rec-0", {{"dir", "rec-0"}, {"at", "2026-01-01T00:00:00.000Z"}}}}));
    const auto loading = detach(index->load());
    const auto kept = detach(index->keep("rec-1", {.id = "r1"}));
    const auto loadingToo = detach(index->load());
    ASSERT_TRUE(test::waitUntil([&] { return *loading && *kept && *loadingToo; }));
    EXPECT_TRUE(index->loaded());
    EXPECT_EQ(index->entries().size(), 2u);
    EXPECT_EQ(stored(), index->entries());
}

// An entry that is a number instead of an object makes the load throw. Nothing is taken over and
// the index stays unloaded, so the next load() reads the store again instead of going on with an
// empty index, whose next save would wipe out the entries.
TEST_F(PanicVaultTest, AnIndexThatDoesNotReadIsReadAgainNextTime) {
    await(store->setMeta(PanicVault::kMetaKey, Json{{"rec-0", 5}}));
    EXPECT_THROW(await(index->load()), std::runtime_error);
    EXPECT_FALSE(index->loaded());
    EXPECT_TRUE(index->entries().empty());
    // An entry without a time is accepted.
    await(store->setMeta(PanicVault::kMetaKey, Json{{"rec-0", {{"dir", "rec-0"}}}}));
    await(index->load());
    EXPECT_TRUE(index->loaded());
    EXPECT_EQ(index->entries().size(), 1u);
}

// Pieces 0, 2 and 7 are on this device; the server offers 1, 3 and 8, of which 8 fails. Piece 5 is
// not on the server, 4 belongs to a camera, 6 has its number as a string, and 2 is already here,
// so none of these is requested. What remains joins as 0, 1, 2, 3, 7, giving "aabbccddhh".
TEST_F(PanicVaultTest, PiecesJoinInNumberOrderFromThisDeviceAndTheServer) {
    const QByteArray key = crypto::randomBytes(32);
    keep("rec-1", {.id = "r1", .key = key});
    PanicDisk::put("rec-1", 0, PinKeys::encryptBytes(key, piece("aa")));
    PanicDisk::put("rec-1", 2, PinKeys::encryptBytes(key, piece("cc")));
    PanicDisk::put("rec-1", 7, PinKeys::encryptBytes(key, piece("hh")));  // only on this device
    // Has the same number as a missing sound piece, so taking it for sound would stop the download
    // of piece 1.
    PanicDisk::put(partFolder("rec-1", "front"), 1, "a camera part");
    // Listed out of order on purpose: piece 3 comes before 1, but requests and joined sound must
    // both follow the numbers. A missing kind counts as sound, just like "audio".
    const Json segments =
        Json::array({segment(3, true), segment(1, true, "audio"), segment(5, false),
                     segment(4, true, "front"), segment("6", true), segment(2, true), segment(8, true)});
    server.on("GET", "/api/v1/panic/r1",
              Reply::json(Json{{"recording", {{"id", "r1"}}}, {"segments", segments}}));
    server.on("GET", "/api/v1/panic/r1/segments/1", Reply::raw(PinKeys::encryptBytes(key, piece("bb"))));
    server.on("GET", "/api/v1/panic/r1/segments/3", Reply::raw(PinKeys::encryptBytes(key, piece("dd"))));
    server.on("GET", "/api/v1/panic/r1/segments/8", Reply::raw("", 404));

    const PanicAudio audio = assemble(QStringLiteral("rec-1"), std::nullopt);
    EXPECT_EQ(audio.format, PanicFormat::wav);
    // The result is one WAV with a single header around the joined samples, not a row of whole
    // files.
    EXPECT_EQ(audio.bytes, wavFromPcm("aabbccddhh", 16'000));
    QStringList asked;
    for (const test::Request& request : server.requests()) asked << request.path;
    // The recording itself is asked for first, since its answer says which pieces the server has.
    EXPECT_EQ(asked, (QStringList{"/api/v1/panic/r1", "/api/v1/panic/r1/segments/1",
                                  "/api/v1/panic/r1/segments/3", "/api/v1/panic/r1/segments/8"}));
}

TEST_F(PanicVaultTest, PiecesAllOnThisDeviceNeedNoDownloadAndNoServer) {
    const QByteArray key = crypto::randomBytes(32);
    keep("rec-1", {.id = "r1", .key = key});
    PanicDisk::put("rec-1", 0, PinKeys::encryptBytes(key, piece("aa")));
    PanicDisk::put("rec-1", 1, PinKeys::encryptBytes(key, piece("bb")));
    // This answer has no "recording" part, so the key has to come from the vault copy.
    server.on("GET", "/api/v1/panic/r1",
              Reply::json(Json{{"segments", Json::array({segment(0, true), segment(1, true)})}}));
    EXPECT_EQ(assemble(QStringLiteral("rec-1"), std::nullopt).bytes, wavFromPcm("aabb", 16'000));
    EXPECT_EQ(server.requests().size(), 1) << "the recording is still asked for";

    server.on("GET", "/api/v1/panic/r1", Reply::json(Json{{"message", "down"}}, 503));
    // Only the id is given, and the entry with that id leads to the folder "rec-1" and its key.
    EXPECT_EQ(assemble(std::nullopt, QStringLiteral("r1")).bytes, wavFromPcm("aabb", 16'000))
        << "found by its id; the server failing only leaves its pieces out";
}

// Nothing was kept for "r9", so the id itself serves as the folder name, and the key comes from
// the envelope for this device. Piece 0 is read from the folder and only piece 1 is downloaded.
TEST_F(PanicVaultTest, AnIdWithoutAnEntryReadsTheCopyFolderAndTheServersEnvelope) {
    const QByteArray key = crypto::randomBytes(32);
    PanicDisk::put("r9", 0, PinKeys::encryptBytes(key, piece("aa")));
    server.on("GET", "/api/v1/panic/r9",
              Reply::json(answerFor("r9", key, Json::array({segment(0, true), segment(1, true)}))));
    server.on("GET", "/api/v1/panic/r9/segments/1", Reply::raw(PinKeys::encryptBytes(key, piece("bb"))));
    EXPECT_EQ(assemble(std::nullopt, QStringLiteral("r9")).bytes, wavFromPcm("aabb", 16'000));
    EXPECT_EQ(requestsFor("/panic/r9/segments/0"), 0);
}

TEST_F(PanicVaultTest, PiecesThatNoKeyHereOpensFailWithAMessageInsteadOfNoise) {
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray otherKey = crypto::randomBytes(32);
    // Gives the error's text, or "assembled" when nothing was thrown, so one comparison checks
    // both that it failed and why.
    const auto failure = [&](std::optional<QString> folder, std::optional<QString> id) -> std::string {
        try {
            assemble(std::move(folder), std::move(id));
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "assembled";
    };

    // No vault copy and no server: no key at all.
    keep("rec-1");
    PanicDisk::put("rec-1", 0, PinKeys::encryptBytes(key, piece("aa")));
    EXPECT_EQ(failure(QStringLiteral("rec-1"), std::nullopt), PanicVault::kNoKeyText);

    // The vault is locked and the server's envelope is not for this device.
    keep("rec-2", {.id = "r2", .key = key});
    PanicDisk::put("rec-2", 0, PinKeys::encryptBytes(key, piece("aa")));
    Json answer = answerFor("r2", key, Json::array());
    // Leaves only an envelope for device 99, made with keys that nobody here holds.
    answer["recording"]["sealed_keys"] = Json::array({envelopeFor(key, 99, DeviceKeys::generate())});
    server.on("GET", "/api/v1/panic/r2", Reply::json(answer));
    // The copy was sealed when the entry was kept; locking the vault now takes away the last way
    // to the key.
    vaultOpen = false;
    EXPECT_EQ(failure(QStringLiteral("rec-2"), std::nullopt), PanicVault::kNoKeyText);

    // Only pieces on the server, and no key.
    server.on("GET", "/api/v1/panic/r5", Reply::json(Json{{"segments", Json::array({segment(0, true)})}}));
    EXPECT_EQ(failure(std::nullopt, QStringLiteral("r5")), PanicVault::kNoKeyText);
    EXPECT_EQ(requestsFor("/panic/r5/segments/0"), 0) << "nothing is downloaded that cannot be opened";

    // A key that opens none of the pieces.
    vaultOpen = true;
    // The entry's key is valid and opens from the vault, but the piece below is encrypted with a
    // different one. Having a key is not enough; at least one piece must open.
    keep("rec-3", {.key = otherKey});
    PanicDisk::put("rec-3", 0, PinKeys::encryptBytes(key, piece("aa")));
    EXPECT_EQ(failure(QStringLiteral("rec-3"), std::nullopt), PanicVault::kNoKeyText);

    // One damaged piece among good ones is only left out.
    QByteArray damaged = PinKeys::encryptBytes(otherKey, piece("bb"));
    // Flips a single bit and leaves the length as it was, so the piece can be told apart only when
    // it is opened.
    damaged[20] = char(damaged[20] ^ 0x01);
    // Replaces the piece that did not open, so the damaged piece 1 is now the only bad one of
    // three.
    PanicDisk::put("rec-3", 0, PinKeys::encryptBytes(otherKey, piece("aa")));
    PanicDisk::put("rec-3", 1, damaged);
    PanicDisk::put("rec-3", 2, PinKeys::encryptBytes(otherKey, piece("cc")));
    EXPECT_EQ(assemble(QStringLiteral("rec-3"), std::nullopt).bytes, wavFromPcm("aacc", 16'000));

    // Nothing to open at all: an empty sound, not a failure.
    keep("rec-4");
    // With no pieces there is nothing a key could be missing for, so the result is a WAV with no
    // samples.
    EXPECT_EQ(assemble(QStringLiteral("rec-4"), std::nullopt).bytes, wavFromPcm({}, 16'000));
}
