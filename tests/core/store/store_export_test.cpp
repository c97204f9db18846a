// Export of the account and the vault for backups, and the merges that bring them back.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <random>

#include "core/crypto/device_keys.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "support/await.h"

namespace {

using test::await;

// One key for both the database codec and the blob folder, as in an opened account store.
const QByteArray& storeKey() {
    static const QByteArray key(32, '\x2b');
    return key;
}

// A store in its own folder: sealed with a blob store, or plain without one.
std::unique_ptr<LocalStore> makeStore(const QTemporaryDir& dir, const QString& name, bool withBlobs) {
    const QString path = dir.filePath(name + ".db");
    // Without a codec the database stays plain, and the null blob store means file bytes have to
    // be kept without a blob folder.
    if (!withBlobs)
        return std::make_unique<LocalStore>(docdb::DocDb::open(path, std::nullopt), name, nullptr, dir.path());
    auto db = docdb::DocDb::open(path, StoreCrypt::codec(storeKey()));
    // The folder lies beside the database and carries its name, so two stores in one folder would
    // not share blobs.
    auto blobs = std::make_unique<DiskBlobs>(dir.filePath("blobs_" + name), storeKey());
    return std::make_unique<LocalStore>(std::move(db), name, std::move(blobs), dir.path());
}

// Fields in extra are added to the defaults or replace them. The body holds text outside ASCII, so
// exports are checked for UTF-8, and its first word can be searched for where it must not appear.
Json row(const std::string& id, qint64 chat, Json extra = Json::object()) {
    Json out{{"id", id}, {"chat_id", chat}, {"at", "2026-12-01T10:00:00.000Z"}, {"body", "Grüße 👋 " + id}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// Keeps the order of the rows, so comparing the result checks the order as well as the selection.
// A row without an id gives an empty string, not an exception.
std::vector<std::string> idsOf(const Json& rows) {
    std::vector<std::string> ids;
    for (const Json& r : rows) ids.push_back(r.value("id", ""));
    return ids;
}

// Chat 1 ordinary, chat 2 hidden; rows, files and queued controls in both.
class StoreExportTest : public ::testing::TestWithParam<bool> {
protected:
    // Declared before the store that lives in it, so it is created first and removed last, after
    // the store has closed its files.
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = makeStore(dir, "msg_a", GetParam());
    DeviceKeys vault = DeviceKeys::generate();

    // Passing the vault's public key is what makes a row, control or file a hidden one. Writing
    // needs only that public half; reading f2 back later takes the whole key pair.
    void SetUp() override {
        await(store->putChat(1, Json{{"id", 1}, {"type", "direct"}}));
        await(store->setLocal(1, Json{{"muted", true}, {"unread", 3}, {"last_text", "Привет"}}));
        await(store->putChat(2, Json{{"id", 2}, {"type", "group"}}));
        await(store->setLocal(2, Json{{"vault", true}, {"pinned", true}}));
        await(store->putMessage(row("m1", 1)));
        await(store->putMessage(row("m2", 1, Json{{"pending", true}})));
        await(store->putMessage(row("m3", 1, Json{{"status", -1}, {"failed", true}})));
        await(store->putMessage(row("h1", 2), vault.publicB64()));
        await(store->queueVaultControl(2, Json{{"t", "react"}, {"e", "👍"}}, vault.publicB64()));
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end. With 0xff at the end it is not valid UTF-8 either, so it gets through only if
        // treated as bytes.
        await(store->putFile("f1", 1, QByteArray("\x00\x01photo\xff", 8)));
        await(store->putFile("f2", 2, QByteArray("hidden photo"), vault.publicB64()));
    }
};

TEST_P(StoreExportTest, AccountExportLeavesOutTheVaultAndPendingRows) {
    const Json plain = await(store->exportAll(false));
    EXPECT_EQ(plain["files"], Json::object());
    // m2 is still pending and h1 is hidden, so both stay out. m3 failed to send but is no longer
    // pending, and it is kept.
    EXPECT_EQ(idsOf(plain["messages"]), (std::vector<std::string>{"m1", "m3"}));
    ASSERT_EQ(plain["chats_local"].size(), 1u);
    EXPECT_EQ(plain["chats_local"]["1"]["last_text"], "Привет");
    // Collected in order of iteration, as the order of the sections is part of what is checked; it
    // is not alphabetical.
    std::vector<std::string> keys;
    for (const auto& [key, value] : plain.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"chats_local", "messages", "files"}));

    const Json withFiles = await(store->exportAll(true));
    ASSERT_EQ(withFiles["files"].size(), 1u);
    // The eight bytes 00 01 "photo" ff in base64, which shows that neither the zero byte nor 0xff
    // was lost.
    EXPECT_EQ(withFiles["files"]["f1"], (Json{{"chat_id", 1}, {"bytes", "AAFwaG90b/8="}}));
}

TEST_P(StoreExportTest, VaultExportCarriesTheSealedRowsControlsAndFiles) {
    const Json sealed = await(store->exportVault(true));
    EXPECT_EQ(sealed["chats_local"], (Json{{"2", {{"vault", true}, {"pinned", true}}}}));
    ASSERT_TRUE(sealed["rows"].contains("h1"));
    EXPECT_TRUE(sealed["rows"]["h1"].contains("sealed"));
    // Searches the whole dumped row, so the readable body may not turn up in any field, not only
    // in the sealed one.
    EXPECT_EQ(sealed["rows"]["h1"].dump().find("Grüße"), std::string::npos);
    ASSERT_EQ(sealed["ctl"].size(), 1u);
    ASSERT_EQ(sealed["files"].size(), 1u);
    EXPECT_EQ(sealed["files"]["f2"]["chat_id"], 2);
    EXPECT_TRUE(sealed["files"]["f2"]["sealed"].is_string());
    EXPECT_EQ(await(store->exportVault(false))["files"], Json::object());
}

TEST_P(StoreExportTest, ImportIntoAFreshStoreAddsEverythingOnceAndTheVaultStillOpens) {
    const Json account = await(store->exportAll(true));
    const Json hidden = await(store->exportVault(true));
    // The second store has its own folder and name but the same vault keys, as on a new device
    // that restores a backup.
    QTemporaryDir other;
    auto fresh = makeStore(other, "msg_b", GetParam());
    await(fresh->putChat(1, Json{{"id", 1}, {"type", "direct"}}));

    // The imports return the number of rows added: h1 here, then m1 and m3. Controls, files and
    // chat settings are not counted.
    EXPECT_EQ(await(fresh->importVault(hidden)), 1);
    EXPECT_EQ(await(fresh->importAll(account)), 2);
    EXPECT_EQ(fresh->restoredFiles, 1);
    EXPECT_EQ(await(fresh->message("m1")), await(store->message("m1")));
    EXPECT_EQ(await(fresh->file("f1")), QByteArray("\x00\x01photo\xff", 8));
    // Opened with the original key pair, which works because the sealed bytes were carried over
    // without being sealed anew.
    EXPECT_EQ(await(fresh->file("f2", vault)), QByteArray("hidden photo"));
    EXPECT_TRUE(await(fresh->hasMessage("h1")));
    // The hidden chat that the fresh store did not know is created with its id and marked hidden.
    EXPECT_EQ(await(fresh->chat(2)).value(), (Json{{"id", 2}, {"local", {{"vault", true}, {"pinned", true}}}}));
    EXPECT_EQ(await(fresh->exportVault(false))["ctl"].size(), 1u);

    // The second round must change nothing. Rows already present are not counted again, and the
    // control is not queued twice, since the vault now holds rows. restoredFiles falls back to 0,
    // so it describes the latest import and is no running total.
    EXPECT_EQ(await(fresh->importVault(hidden)), 0);
    EXPECT_EQ(await(fresh->importAll(account)), 0);
    EXPECT_EQ(fresh->restoredFiles, 0);
    EXPECT_EQ(await(fresh->exportVault(false))["ctl"].size(), 1u);
    EXPECT_EQ(await(fresh->exportAll(false))["messages"].size(), 2u);
}

// Runs every test of the suite twice, with false for the plain store and true for the sealed one
// with blobs; exports and imports must behave alike in both.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutBlobs, StoreExportTest, ::testing::Bool());

// Starts from an empty sealed store with blobs, so each test sets up only the chats and rows its
// merge has to meet.
class StoreImportTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = makeStore(dir, "msg_c", true);
    DeviceKeys vault = DeviceKeys::generate();
};

