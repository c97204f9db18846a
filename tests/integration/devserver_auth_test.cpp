// The devserver's sign-up, sign-in and token rules, spoken to over plain HTTP.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <memory>

#include "core/base/json.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

namespace {

// What a test needs from a reply. The status stays 0 when no HTTP status came back, so a failed
// connection can't pass for an answer.
struct Answer {
    int status = 0;
    Json body;  // null when the body is not JSON
};

// Runs plain requests against one server process shared by the whole suite. Accounts made by one
// test are therefore still there in the next, and signUp() hands out a new username each time.
// Tests pass its body to post(), take the token out with tokenOf() and try it with me().
class DevServerAuthTest : public ::testing::Test {
protected:
    // Started once for the suite, since the tests need no clean server.
    static void SetUpTestSuite() { process = new test::DevServerProcess; }
    static void TearDownTestSuite() {
        delete process;
        process = nullptr;
    }

    // A server program that can't be found skips the test; one that is found but doesn't start
    // fails it.
    void SetUp() override {
        if (!process->found()) GTEST_SKIP() << process->error().toStdString();
        ASSERT_TRUE(process->started()) << process->error().toStdString();
    }

    // Sends one request and waits for its reply. Error statuses come back as ordinary answers, so
    // tests can compare a 422 or 401 directly. The path starts with a slash and may carry a query.
    Answer send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                const QByteArray& authorization = {}) {
        QNetworkRequest request(QUrl(process->base() + "/api/v1" + path));
        if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // An empty value leaves the header out altogether, which is how a request without any
        // authorization is made.
        if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization);
        // The reply belongs to the caller in Qt, so the unique_ptr deletes it on return, after its
        // status and body have been read.
        std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, method, body));
        EXPECT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                json::parse(reply->readAll()).value_or(nullptr)};
    }
    Answer post(const QString& path, const Json& body) { return send("POST", path, json::dump(body)); }
    Answer me(const QByteArray& token) { return send("GET", "/me", {}, "Bearer " + token); }

    // A sign-up body that passes every rule, under a username no other test uses.
    static Json signUp(const QString& prefix) {
        // Counts across the whole suite, so two calls with the same prefix still give different
        // names: \"ann_1\", then \"ann_2\".
        static int counter = 0;
        const std::string username = QStringLiteral("%1_%2").arg(prefix).arg(++counter).toStdString();
        return Json{{"username", username},
                    {"password", "correct horse"},
                    {"password_confirmation", "correct horse"},
                    {"display_name", "Ann"},
                    {"age_band", "18+"},
                    {"device_name", "Linux PC"},
                    {"platform", "linux"}};
    }

    // Gives an empty token when the answer has none. The body must be a JSON object, since value()
    // throws on other types.
    static QByteArray tokenOf(const Answer& answer) {
        return QByteArray::fromStdString(answer.body.value("token", ""));
    }

    static inline test::DevServerProcess* process = nullptr;
    QNetworkAccessManager nam;
};

TEST_F(DevServerAuthTest, SignUpGivesAWorkingTokenAndTwelveRecoveryWords) {
    Answer answer = post("/auth/register", signUp("ann"));
    ASSERT_EQ(answer.status, 201) << answer.body.dump();
    const Json& user = answer.body["user"];
    EXPECT_TRUE(user["id"].is_number_integer());
    EXPECT_EQ(user["display_name"], "Ann");
    EXPECT_TRUE(answer.body["device_id"].is_number_integer());
    // At least 32 characters, all of which can stand in a URL unescaped.
    EXPECT_TRUE(
        QRegularExpression("^[A-Za-z0-9_-]{32,}$").match(QString::fromLatin1(tokenOf(answer))).hasMatch());
    // One word followed by eleven more, each after a single space, makes twelve.
    EXPECT_TRUE(QRegularExpression("^[a-z]+( [a-z]+){11}$")
                    .match(QString::fromStdString(answer.body.value("recovery_key", "")))
                    .hasMatch());

    Answer record = me(tokenOf(answer));
    ASSERT_EQ(record.status, 200);
    // Compares the whole record, so a field that is added, missing or changed on the server fails
    // here. Only the id and username are taken from the sign-up answer.
    EXPECT_EQ(record.body, Json({{"user",
                                  {{"id", user["id"]},
                                   {"username", user["username"]},
                                   {"display_name", "Ann"},
                                   {"about", nullptr},
                                   {"avatar", nullptr},
                                   {"avatar_visibility", "everyone"},
                                   {"read_receipts", true},
                                   {"last_seen_visibility", "contacts"},
                                   {"groups_from", "everyone"},
                                   {"has_email", false},
                                   {"email_asked", false},
                                   {"has_password", true},
                                   {"has_phone", false},
                                   {"discoverable_by_phone", false},
                                   {"under_18", false},
                                   {"has_contact_pin", false}}}}));

    // The same prefix still gives a new username, so only the missing display name sets this
    // sign-up apart.
    Json nameless = signUp("ann");
    nameless.erase("display_name");
    Answer second = post("/auth/register", nameless);
    ASSERT_EQ(second.status, 201);
    EXPECT_TRUE(second.body["user"]["display_name"].is_null());
    EXPECT_NE(second.body["user"]["id"], user["id"]);
    EXPECT_NE(tokenOf(second), tokenOf(answer));
}

