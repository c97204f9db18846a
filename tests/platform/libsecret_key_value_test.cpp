// The Linux secure key-value store against a real keyring daemon. Without a reachable Secret Service the
// tests skip, unless QUILVARET_REQUIRE_KEYRING=1 (set by run-with-keyring.sh, which CTest runs them through).
#include "platform/libsecret_key_value.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/app/app_state.h"
#include "core/store/notify_cache.h"
#include "support/await.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {

constexpr char kTestApp[] = "quilvaret-test";

// Only the exact value "1" counts; unset, empty or any other text lets the fixture skip instead of
// fail.
bool keyringRequired() {
    return qEnvironmentVariable("QUILVARET_REQUIRE_KEYRING") == u"1";
}

// A schema of some other program, with the same attribute names as ours.
const SecretSchema* otherSchema() {
    // Static, so the returned pointer stays valid after the call. SECRET_SCHEMA_NONE makes
    // libsecret match the schema name as well as the attributes, which is what keeps these items
    // apart from ours when "app" and "key" are equal. The entry with a null name ends the
    // attribute list.
    static const SecretSchema other = {
        "org.example.Other",
        SECRET_SCHEMA_NONE,
        {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &other;
}

// ---- Direct D-Bus calls to the daemon, for locking and unlocking the default keyring ----

GVariant* callSecrets(const char* path, const char* interface, const char* method, GVariant* args,
                      const char* replyType) {
    // Returns null when there is no session bus, without recording a failure, and null with a
    // recorded test failure when the call itself fails. Callers must therefore check for null, and
    // they own a reply that is not null. A floating args value is consumed by the call, so callers
    // do not release it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GError* error = nullptr;
    // A reply whose type differs from replyType is reported as an error too, so callers can unpack
    // a non-null reply without checking its shape. The call gives up after 10000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method,
                                                  args, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    g_object_unref(bus);
    return reply;
}

// Asks the service which collection the alias "default" stands for and returns its object path, or
// an empty array if the call failed.
QByteArray defaultCollection() {
    GVariant* reply = callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                  g_variant_new("(s)", "default"), "(o)");
    if (!reply) return {};
    const gchar* path = nullptr;
    // "&o" borrows the string from inside the reply, so it has to be copied into the QByteArray
    // before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    QByteArray result(path);
    g_variant_unref(reply);
    return result;
}

void lockCollection(const QByteArray& collection) {
    // The "^ao" format reads a null-terminated array of strings, hence the closing nullptr.
    const gchar* paths[] = {collection.constData(), nullptr};
    GVariant* reply = callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(^ao)", paths), "(aoo)");
    if (reply) g_variant_unref(reply);
}

// Unlocks with the keyring's password through the daemon's own interface, which needs no prompt.
void unlockCollection(const QByteArray& collection, const QByteArray& password) {
    // A secret can only be passed within a session. The "plain" algorithm sends it unencrypted and
    // takes an empty string as its input, so no key exchange is needed here.
    GVariant* opened =
        callSecrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                    g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!opened) return;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // The output variant comes with a reference of its own, while the session path is borrowed
    // from the reply. That is why opened is released only at the end, after the path has been
    // used.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service form of a secret: session path, algorithm parameters, value and content
    // type. A plain session has no parameters, so that array has zero elements. The result is
    // floating and is taken over by the "@" in the next call's format.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(), password.size(), 1),
        "text/plain");
    GVariant* reply = callSecrets(
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.constData(), secret), "()");
    if (reply) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
}

// Gives each test two stores that are empty at the start, and empties them again afterwards.
class LibsecretKeyValueTest : public ::testing::Test {
protected:
    // Clearing first removes what an interrupted run may have left, and doubles as the probe for a
    // usable service. A failure or skip raised here keeps the test body from running. Other
    // exception types are not caught, so they fail the test.
    void SetUp() override {
        try {
            test::await(store.removeAll());
            test::await(neighbour.removeAll());
        } catch (const SecureStoreUnavailable& e) {
            if (keyringRequired()) FAIL() << "no usable Secret Service: " << e.what();
            GTEST_SKIP()
                << "no Secret Service reachable (CTest runs these tests through run-with-keyring.sh): "
                << e.what();
        }
    }
    // GoogleTest calls this even when SetUp skipped the test, so the service may still be
    // unreachable and the same exception has to be swallowed.
    void TearDown() override {
        try {
            test::await(store.removeAll());
            test::await(neighbour.removeAll());
        } catch (const SecureStoreUnavailable&) {
        }
    }

    // Waits for the asynchronous read to finish; nullopt means there is no such item, and errors
    // come out as exceptions.
    std::optional<QString> read(LibsecretKeyValue& from, const QString& key) {
        return test::await(from.read(key));
    }

    LibsecretKeyValue store{kTestApp};
    // The same schema under another "app" value: a separate set of items.
    LibsecretKeyValue neighbour{QStringLiteral("quilvaret-test-neighbour")};
};

}  // namespace

