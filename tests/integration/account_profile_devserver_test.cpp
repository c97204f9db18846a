// The devserver's own-account routes: the profile, the password, new recovery words, safe people and what
// a username change leaves behind.
#include <gtest/gtest.h>

#include "core/net/api.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;

// Exercises the own-account routes over HTTP and checks the outcome twice: in what later requests
// return, and in the in-process server.state(). SetUp gives alice a known password and recovery
// key, which the tests send back as proof of who she is. The shared client speaks as alice; a test
// that needs bob's view builds a second client from his token. Refusals go through status(), which
// turns a thrown ApiException into a number that can be compared.
class AccountProfileDevServerTest : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        test::DevServerPeopleTest::SetUp();
        addPerson(alice, "alice");
        addPerson(bob, "bob");
        // Both secrets are kept as salted hashes, so a test can't read them back and has to ask
        // matches(). Tests that send "long enough" or "one two three" depend on these two lines.
        server.state().user(alice.userId)->password = dev::SaltedHash::of("long enough");
        server.state().user(alice.userId)->recoveryKey = dev::SaltedHash::of("one two three");
        api = std::make_unique<Api>(base(), QString::fromLatin1(alice.token));
    }
    // Gives 200 for a call that ends without an ApiException, so it doesn't tell one success code
    // from another. Other exceptions pass through and fail the test. The task is moved because a
    // QCoro task can't be copied.
    int status(QCoro::Task<Json> call) {
        try {
            await(std::move(call));
            return 200;
        } catch (const ApiException& failure) {
            return failure.status();
        }
    }

    test::Side alice, bob;
    std::unique_ptr<Api> api;
};

TEST_F(AccountProfileDevServerTest, TheProfileTakesNullsAndAnEmail) {
    await(api->patch("/me", Json{{"display_name", "Alice"}, {"about", "Hello"}, {"email", "a@example.org"}}));
    Json user = await(api->get("/me"))["user"];
    EXPECT_EQ(user["display_name"], "Alice");
    EXPECT_EQ(user["about"], "Hello");
    EXPECT_EQ(user["has_email"], true);
    EXPECT_TRUE(user["avatar"].is_null());
    // An explicit null clears a field that held a value, and the record then shows null instead of
    // an empty string.
    await(api->patch("/me", Json{{"display_name", nullptr}, {"about", nullptr}}));
    user = await(api->get("/me"))["user"];
    EXPECT_TRUE(user["display_name"].is_null());
    EXPECT_TRUE(user["about"].is_null());
    EXPECT_EQ(status(api->patch("/me", Json{{"about", std::string(141, 'x')}})), 422);
    EXPECT_EQ(status(api->patch("/me", Json{{"email", "nope"}})), 422);
}

TEST_F(AccountProfileDevServerTest, PasswordsAndRecoveryWordsNeedTheOldOnes) {
    // The new password and its confirmation agree here, so the wrong current password is the only
    // cause of the 422. The mismatch case repairs that and breaks only the confirmation.
    const Json wrong{{"current_password", "not it"}, {"password", "a new long one"},
                     {"password_confirmation", "a new long one"}, {"sign_out_others", false}};
    EXPECT_EQ(status(api->put("/me/password", wrong)), 422);
    Json mismatch = wrong;
    mismatch["current_password"] = "long enough";
    mismatch["password_confirmation"] = "another";
    EXPECT_EQ(status(api->put("/me/password", mismatch)), 422);

    // A second device of alice is signed out when asked.
    test::Side other;
    // Sharing alice's user id makes this a second device of the same account, with a token of its
    // own.
    other.userId = alice.userId;
    other.name = "alice";
    addDevice(other, "alice2");
    Json good = wrong;
    good["current_password"] = "long enough";
    good["sign_out_others"] = true;
    EXPECT_EQ(status(api->put("/me/password", good)), 200);
    EXPECT_EQ(server.state().deviceByToken(other.token), nullptr);
    // The device that asked for the change keeps its token, so the same client can go on below.
    EXPECT_NE(server.state().deviceByToken(alice.token), nullptr);
    EXPECT_TRUE(server.state().user(alice.userId)->password.matches("a new long one"));

    // The password was changed above, so the old one no longer counts as proof.
    EXPECT_EQ(status(api->post("/me/recovery-phrase", Json{{"password", "long enough"}})), 422);
    // The stored key has no outer spaces, so this passes only if the server ignores those around
    // the words.
    const Json words = await(api->post("/me/recovery-phrase", Json{{"recovery_key", " one two three "}}));
    const QString fresh = json::text(words["recovery_key"]);
    // Splitting on one space gives 12 parts only with single spaces between the words and none at
    // the ends; a doubled space would give 13.
    EXPECT_EQ(fresh.split(u' ').size(), 12);
    EXPECT_FALSE(server.state().user(alice.userId)->recoveryKey.matches("one two three"));
    EXPECT_TRUE(server.state().user(alice.userId)->recoveryKey.matches(fresh));
    EXPECT_EQ(status(api->post("/me/recovery-phrase", Json::object())), 422) << "an empty proof proves nothing";
}

