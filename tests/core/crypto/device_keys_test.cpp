// Device key pairs: storage form, per-chat pairs, and loading from the secure store.
#include "core/crypto/device_keys.h"

#include <gtest/gtest.h>

#include "support/await.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "platform/memory_key_value.h"

namespace {

// The stored text is a JSON object with just the private and public key, in that order, so an
// added or renamed field fails here. Reading it back must give an equal pair.
TEST(DeviceKeys, StorageFormRoundTrips) {
    const DeviceKeys keys = DeviceKeys::generate();
    const Json stored = Json::parse(keys.toStorage().toStdString());
    std::vector<std::string> names;
    for (const auto& item : stored.items()) names.push_back(item.key());
    EXPECT_EQ(names, (std::vector<std::string>{"priv", "pub"}));
    EXPECT_EQ(QString::fromStdString(stored["pub"]), keys.publicB64());
    // Decoding yields an optional, so text that is not base64 would compare unequal here rather
    // than crash.
    EXPECT_EQ(encoding::fromBase64(keys.publicB64()), keys.publicKey());
    EXPECT_EQ(DeviceKeys::fromStorage(keys.toStorage()), keys);
    EXPECT_EQ(keys.keyPair().publicKey, crypto::x25519PublicKey(keys.privateKey()));
}

TEST(DeviceKeys, FromStorageRefusesOtherTexts) {
    // This is a well-formed private key of 32 bytes, so from the third object on each text is
    // refused for its public key alone: missing, a number, not base64, or 5 bytes long.
    const QString key = encoding::base64(QByteArray(32, 'k'));
    for (const QString& text : {QStringLiteral("not json"), QStringLiteral("[]"), QStringLiteral("{}"),
                                QString(R"({"priv":"%1"})").arg(key),
                                QString(R"({"priv":"%1","pub":7})").arg(key),
                                QString(R"({"priv":"%1","pub":"***"})").arg(key),
                                QString(R"({"priv":"%1","pub":"%2"})").arg(key, encoding::base64("short"))}) {
        // A try block is used instead of EXPECT_THROW because the message has to be inspected too.
        // An exception of another type leaves the loop and fails the test.
        try {
            DeviceKeys::fromStorage(text);
            ADD_FAILURE() << "accepted " << text.toStdString();
        } catch (const KeyFormatError& error) {
            // The message names the field, never the key material.
            EXPECT_EQ(QString(error.what()).indexOf(key), -1);
        }
    }
}

TEST(DeviceKeys, ForChatIsStablePerChatAndDistinctAcrossChats) {
    const DeviceKeys keys = DeviceKeys::generate();
    const DeviceKeys chat7 = keys.forChat(7);
    EXPECT_EQ(keys.forChat(7).publicB64(), chat7.publicB64());
    // The chat pair depends only on the stored device key and the chat id, so a reloaded device
    // reaches the same pair without storing one per chat.
    EXPECT_EQ(DeviceKeys::fromStorage(keys.toStorage()).forChat(7), chat7);
    EXPECT_NE(keys.forChat(8).publicB64(), chat7.publicB64());
    EXPECT_NE(chat7.publicB64(), keys.publicB64());
    // The same chat id under another device key gives another pair, so the id alone does not
    // determine it.
    EXPECT_NE(DeviceKeys::generate().forChat(7).publicB64(), chat7.publicB64());
}

TEST(DeviceKeys, ForChatMatchesTheDerivation) {
    // Seed = HKDF-SHA256(device private key, salt = the per-chat label, info = "chat:<id>"), then an X25519
    // pair from that seed; the expected public key was computed with Python's `cryptography` package:
    //   seed = HKDF(SHA256(), 32, b"quilvaret-chat-key-v1", b"chat:1234").derive(bytes(range(32)))
    //   X25519PrivateKey.from_private_bytes(seed).public_key()
    QByteArray privateKey;
    // These are the bytes 0 to 31, the same as bytes(range(32)) in the Python lines above.
    for (char i = 0; i < 32; ++i) privateKey.append(i);
    EXPECT_EQ(DeviceKeys::fromPrivateKey(privateKey).forChat(1234).publicKey().toHex(), "4ac10036d0271d0d694de964134f93fa0a219e1429086f88e611a88e3d57aa25");
}

TEST(DeviceKeys, LoadOrCreateStoresANewPairOnce) {
    MemoryKeyValue store;
    const DeviceKeys first = test::await(DeviceKeys::loadOrCreate(store, "acct-1"));
    // The entry name is "keys:" followed by the account id, and the value is the storage form
    // unchanged.
    EXPECT_EQ(store.values().value("keys:acct-1"), first.toStorage());
    // Generated pairs differ from call to call, so equality shows that the second call read the
    // entry instead of making a pair.
    EXPECT_EQ(test::await(DeviceKeys::loadOrCreate(store, "acct-1")), first);
    EXPECT_NE(test::await(DeviceKeys::loadOrCreate(store, "acct-2")).publicB64(), first.publicB64());
}

TEST(DeviceKeys, UnavailableStoreIsAnErrorAndMakesNoKey) {
    MemoryKeyValue store;
    store.setUnavailable(true);
    // An unreadable store must not be taken for an empty one, or a new pair could take the place
    // of one that is already stored.
    EXPECT_THROW(test::await(DeviceKeys::loadOrCreate(store, "acct-1")), SecureStoreUnavailable);
    store.setUnavailable(false);
    EXPECT_TRUE(store.values().isEmpty());

    // A store that reads but cannot write: the new pair is not handed out unstored.
    struct ReadOnly : MemoryKeyValue {
        // Reading is inherited and finds nothing, so loadOrCreate goes on to write. The body has
        // no co_await or co_return, so it throws at the call itself, before a task exists.
        QCoro::Task<void> write(QString, QString) override { throw SecureStoreUnavailable("read-only"); }
    } readOnly;
    EXPECT_THROW(test::await(DeviceKeys::loadOrCreate(readOnly, "acct-1")), SecureStoreUnavailable);

    // The text is put in directly, past loadOrCreate, so the next call finds an entry that it can
    // read but not parse.
    store.values().insert("keys:acct-1", "damaged");
    EXPECT_THROW(test::await(DeviceKeys::loadOrCreate(store, "acct-1")), KeyFormatError);
    EXPECT_EQ(store.values().value("keys:acct-1"), "damaged") << "a damaged key is never replaced";
}

}  // namespace
