// Running groups against the local server hosted in-process: a group made by one person with two others,
// its roles, a member removed (whose device keeps the chat, marked left, with its history) and one added,
// with the chat's MLS group following every change; invite links that need approval, past members, the
// group's name, picture and policy, preferences, communities, the assistant, and refusals that change
// nothing.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/mls/mls.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::Side;

// Turns a shared result into a task of its own, the form the tests hand to await. The result is
// taken by value, so the coroutine holds it until it has finished.
QCoro::Task<QByteArray> bytesOf(SharedResult<QByteArray> result) {
    co_return co_await result;
}

// Four people with open sessions on one in-process server. A test acts through a side's session,
// then compares what that session and its store hold with the server's own state, read directly
// through server.state().
class GroupAdminDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;  // makes and runs the group
    Side bob;
    Side cat;
    Side dan;

    // The base class is set up first and torn down last, so the sides are opened and closed while
    // its part of the fixture is in place.
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        // The first entry alone spells out std::pair. It fixes the element type that the braced
        // entries after it convert to, so it has to keep its type if the list is reordered.
        for (auto [side, name] : {std::pair{&ann, "ann"}, {&bob, "bob"}, {&cat, "cat"}, {&dan, "dan"}}) {
            addPerson(*side, QString::fromLatin1(name));
            openSession(*side);
        }
    }
    void TearDown() override {
        for (Side* side : everyone()) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
    // Hands out pointers to the fixture's own members, so a loop over the result changes the sides
    // themselves and not copies.
    std::vector<Side*> everyone() { return {&ann, &bob, &cat, &dan}; }
    // Takes what waits for the side's device on the server. Items stay in the server's inbox until
    // a test calls this, which lets a test look at them there first.
    void pull(Side& side) { await(side.session->pull()); }
    // Asks the server's state and not the side's session, so it works before the side has heard of
    // the chat. Both lookups are dereferenced unchecked: the chat has to exist and the side has to
    // be found among its members, so take the id before removing someone.
    qint64 memberId(qint64 chatId, const Side& side) {
        return server.state().chat(chatId)->memberOf(side.userId)->memberId;
    }
    // Each member's role as the side's session lists the chat, by username.
    QMap<QString, QString> roles(Side& side, qint64 chatId) {
        // A chat the session doesn't know gives an empty map. Members without a username share the
        // empty key, where a later one replaces an earlier one.
        QMap<QString, QString> out;
        const std::optional<ChatInfo> chat = side.session->chatById(chatId);
        if (chat)
            for (const Member& member : chat->members()) out.insert(member.username().value_or(QString()), member.role());
        return out;
    }
    // Reads the MLS group as this side's own client sees it, so the side's MLS must have been
    // started. The sort is by text, which puts device:10 before device:9; the expected lists name
    // devices in sign-up order and match while that is also their text order.
    QStringList mlsMembers(Side& side, qint64 chatId) {
        QStringList out;
        for (const QByteArray& identity : side.session->mls().client()->members(MlsEngine::groupId(chatId)))
            out << QString::fromUtf8(identity);
        out.sort();
        return out;
    }
    static QString device(const Side& side) { return QStringLiteral("device:%1").arg(side.deviceId); }
    // Ann's session creates the chat with Bob and Cat as members, and a row without an id comes
    // back as 0. The other sessions are not refreshed here: a test that reads their lists has to
    // refresh or pull first.
    qint64 makeGroup() {
        Session::NewChat options;
        options.title = QStringLiteral("Three");
        const ChatInfo chat = await(ann.session->createChat(QStringLiteral("group"), {"bob", "cat"}, options));
        return json::optInt(chat.row(), "id").value_or(0);
    }
};

