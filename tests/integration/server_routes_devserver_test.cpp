// Routes the program calls that the local server answers as a real one would: personal invite links that
// start a new person in a chat with their sender, the sign-in wipe code, the administrators' summary, and
// the group-call and direct-transfer settings.
#include <gtest/gtest.h>

#include "core/net/api.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;

// No session is opened here: the tests call the routes through Api with Ann's token, and change or
// read the server's state directly where a route alone cannot set the scene.
class ServerRoutesDevServerTest : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        test::DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann_routes"));
        // The server keeps a salted hash, not the text. The wipe code test relies on "long enough"
        // being Ann's current password.
        server.state().user(ann.userId)->password = dev::SaltedHash::of(QStringLiteral("long enough"));
        api = std::make_unique<Api>(base(), QString::fromLatin1(ann.token));
    }

    // Turns a refusal into a value, so that status, errors and message can be checked in one
    // expression. Exceptions of other types pass through and fail the test.
    static ApiException failure(QCoro::Task<Json> call) {
        try {
            await(std::move(call));
        } catch (const ApiException& failed) {
            return failed;
        }
        // A call that succeeds gives a made-up 200, so a test that expected a refusal fails by
        // comparing 200 with the expected status.
        return ApiException(200, QStringLiteral("answered"));
    }
    // Uses an Api without a token, as a person without an account would. The invite_code field is
    // left out altogether when there is no invite, rather than sent empty.
    Json signUp(const QString& username, std::optional<QString> invite) {
        Api bare(base());
        Json body{{"username", username.toStdString()}, {"password", "long enough"},
                  {"password_confirmation", "long enough"}, {"age_band", "18+"}};
        if (invite) body["invite_code"] = invite->toStdString();
        return await(bare.post(QStringLiteral("/auth/register"), body));
    }

    test::Side ann;
    std::unique_ptr<Api> api;
};

// Follows one link through its whole life: made, listed with no uses, used by a sign-up, then
// stopped by its sender and refused from then on.
TEST_F(ServerRoutesDevServerTest, APersonalInviteStartsTheNewPersonInAChatWithItsSender) {
    EXPECT_TRUE(await(api->get(QStringLiteral("/invites")))["invites"].empty());
    const Json made = await(api->post(QStringLiteral("/invites"), Json{{"expires_in_days", 30}}));
    const QString url = json::text(made["url"]);
    const QString code = json::text(made["invite"]["code"]);
    // The code is the last part of the link, and the share text ends with the same link, so all
    // three have to come from one invite.
    EXPECT_TRUE(url.endsWith(QStringLiteral("/i/") + code)) << url.toStdString();
    EXPECT_EQ(json::text(made["share_text"]), QStringLiteral("Join me on Quilvaret: ") + url);
    const Json listed = await(api->get(QStringLiteral("/invites")));
    ASSERT_EQ(listed["invites"].size(), 1u);
    EXPECT_EQ(listed["invites"][0]["uses"], 0);
    EXPECT_FALSE(listed["invites"][0]["expires_at"].is_null());

    const Json joined = signUp(QStringLiteral("new_friend"), code);
    const qint64 friendId = joined["user"]["id"].get<qint64>();
    // Nobody asked for this chat: the sign-up with the code has to create it between the sender
    // and the new person.
    EXPECT_NE(server.state().directChatBetween(ann.userId, friendId), nullptr);
    // The same sign-up raises the count from 0 to 1.
    EXPECT_EQ(await(api->get(QStringLiteral("/invites")))["invites"][0]["uses"], 1);

    // Only its sender stops a link; a stopped or unknown one lets nobody sign up with it.
    Api friendApi(base(), json::text(joined["token"]));
    // The friend is signed in but did not make the link, so the server answers as if there were
    // none. The link has to survive this attempt, since Ann's own delete comes next.
    EXPECT_EQ(failure(friendApi.del(QStringLiteral("/invites/") + code)).status(), 404);
    await(api->del(QStringLiteral("/invites/") + code));
    EXPECT_TRUE(await(api->get(QStringLiteral("/invites")))["invites"].empty());
    // Both codes must be refused in the same way, with 422 and an error under invite_code. The
    // name late_friend can serve twice because neither attempt may create the account.
    for (const QString& gone : {code, QStringLiteral("nosuchcode")}) {
        Api bare(base());
        const ApiException refused =
            failure(bare.post(QStringLiteral("/auth/register"),
                              Json{{"username", "late_friend"}, {"password", "long enough"},
                                   {"password_confirmation", "long enough"}, {"age_band", "18+"},
                                   {"invite_code", gone.toStdString()}}));
        EXPECT_EQ(refused.status(), 422);
        EXPECT_TRUE(refused.errors().contains("invite_code")) << gone.toStdString();
    }
    // Zero days is below the accepted range, whereas the 30 used above is within it.
    EXPECT_EQ(failure(api->post(QStringLiteral("/invites"), Json{{"expires_in_days", 0}})).status(), 422);
}