// Each case changes a fresh valid body in one respect and names the one field that should be
// refused. The cases sit on both sides of each limit: a username of 4 fails and one of 5 passes, a
// password of 9 fails and one of 10 passes.
TEST_F(DevServerAuthTest, SignUpChecksEachField) {
    struct Case {
        const char* name;
        // Since null means removal, a case can't send a null itself.
        Json changes;       // merged into a valid body; null removes the key
        const char* field;  // the field refused, "" when the sign-up succeeds
    };
    const QList<Case> cases = {
        {"no username", {{"username", nullptr}}, "username"},
        {"username of 2", {{"username", "ab"}}, "username"},
        {"username of 4", {{"username", "kiwi"}}, "username"},
        {"username of 5", {{"username", "kiwi_"}}, ""},
        {"username of 33", {{"username", std::string(33, 'a')}}, "username"},
        {"upper case", {{"username", "Alice_x"}}, "username"},
        {"dash", {{"username", "al-ice"}}, "username"},
        {"username as number", {{"username", 123456}}, "username"},
        {"no password", {{"password", nullptr}}, "password"},
        {"password of 9", {{"password", "123456789"}, {"password_confirmation", "123456789"}}, "password"},
        {"confirmation differs", {{"password_confirmation", "correct horsE"}}, "password"},
        {"no confirmation", {{"password_confirmation", nullptr}}, "password"},
        {"no age band", {{"age_band", nullptr}}, "age_band"},
        {"age band 21+", {{"age_band", "21+"}}, "age_band"},
        {"age band 13-17", {{"age_band", "13-17"}}, ""},
        {"password of 10", {{"password", "1234567890"}, {"password_confirmation", "1234567890"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new body for every case keeps an earlier change from leaking in, and a new username
        // keeps \"taken\" from hiding the rule under test.
        Json body = signUp("chk");
        for (const auto& [key, value] : c.changes.items()) {
            if (value.is_null())
                body.erase(key);
            else
                body[key] = value;
        }
        Answer answer = post("/auth/register", body);
        if (std::string(c.field).empty()) {
            EXPECT_EQ(answer.status, 201) << answer.body.dump();
            continue;
        }
        EXPECT_EQ(answer.status, 422);
        // A copy that isn't const, so that [] on a missing field gives null and the check below
        // fails cleanly.
        Json errors = answer.body["errors"];
        ASSERT_TRUE(errors.is_object()) << answer.body.dump();
        // Exactly one field may be refused; a second error would mean that the case breaks more
        // than it says.
        EXPECT_EQ(errors.size(), 1u) << answer.body.dump();
        EXPECT_TRUE(errors[c.field].is_array() && errors[c.field][0].is_string()) << answer.body.dump();
        // The top-level message repeats the first error of the refused field.
        EXPECT_EQ(answer.body["message"], errors[c.field][0]);
    }
}

// The sign-up form's hints ("At least 5 characters", "At least 10 characters") are the server's rules, and
// the availability check refuses a short name with the rule itself.
TEST_F(DevServerAuthTest, TheRulesOfTheSignUpHintsAreTheServers) {
    Json body = signUp("rule");
    // Three characters, below the minimum of five, but otherwise made of allowed letters.
    body["username"] = "kiw";
    Answer shortName = post("/auth/register", body);
    EXPECT_EQ(shortName.status, 422);
    EXPECT_EQ(shortName.body["message"],
              "The username must be 5 to 32 characters: lower-case letters, digits, \"_\" and \".\".");
    body = signUp("rule");
    // Both fields get the same value, so the length of 8 is the only thing wrong and the
    // confirmation can't be blamed.
    body["password"] = body["password_confirmation"] = "12345678";
    Answer shortPassword = post("/auth/register", body);
    EXPECT_EQ(shortPassword.status, 422);
    EXPECT_EQ(shortPassword.body["message"], "The password must be at least 10 characters.");

    // Asked without a token, as it must be before an account exists. A refused name is still a
    // 200; the verdict is in the body.
    Answer check = send("GET", "/auth/username-available?username=kiw");
    ASSERT_EQ(check.status, 200);
    EXPECT_EQ(check.body["available"], false);
    EXPECT_EQ(check.body["message"], shortName.body["message"]);
    // Six characters with a dot, which the rule allows.
    EXPECT_EQ(send("GET", "/auth/username-available?username=kiwi.z").body["available"], true);
}

TEST_F(DevServerAuthTest, ATakenUsernameIsRefused) {
    const Json body = signUp("taken");
    ASSERT_EQ(post("/auth/register", body).status, 201);
    // The very same body is sent again, so the only new fact is that the name is now in use.
    Answer again = post("/auth/register", body);
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(again.body["errors"], Json({{"username", {"That username is taken."}}}));
}

TEST_F(DevServerAuthTest, SignInMakesAnotherDeviceWithItsOwnToken) {
    const Json body = signUp("bob");
    Answer registered = post("/auth/register", body);
    ASSERT_EQ(registered.status, 201);

    Answer login = post("/auth/login", {{"username", body["username"]},
                                        {"password", "correct horse"},
                                        {"device_name", "Laptop"},
                                        {"platform", "linux"}});
    ASSERT_EQ(login.status, 200) << login.body.dump();
    // Same user, but a device id and token of its own, as the next lines check.
    EXPECT_EQ(login.body["user"], registered.body["user"]);
    EXPECT_NE(login.body["device_id"], registered.body["device_id"]);
    EXPECT_NE(tokenOf(login), tokenOf(registered));
    EXPECT_FALSE(login.body.contains("recovery_key"));
    EXPECT_EQ(me(tokenOf(login)).status, 200);
    // The first device's token still works, so signing in elsewhere doesn't sign it out.
    EXPECT_EQ(me(tokenOf(registered)).status, 200);

    // A wrong password, an unknown name, a missing password and an empty body must all get the
    // same answer, so that it doesn't reveal which usernames exist.
    const QList<Json> wrong = {
        {{"username", body["username"]}, {"password", "correct horsE"}},
        {{"username", "nobody_here"}, {"password", "correct horse"}},
        {{"username", body["username"]}},
        Json::object(),
    };
    for (const Json& attempt : wrong) {
        SCOPED_TRACE(attempt.dump());
        Answer refused = post("/auth/login", attempt);
        EXPECT_EQ(refused.status, 422);
        EXPECT_EQ(refused.body, Json({{"message", "Wrong username or password."}}));
    }
}

TEST_F(DevServerAuthTest, AnAccountSignedInOnTenDevicesRefusesAnEleventhUntilOneSignsOut) {
    const Json body = signUp("cat");
    Answer registered = post("/auth/register", body);
    ASSERT_EQ(registered.status, 201);
    // No device name is given, and the sign-in works without one.
    const Json login = {{"username", body["username"]}, {"password", "correct horse"}, {"platform", "linux"}};
    QList<QByteArray> tokens{tokenOf(registered)};
    // Counting starts at 2 because the sign-up itself made the first device; nine sign-ins bring
    // the total to ten.
    for (int i = 2; i <= 10; ++i) {
        Answer signedIn = post("/auth/login", login);
        ASSERT_EQ(signedIn.status, 200) << i;
        tokens.append(tokenOf(signedIn));
    }
    Answer eleventh = post("/auth/login", login);
    EXPECT_EQ(eleventh.status, 403);
    EXPECT_EQ(eleventh.body.value("message", ""),
              "This account is already signed in on 10 devices, the most it can have. "
              "Sign out on one of them, then try again.");
    EXPECT_FALSE(eleventh.body.contains("token"));

    // A sign-in code approved on a full account is refused at the approval, before anyone waits on it.
    Answer code = post("/auth/qr", {{"device_name", "Desk"}, {"platform", "linux"}});
    ASSERT_EQ(code.status, 201) << code.body.dump();
    const QString id = QString::fromStdString(code.body.value("id", ""));
    // Approved with the token of the first device, which is valid, so the 403 comes from the full
    // account.
    EXPECT_EQ(send("POST", "/auth/qr/" + id + "/approve", "{}", "Bearer " + tokens.first()).status, 403);

    // Signing out the last device frees one place. The next sign-in takes it, and the one after is
    // refused again.
    ASSERT_EQ(send("POST", "/auth/logout", "{}", "Bearer " + tokens.last()).status, 200);
    EXPECT_EQ(post("/auth/login", login).status, 200);
    EXPECT_EQ(post("/auth/login", login).status, 403);
}

TEST_F(DevServerAuthTest, OnlyAnExactBearerTokenOfADeviceIsAccepted) {
    Answer registered = post("/auth/register", signUp("tok"));
    ASSERT_EQ(registered.status, 201);
    const QByteArray token = tokenOf(registered);
    // Each entry is close to the right header but wrong in one way: no scheme, another scheme, or
    // a token that is longer, shorter or in another case. The empty entry sends no header at all.
    const QList<QByteArray> refused = {
        "",
        "Bearer ",
        "Bearer not-a-token",
        "Bearer " + token + "x",
        "Bearer " + token.chopped(1),
        "Bearer " + token.toLower(),
        "Basic " + token,
        token,
    };
    for (const QByteArray& authorization : refused) {
        SCOPED_TRACE(authorization.toStdString());
        Answer answer = send("GET", "/me", {}, authorization);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, Json({{"message", "Unauthenticated."}}));
    }
    // The scheme's name may be in any case, as usual in HTTP, while the token may not.
    EXPECT_EQ(send("GET", "/me", {}, "bearer " + token).status, 200);
}

TEST_F(DevServerAuthTest, UnknownPathsAndUnreadableBodies) {
    Answer unknown = send("GET", "/no/such/thing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, Json({{"message", "Not found."}}));

    // The last two are valid JSON but not objects. They get 400 like the broken one, before any
    // field is checked, which would give 422.
    const QList<QByteArray> bodies = {"{not json", "[1,2]", "\"text\""};
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        Answer answer = send("POST", "/auth/register", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body["message"].is_string());
    }
}

}  // namespace