// One pass through a group's life. Every stage builds on the members, MLS state and history the
// one before it left, so the stages cannot be reordered or run alone.
TEST_F(GroupAdminDevServerTest, TheGroupAndItsMlsGroupFollowTheMembers) {
    const qint64 chatId = makeGroup();
    ASSERT_GT(chatId, 0);
    for (Side* side : {&bob, &cat}) await(side->session->refreshChats());
    const QMap<QString, QString> expected{{"ann", "owner"}, {"bob", "member"}, {"cat", "member"}};
    for (Side* side : {&ann, &bob, &cat}) {
        EXPECT_EQ(roles(*side, chatId), expected) << side->name.toStdString();
        EXPECT_EQ(side->session->chatById(chatId)->title(), "Three");
    }
    EXPECT_EQ(ann.session->chatById(chatId)->myRole(), "owner");
    EXPECT_FALSE(dan.session->chatById(chatId));

    // Bob becomes an admin: everyone is told, and his own list follows.
    await(ann.session->setRole(chatId, memberId(chatId, bob), QStringLiteral("admin")));
    for (Side* side : {&bob, &cat}) pull(*side);
    // Bob has pulled but not refreshed his chat list since the change, so the pull by itself has
    // to bring his new role.
    EXPECT_EQ(bob.session->chatById(chatId)->myRole(), "admin");
    EXPECT_FALSE(cat.rowWithBody(chatId, "made @bob an admin").is_null());

    // Everyone turns MLS on; Ann's first message sets the chat's group up with all three devices.
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    for (Side* side : everyone()) {
        await(side->session->mls().start());
        ASSERT_TRUE(side->session->mls().client());
    }
    // A loop of its own, after all four clients have started: refreshing inside the loop above
    // would read the chat while the later devices had no client yet.
    for (Side* side : everyone()) await(side->session->refreshChats());
    await(ann.session->sendText(chatId, QStringLiteral("all three")));
    for (Side* side : {&bob, &cat}) pull(*side);
    // Dan's client is running too, but he is not a member of the chat, so his device must not
    // appear.
    EXPECT_EQ(mlsMembers(ann, chatId), (QStringList{device(ann), device(bob), device(cat)}));
    await(bob.session->sendText(chatId, QStringLiteral("bob was here")));
    for (Side* side : {&ann, &cat}) pull(*side);
    EXPECT_FALSE(cat.rowWithBody(chatId, "bob was here").is_null());

    // Bob is removed: his device keeps the chat, marked left, with its history.
    const qsizetype bobRows = bob.rows(chatId).size();
    await(ann.session->removeMember(chatId, memberId(chatId, bob)));
    EXPECT_EQ(roles(ann, chatId), (QMap<QString, QString>{{"ann", "owner"}, {"cat", "member"}}));
    pull(bob);
    await(bob.session->refreshChats());
    // Both the pull and a full list refresh have run by now, and neither may drop the chat from
    // Bob's list.
    ASSERT_TRUE(bob.session->chatById(chatId));
    EXPECT_TRUE(bob.session->chatById(chatId)->left());
    EXPECT_EQ(bob.session->notice(), "You were removed from Three.");
    EXPECT_EQ(bob.rows(chatId).size(), bobRows);
    EXPECT_FALSE(bob.rowWithBody(chatId, "all three").is_null());

    // Ann's next message removes Bob's device from the group; Cat reads it under MLS, Bob never gets it.
    await(ann.session->sendText(chatId, QStringLiteral("without bob")));
    // The chat's member list changed as soon as Bob was removed, but the MLS group is checked
    // after a send, because that is when the sender brings it in line with the members.
    EXPECT_EQ(mlsMembers(ann, chatId), (QStringList{device(ann), device(cat)}));
    EXPECT_FALSE(server.state().chat(chatId)->mlsDevices.contains(bob.deviceId));
    // Looked at before Cat pulls, while the message still waits in her inbox. The prefix shows
    // that it went out under MLS and not as a sealed envelope.
    EXPECT_TRUE(server.state().inbox(cat.deviceId).back().ciphertext.startsWith("mls1:"));
    pull(cat);
    pull(bob);
    EXPECT_FALSE(cat.rowWithBody(chatId, "without bob").is_null());
    EXPECT_TRUE(bob.rowWithBody(chatId, "without bob").is_null());
    pull(bob);
    EXPECT_TRUE(server.state().inbox(bob.deviceId).empty()) << "the removal commit is taken once";
    // A refresh after the removal commit was taken must not clear the left mark or touch the kept
    // rows.
    await(bob.session->refreshChats());
    EXPECT_TRUE(bob.session->chatById(chatId)->left());
    EXPECT_EQ(bob.rows(chatId).size(), bobRows);

    // Dan is added: his device joins the group through a Welcome and reads what follows.
    await(ann.session->addMembers(chatId, {"dan"}));
    await(dan.session->refreshChats());
    EXPECT_EQ(roles(dan, chatId), (QMap<QString, QString>{{"ann", "owner"}, {"cat", "member"}, {"dan", "member"}}));
    await(ann.session->sendText(chatId, QStringLiteral("hello dan")));
    // Seen from Ann's client the group has gone from Ann, Bob, Cat to Ann, Cat and now to Ann,
    // Cat, Dan, each step made by the first message after the change of members.
    EXPECT_EQ(mlsMembers(ann, chatId), (QStringList{device(ann), device(cat), device(dan)}));
    for (Side* side : {&cat, &dan}) pull(*side);
    EXPECT_FALSE(dan.rowWithBody(chatId, "hello dan").is_null());
    EXPECT_FALSE(cat.rowWithBody(chatId, "hello dan").is_null());
    // A locked row stands for a message the device could not open. Dan must have none, so nothing
    // from before he joined may show up as one.
    for (const Json& row : dan.rows(chatId)) EXPECT_NE(row["kind"], "locked");

    // Bob is added back: the chat is his again.
    await(ann.session->addMembers(chatId, {"bob"}));
    await(bob.session->refreshChats());
    EXPECT_FALSE(bob.session->chatById(chatId)->left());
}

