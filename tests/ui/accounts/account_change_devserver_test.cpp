// Account changes against the local server: the recovery words switch the password off, a proof the server
// cannot check is refused, and a username change reaches this device as its own rename.
#include <gtest/gtest.h>

#include "core/accounts/username_change.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"

namespace {

using test::await;

TEST(AccountChangesWithDevServer, WordsProofsAndARename) {
    test::ScreenTime time;
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device device(server.base());
    AppState& state = *device.state;
    const QString words = await(state.registerAccount("18+", "", "", "", "long enough", "change.ui"));
    ASSERT_NE(state.session(), nullptr);
    Session& session = *state.session();
    Api& api = session.api();

    // A proof the server cannot check, and a wrong password, change nothing.
    for (const Json& proof : {Json::object(), Json{{"password", "wrong"}}}) {
        SCOPED_TRACE(json::dump(proof).toStdString());
        EXPECT_THROW(await(username_change::change(session, "renamed.ui", {}, "", proof)), ApiException);
        EXPECT_EQ(session.account().username(), "change.ui");
    }
    EXPECT_TRUE(await(username_change::check(session)).canChange());
    EXPECT_EQ(await(username_change::check(session, QStringLiteral("change.ui"))).available(), false);

    // The right password: this device takes on the name, and so does the saved account list.
    EXPECT_EQ(await(username_change::change(session, "renamed.ui", {}, "long enough")), "renamed.ui");
    EXPECT_EQ(session.account().username(), "renamed.ui");
    ASSERT_TRUE(test::waitUntil([&] { return state.activeAccount()->username() == "renamed.ui"; }));
    const UsernameCheck later = await(username_change::check(session));
    EXPECT_FALSE(later.canChange());
    EXPECT_TRUE(later.nextChangeAt().has_value());

    // Wrong words keep the password; the right ones switch it off.
    EXPECT_THROW(await(api.post("/me/recovery-phrase/confirm", Json{{"recovery_key", "not the words"}})),
                 ApiException);
    EXPECT_EQ(await(api.get("/me"))["user"]["has_password"], true);
    await(api.post("/me/recovery-phrase/confirm", Json{{"recovery_key", words}}));
    EXPECT_EQ(await(api.get("/me"))["user"]["has_password"], false);
    // With the password off, the password is no proof any more.
    EXPECT_THROW(await(api.post("/me/username", Json{{"username", "again.ui"}, {"drop_chats", Json::array()},
                                                     {"password", "long enough"}})),
                 ApiException);

    // Keeping the account is always allowed.
    EXPECT_NO_THROW(await(api.del("/me/deletion")));
}

}  // namespace