TEST_F(StoreImportTest, LocalMapsMergeWithTheDevicesValuesWinningAndNoUnread) {
    await(store->putChat(5, Json{{"id", 5}}));
    await(store->setLocal(5, Json{{"muted", false}, {"unread", 1}}));
    // For chat 5, muted is already set here and stays false, pinned is new and is taken, unread 40
    // is ignored in favour of the local 1, and the null value is left out. The last two keys are
    // not written as plain chat numbers, and they cause no error.
    const Json payload{{"chats_local",
                        {{"5", {{"muted", true}, {"pinned", true}, {"unread", 40}, {"gone", nullptr}}},
                         {"6", {{"pinned", true}}},
                         {"x5", {{"pinned", true}}},
                         {"05 ", {{"pinned", true}}}}}};
    EXPECT_EQ(await(store->importAll(payload)), 0);
    EXPECT_EQ(await(store->chat(5)).value()["local"], (Json{{"muted", false}, {"pinned", true}, {"unread", 1}}));
    // Chats this device does not hold are skipped by the account import.
    EXPECT_FALSE(await(store->chat(6)).has_value());
}

// A restored backup must not start a live-location share on this device: the marks belong to the device
// that was sharing.
TEST_F(StoreImportTest, LiveLocationShareMarksNeverComeBackFromABackup) {
    await(store->putChat(5, Json{{"id", 5}}));
    // loc_every is an ordinary setting among the three marks of a running share. It has to come
    // through, which shows that single fields are filtered and not the whole map.
    const Json marks{{"sharing", true}, {"share_until", 1'900'000'000'000LL}, {"share_long", false},
                     {"loc_every", 60}};
    EXPECT_EQ(await(store->importAll(Json{{"chats_local", {{"5", marks}}}})), 0);
    EXPECT_EQ(await(store->chat(5)).value()["local"], (Json{{"loc_every", 60}}));
    // Chat 7 is unknown here, and the vault import creates it, so the marks must be filtered on
    // this path too.
    await(store->importVault(Json{{"chats_local", {{"7", marks}}}}));
    EXPECT_EQ(await(store->chat(7)).value()["local"], (Json{{"loc_every", 60}, {"vault", true}}));

    // This device's own share stays.
    await(store->setLocal(5, Json{{"sharing", true}}));
    await(store->importAll(Json{{"chats_local", {{"5", marks}}}}));
    EXPECT_EQ(await(store->chat(5)).value()["local"], (Json{{"loc_every", 60}, {"sharing", true}}));
}