TEST_F(GroupAdminDevServerTest, InvitesRequestsAndTheGroupsDetails) {
    const qint64 chatId = makeGroup();
    const Json invite = await(ann.session->createGroupInvite(chatId, true, 24));
    const QString url = json::string(invite, "url");
    ASSERT_TRUE(url.contains(QStringLiteral("/g/")));
    // The blanks around the link stand for a careless paste: the preview has to find the invite in
    // spite of them.
    const Json preview = await(dan.session->previewInvite(QStringLiteral("  ") + url + QStringLiteral(" ")));
    EXPECT_EQ(preview["title"], "Three");
    EXPECT_EQ(preview["member_count"], 3);
    EXPECT_EQ(preview["needs_approval"], true);
    EXPECT_EQ(preview["call_link"], false);

    // With approval required, joining returns the chat's id and a pending state, and the chat
    // stays out of Dan's list until Ann decides.
    EXPECT_EQ(await(dan.session->joinInvite(url)), (std::pair<qint64, QString>{chatId, "pending"}));
    EXPECT_FALSE(dan.session->chatById(chatId));
    pull(ann);
    EXPECT_TRUE(ann.session->notice()->startsWith("@dan asked to join Three."));
    const QList<Json> requests = await(ann.session->joinRequests(chatId));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["username"], "dan");
    await(ann.session->decideJoin(chatId, requests[0]["id"].get<qint64>(), true));
    EXPECT_TRUE(await(ann.session->joinRequests(chatId)).isEmpty());
    // The three who started plus Dan. Ann neither pulls nor refreshes after deciding, so
    // decideJoin itself has to update her list.
    EXPECT_EQ(ann.session->chatById(chatId)->members().size(), 4);
    pull(dan);
    EXPECT_EQ(dan.session->notice(), "You were let into a group.");
    EXPECT_TRUE(dan.session->chatById(chatId));

    // Past members: one who left and one who was removed.
    await(cat.session->leave(chatId));
    // Leaving by choice takes the chat out of Cat's list, unlike a removal, after which the device
    // keeps it marked as left.
    EXPECT_FALSE(cat.session->chatById(chatId));
    await(ann.session->removeMember(chatId, memberId(chatId, dan)));
    const QList<Json> past = await(ann.session->pastMembers(chatId));
    ASSERT_EQ(past.size(), 2);
    EXPECT_EQ(past[0]["username"], "cat");
    EXPECT_EQ(past[0]["removed"], false);
    EXPECT_EQ(past[1]["username"], "dan");
    EXPECT_EQ(past[1]["removed"], true);

    // Name, description and picture.
    Session::ChatInfoChange change;
    change.title = QStringLiteral("Two");
    change.description = QStringLiteral("just us");
    await(ann.session->updateChatInfo(chatId, change));
    await(ann.session->setChatAvatar(chatId, "picture", QStringLiteral("p.png")));
    pull(bob);
    // Bob's list is not refreshed anywhere in this test, so the chat and its new details have to
    // reach him through the pull.
    const ChatInfo seen = *bob.session->chatById(chatId);
    EXPECT_EQ(seen.title(), "Two");
    EXPECT_EQ(seen.description(), "just us");
    ASSERT_TRUE(seen.avatarVersion());
    EXPECT_EQ(await(bytesOf(bob.session->chatAvatar(chatId, *seen.avatarVersion()))), "picture");
    EXPECT_FALSE(bob.rowWithBody(chatId, "changed the group name to \"Two\"").is_null());
    EXPECT_FALSE(bob.rowWithBody(chatId, "changed the group description").is_null());
    await(ann.session->removeChatAvatar(chatId));
    EXPECT_FALSE(ann.session->chatById(chatId)->avatarVersion());

    // Policy and my own preferences.
    const ChatInfo ruled = await(ann.session->updatePolicy(chatId, std::nullopt, Json{{"forwarding", "blocked"}}));
    // Without a policy the empty Json gives null for the key, so the comparison fails as a normal
    // test failure instead of throwing.
    EXPECT_EQ(ruled.policy().value_or(Json())["forwarding"], "blocked");
    pull(bob);
    EXPECT_EQ(bob.session->chatById(chatId)->policy().value_or(Json())["forwarding"], "blocked");
    EXPECT_FALSE(bob.rowWithBody(chatId, "turned off forwarding").is_null());
    await(bob.session->updatePrefs(chatId, Json{{"hide_online", true}, {"receipt_level", 2}}));
    EXPECT_EQ(bob.session->chatById(chatId)->myPrefs(), (Json{{"hide_online", true}, {"receipt_level", 2}}));

    // Ownership goes to Bob, who may then lock the rules.
    await(ann.session->transferOwnership(chatId, memberId(chatId, bob)));
    EXPECT_EQ(ann.session->chatById(chatId)->myRole(), "admin");
    EXPECT_TRUE(await(bob.session->updatePolicy(chatId, true, std::nullopt)).policyLocked());
}

