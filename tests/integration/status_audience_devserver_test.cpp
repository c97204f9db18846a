// The status audience between three people through the local server hosted in-process: a post for "only
// Bob" reaches Bob and not Cy, whose session cannot fetch its picture either; a post that arrives more than
// a day after it was made is not kept.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;
using test::Side;

// Ann has a direct chat with Bob and another with Cy, which makes both of them her status
// contacts. Bob and Cy share no chat, so each of them can get a post from Ann alone.
class StatusAudienceDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side cy;
    qint64 bobChat = 0;
    qint64 cyChat = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        bobChat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        cyChat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {cy.userId}).id;
        // Sessions are opened last, when both chats are on the server, so that each one can find
        // its chats from the start.
        for (Side* side : {&ann, &bob, &cy}) openSession(*side);
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob, &cy}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
};

// Checks the audience at each place it matters: the count of contacts, the chats the post went to,
// what the two sessions receive, who may fetch the file, and the setting kept by the server.
TEST_F(StatusAudienceDevServerTest, APostForOnlyBobReachesBobAndNotCy) {
    ASSERT_EQ(ann.session->statusContacts().size(), 2);
    // The empty set holds the people left out and the second one the people let in; "only" goes by
    // the second.
    await(ann.session->setStatusAudience(QStringLiteral("only"), {}, {bob.userId}));
    EXPECT_EQ(ann.session->statusAudienceCount(), 1);

    Session::StatusPostOptions media;
    media.photo = QByteArray(3000, 'p');
    // postStatus returns how many contacts the post was sent to, here one of two.
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("for bob"), 4, std::nullopt, media)), 1);
    ASSERT_EQ(ann.session->statuses().size(), 1);
    // The "to" field holds chat ids, not user ids, so Bob appears as his chat with Ann.
    EXPECT_EQ(ann.session->statuses().front()["to"], Json::array({bobChat}));

    await(bob.session->pull());
    await(cy.session->pull());
    ASSERT_EQ(bob.session->statuses().size(), 1);
    const Json post = bob.session->statuses().front();
    EXPECT_EQ(post["b"], "for bob");
    EXPECT_EQ(post["chat_id"], bobChat);
    EXPECT_EQ(await(bob.session->statusImage(post["m"])), std::optional(media.photo));
    EXPECT_TRUE(cy.session->statuses().isEmpty());
    // Cy's session is handed the file's id straight from Bob's post, so getting nothing does not
    // depend on Cy not knowing the id.
    EXPECT_EQ(await(cy.session->statusVideo(post["m"])), std::nullopt)
        << "the file is Bob's to fetch, not Cy's";

    // The audience is the server's too: a fresh session of Ann's reads it back.
    closeSide(ann);
    // The different name opens a fresh store without the saved audience, so what
    // refreshStatusAudience() finds has to come from the server.
    ann.store = await(LocalStore::open(*ann.secure, ann.dir.path(), QStringLiteral("msg_ann_again")));
    openSession(ann);
    await(ann.session->refreshStatusAudience());
    EXPECT_EQ(ann.session->statusMode(), "only");
    EXPECT_EQ(ann.session->statusInclude(), QSet<qint64>{bob.userId});
}

TEST_F(StatusAudienceDevServerTest, APostADayOldOnArrivalIsDropped) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A day has 86,400 seconds. The first post is made 86,401 seconds ago, one past the limit, and
    // the second 86,000 seconds ago, with 400 seconds left. Both are sent to two contacts, because
    // the clock stands at the moment of posting.
    Clock::setNowForTest(now.addSecs(-86'401));
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("yesterday"), 1, std::nullopt)), 2);
    Clock::setNowForTest(now.addSecs(-86'000));
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("still fresh"), 1, std::nullopt)), 2);
    // The clock returns to the present before Bob pulls, so both posts are judged by their age on
    // arrival. He keeps the second and drops the first.
    Clock::setNowForTest(now);
    await(bob.session->pull());
    ASSERT_EQ(bob.session->statuses().size(), 1);
    EXPECT_EQ(bob.session->statuses().front()["b"], "still fresh");
}

}  // namespace