TEST_F(StoreImportTest, AMessageStoredHereAsAHiddenRowIsNotAddedPlain) {
    await(store->putMessage(row("same", 3), vault.publicB64()));
    // The last element is an object whose id is a number. It is passed over without an error,
    // unlike an element that is no object at all.
    const Json payload{{"messages", Json::array({row("same", 3), row("new", 3), Json{{"id", 7}}})}};
    EXPECT_EQ(await(store->importAll(payload)), 1);
    EXPECT_FALSE(await(store->message("same")).has_value());
    EXPECT_EQ(await(store->messagesOf(3)).size(), 1u);
}

TEST_F(StoreImportTest, AnElementOfTheWrongKindFailsTheWholeMerge) {
    await(store->putChat(1, Json{{"id", 1}}));
    // The valid row stands before the bad element, so a merge that wrote while it was still
    // checking would leave "a" behind. The absence checks at the end cover both failed imports.
    const Json badMessage{{"messages", Json::array({row("a", 1), 5})}, {"chats_local", {{"1", {{"pinned", true}}}}}};
    EXPECT_THROW(await(store->importAll(badMessage)), std::invalid_argument);
    const Json badFile{{"messages", Json::array({row("a", 1)})}, {"files", {{"f", "bytes"}}}};
    EXPECT_THROW(await(store->importAll(badFile)), std::invalid_argument);
    EXPECT_FALSE(await(store->message("a")).has_value());
    EXPECT_TRUE(await(store->messagesOf(1)).empty());
    EXPECT_EQ(await(store->chat(1)).value()["local"], Json::object());
}

TEST_F(StoreImportTest, FileEntriesWithoutAChatOrBytesArePassedOver) {
    const Json payload{{"files",
                        {{"ok", {{"chat_id", 1}, {"bytes", "aGk="}}},
                         {"nochat", {{"bytes", "aGk="}}},
                         {"notb64", {{"chat_id", 1}, {"bytes", "***"}}},
                         {"../escape", {{"chat_id", 1}, {"bytes", "aGk="}}}}}};
    await(store->importAll(payload));
    EXPECT_EQ(await(store->file("ok")), QByteArray("hi"));
    EXPECT_FALSE(await(store->file("nochat")).has_value());
    EXPECT_FALSE(await(store->file("notb64")).has_value());
    // A hostile file key stays a file inside the blob folder.
    EXPECT_EQ(await(store->file("../escape")), QByteArray("hi"));
    // The blob folder lies directly under dir, so this is where "../escape" would end up if it
    // were used as a path.
    EXPECT_FALSE(QFile::exists(dir.filePath("escape")));
}

