// The REST client against the real local server process: sign-up, the user record, and a wrong token.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "core/net/account.h"
#include "core/net/api.h"
#include "support/devserver_process.h"
#include "support/await.h"
#include "support/fake_server.h"

// Starts the local server as a separate process and takes one account through sign-up, a signed-in
// read and a refused token. The answer to the registration is turned into an Account, and the next
// client is built from that object, so the stored server address and token are proved usable. A
// last client with a made-up token shows both results of a 401: the exception for the caller and
// the sign-out callback.
TEST(ApiWithDevServer, RegistersReadsTheUserAndRefusesAWrongToken) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started());

    // No token is given, because registering is what hands one out.
    Api signUp(server.base());
    const Json answer = test::await(signUp.post("/auth/register", Json{{"username", "ann_1"},
                                                                          {"password", "correct horse"},
                                                                          {"password_confirmation", "correct horse"},
                                                                          {"display_name", "Ann"},
                                                                          {"age_band", "18+"},
                                                                          {"device_name", "Linux PC"},
                                                                          {"platform", "linux"}}));
    const Json& user = answer["user"];
    const Account account(signUp.base(), user["id"].get<qint64>(), json::text(user["username"]),
                          json::optString(user, "display_name"), answer["device_id"].get<qint64>(),
                          json::text(answer["token"]));
    EXPECT_EQ(account.username(), "ann_1");
    // The label prefers the display name to the username.
    EXPECT_EQ(account.label(), "Ann");
    EXPECT_EQ(json::text(answer["recovery_key"]).split(' ').size(), 12);

    Api session(account.server(), account.token());
    const Json me = test::await(session.get("/me"));
    EXPECT_EQ(me["user"]["id"], user["id"]);
    EXPECT_EQ(me["user"]["username"], "ann_1");

    Api stranger(account.server(), QStringLiteral("not-a-token"));
    stranger.signOutCheckTimeout = std::chrono::seconds(5);
    int signOuts = 0;
    // The callback may run after the request has already thrown, so the test counts the calls and
    // waits for the count to reach one.
    stranger.onSignedOut = [&](const ApiException&) { ++signOuts; };
    try {
        test::await(stranger.get("/me"));
        // Reached only if the request didn't throw; without it, an accepted token would skip the
        // status check unnoticed.
        ADD_FAILURE() << "a wrong token was accepted";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.status(), 401);
    }
    // The server confirms the token is dead, so the client reports the sign-out.
    EXPECT_TRUE(test::waitUntil([&] { return signOuts == 1; }));
}
