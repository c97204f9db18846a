// Running a channel and a community on the local server with two people. Ann changes her public
// channel's settings on its info screen and Bob, who follows it, gets them; she makes him an admin and
// his screen then offers the fields. Ann makes a community of a group with Bob in it; Bob sees its
// announcements and the group on the community screen and opens both, and joins a group she adds.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "support/await.h"
#include "core/base/console.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/channels/channel_settings.h"
#include "ui/channels/community_screen.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_field.h"
#include "ui/screens.h"
#include "ui/channels/channels_devserver_fixture.h"

namespace {

using test::await;
using test::waitUntil;

// Both tests push the screens of two people onto the one navigator of the fixture, so a widget
// found by name belongs to whichever person's screen is showing at that moment. The people share
// no model: each has a session of their own, and a change reaches the other through the server and
// a refresh.
class RunningChannels : public test::ChannelsDevServerTest {
protected:
    // Gives a null string while no popup is open, so it can be polled inside waitUntil before the
    // toast has come.
    QString toastNow() {
        PopupBox* box = currentPopup();
        return box ? box->text() : QString();
    }
    // Takes the task and the pointer by value, so both live in the coroutine's frame and the
    // result still has somewhere to go if the test returns early. A task that ends with nullopt
    // leaves the target looking just as it did while running, so waiting on has_value() succeeds
    // for a real id alone.
    static QCoro::Task<void> keep(QCoro::Task<std::optional<qint64>> task, std::shared_ptr<std::optional<qint64>> into) {
        *into = co_await task;
    }
};

}  // namespace