TEST_F(GroupAdminDevServerTest, CommunitiesGatherGroupsTheirAdminsRun) {
    const qint64 chatId = makeGroup();
    // Bob has to know the group first; otherwise his empty result below would come from a missing
    // chat and not from his role.
    await(bob.session->refreshChats());
    // The group is offered to Ann, who owns it, and not to Bob, a plain member. Once it belongs to
    // a community it is offered no longer, so her count goes from 1 to 0 below.
    ASSERT_EQ(ann.session->groupsForCommunity().size(), 1);
    EXPECT_TRUE(bob.session->groupsForCommunity().isEmpty());

    const Json community = await(ann.session->createCommunity(QStringLiteral("Club"), QString(), {chatId}));
    const qint64 communityId = community["id"].get<qint64>();
    EXPECT_EQ(community["my_role"], "owner");
    ASSERT_EQ(community["groups"].size(), 1u);
    EXPECT_EQ(community["groups"][0]["chat_id"], chatId);
    EXPECT_EQ(ann.session->chatById(chatId)->communityId(), communityId);
    EXPECT_TRUE(ann.session->groupsForCommunity().isEmpty());

    Session::NewChat second;
    second.title = QStringLiteral("Side");
    // Bob is left out of this second group on purpose, so that it shows as not joined when he
    // looks at the community.
    const ChatInfo other = await(ann.session->createChat(QStringLiteral("group"), {"dan"}, second));
    const qint64 otherId = json::optInt(other.row(), "id").value_or(0);
    EXPECT_EQ(await(ann.session->addCommunityGroup(communityId, otherId))["groups"].size(), 2u);

    // Bob, in the community through the first group, joins the second.
    await(bob.session->refreshChats());
    const Json seen = await(bob.session->community(communityId));
    EXPECT_EQ(seen["my_role"], "member");
    EXPECT_EQ(seen["groups"][1]["joined"], false);
    await(bob.session->joinCommunityGroup(communityId, otherId));
    EXPECT_TRUE(bob.session->chatById(otherId));
    EXPECT_EQ(await(bob.session->community(communityId))["groups"][1]["joined"], true);

    EXPECT_EQ(await(ann.session->removeCommunityGroup(communityId, otherId))["groups"].size(), 1u);
    EXPECT_FALSE(ann.session->chatById(otherId)->communityId());
    // Bob belongs to both the community and the group, but as a plain member, and that does not
    // let him link the two.
    EXPECT_THROW(await(bob.session->addCommunityGroup(communityId, otherId)), ApiException);
}

// Bob, a plain member, tries what only those running the group may do. The state is then compared
// in his store, his rows, the server's member list and Cat's inbox.
TEST_F(GroupAdminDevServerTest, RefusedChangesLeaveEverythingAsItWas) {
    const qint64 chatId = makeGroup();
    await(bob.session->refreshChats());
    await(ann.session->sendText(chatId, QStringLiteral("hello")));
    pull(bob);
    const std::optional<Json> before = await(bob.store->chat(chatId));
    const qsizetype rows = bob.rows(chatId).size();

    EXPECT_THROW(await(bob.session->removeMember(chatId, memberId(chatId, ann))), ApiException);
    EXPECT_THROW(await(bob.session->setRole(chatId, memberId(chatId, cat), QStringLiteral("admin"))), ApiException);
    EXPECT_THROW(await(bob.session->transferOwnership(chatId, memberId(chatId, cat))), ApiException);
    EXPECT_THROW(await(bob.session->updatePolicy(chatId, std::nullopt, Json{{"forwarding", "blocked"}})),
                 ApiException);
    EXPECT_THROW(await(bob.session->createGroupInvite(chatId)), ApiException);
    EXPECT_THROW(await(dan.session->joinInvite(QStringLiteral("https://h/g/nothing"))), ApiException);
    // A member may normally leave, so this failure has to be forced on the server. Bob's device
    // must keep the chat when the request fails.
    server.state().failNext(QByteArray("/api/v1/chats/") + QByteArray::number(chatId) + "/leave", 503);
    EXPECT_THROW(await(bob.session->leave(chatId)), ApiException);

    EXPECT_EQ(await(bob.store->chat(chatId)), before);
    EXPECT_EQ(bob.rows(chatId).size(), rows);
    EXPECT_EQ(server.state().chat(chatId)->members.size(), 3u);
    // Cat never pulls in this test, so her inbox holds just the "hello". A notice sent out for one
    // of the refused changes would make it 2 or more.
    EXPECT_TRUE(server.state().inbox(cat.deviceId).size() == 1u);
}