// Covers setting the code, the refusals on the way, and what happens when the code is typed at
// sign-in: the person signing in sees an ordinary failure while the account's devices are told to
// wipe.
TEST_F(ServerRoutesDevServerTest, TheSignInWipeCodeWipesEveryDeviceAndLooksLikeAWrongPassword) {
    // The whole object is compared, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(await(api->get(QStringLiteral("/me/wipe"))), (Json{{"has_wipe_code", false}, {"deletes_account", false}}));
    // A request body together with the field that the server's errors have to name for it.
    struct Refusal {
        Json body;
        const char* field;
    };
    // Each body is wrong in one way: the account password does not match, the code "short" has
    // just five characters, or the code equals the account password. The last would leave sign-in
    // unable to tell the two apart.
    const Refusal refusals[] = {
        {Json{{"password", "not it"}, {"wipe_code", "wipe it all"}, {"deletes_account", false}}, "password"},
        {Json{{"password", "long enough"}, {"wipe_code", "short"}, {"deletes_account", false}}, "wipe_code"},
        {Json{{"password", "long enough"}, {"wipe_code", "long enough"}, {"deletes_account", false}}, "wipe_code"},
    };
    for (const Refusal& refusal : refusals) {
        const ApiException refused = failure(api->put(QStringLiteral("/me/wipe-code"), refusal.body));
        EXPECT_EQ(refused.status(), 422) << refusal.field;
        EXPECT_TRUE(refused.errors().contains(refusal.field)) << refusal.field;
    }
    EXPECT_EQ(await(api->put(QStringLiteral("/me/wipe-code"),
                             Json{{"password", "long enough"}, {"wipe_code", "wipe it all"}, {"deletes_account", false}})),
              (Json{{"has_wipe_code", true}, {"deletes_account", false}}));
    EXPECT_EQ(await(api->get(QStringLiteral("/me/wipe")))["has_wipe_code"], true);

    Api bare(base());
    // The wipe code goes in the password field. Status and text have to match a plain wrong
    // password, so the answer does not show that a wipe was set off.
    const ApiException coerced =
        failure(bare.post(QStringLiteral("/auth/login"), Json{{"username", "ann_routes"}, {"password", "wipe it all"}}));
    EXPECT_EQ(coerced.status(), 422);
    EXPECT_EQ(coerced.friendly(), "Wrong username or password.");
    // Ann's existing token stops working, and the refusal carries the wipe flag. That flag is what
    // tells this 401 from an ordinary signed-out one.
    const ApiException told = failure(api->get(QStringLiteral("/me")));
    EXPECT_EQ(told.status(), 401);
    EXPECT_TRUE(told.wipe()) << "the account's device is told to wipe itself";
    // The account stays, with its password.
    EXPECT_NO_THROW(await(bare.post(QStringLiteral("/auth/login"), Json{{"username", "ann_routes"}, {"password", "long enough"}})));
}