// Follows one key through its life: absent, written, replaced by a second write, then removed.
// Removing a key that is already gone must succeed quietly.
TEST_F(LibsecretKeyValueTest, WriteReadOverwriteRemove) {
    EXPECT_EQ(read(store, "device.key"), std::nullopt);
    test::await(store.write("device.key", "first"));
    EXPECT_EQ(read(store, "device.key"), "first");
    test::await(store.write("device.key", "second"));
    EXPECT_EQ(read(store, "device.key"), "second");
    EXPECT_EQ(read(store, "device"), std::nullopt);  // keys match whole
    test::await(store.remove("device.key"));
    EXPECT_EQ(read(store, "device.key"), std::nullopt);
    EXPECT_NO_THROW(test::await(store.remove("device.key")));
}

TEST_F(LibsecretKeyValueTest, ReadManyGivesEachKeysValueInTheOrderAsked) {
    test::await(store.write("a", "1"));
    test::await(store.write("b", "2"));
    // Writing "b" again must replace the item; a leftover "2" could otherwise turn up in the batch
    // below.
    test::await(store.write("b", "two"));
    test::await(neighbour.write("c", "not ours"));
    using Values = QList<std::optional<QString>>;
    // The result has one entry for each key asked, at the same position. A missing key gives
    // nullopt, a repeated key gives its value twice, the neighbour's "c" counts as missing, and an
    // empty request gives an empty list.
    const struct {
        QStringList keys;
        Values values;
    } cases[] = {
        {{"b", "missing", "a"}, {QStringLiteral("two"), std::nullopt, QStringLiteral("1")}},
        {{"c", "a", "a"}, {std::nullopt, QStringLiteral("1"), QStringLiteral("1")}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.join(u',').toStdString());
        EXPECT_EQ(test::await(store.readMany(c.keys)), c.values);
    }
}

TEST_F(LibsecretKeyValueTest, ValuesAndKeysKeepEveryCharacter) {
    // The null string checks that an empty value is stored as present, since the read below must
    // have a value. The others cover text outside ASCII, line breaks and separators, and a value
    // of 5000 characters.
    const QString values[] = {
        QString(),
        QString::fromUtf8("Grüße, Ærøskøbing — ключ 🔑"),
        QStringLiteral("two\nlines\tand = signs"),
        QString(5000, u'x'),
    };
    int index = 0;
    for (const QString& value : values) {
        // The running number gives each value a key of its own, such as "schlüssel:0:🔑" for the
        // first, so no value overwrites another.
        const QString key = QString::fromUtf8("schlüssel:%1:🔑").arg(index++);
        SCOPED_TRACE(key.toStdString());
        test::await(store.write(key, value));
        const auto back = read(store, key);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, value);
    }
}

TEST_F(LibsecretKeyValueTest, RemoveAllRemovesOnlyOurItems) {
    test::await(store.write("a", "1"));
    test::await(store.write("b", "2"));
    test::await(neighbour.write("a", "kept"));
    GError* error = nullptr;
    // Same "app" and "key" values as our own item "a"; only the schema name differs, so a removal
    // that matched by attributes alone would take this one too.
    ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "other program",
                                           "theirs", nullptr, &error, "app", kTestApp, "key", "a", nullptr))
        << (error ? error->message : "");

    test::await(store.removeAll());
    EXPECT_EQ(read(store, "a"), std::nullopt);
    EXPECT_EQ(read(store, "b"), std::nullopt);
    EXPECT_EQ(read(neighbour, "a"), "kept");
    gchar* theirs =
        secret_password_lookup_sync(otherSchema(), nullptr, &error, "app", kTestApp, "key", "a", nullptr);
    // Also fails cleanly if the item is gone, because EXPECT_STREQ accepts a null pointer.
    EXPECT_STREQ(theirs, "theirs");
    secret_password_free(theirs);
    // The fixture's removeAll leaves this schema alone, so the test has to clear its item itself.
    // Left behind, it would be counted by the label test, which searches by "app" without a
    // schema.
    secret_password_clear_sync(otherSchema(), nullptr, nullptr, "app", kTestApp, "key", "a", nullptr);
}