TEST_F(GroupAdminDevServerTest, TheAssistantAnswersWhileTheGroupAllowsIt) {
    const qint64 chatId = makeGroup();
    // The policy doesn't allow the assistant yet. EXPECT_THROW also accepts types derived from the
    // one named, so this checks that the call is refused, not which exact exception says so.
    EXPECT_THROW(await(ann.session->setAiInChat(chatId, true, 7, std::nullopt, QStringLiteral("Zuli"))),
                 std::runtime_error);
    await(ann.session->updatePolicy(chatId, std::nullopt, Json{{"ai_allowed", true}}));
    await(ann.session->setAiInChat(chatId, true, 7, std::nullopt, QStringLiteral("Zuli")));
    const Json models = await(ann.session->aiModels());
    ASSERT_FALSE(models["models"].empty());
    await(ann.session->askAi(chatId, QStringLiteral("what is MLS?")));
    const Json answer = ann.rowWithBody(chatId, "You asked: what is MLS?");
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["kind"], "ai");
    // One question leaves two rows: the question itself, marked with the sparkle, and the answer,
    // of kind "ai".
    EXPECT_FALSE(ann.rowWithBody(chatId, "✨ what is MLS?").is_null());
    pull(bob);
    EXPECT_FALSE(bob.rowWithBody(chatId, "added AI to this chat (start a message with \"Zuli\" to ask it)").is_null());
    EXPECT_FALSE(bob.rowWithBody(chatId, "You asked: what is MLS?").is_null());

    // The rule is withdrawn: Ann's device is told and asks no more.
    await(bob.session->refreshChats());
    await(ann.session->updatePolicy(chatId, std::nullopt, Json{{"ai_allowed", false}}));
    EXPECT_THROW(await(ann.session->askAi(chatId, QStringLiteral("again?"))), std::runtime_error);
    // The refused question must not be left behind as a row, so the rule has to be checked before
    // anything is stored.
    EXPECT_TRUE(ann.rowWithBody(chatId, "✨ again?").is_null());
}

TEST_F(GroupAdminDevServerTest, MyPictureReachesThePeopleItIsShownTo) {
    await(ann.session->setMyAvatar("face", QStringLiteral("me.jpg")));
    const std::optional<qint64> version = json::optInt(ann.session->user().value_or(Json()), "avatar");
    ASSERT_TRUE(version);
    // Bob shares no chat with Ann here, so the visibility in force before she changes it lets him
    // fetch the picture.
    EXPECT_EQ(await(bytesOf(bob.session->avatar(ann.userId, *version))), "face");

    await(ann.session->setAvatarVisibility(QStringLiteral("contacts")));
    EXPECT_EQ(ann.session->myAvatarVisibility(), "contacts");
    await(ann.session->createChat(QStringLiteral("direct"), {"cat"}));
    EXPECT_EQ(await(bytesOf(cat.session->avatar(ann.userId, *version))), "face");
    // Someone the picture is not shown to gets empty bytes and no exception. Dan has not fetched
    // it before, so no earlier copy of his can answer.
    EXPECT_TRUE(await(bytesOf(dan.session->avatar(ann.userId, *version))).isEmpty());

    await(ann.session->setAvatarVisibility(QStringLiteral("nobody")));
    // Ann herself still gets her picture when it is shown to nobody.
    EXPECT_EQ(await(bytesOf(ann.session->avatar(ann.userId, *version))), "face");
    EXPECT_THROW(await(ann.session->setAvatarVisibility(QStringLiteral("friends"))), ApiException);
    // The refused value must not reach the session's own setting, which stays at the last one
    // accepted.
    EXPECT_EQ(ann.session->myAvatarVisibility(), "nobody");

    await(ann.session->removeMyAvatar());
    EXPECT_FALSE(ann.session->user()->contains("avatar"));
}

}  // namespace