// Ann starts as an ordinary user and is made an administrator halfway through, so the same account
// is checked on both sides of the rule.
TEST_F(ServerRoutesDevServerTest, OnlyAdministratorsSeeTheSummary) {
    EXPECT_EQ(failure(api->get(QStringLiteral("/admin/summary"))).status(), 403);
    // For an ordinary user the field is absent, not false, so a reader of this answer has to treat
    // a missing is_admin as no.
    EXPECT_FALSE(await(api->get(QStringLiteral("/me")))["user"].contains("is_admin"));
    Api bare(base());
    // This route of the local server takes a username and needs no token here. Ann's existing
    // token gains the right at once, without a new sign-in.
    await(bare.post(QStringLiteral("/dev/admin"), Json{{"username", "ann_routes"}, {"on", true}}));
    EXPECT_EQ(await(api->get(QStringLiteral("/me")))["user"]["is_admin"], true);
    // Gives the summary something to count: with Ann as the sole user and this one channel, both
    // counts have to be 1.
    server.state().addChannel(QStringLiteral("public"), ann.userId);
    const Json summary = await(api->get(QStringLiteral("/admin/summary")));
    EXPECT_EQ(summary["counts"]["users"], 1);
    EXPECT_EQ(summary["counts"]["channels_public"], 1);
    EXPECT_EQ(summary["traffic"]["measured"], false);
    EXPECT_TRUE(summary["alerts"].empty());
    EXPECT_EQ(summary["services"]["api"]["ok"], true);
    // There is no alert 1 yet, so acknowledging it is a 404. Once the alert is added below, the
    // same call succeeds and the next summary shows it as acknowledged.
    EXPECT_EQ(failure(api->post(QStringLiteral("/admin/alerts/1/ack"), Json::object())).status(), 404);
    server.state().adminAlerts.push_back({1, QStringLiteral("warning"), QStringLiteral("Disk"), QStringLiteral("Filling up"), false});
    await(api->post(QStringLiteral("/admin/alerts/1/ack"), Json::object()));
    EXPECT_EQ(await(api->get(QStringLiteral("/admin/summary")))["alerts"][0]["acknowledged"], true);
}

TEST_F(ServerRoutesDevServerTest, CallAndTransferSettingsAreAnswered) {
    EXPECT_EQ(await(api->get(QStringLiteral("/calls/config")))["livekit"], false);
    // The list is set in the server's state and has to come back unchanged from the route.
    server.state().iceServers = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    EXPECT_EQ(await(api->get(QStringLiteral("/p2p/ice-servers")))["ice_servers"], server.state().iceServers);
    const qint64 chat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Team"), ann.userId, {}).id;
    // Ann belongs to this group, so the 503 is not about her rights: it goes with the config
    // above, which reports livekit as false.
    EXPECT_EQ(failure(api->post(QStringLiteral("/chats/%1/call-room").arg(chat), Json{{"call_id", "c1"}})).status(), 503);
}

// Every route named here is one the program calls: none may be missing from the server.
TEST_F(ServerRoutesDevServerTest, NoRouteTheProgramCallsIsMissing) {
    // One call to try; the path may name something that does not exist, because an answer about a
    // missing item still proves that the route is there.
    struct Route {
        QByteArray method;
        QString path;
    };
    const Route routes[] = {
        {"GET", "/invites"},        {"POST", "/invites"},       {"DELETE", "/invites/x"},
        {"GET", "/me/wipe"},        {"PUT", "/me/wipe-code"},   {"GET", "/admin/summary"},
        {"POST", "/admin/alerts/1/ack"}, {"GET", "/calls/config"}, {"GET", "/p2p/ice-servers"},
        {"POST", "/chats/1/call-room"},
    };
    for (const Route& route : routes) {
        // The last branch takes whatever is not GET, POST or PUT as a DELETE, so a route with
        // another method needs a branch of its own here.
        QCoro::Task<Json> call = route.method == "GET"    ? api->get(route.path)
                                 : route.method == "POST" ? api->post(route.path, Json::object())
                                 : route.method == "PUT"  ? api->put(route.path, Json::object())
                                                          : api->del(route.path);
        const ApiException answer = failure(std::move(call));
        // A 405 would mean the path is known but not for this method, and the message "Not found."
        // marks an unknown path. Other refusals pass, and so does success, which failure() reports
        // as 200 with "answered".
        EXPECT_NE(answer.status(), 405) << route.method.toStdString() << " " << route.path.toStdString();
        EXPECT_NE(answer.message(), "Not found.") << route.method.toStdString() << " " << route.path.toStdString();
    }
}

}  // namespace

// The linked-devices page counts against the server's limit, which is the one the settings row names.
TEST_F(ServerRoutesDevServerTest, TheDeviceLimitIsTheOneTheSettingsName) {
    // Ann's single device comes from addPerson. The limit is written out as 10, so a change of the
    // server's limit has to be made here too.
    const Json listed = await(api->get(QStringLiteral("/devices")));
    EXPECT_EQ(listed["devices"].size(), 1u);
    EXPECT_EQ(listed["max_devices"], 10);
}