// A file whose name the file system refuses (longer than any file name may be) is passed over and named;
// the rows are in, every other file is written, and the import does not fail over the restore it made.
TEST_F(StoreImportTest, AFileThatCannotBeWrittenIsNamedAndTheRestAreWritten) {
    // Common Linux file systems allow names of up to 255 bytes, so 300 is refused when the file is
    // created.
    const std::string refused(300, 'n');
    const Json payload{{"messages", Json::array({row("a", 1)})},
                       {"files",
                        {{"first", {{"chat_id", 1}, {"bytes", "aGk="}}},
                         {refused, {{"chat_id", 1}, {"bytes", "aGk="}}},
                         {"zlast", {{"chat_id", 1}, {"bytes", "aGk="}}}}}};
    EXPECT_EQ(await(store->importAll(payload)), 1);
    EXPECT_TRUE(await(store->message("a")).has_value());
    EXPECT_EQ(await(store->file("first")), QByteArray("hi"));
    EXPECT_EQ(await(store->file("zlast")), QByteArray("hi"));
    EXPECT_FALSE(await(store->file(QString::fromStdString(refused))).has_value());
    EXPECT_EQ(store->unrestoredFiles, QStringList{QString::fromStdString(refused)});
    EXPECT_EQ(store->restoredFiles, 2);

    // The same for a hidden chat's sealed files.
    const Json section{{"files",
                        {{refused + "v", {{"chat_id", 2}, {"sealed", "x"}}}, {"v1", {{"chat_id", 2}, {"sealed", "y"}}}}}};
    // Returns 0 because the section has no rows; the files are checked through an export instead.
    EXPECT_EQ(await(store->importVault(section)), 0);
    EXPECT_TRUE(await(store->exportVault(true))["files"].contains("v1"));
}

TEST_F(StoreImportTest, AVaultThatHoldsRowsGetsNoQueuedControlsAndSizesAreEstimated) {
    await(store->putMessage(row("mine", 2), vault.publicB64()));
    // r1 is added, while r2 is skipped for not being an object, hence the 1 below. The control is
    // left out because the vault already holds the row "mine".
    const Json section{{"rows", {{"r1", {{"chat_id", 2}, {"sealed", "x"}}}, {"r2", "not an object"}}},
                       {"ctl", Json::array({Json{{"chat_id", 2}, {"sealed", "c"}}})},
                       {"files", {{"v1", {{"chat_id", 2}, {"sealed", std::string(1600, 'A')}}}}}};
    EXPECT_EQ(await(store->importVault(section)), 1);
    EXPECT_TRUE(await(store->exportVault(false))["ctl"].empty());
    // The entry carries no size, so one is worked out from the sealed text by taking three
    // quarters twice: 1600 gives 1200, then 900.
    EXPECT_EQ(await(store->fileBytesByChat()).value(2), 900);
}

// Random payloads of every shape: the merges may refuse them but never crash.
TEST_F(StoreImportTest, ImportsSurviveArbitraryPayloads) {
    // The fixed seed makes a failing run repeatable. Values are drawn with the remainder operator
    // because the generator's numbers are the same on each platform, while those of the standard
    // distributions may differ.
    std::mt19937 random(83);
    const std::vector<Json> atoms{nullptr, 1, -7, 2.5, "x", "", true, Json::array(), Json::object(),
                                  Json{{"id", "z"}}, Json{{"chat_id", 1}, {"bytes", "aGk="}},
                                  Json{{"chat_id", 1}, {"sealed", "s"}, {"size", "big"}}};
    // Mostly real section names, so that random objects get past the first lookup and into the
    // merges.
    const std::vector<std::string> keys{"messages", "files", "chats_local", "rows", "ctl", "1", "id", "-3"};
    // The lambda receives itself as an argument in order to recurse. Containers are built at
    // depths 0 to 2 with up to three entries each; from depth 3 on an atom is returned, so the
    // recursion ends.
    auto value = [&](auto&& self, int depth) -> Json {
        const int pick = int(random() % 3);
        if (depth > 2 || pick == 0) return atoms[random() % atoms.size()];
        Json out = pick == 1 ? Json::array() : Json::object();
        for (int i = 0, n = int(random() % 4); i < n; ++i) {
            if (out.is_array()) out.push_back(self(self, depth + 1));
            else out[keys[random() % keys.size()]] = self(self, depth + 1);
        }
        return out;
    };
    // The store is kept for all 300 rounds, so later payloads also meet whatever the earlier ones
    // left in it.
    for (int i = 0; i < 300; ++i) {
        const Json payload = value(value, 0);
        try {
            await(store->importAll(payload));
        } catch (const std::exception&) {
        }
        try {
            await(store->importVault(payload));
        } catch (const std::exception&) {
        }
    }
    // Getting here is the result: refusals by exception are allowed, whereas a crash would have
    // ended the process.
    SUCCEED();
}

}  // namespace
