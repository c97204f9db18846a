// The store's hidden rows: reading them opened, patching them sealed, the queue of controls waiting for
// the vault, and moving a chat in and out on stores with and without a blob folder.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/chat/models.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "support/await.h"

namespace {

using test::await;

// Builds the same store in two forms under one temporary folder. Without blobs, the database opens
// with no codec and the store gets a null blob folder. With blobs, one 32-byte key serves both the
// blob folder and the database codec.
std::unique_ptr<LocalStore> makeStore(const QTemporaryDir& dir, bool withBlobs) {
    const QString path = dir.filePath("msg_v.db");
    if (!withBlobs)
        return std::make_unique<LocalStore>(docdb::DocDb::open(path, std::nullopt), "msg_v", nullptr, dir.path());
    const QByteArray key(32, '\x2c');
    auto blobs = std::make_unique<DiskBlobs>(dir.filePath("blobs_msg_v"), key);
    return std::make_unique<LocalStore>(docdb::DocDb::open(path, StoreCrypt::codec(key)), "msg_v", std::move(blobs),
                                        dir.path());
}

// Every row belongs to chat 4. The extra fields are merged last, so a key that is already set,
// such as "body", would be replaced by the one in extra.
Json row(const char* id, const char* at, Json extra = Json::object()) {
    Json out{{"id", id}, {"chat_id", 4}, {"at", at}, {"body", std::string("body ") + id}};
    out.update(extra);
    return out;
}

// The member order matters: the store is built from dir, and members are destroyed in reverse, so
// the store goes before its folder is removed. Each test gets a new folder and a new key pair.
class StoreVaultTest : public ::testing::TestWithParam<bool> {
protected:
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = makeStore(dir, GetParam());
    DeviceKeys vault = DeviceKeys::generate();
};

TEST_P(StoreVaultTest, HiddenRowsOpenOldestFirstAndPatchesStaySealed) {
    await(store->putMessage(row("b", "2026-12-01T10:02:00.000Z"), vault.publicB64()));
    // This row goes in second but has the earlier time, so the order checked below comes from "at"
    // and not from insertion.
    await(store->putMessage(row("a", "2026-12-01T10:01:00.000Z", Json{{"star", true}}), vault.publicB64()));
    // The key pair for "x" is a temporary that is gone after this line, so nothing in the test can
    // open that row again.
    await(store->putMessage(row("x", "2026-12-01T10:00:00.000Z"), DeviceKeys::generate().publicB64()));
    const std::vector<Json> opened = await(store->vaultMessagesOf(4, vault));
    ASSERT_EQ(opened.size(), 2u) << "a row sealed to another key is left out";
    EXPECT_EQ(opened[0]["id"], "a");
    EXPECT_EQ(opened[1]["id"], "b");
    // A row that does not open and an id that does not exist both read as empty; only inVault
    // tells that "x" is there.
    EXPECT_FALSE(await(store->vaultMessage("x", vault)));
    EXPECT_FALSE(await(store->vaultMessage("nope", vault)));
    EXPECT_TRUE(await(store->inVault("x")));

    // A null in the patch removes the field, and fields the patch does not name, such as the body,
    // are kept.
    await(store->patchVaultMessage("a", Json{{"star", nullptr}, {"expires", "2026-12-02T00:00:00.000Z"}}, vault,
                                   vault.publicB64()));
    const Json patched = *await(store->vaultMessage("a", vault));
    EXPECT_FALSE(patched.contains("star"));
    EXPECT_EQ(patched["body"], "body a");
    // Read straight from the database without the vault keys: the expiry must be visible on the
    // stored row itself.
    EXPECT_EQ((*store->database().get(LocalStore::kVault, "a"))["expires"], "2026-12-02T00:00:00.000Z");
    EXPECT_FALSE(await(store->message("a")));
    await(store->patchVaultMessage("x", Json{{"body", "changed"}}, vault, vault.publicB64()));
    // Had the patch been sealed over "x" with this vault's key, the row would now open.
    EXPECT_FALSE(await(store->vaultMessage("x", vault))) << "a row that does not open is left as it is";
}

TEST_P(StoreVaultTest, QueuedControlsListOldestFirstPerChat) {
    await(store->queueVaultControl(4, Json{{"k", "react"}}, vault.publicB64()));
    await(store->queueVaultControl(5, Json{{"k", "edit"}}, vault.publicB64()));
    await(store->queueVaultControl(4, Json{{"k", "del"}}, vault.publicB64()));
    const auto queued = await(store->vaultControls(4));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ((*Sealed::open(queued[0].sealed, 0, vault))["k"], "react");
    EXPECT_EQ((*Sealed::open(queued[1].sealed, 0, vault))["k"], "del");
    // Removes "react" by its own key, which leaves "del" for chat 4 and the one control of chat 5.
    await(store->deleteVaultControl(queued[0].key));
    EXPECT_EQ(await(store->vaultControls(4)).size(), 1u);
    EXPECT_EQ(await(store->vaultControls(5)).size(), 1u);
}

TEST_P(StoreVaultTest, MovingInTakesEveryRowAndFileAndAMoveOutUndoesIt) {
    // More rows than a page of the chat: all of them move.
    const int count = int(LocalStore::kDefaultPage) + 20;
    for (int i = 0; i < count; ++i) {
        Json r = row("", "2026-12-01T10:00:00.000Z");
        r["id"] = "r" + std::to_string(i);
        await(store->putMessage(r));
    }
    await(store->putMessage(row("p1", "2026-12-01T10:05:00.000Z", Json{{"pending", true}, {"queued", true}})));
    await(store->putFile("f1", 4, "plain bytes"));
    await(store->putFile("f2", 9, "other chat"));
    await(store->moveIntoVault(4, vault.publicB64()));
    EXPECT_EQ(await(store->queuedMessages()).size(), 1u) << "a message still being sent stays in the queue";
    EXPECT_EQ(await(store->messagesOf(4)).size(), 1u);
    EXPECT_EQ(store->database().count(LocalStore::kVault), count);
    EXPECT_FALSE(await(store->file("f1")));
    EXPECT_EQ(await(store->file("f1", vault)), QByteArray("plain bytes"));
    EXPECT_EQ(await(store->file("f2")), QByteArray("other chat"));
    EXPECT_EQ(ChatInfo(*await(store->chat(4))).local()["vault"], true);

    await(store->moveOutOfVault(4, vault));
    // The hidden rows are back beside "p1", which never left, hence count + 1.
    EXPECT_EQ(store->database().count(LocalStore::kMessages), count + 1);
    EXPECT_EQ(store->database().count(LocalStore::kVault), 0);
    EXPECT_EQ(await(store->file("f1")), QByteArray("plain bytes"));
    // Moving out removes the flag; it does not set it to false.
    EXPECT_FALSE(ChatInfo(*await(store->chat(4))).local().contains("vault"));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreVaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Blobs" : "Plain"; });

}  // namespace