TEST_F(LibsecretKeyValueTest, TheLockWipeCodeErasesOurValuesAndNoOtherProgramsItems) {
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));
    // Uses the same "app" value as the fixture's store, so store sees whatever the application
    // state writes, and TearDown clears it.
    auto ours = std::make_shared<LibsecretKeyValue>(QString::fromLatin1(kTestApp));
    test::await(neighbour.write("lock.code", "kept"));
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "other program", "theirs",
                                           nullptr, &error, "app", kTestApp, "key", "lock.code", nullptr))
        << (error ? error->message : "");
    {
        AppState state(ours, dir.path(), QStringLiteral("http://127.0.0.1:1"));
        test::await(state.load());
        test::await(state.setLockCode("pin", "1234"));
        ASSERT_TRUE(test::await(state.setWipeCode("0000")));
        // Shows that the wipe code really reached the keyring; without this, finding it absent
        // after the wipe would prove nothing.
        ASSERT_TRUE(read(store, "lock.wipe"));
        EXPECT_EQ(test::await(state.tryCode("0000")), UnlockResult::Wiped);
    }
    // Read through the fixture's separate store object after the state is destroyed, so the
    // answers come from the keyring and not from anything the state held in memory.
    for (const char* name : {"lock.code", "lock.wipe", "lock.config", "install_id", "bug_button"})
        EXPECT_EQ(read(store, name), std::nullopt) << name;
    EXPECT_EQ(read(neighbour, "lock.code"), "kept");
    gchar* theirs =
        secret_password_lookup_sync(otherSchema(), nullptr, &error, "app", kTestApp, "key", "lock.code", nullptr);
    EXPECT_STREQ(theirs, "theirs");
    secret_password_free(theirs);
    secret_password_clear_sync(otherSchema(), nullptr, nullptr, "app", kTestApp, "key", "lock.code", nullptr);
    // The temporary folder is deleted when the test ends, so the process-wide setting must not go
    // on pointing at it.
    NotifyCache::setFolder({});
}

TEST_F(LibsecretKeyValueTest, ItemsAreLabelledWithTheirKey) {
    test::await(store.write("lock.config", "v"));
    GError* error = nullptr;
    // Created without free functions, because the key and value are static strings that the table
    // must not release.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("app"), const_cast<char*>(kTestApp));
    // Searches by "app" alone and with no schema, so it would also find items of another schema.
    // SECRET_SEARCH_ALL returns all matches instead of just the first, which gives the count of
    // one its meaning.
    GList* items = secret_service_search_sync(nullptr, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(query);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_item_get_label(SECRET_ITEM(items->data));
    EXPECT_STREQ(label, "Quilvaret: lock.config");
    gchar* schemaName = secret_item_get_schema_name(SECRET_ITEM(items->data));
    EXPECT_STREQ(schemaName, LibsecretKeyValue::kSchemaName);
    g_free(schemaName);
    g_free(label);
    g_list_free_full(items, g_object_unref);
}

// A locked keyring must never read as "absent": a caller would then make a new key over the stored one.
TEST_F(LibsecretKeyValueTest, LockedKeyringIsUnavailableNotAbsent) {
    const QByteArray password = qgetenv("QUILVARET_KEYRING_PASSWORD");
    // Checked before anything is locked: without the password the keyring would stay locked for
    // the tests that follow.
    if (password.isEmpty())
        GTEST_SKIP() << "the keyring's password is unknown, so it could not be unlocked again";
    test::await(store.write("device.key", "secret"));
    const QByteArray collection = defaultCollection();
    ASSERT_FALSE(collection.isEmpty());

    {
        lockCollection(collection);
        // Unlocks in a destructor, so it happens however the block is left. It must run before the
        // final read, and before TearDown clears the stores.
        struct Unlock {
            const QByteArray& collection;
            const QByteArray& password;
            ~Unlock() { unlockCollection(collection, password); }
        } unlockAfterwards{collection, password};
        EXPECT_THROW(read(store, "device.key"), SecureStoreUnavailable);
        EXPECT_THROW(test::await(store.readMany({"device.key"})), SecureStoreUnavailable);
        EXPECT_THROW(test::await(store.write("device.key", "new")), SecureStoreUnavailable);
        EXPECT_THROW(test::await(store.remove("device.key")), SecureStoreUnavailable);
        EXPECT_THROW(test::await(store.removeAll()), SecureStoreUnavailable);
    }
    // The value is still "secret", so neither the write of "new" nor the two removals took effect
    // while the keyring was locked.
    EXPECT_EQ(read(store, "device.key"), "secret");
}

// No service on the bus (or no bus at all): every operation fails as unavailable. libsecret takes the
// service's bus name from SECRET_SERVICE_BUS_NAME; a name nobody owns plays a bus without a keyring daemon.
TEST(LibsecretKeyValueNoService, EveryOperationIsUnavailable) {
    const QByteArray saved = qgetenv("SECRET_SERVICE_BUS_NAME");
    qputenv("SECRET_SERVICE_BUS_NAME", "org.freedesktop.secrets.absent");
    LibsecretKeyValue absent{kTestApp};
    EXPECT_THROW(test::await(absent.read("k")), SecureStoreUnavailable);
    EXPECT_THROW(test::await(absent.readMany({"k"})), SecureStoreUnavailable);
    EXPECT_THROW(test::await(absent.write("k", "v")), SecureStoreUnavailable);
    EXPECT_THROW(test::await(absent.remove("k")), SecureStoreUnavailable);
    EXPECT_THROW(test::await(absent.removeAll()), SecureStoreUnavailable);
    // A null array means the variable was not set, so it is unset again instead of being left as
    // an empty string. The checks above use EXPECT, which carries on after a failure, so this
    // restore is still reached.
    if (saved.isNull())
        qunsetenv("SECRET_SERVICE_BUS_NAME");
    else
        qputenv("SECRET_SERVICE_BUS_NAME", saved);
}
