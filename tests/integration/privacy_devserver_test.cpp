// The local server's privacy and contact routes with real sessions: a wrong privacy value changes
// nothing, and contact matching over a test address book finds only the people who proved a number and
// let others find them by it.
#include <gtest/gtest.h>

#include "core/contacts/contacts_finder.h"
#include "core/net/api.h"
#include "support/address_book.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;

using test::AddressBook;

// Waits for the call to finish and reduces it to one number. A normal return counts as 200
// whichever success code the server sent, and exceptions other than ApiException pass through to
// the test.
int status(QCoro::Task<Json> task) {
    try {
        await(std::move(task));
        return 200;
    } catch (const ApiException& error) {
        return error.status();
    }
}

class PrivacyDevServerTest : public test::DevServerPeopleTest {
protected:
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        // Only ann gets a session here; the tests need bob and cy just for their userId.
        openSession(ann);
    }
    void TearDown() override {
        for (test::Side* side : {&ann, &bob, &cy}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
    test::Side ann, bob, cy;
};

TEST_F(PrivacyDevServerTest, WrongValuesChangeNothing) {
    Api& api = ann.session->api();
    EXPECT_EQ(status(api.put("/me/privacy", Json{{"last_seen", "friends"}})), 422);
    EXPECT_EQ(status(api.put("/me/privacy", Json{{"groups", "nobody"}})), 422);
    // The text "no" stands where the server keeps a bool, and a last_seen value comes with it. The
    // whole request has to fail, so the check below must still find contacts, not nobody.
    EXPECT_EQ(status(api.put("/me/privacy", Json{{"read_receipts", "no"}, {"last_seen", "nobody"}})), 422);
    EXPECT_EQ(status(api.put("/me/privacy", Json::object())), 422);
    const dev::User& user = *server.state().user(ann.userId);
    EXPECT_EQ(user.lastSeenVisibility, "contacts");
    EXPECT_TRUE(user.readReceipts);
    // Settings are sent as groups and last_seen but read back as groups_from and
    // last_seen_visibility. Sending one must leave the other as it was.
    await(api.put("/me/privacy", Json{{"groups", "contacts"}}));
    const Json me = await(api.get("/me"));
    EXPECT_EQ(me["user"]["groups_from"], "contacts");
    EXPECT_EQ(me["user"]["last_seen_visibility"], "contacts");
}

TEST_F(PrivacyDevServerTest, MatchingFindsOnlyPeopleWhoLetThemselvesBeFound) {
    server.state().phones.numbers[bob.userId] = QStringLiteral("+447700900001");
    server.state().phones.discoverable[bob.userId] = true;
    server.state().phones.numbers[cy.userId] = QStringLiteral("+447700900002");  // not findable
    await(ann.store->setMeta(QString::fromLatin1(ContactsFinder::kEnabledKey), Json(true)));
    // The address book holds national forms: with dial code 44, 07700 900001 has to become
    // +447700900001 to match the number the server has for bob.
    ContactsFinder finder(*ann.session,
                          std::make_shared<AddressBook>(QList<PhoneContact>{{QStringLiteral("Bobby"), {"07700 900001"}, {}},
                                                                            {QStringLiteral("Cy"), {"07700 900002"}, {}}}));
    finder.dialCode = [] { return std::optional<QString>(QStringLiteral("44")); };
    const QList<ContactMatch> found = await(finder.check());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].username, "bob");
    // The name comes from the address book, the username from the server.
    EXPECT_EQ(found[0].name, "Bobby");
    EXPECT_EQ(found[0].phone, "+447700900001");
    EXPECT_EQ(finder.problem(), std::nullopt);

    Json tooMany = Json::array();
    // Gives 501 different numbers of equal length, +447700910000 to +447700910500, so that their
    // count is the reason for the refusal.
    for (int i = 0; i < 501; ++i) tooMany.push_back("+4477009" + std::to_string(10000 + i));
    EXPECT_EQ(status(ann.session->api().post("/contacts/lookup", Json{{"phones", tooMany}})), 422);
}

}  // namespace
