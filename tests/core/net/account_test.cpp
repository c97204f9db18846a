/*
 * Pins how an Account is read from a JSON record, which id and database name it gets, and how it
 * is written back. Tests start from record(), change a field in the returned copy and pass it to
 * fromJson or listFromJson. The id is derived from the server only when the record carries none;
 * the database name then follows the id, not the server.
 */
#include "core/net/account.h"

#include <gtest/gtest.h>

namespace {
// No id is given, so fromJson has to derive one. The null display_name is valid and makes label()
// fall back to the username, as @ann.
Json record(const char* server = "https://10.0.0.2") {
    return {{"server", server}, {"user_id", 7}, {"username", "ann"}, {"display_name", nullptr},
            {"device_id", 3}, {"token", "t0k"}};
}
}  // namespace

TEST(Account, DerivesIdAndDatabaseNameFromServerHost) {
    const Account a = Account::fromJson(record());
    EXPECT_EQ(a.id(), "10.0.0.2-7");
    EXPECT_EQ(a.dbName(), "msg_10_0_0_2-7");
    EXPECT_EQ(Account::fromJson(record("chat.example.org")).id(), "chat.example.org-7");

    Json stored = record();
    // The stored id beats the derived one, and its space and slash both become underscores.
    stored["id"] = "old host/7";
    EXPECT_EQ(Account::fromJson(stored).dbName(), "msg_old_host_7");
}

TEST(Account, ServersOnOneHostWithDifferentPortsGetDifferentDatabases) {
    struct Case {
        const char* server;
        const char* id;
        const char* dbName;
    };
    // A port stays in the id unless it is the scheme's default: 443 for https or no scheme, 80 for
    // http. In [::1]:8443-7 the brackets and colons each become one underscore, giving
    // ___1__8443-7 after the msg_ prefix.
    const Case cases[] = {
        {"https://chat.example.org", "chat.example.org-7", "msg_chat_example_org-7"},
        {"https://chat.example.org:443", "chat.example.org-7", "msg_chat_example_org-7"},
        {"chat.example.org:443/api/v1/", "chat.example.org-7", "msg_chat_example_org-7"},
        {"http://127.0.0.1", "127.0.0.1-7", "msg_127_0_0_1-7"},
        {"http://127.0.0.1:80", "127.0.0.1-7", "msg_127_0_0_1-7"},
        {"https://chat.example.org:8443", "chat.example.org:8443-7", "msg_chat_example_org_8443-7"},
        {"chat.example.org:9443", "chat.example.org:9443-7", "msg_chat_example_org_9443-7"},
        {"https://chat.example.org:80", "chat.example.org:80-7", "msg_chat_example_org_80-7"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080-7", "msg_127_0_0_1_8080-7"},
        {"https://[::1]:8443", "[::1]:8443-7", "msg____1__8443-7"},
    };
    for (const Case& c : cases) {
        const Account a = Account::fromJson(record(c.server));
        EXPECT_EQ(a.id(), c.id) << c.server;
        EXPECT_EQ(a.dbName(), c.dbName) << c.server;
    }
    // A stored id stays as it was written, port or not.
    Json stored = record("https://chat.example.org:8443");
    stored["id"] = "chat.example.org-7";
    EXPECT_EQ(Account::fromJson(stored).dbName(), "msg_chat_example_org-7");
}

TEST(Account, KeepsItsIdWhenTheServerChanges) {
    const Account a = Account::fromJson(record());
    // Fields not named here carry over. The id keeps the old host, so a move to another server
    // does not change the database name.
    const Account moved = a.copyWith({.server = "https://new.example", .displayName = QString("Ann")});
    EXPECT_EQ(moved.id(), "10.0.0.2-7");
    EXPECT_EQ(moved.server(), "https://new.example");
    EXPECT_EQ(moved.token(), "t0k");
    EXPECT_EQ(moved.label(), "Ann");
    EXPECT_EQ(a.label(), "@ann");
    // toJson writes the id, so reading it back does not derive new.example-7.
    EXPECT_EQ(Account::fromJson(moved.toJson()), moved);
}

TEST(Account, WritesKeysInOrder) {
    const Json out = Account::fromJson(record()).toJson();
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "server", "user_id", "username", "display_name", "device_id", "token"}));
    EXPECT_EQ(out["id"], "10.0.0.2-7");
}

TEST(Account, ReadingAListKeepsEveryReadableAccount) {
    Json second = record("https://b.example");
    second["display_name"] = "Bee";
    Json broken = record();
    // A user_id given as text is not converted: this record and the bare 5 are dropped without
    // losing their neighbours.
    broken["user_id"] = "7";
    const QString text = QString::fromUtf8(json::dump(Json::array({record(), broken, 5, second})));
    const auto list = Account::listFromJson(text);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].id(), "10.0.0.2-7");
    EXPECT_EQ(list[1].label(), "Bee");

    EXPECT_TRUE(Account::listFromJson(std::nullopt).isEmpty());
    EXPECT_TRUE(Account::listFromJson(QString()).isEmpty());
    EXPECT_TRUE(Account::listFromJson(QStringLiteral("{\"a\":1}")).isEmpty());
    EXPECT_TRUE(Account::listFromJson(QStringLiteral("not json")).isEmpty());
}

TEST(Account, RejectsRecordsWithMissingFields) {
    for (const char* key : {"server", "user_id", "username", "device_id", "token"}) {
        Json r = record();
        r.erase(key);
        EXPECT_THROW(Account::fromJson(r), std::invalid_argument) << key;
    }
    Json r = record();
    // Null is accepted here, but a number is not.
    r["display_name"] = 5;
    EXPECT_THROW(Account::fromJson(r), std::invalid_argument);
}