// Follows one channel through three states of Bob: follower with the old settings, follower with
// the new ones, then admin. His ChannelsModel learns of Ann's changes when he refreshes, so a
// refresh comes before each check of his copy.
TEST_F(RunningChannels, SettingsTheOwnerSavesReachAFollowerAndANewAdminGetsTheFields) {
    test::Device* ann = person(QStringLiteral("ann_admin"), QStringLiteral("Ann"));
    test::Device* bob = person(QStringLiteral("bob_admin"), QStringLiteral("Bob"));
    ChannelsModel& annChannels = ann->state->session()->channels();
    ChannelsModel& bobChannels = bob->state->session()->channels();
    NewChannel settings;
    settings.name = QStringLiteral("Allotment news");
    settings.listed = true;
    const ChannelInfo made = await(annChannels.create(settings));
    // Bob starts from the code alone, with no key in the link, and follows the ChannelInfo that
    // the preview returned.
    const ChannelInfo seen = await(bobChannels.preview(ChannelLink(made.code(), std::nullopt)));
    await(bobChannels.follow(seen));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(bobChannels.byId(made.id()).has_value());
    // The starting value, which Ann's settings left unset; without it the later check for
    // "comments" would not prove a change.
    EXPECT_EQ(bobChannels.byId(made.id())->interaction(), "reactions");

    // Ann's info screen: a new description, public comments with usernames, no forwarding.
    navigator->push(new ChannelSettingsScreen(annChannels, *annChannels.byId(made.id())), QStringLiteral("ann-info"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-admin-ann_admin")) != nullptr; }, 10000));
    shown<TextField>(QStringLiteral("channel-settings-description"))->setText(QStringLiteral("Plots and the rota"));
    click(QStringLiteral("channel-settings-interaction-comments"));
    click(QStringLiteral("channel-settings-names-usernames"));
    // This tap toggles, so it turns forwarding off because the channel starts with it on; the
    // check of allowForward() on Bob's side depends on that start.
    click(QStringLiteral("channel-settings-forward"));
    click(QStringLiteral("channel-settings-save"));
    ASSERT_TRUE(waitUntil([&] { return toastNow() == u"Saved"; }, 10000));
    // Cleared so that the second wait for "Saved", after Bob's edit, cannot be met by this toast.
    hideToasts();

    // Bob's copy has them after a refresh, and his info screen shows them read-only.
    await(bobChannels.refresh(true));
    // A copy, which later refreshes leave as it is: it goes on describing Bob as a follower after
    // he becomes an admin.
    const ChannelInfo followed = *bobChannels.byId(made.id());
    EXPECT_EQ(followed.description(), "Plots and the rota");
    EXPECT_EQ(followed.interaction(), "comments");
    EXPECT_EQ(followed.commentNames(), "usernames");
    EXPECT_FALSE(followed.allowForward());
    navigator->push(new ChannelSettingsScreen(bobChannels, followed), QStringLiteral("bob-info"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-settings-about")) != nullptr; }));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("channel-settings-about"))->text(), "Plots and the rota");
    // A follower gets the description as a plain label and no save button.
    EXPECT_EQ(shown(QStringLiteral("channel-settings-save")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-settings-follower-changed"));
    // Uncovers Ann's info screen, which stayed on the stack underneath; the next tap is meant for
    // her button.
    navigator->pop();
    screens::settle();

    // Ann makes Bob an admin on her screen; his screen then has the fields but not the owner's parts.
    click(QStringLiteral("channel-settings-add-admin"));
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    // The name is typed with a leading "@", yet the row waited for next is keyed by the bare
    // username, so the sign must be dropped on the way.
    test::answerAskIn(test::openAsk(navigator.get()), QStringLiteral("@bob_admin"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-admin-bob_admin")) != nullptr; }, 10000));
    await(bobChannels.refresh(true));
    EXPECT_EQ(bobChannels.byId(made.id())->role(), QString("admin"));
    // A new screen built from a fresh byId(), since the earlier copy still carries the old role.
    navigator->push(new ChannelSettingsScreen(bobChannels, *bobChannels.byId(made.id())), QStringLiteral("bob-admin"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-settings-name")) != nullptr; }));
    // Ann's screen, which has this button, is still on the stack below; the check holds because
    // shown() looks at what is showing.
    EXPECT_EQ(shown(QStringLiteral("channel-settings-add-admin")), nullptr);
    shown<TextField>(QStringLiteral("channel-settings-name"))->setText(QStringLiteral("Allotment weekly"));
    click(QStringLiteral("channel-settings-save"));
    // Waiting for the toast makes sure Bob's save has ended before Ann refreshes; otherwise she
    // could read the old name.
    ASSERT_TRUE(waitUntil([&] { return toastNow() == u"Saved"; }, 10000));
    await(annChannels.refresh(true));
    EXPECT_EQ(annChannels.byId(made.id())->name(), "Allotment weekly");
}

// Bob's CommunityScreen stays on the stack from its first push to the end. Chats and Ann's own
// view are pushed over it and popped again, so the same screen can show the community before and
// after she adds a group.
TEST_F(RunningChannels, AMemberSeesTheCommunitysAnnouncementsAndGroupAndJoinsAnother) {
    test::Device* ann = person(QStringLiteral("ann_club"), QStringLiteral("Ann"));
    test::Device* bob = person(QStringLiteral("bob_club"), QStringLiteral("Bob"));
    // Cara exists so that the second group can have a member other than Bob; he must be outside it
    // to be offered "Join".
    person(QStringLiteral("cara_club"), QStringLiteral("Cara"));
    Session& annSession = *ann->state->session();
    Session& bobSession = *bob->state->session();
    const ChatInfo group = await(annSession.createChat(QStringLiteral("group"), {QStringLiteral("bob_club")},
                                                       {.title = QStringLiteral("Seed swap")}));
    const qint64 groupId = *group.id();
    // Brings the new group into Ann's chat list before the page that offers her groups is opened.
    await(annSession.refreshChats());

    // Ann makes the community of her group on the new-community page.
    auto made = std::make_shared<std::optional<qint64>>();
    // Started detached because the task ends when the page does; awaiting it here would keep the
    // test from reaching the taps that finish the page.
    runDetached(keep(NewCommunityScreen::open(navigator->top()->widget(), annSession), made), "test");
    ASSERT_TRUE(waitUntil([&] { return topName() == u"NewCommunityScreen"; }));
    ASSERT_NE(shown(QStringLiteral("community-group-pick-%1").arg(groupId)), nullptr);
    test::type(shown<TextField>(QStringLiteral("community-name")), QStringLiteral("Allotment club"));
    click(QStringLiteral("community-group-pick-%1").arg(groupId));
    screens::save(navigator.get(), QStringLiteral("channels-community-new"));
    click(QStringLiteral("community-create"));
    ASSERT_TRUE(waitUntil([&] { return made->has_value(); }, 10000));
    // The first star goes through the shared pointer, the second through the optional that the
    // wait above found filled.
    const qint64 communityId = **made;
    // The community's id is its announcement chat's.
    ASSERT_TRUE(annSession.chatById(communityId).has_value());
    EXPECT_TRUE(annSession.chatById(communityId)->announce());
    // Making the community also changes the picked group, which now names the community it belongs
    // to.
    EXPECT_EQ(annSession.chatById(groupId)->communityId(), communityId);

    // Bob, in the group, sees both from the community screen.
    await(bobSession.refreshChats());
    auto* community = new CommunityScreen(*bob->state, communityId);
    navigator->push(community, QStringLiteral("community"));
    // The community is empty until the screen's load has ended, and the checks below read what
    // that load brought.
    ASSERT_TRUE(waitUntil([&] { return community->community().has_value(); }, 10000));
    screens::settle();
    EXPECT_FALSE(community->admin());
    EXPECT_EQ(shown<QLabel>(QStringLiteral("community-name"))->text(), "Allotment club");
    ASSERT_NE(shown(QStringLiteral("community-announcements")), nullptr);
    ASSERT_NE(shown(QStringLiteral("community-group-%1").arg(groupId)), nullptr);
    // Bob is already in this group, so it has a tile to open but no "Join"; the group menu and the
    // add button are missing because he is not an admin.
    EXPECT_EQ(shown(QStringLiteral("community-join-%1").arg(groupId)), nullptr);
    EXPECT_EQ(shown(QStringLiteral("community-group-menu-%1").arg(groupId)), nullptr);
    EXPECT_EQ(shown(QStringLiteral("community-add-group")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-community-member"));
    click(QStringLiteral("community-announcements"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"chat"; }));
    EXPECT_EQ(qobject_cast<ChatScreen*>(navigator->top()->widget())->chatId(), communityId);
    // Back to the community first, as the group's tile is tapped on that screen.
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"community"; }));
    click(QStringLiteral("community-group-%1").arg(groupId));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"chat"; }));
    EXPECT_EQ(qobject_cast<ChatScreen*>(navigator->top()->widget())->chatId(), groupId);
    navigator->pop();

    // Ann adds a second group of hers from her community screen.
    const ChatInfo other = await(annSession.createChat(QStringLiteral("group"), {QStringLiteral("cara_club")},
                                                       {.title = QStringLiteral("Tool library")}));
    const qint64 otherId = *other.id();
    await(annSession.refreshChats());
    // Ann's view covers Bob's community screen for a while; the pointer is not used after the pop
    // below.
    auto* annView = new CommunityScreen(*ann->state, communityId);
    navigator->push(annView, QStringLiteral("ann-community"));
    ASSERT_TRUE(waitUntil([&] { return annView->community().has_value(); }, 10000));
    EXPECT_TRUE(annView->admin());
    click(QStringLiteral("community-add-group"));
    click(QStringLiteral("community-pick-%1").arg(otherId));
    // The tile for the new group is the sign that the server took it; Bob's reload further down
    // needs that to have happened.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-group-%1").arg(otherId)) != nullptr; }, 10000));
    // The same menu that was absent for Bob is there for an admin.
    EXPECT_NE(shown(QStringLiteral("community-group-menu-%1").arg(groupId)), nullptr);
    hideToasts();
    screens::save(navigator.get(), QStringLiteral("channels-community-admin"));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == u"community"; }));

    // Bob finds it with "Join"; joining opens it.
    await(community->load());
    // His screen had loaded before the group was added, hence the second load. He is not a member
    // of this one, so it comes with "Join" where the first group had none.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-join-%1").arg(otherId)) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-community-join"));
    click(QStringLiteral("community-join-%1").arg(otherId));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"chat"; }, 10000));
    EXPECT_EQ(qobject_cast<ChatScreen*>(navigator->top()->widget())->chatId(), otherId);
}
