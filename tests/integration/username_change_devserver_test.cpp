// A username change on the local server, the whole way: the account's own device changes it, another
// device signs in with the new name while the old one is refused and stays nobody's, and other people find
// the account by the new name only.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/accounts/username_change.h"
#include "core/app/app_state.h"
#include "core/channels/channels_model.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;

class UsernameChangeDevServerTest : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        test::DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann_before"));
        addPerson(bob, QStringLiteral("bob_finds"));
        server.state().user(ann.userId)->password = dev::SaltedHash::of(QStringLiteral("long enough"));
        openSession(ann);
        openSession(bob);
    }
    void TearDown() override {
        closeSide(ann);
        closeSide(bob);
        test::DevServerPeopleTest::TearDown();
    }

    // What the server answers a request, as a status.
    static int status(QCoro::Task<Json> call) {
        try {
            await(std::move(call));
            return 200;
        } catch (const ApiException& failure) {
            return failure.status();
        }
    }

    test::Side ann, bob;
};

TEST_F(UsernameChangeDevServerTest, TheNewNameSignsInAndIsFoundWhileTheOldOneIsRetired) {
    const QString changed = await(username_change::change(*ann.session, QStringLiteral("ann_after"), {},
                                                          QStringLiteral("long enough"), std::nullopt));
    EXPECT_EQ(changed, "ann_after");
    EXPECT_EQ(ann.session->account().username(), "ann_after");

    // Another computer: the old name is refused as any wrong name is, the new one signs in.
    {
        QTemporaryDir dir;
        auto secure = std::make_shared<MemoryKeyValue>();
        AppState app(secure, dir.path(), base());
        app.openStore = [&](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(app.load());
        try {
            await(app.login(QStringLiteral("ann_before"), QStringLiteral("long enough")));
            ADD_FAILURE() << "the retired name signed in";
        } catch (const ApiException& refused) {
            EXPECT_EQ(refused.friendly(), "Wrong username or password.");
        }
        EXPECT_EQ(app.session(), nullptr);
        await(app.login(QStringLiteral("ann_after"), QStringLiteral("long enough")));
        ASSERT_NE(app.session(), nullptr);
        ASSERT_TRUE(app.activeAccount().has_value());
        EXPECT_EQ(app.activeAccount()->username(), "ann_after");
        EXPECT_EQ(app.activeAccount()->userId(), ann.userId);
        app.dispose();
    }

    // Nobody takes the old name, not even its last owner; asking for it is answered as taken.
    const UsernameCheck again = await(username_change::check(*ann.session, QStringLiteral("ann_before")));
    EXPECT_EQ(again.available(), false);
    Api bare(base());
    Api::GetOptions free;
    free.query = Api::Query{{QStringLiteral("username"), QStringLiteral("ann_before")}};
    EXPECT_EQ(await(bare.get(QStringLiteral("/auth/username-available"), free))["available"], false);

    // Others find the account by the new name only: a lookup, and a channel's owner naming an admin.
    EXPECT_EQ(await(bob.session->lookupUser(QStringLiteral("@Ann_After")))["user"]["id"], ann.userId);
    EXPECT_EQ(status(bob.session->lookupUser(QStringLiteral("ann_before"))), 404);
    NewChannel settings;
    settings.name = QStringLiteral("Harbour notes");
    const ChannelInfo made = await(bob.session->channels().create(settings));
    EXPECT_EQ(await(bob.session->channels().addAdmin(made, QStringLiteral("ann_after"))),
              (QStringList{"bob_finds", "ann_after"}));
    try {
        await(bob.session->channels().addAdmin(made, QStringLiteral("ann_before")));
        ADD_FAILURE() << "the retired name was found";
    } catch (const ApiException& missing) {
        EXPECT_EQ(missing.status(), 404);
    }
}

}  // namespace
