// The channels road on the local server with two people: Ann creates a channel on the new channel screen
// of her channels tab, sends its link to Bob in a chat; Bob's chat shows the link's card, he follows from
// it, and after Ann posts the channel stands in Bob's channels tab with its unread mark. Pictures of the
// screens on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "support/await.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_link_cards.h"
#include "ui/channels/channels_tab.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/screens.h"
#include "ui/channels/channels_devserver_fixture.h"

namespace {

using test::await;
using test::waitUntil;

class ChannelsRoad : public test::ChannelsDevServerTest {
protected:
    void SetUp() override {
        ChannelsDevServerTest::SetUp();
        channel_screens::install();
    }
};

}  // namespace

TEST_F(ChannelsRoad, AChannelMadeOnTheNewChannelScreenIsFollowedFromItsLinkInAChat) {
    test::Device* ann = person(QStringLiteral("ann_road"), QStringLiteral("Ann"));
    test::Device* bob = person(QStringLiteral("bob_road"), QStringLiteral("Bob"));
    Session& annSession = *ann->state->session();
    Session& bobSession = *bob->state->session();

    // Ann's tab: no channels yet; the floating button opens the new channel screen.
    navigator->push(new ChannelsTab(*ann->state), QStringLiteral("channels"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channels-intro")) != nullptr; }));
    click(QStringLiteral("channels-add"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"NewChannelScreen"; }));
    test::type(shown<TextField>(QStringLiteral("channel-name")), QStringLiteral("Night shift"));
    click(QStringLiteral("channel-create"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-link"; }, 15000));
    auto* title = shown<QLabel>(QStringLiteral("channel-link-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Channel created");
    ASSERT_EQ(annSession.channels().channels().size(), 1);
    const ChannelInfo made = annSession.channels().channels().first();
    EXPECT_TRUE(made.encrypted());
    EXPECT_TRUE(made.isOwner());
    const QString link = annSession.channels().link(made);
    EXPECT_TRUE(link.contains(QStringLiteral("#k=")));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("channel-link-text"))->text(), link);
    screens::save(navigator.get(), QStringLiteral("channels-new-created"));
    // Done: the new channel opens on its screen.
    click(QStringLiteral("channel-link-done"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelScreen"; }));
    click(QStringLiteral("back"));
    ASSERT_TRUE(waitUntil([&] { return topName() != u"ChannelScreen"; }));

    // Ann sends the whole link to Bob.
    const qint64 chatId = server.state().addChat(QStringLiteral("direct"), QString(),
                                                 server.state().userByName(QStringLiteral("ann_road"))->id,
                                                 {server.state().userByName(QStringLiteral("bob_road"))->id}).id;
    await(annSession.refreshChats());
    await(bobSession.refreshChats());
    await(annSession.sendText(chatId, QStringLiteral("Our rota channel: ") + link));

    // Bob's chat shows the card of the link.
    auto* chat = new ChatScreen(bobSession, chatId);
    navigator->push(chat, QStringLiteral("chat"));
    ASSERT_TRUE(waitUntil([&] {
        if (chat->messages().isEmpty()) {
            QCoro::waitFor(bobSession.pull());
            return false;
        }
        return true;
    }, 20000));
    const QString messageId = json::string(chat->messages().last().row(), "id");
    ChannelLinkCard* card = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        card = qobject_cast<ChannelLinkCard*>(chat->channelLinkCards()->cardFor(messageId));
        return card && card->shown() && card->isVisible();
    }, 15000));
    EXPECT_EQ(card->shown()->name(), "Night shift");
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("chlink-line"))->text(), "Encrypted channel · 1 follower");
    screens::save(navigator.get(), QStringLiteral("channels-link-chat-follow"));

    // He follows from the card; it then offers to open the channel.
    click(QStringLiteral("chlink-follow"));
    ASSERT_TRUE(waitUntil([&] { return card->findChild<QAbstractButton*>(QStringLiteral("chlink-open")) != nullptr; }, 15000));
    ASSERT_EQ(bobSession.channels().channels().size(), 1);
    EXPECT_TRUE(bobSession.channels().channels().first().following());
    EXPECT_EQ(bobSession.channels().channels().first().name(), "Night shift");
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("chlink-line"))->text(), "Encrypted channel · 2 followers");
    screens::save(navigator.get(), QStringLiteral("channels-link-chat-following"));

    // Ann posts; Bob's channels tab shows the channel with its unread mark.
    await(annSession.channels().post(made, std::nullopt, QStringLiteral("Swap on Friday")));
    navigator->push(new ChannelsTab(*bob->state), QStringLiteral("bob-channels"));
    ASSERT_TRUE(waitUntil([&] {
        return bobSession.channels().unreadCount() == 1 &&
               shown(QStringLiteral("channel-tile-%1").arg(made.id())) != nullptr &&
               shown(QStringLiteral("channel-unread")) != nullptr;
    }, 15000));
    EXPECT_EQ(shown<ElidedLabel>(QStringLiteral("channel-tile-name"))->full(), "Night shift");
    screens::save(navigator.get(), QStringLiteral("channels-tab-unread"));
}
