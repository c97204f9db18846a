/*
 * Runs AppState's sign-up, login, recovery, username check and QR sign-in against a fake HTTP
 * server and an in-memory key-value store. A test registers replies on the server, calls load() to
 * build an AppState over the fixture's members, and then awaits one of its calls. The outcome is
 * read from the recorded requests, the account list and the raw values in the key-value store.
 * Replies must be registered before the call that fetches them, and a later reply for the same
 * method and path takes over from the earlier one.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>

#include "core/net/api.h"
#include "core/app/app_state.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

const char* const kWords = "one two three four five six seven eight nine ten eleven twelve";

// Builds the part of a successful answer that the sign-in routes share. The device id is ten times
// the user id, the same rule account() uses, so authAnswer(7, ...) and account(7) both carry
// device 70. The display name is present but null, because a missing one makes the answer
// unreadable.
Json authAnswer(qint64 userId, const std::string& username, const std::string& token) {
    return Json{{"user", {{"id", userId}, {"username", username}, {"display_name", nullptr}}},
                {"device_id", userId * 10},
                {"token", token}};
}

// Gives the keys in the order the object holds them. Comparing the resulting vector therefore
// checks the order of a request body as well as which keys are in it: an extra, missing or moved
// key fails.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The key-value store is shared with AppState, so a test can plant values before load() and
// inspect them after a call without going through AppState.
class SignInTest : public ::testing::Test {
protected:
    // The cache folder is static state, not part of AppState, so it is pointed into this test's
    // temporary directory before anything can use it.
    void SetUp() override { NotifyCache::setFolder(dir.filePath("files")); }
    void TearDown() override {
        // AppState goes first, while the cache folder, the server and the directory it works with
        // are still in place.
        state.reset();
        NotifyCache::setFolder({});
    }

    // Puts the given accounts into the store in their saved form and starts an AppState on them.
    // With an empty list the "accounts" key is not written at all, which gives a first start. The
    // returned reference is valid until the next load() or TearDown().
    AppState& load(const QList<Account>& accounts = {}) {
        if (!accounts.isEmpty())
            secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        // Set before load() so that a store opened while loading already comes from the temporary
        // directory. The lambda uses the fixture's members, which outlive the AppState.
        state->openStore = [this](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(state->load());
        return *state;
    }
    // The expected account for a user id: 3 gives username "u3", device 30 and token "t3". The
    // server address is normalised first so that id() can match that of an account AppState made
    // itself. Username and token may differ: the sign-up test matches account(7).id() with an
    // account called "kiwi".
    Account account(qint64 userId) const {
        return Account(Api::normaliseServer(server.base()), userId, QStringLiteral("u%1").arg(userId), std::nullopt,
                       userId * 10, QStringLiteral("t%1").arg(userId));
    }
    // Counts by path prefix whatever the method, so a puzzle fetch or a QR poll counts as well as
    // a login.
    int authRequests() const {
        int count = 0;
        for (const auto& request : server.requests())
            if (request.path.startsWith("/api/v1/auth/")) ++count;
        return count;
    }
    QStringList accountIds() const {
        QStringList ids;
        for (const Account& a : state->accounts()) ids << a.id();
        return ids;
    }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    // Declared last and so destroyed first, before the server, store and directory it depends on.
    std::unique_ptr<AppState> state;
};

}  // namespace

TEST_F(SignInTest, SignUpSendsTheOrderedBodyAndLeavesItsThreeMarks) {
    server.on("GET", "/api/v1/auth/puzzle", test::Reply::json(Json{{"challenge", "abc"}, {"bits", 8}}));
    Json answer = authAnswer(7, "kiwi", "tok7");
    answer["recovery_key"] = kWords;
    server.on("POST", "/api/v1/auth/register", test::Reply::json(answer, 201));
    const QString id = account(7).id();
    // Left over from an earlier sign-in of the same account, to show that signing up does not
    // carry on with old keys.
    secure->values()["keys:" + id] = "keys of an earlier sign-in";
    AppState& app = load();

    // The arguments are age band, display name, email, invite code, password and username, as the
    // bodies in this test and the next one show. The result is the recovery phrase from the
    // answer.
    EXPECT_EQ(await(app.registerAccount("18+", "", "", "", "secret pw", "kiwi")), kWords);

    const Json body = server.requests("POST", "/api/v1/auth/register").at(0).json();
    // The blank display name, email and invite code are left out of the body, not sent as empty
    // strings. The puzzle pair comes first.
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"puzzle", "puzzle_nonce", "username", "password",
                                                      "password_confirmation", "age_band", "device_name",
                                                      "platform"}));
    EXPECT_EQ(body["puzzle"], "abc");
    // For challenge "abc" with 8 bits, 181 is the smallest nonce that solves it. It travels as
    // text, not as a number.
    EXPECT_EQ(body["puzzle_nonce"], "181");
    EXPECT_EQ(body["password_confirmation"], "secret pw");
    EXPECT_EQ(body["device_name"], deviceLabel().toStdString());
    EXPECT_EQ(body["platform"], devicePlatform().toStdString());

    // An ASSERT, because the session is dereferenced further down.
    ASSERT_NE(app.session(), nullptr);
    EXPECT_EQ(app.activeAccount()->id(), id);
    EXPECT_EQ(app.recoveryKey(), kWords);
    // False for the phrase of a fresh sign-up. The recovery test expects true for a phrase that
    // replaces an older one.
    EXPECT_FALSE(app.recoveryIsNew());
    EXPECT_EQ(app.setupPending(), id);
    // The first mark: the pending setup is held in the store as well as in memory. The second is
    // the backup offer, kept under the account's id, and the third is "email_asked" in the
    // session's own database.
    EXPECT_EQ(secure->values().value("setup.pending"), id);
    EXPECT_EQ(secure->values().value("backup.offer:" + id), "1");
    // Passes when the old value was overwritten and also when the key is gone, since value() gives
    // an empty string for a missing key.
    EXPECT_NE(secure->values().value("keys:" + id), "keys of an earlier sign-in");
    EXPECT_EQ(await(app.session()->store().meta("email_asked")), Json(true));
}

TEST_F(SignInTest, AFailedPuzzleRequestStillSignsUpWithoutPuzzleKeys) {
    // A server error on the puzzle must not block sign-up: the registration goes out without
    // "puzzle" and "puzzle_nonce".
    server.on("GET", "/api/v1/auth/puzzle", test::Reply::json(Json{{"message", "down"}}, 500));
    Json answer = authAnswer(8, "lime", "tok8");
    answer["recovery_key"] = kWords;
    server.on("POST", "/api/v1/auth/register", test::Reply::json(answer, 201));
    AppState& app = load();
    // The reverse of the previous test's arguments: the optional fields are filled in and the
    // username is blank, so the body has display_name, email and invite_code but no username.
    await(app.registerAccount("13-17", "Lime", "l@example.org", "INV", "pw", ""));
    const Json body = server.requests("POST", "/api/v1/auth/register").at(0).json();
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"password", "password_confirmation", "display_name", "email",
                                                      "invite_code", "age_band", "device_name", "platform"}));
}

TEST_F(SignInTest, ARefusedSignUpReachesTheCallerWithItsSuggestionsAndAddsNothing) {
    // Zero bits means no puzzle is asked for, so the refusal below comes from the registration
    // itself.
    server.on("GET", "/api/v1/auth/puzzle", test::Reply::json(Json{{"bits", 0}}));
    server.on("POST", "/api/v1/auth/register",
              test::Reply::json(Json{{"message", "That username is reserved."},
                                     {"reserved", true},
                                     {"suggestions", {"admin_1"}}},
                                422));
    AppState& app = load();
    try {
        await(app.registerAccount("18+", "", "", "", "pw", "admin"));
        // Reached only if the call did not throw. FAIL() records the failure and returns from the
        // test.
        FAIL() << "no failure";
    } catch (const ApiException& refused) {
        EXPECT_EQ(refused.status(), 422);
        EXPECT_TRUE(refused.reserved());
        EXPECT_EQ(refused.suggestions(), QStringList{"admin_1"});
    }
    // A refusal leaves no account, no held phrase and no pending setup, so the caller can try
    // again from the same state.
    EXPECT_TRUE(app.accounts().isEmpty());
    EXPECT_FALSE(app.recoveryKey().has_value());
    EXPECT_FALSE(secure->values().contains("setup.pending"));
}

TEST_F(SignInTest, FiveAccountsStopEverySignInBeforeAnyRequest) {
    // Five accounts is the limit. The replacement test below starts with four.
    AppState& app = load({account(1), account(2), account(3), account(4), account(5)});
    // The limit is reported as an ApiException with status 422, like a refusal by the server, but
    // with its own text, no flags and no field errors. Callers can then show it the way they show
    // other refusals.
    const auto expectLimit = [&](const char* name, auto&& run) {
        try {
            run();
            ADD_FAILURE() << name << " went ahead";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.status(), 422) << name;
            EXPECT_EQ(failure.message(), AppState::kAccountLimitText) << name;
            EXPECT_FALSE(failure.reserved() || failure.banned() || failure.wipe()) << name;
            EXPECT_TRUE(failure.errors().empty()) << name;
        }
    };
    expectLimit("sign-up", [&] { await(app.registerAccount("18+", "", "", "", "pw", "kiwi")); });
    expectLimit("sign-in", [&] { await(app.login("kiwi", "pw")); });
    expectLimit("recovery", [&] { await(app.recover("kiwi", kWords)); });
    expectLimit("QR start", [&] { await(app.startQrSignIn()); });
    // The limit is checked before the network is used. No replies are registered up to here, and
    // none are needed.
    EXPECT_EQ(authRequests(), 0);

    // Polling is not stopped by the limit: with five accounts a pending QR sign-in is still asked
    // about, which makes one request.
    server.on("GET", "/api/v1/auth/qr/q1", test::Reply::json(Json{{"status", "pending"}}));
    EXPECT_EQ(await(app.pollQrSignIn("q1", "s")), "pending");
    EXPECT_EQ(authRequests(), 1);
}

// Accounts 1, 2, 3, 4 become 2, 3, 4, 1 when user 1 signs in again. The old entry is matched by id
// and dropped, so the list does not grow and the stale token "t1" does not survive.
TEST_F(SignInTest, SigningInAgainReplacesTheEntryAndMovesItToTheEnd) {
    AppState& app = load({account(1), account(2), account(3), account(4)});
    server.on("POST", "/api/v1/auth/login", test::Reply::json(authAnswer(1, "u1", "fresh")));
    await(app.login("u1", "pw"));
    const Json body = server.requests("POST", "/api/v1/auth/login").at(0).json();
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"username", "password", "device_name", "platform"}));
    EXPECT_EQ(accountIds(), (QStringList{account(2).id(), account(3).id(), account(4).id(), account(1).id()}));
    EXPECT_EQ(app.accounts().last().token(), "fresh");
    EXPECT_EQ(app.activeAccount()->token(), "fresh");
    // The login answer has no recovery_key, so no phrase is held, and a login does not start the
    // setup that follows a sign-up.
    EXPECT_FALSE(app.recoveryKey().has_value());
    EXPECT_FALSE(app.setupPending().has_value());
}

TEST_F(SignInTest, AnUnreadableAuthAnswerFailsBeforeAnythingIsSaved) {
    AppState& app = load({account(1)});
    // Kept as raw text, so that even a rewrite of the list with the same accounts in another form
    // would show.
    const QString savedList = secure->values().value("accounts");
    // Takes away one required top-level field at a time. The exception is std::invalid_argument
    // and not ApiException, because the server did answer with success and only the content is
    // unusable.
    for (const char* broken : {"user", "device_id", "token"}) {
        Json answer = authAnswer(2, "u2", "t");
        answer.erase(broken);
        server.on("POST", "/api/v1/auth/login", test::Reply::json(answer));
        EXPECT_THROW(await(app.login("u2", "pw")), std::invalid_argument) << broken;
    }
    // The user map's fields: each must be there with its type; a display name may be null, not missing.
    const std::pair<const char*, std::function<void(Json&)>> brokenUsers[] = {
        {"text id", [](Json& user) { user["id"] = "2"; }},
        {"number username", [](Json& user) { user["username"] = 2; }},
        {"number display name", [](Json& user) { user["display_name"] = 5; }},
        {"no display name", [](Json& user) { user.erase("display_name"); }},
    };
    for (const auto& [name, breakUser] : brokenUsers) {
        Json answer = authAnswer(2, "u2", "t");
        breakUser(answer["user"]);
        server.on("POST", "/api/v1/auth/login", test::Reply::json(answer));
        EXPECT_THROW(await(app.login("u2", "pw")), std::invalid_argument) << name;
    }
    EXPECT_EQ(accountIds(), QStringList{account(1).id()});
    EXPECT_EQ(secure->values().value("accounts"), savedList);
    // Looks at the key prefix instead of one id, so a mark left under whatever id a half-read
    // answer gave is found too.
    for (const QString& key : secure->values().keys()) EXPECT_FALSE(key.startsWith("backup.offer:")) << key.toStdString();
}

TEST_F(SignInTest, RecoveryNormalisesTheWordsAndHoldsTheNewPhrase) {
    Json answer = authAnswer(3, "u3", "t3");
    answer["recovery_key"] = kWords;
    server.on("POST", "/api/v1/auth/recover", test::Reply::json(answer));
    AppState& app = load();
    // The typed words are trimmed, lowercased and joined with single spaces, tabs included. What
    // comes back is the new phrase from the answer, not the words typed in.
    EXPECT_EQ(await(app.recover("u3", "  Apple  banana\tCHERRY ")), kWords);
    const Json body = server.requests("POST", "/api/v1/auth/recover").at(0).json();
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"username", "recovery_key", "device_name", "platform"}));
    EXPECT_EQ(body["recovery_key"], "apple banana cherry");
    EXPECT_EQ(app.recoveryKey(), kWords);
    EXPECT_TRUE(app.recoveryIsNew());
    EXPECT_FALSE(app.setupPending().has_value());
    EXPECT_EQ(app.activeAccount()->id(), account(3).id());

    // A second recovery whose answer has no recovery_key returns an empty string and drops the
    // phrase held from the first, so user 3's phrase is not shown for user 4.
    server.on("POST", "/api/v1/auth/recover", test::Reply::json(authAnswer(4, "u4", "t4")));
    EXPECT_EQ(await(app.recover("u4", "a b")), "");
    EXPECT_FALSE(app.recoveryKey().has_value());
}

TEST_F(SignInTest, UsernameCheckReadsTheAnswerAndNeverFails) {
    AppState& app = load();
    struct Case {
        const char* name;
        test::Reply reply;
        // No value means that no verdict could be reached, which is different from a verdict of
        // "not available".
        std::optional<UsernameVerdict> expected;
    };
    // A verdict needs a real boolean in "available", so "yes" gives none. Suggestions are kept for
    // a reserved name and dropped otherwise, and a number among them becomes text: 7 turns into
    // "7".
    const std::vector<Case> cases{
        {"text available", test::Reply::json(Json{{"available", "yes"}}), std::nullopt},
        {"not reserved",
         test::Reply::json(Json{{"available", false}, {"reserved", false}, {"suggestions", {"a"}}, {"message", nullptr}}),
         UsernameVerdict{false, std::nullopt, {}}},
        {"reserved",
         test::Reply::json(Json{{"available", false}, {"reserved", true}, {"suggestions", {"x", 7}}, {"message", "No"}}),
         UsernameVerdict{false, QStringLiteral("No"), {"x", "7"}}},
        {"free", test::Reply::json(Json{{"available", true}}), UsernameVerdict{true, std::nullopt, {}}},
        {"error status", test::Reply::json(Json{{"message", "x"}}, 500), std::nullopt},
        {"not json", test::Reply::raw("<html>", 200, "text/html"), std::nullopt},
    };
    for (const Case& c : cases) {
        server.on("GET", "/api/v1/auth/username-available", c.reply);
        const auto verdict = await(app.usernameFree("kiwi"));
        // Checked first because the comparisons below dereference both sides.
        ASSERT_EQ(verdict.has_value(), c.expected.has_value()) << c.name;
        if (!verdict) continue;
        EXPECT_EQ(verdict->available, c.expected->available) << c.name;
        EXPECT_EQ(verdict->message, c.expected->message) << c.name;
        EXPECT_EQ(verdict->suggestions, c.expected->suggestions) << c.name;
    }
    EXPECT_EQ(server.requests("GET", "/api/v1/auth/username-available").last().query, "username=kiwi");

    // A check can be sent to a server other than the app's own by passing its base address.
    test::FakeServer other;
    other.on("GET", "/api/v1/auth/username-available", test::Reply::json(Json{{"available", true}}));
    EXPECT_TRUE(await(app.usernameFree("kiwi", other.base())).has_value());
    EXPECT_EQ(other.count("GET", "/api/v1/auth/username-available"), 1);
    // Nothing is expected to listen there, and a failed connection also gives no verdict instead
    // of an exception.
    EXPECT_FALSE(await(app.usernameFree("kiwi", "http://127.0.0.1:1")).has_value());
}

TEST_F(SignInTest, QrSignInStartsPollsWithTheSecretAndAddsOnlyATokenedApproval) {
    AppState& app = load();
    // The id is a number here, and the client turns it into text, since it later becomes part of
    // the poll path.
    server.on("POST", "/api/v1/auth/qr", test::Reply::json(Json{{"id", 5}, {"secret", "sss"}, {"url", "q://5"}}));
    const QrSignIn started = await(app.startQrSignIn());
    EXPECT_EQ(started.id, "5");
    EXPECT_EQ(started.secret, "sss");
    EXPECT_EQ(started.url, "q://5");
    EXPECT_EQ(keysOf(server.requests("POST", "/api/v1/auth/qr").at(0).json()),
              (std::vector<std::string>{"device_name", "platform"}));

    // Approved but without user, device or token: the status is passed on and no account is added.
    server.on("GET", "/api/v1/auth/qr/5", test::Reply::json(Json{{"status", "approved"}}));
    EXPECT_EQ(await(app.pollQrSignIn("5", "sss")), "approved");
    // The secret goes in a header, not in the path.
    EXPECT_EQ(server.requests("GET", "/api/v1/auth/qr/5").at(0).header("x-signin-secret"), "sss");
    EXPECT_TRUE(app.accounts().isEmpty());

    // The same status with a full sign-in answer beside it adds the account and makes it active.
    Json approved = authAnswer(9, "u9", "t9");
    approved["status"] = "approved";
    server.on("GET", "/api/v1/auth/qr/5", test::Reply::json(approved));
    EXPECT_EQ(await(app.pollQrSignIn("5", "sss")), "approved");
    EXPECT_EQ(app.activeAccount()->id(), account(9).id());
    EXPECT_FALSE(app.recoveryKey().has_value());
}