TEST_F(AccountProfileDevServerTest, SafePeopleAreWarnedOfAndRemovable) {
    const qint64 id = await(api->post("/trusted-contacts", Json{{"username", "bob"}}))["id"].get<qint64>();
    const Json listed = await(api->get("/trusted-contacts"));
    ASSERT_EQ(listed["my_contacts"].size(), 1u);
    const Json& entry = listed["my_contacts"][0];
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["user_id"], bob.userId);
    EXPECT_EQ(entry["username"], "bob");
    EXPECT_EQ(entry["status"], "pending") << "bob has not accepted yet";
    const dev::Chat& direct = server.state().addChat("direct", "", alice.userId, {bob.userId});
    Api::GetOptions options;
    // The list travels as an indexed query key. Dropping the direct chat with bob, who is on
    // alice's list, is what brings his name into the warning.
    options.query = QList<QPair<QString, QString>>{{"drop_chats[0]", QString::number(direct.id)}};
    EXPECT_EQ(await(api->get("/me/username/check", options))["warnings"]["safe_people"], (Json::array({"bob"})));

    // Bob cannot remove alice's entry; alice can.
    Api bobApi(base(), QString::fromLatin1(bob.token));
    // Bob tries while the entry still exists; after alice's delete a 404 would say nothing about
    // his rights.
    EXPECT_EQ(status(bobApi.del("/trusted-contacts/" + QString::number(id))), 404);
    EXPECT_EQ(status(api->del("/trusted-contacts/" + QString::number(id))), 200);
    EXPECT_TRUE(await(api->get("/trusted-contacts"))["my_contacts"].empty());
}

TEST_F(AccountProfileDevServerTest, AChatLeftBehindKeepsTheOldNameForEveryone) {
    const qint64 direct = server.state().addChat("direct", "", alice.userId, {bob.userId}).id;
    await(api->post("/me/username", Json{{"username", "alice.new"}, {"drop_chats", {direct}}, {"password", "long enough"}}));
    const Json mine = await(api->get("/chats/" + QString::number(direct)))["chat"];
    // Alice's own view marks the chat as left behind and names the username it still shows.
    EXPECT_EQ(mine["left_behind"], true);
    EXPECT_EQ(mine["left_behind_as"], "alice");
    Api bobApi(base(), QString::fromLatin1(bob.token));
    const Json listing = await(bobApi.get("/chats"));
    EXPECT_EQ(listing["people"][0]["user"]["username"], "alice");
    const Json theirs = await(bobApi.get("/chats/" + QString::number(direct)))["chat"];
    // Bob's copy must lack the key altogether; a false value would fail too.
    EXPECT_FALSE(theirs.contains("left_behind"));
    for (const Json& member : theirs["members"])
        if (member["user_id"] == alice.userId) {
            EXPECT_EQ(member["username"], "alice");
        }
}

}  // namespace
