// A poll between three people over a devserver hosted in this process: Ann asks, Bob and Cara vote
// through the card on their open screens, Ann votes too, and each of them sees the counts, the shares
// and their own choice; changing and withdrawing a vote reach the others.
#include <gtest/gtest.h>

#include <QTest>

#include "support/await.h"
#include "ui/chat/cards/chat_cards.h"
#include "ui/chat/cards/poll_card.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/chat/message_list_model.h"

namespace {

using test::await;
using test::Side;
using test::waitUntil;

// Each check takes the path a real vote takes: a mouse click on an option row in one window, the
// server, then a pull by another side's session, and last the accessible names of the rows on that
// side's card. The fixture adds a third person to the two that LiveChatTest brings. The order
// matters at both ends: Cara must be registered before the chat is made and her session opened,
// and her window must be gone before her side is closed.
class PollLiveTest : public test::LiveChatTest {
protected:
    Side cara;
    std::unique_ptr<Navigator> caraWindow;

    qint64 addChat() override {
        // The member list below needs Cara's user id, so she is added before the chat.
        addPerson(cara, QStringLiteral("cara"));
        return server.state().addChat(QStringLiteral("group"), QStringLiteral("Lunch club"), ann.userId,
                                      {bob.userId, cara.userId}).id;
    }
    void SetUp() override {
        LiveChatTest::SetUp();
        openSession(cara);
        for (Side* side : {&ann, &bob, &cara}) await(side->session->chatDetail(chatId));
    }
    void TearDown() override {
        // The window shows data of Cara's session, so it goes first and what it left pending runs
        // before the session is closed.
        caraWindow.reset();
        screens::settle();
        closeSide(cara);
        LiveChatTest::TearDown();
    }

    // The poll's row on the screen, or -1.
    static int pollRow(ChatScreen* screen) {
        const MessageListModel* model = screen->listModel();
        for (int row = 0; row < model->rowCount(); ++row) {
            // Not every row has a message, so msg is tested before it is asked for a poll. The
            // first poll from the top wins.
            const MessageRowState state = model->stateOf(row);
            if (state.msg && state.msg->poll()) return row;
        }
        return -1;
    }
    static PollView* card(ChatScreen* screen) {
        const int row = pollRow(screen);
        // Null while the poll has not arrived, and also when the card for that message is of
        // another kind.
        if (row < 0) return nullptr;
        const QString id = json::string(screen->listModel()->stateOf(row).msg->row(), "id");
        return qobject_cast<PollView*>(screen->chatCards()->cardFor(id));
    }
    static QStringList labels(ChatScreen* screen) {
        QStringList texts;
        // Without a card the list stays empty, which differs from any real expectation, so shows()
        // simply tries again.
        if (PollView* view = card(screen))
            for (PollOptionRow* row : view->rows()) texts << row->accessibleName();
        return texts;
    }
    // Pulls until the side's screen shows the option labels.
    static bool shows(Side& side, ChatScreen* screen, const QStringList& expected) {
        return waitUntil([&] {
            await(side.session->pull());
            settle();
            return labels(screen) == expected;
        }, 8000);
    }
    static void vote(ChatScreen* screen, int option) {
        PollView* view = card(screen);
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body runs
        // on.
        ASSERT_NE(view, nullptr);
        QTest::mouseClick(view->rows()[option], Qt::LeftButton);
        settle();
    }
};

}  // namespace

TEST_F(PollLiveTest, EachVoterSeesTheCountsSharesAndTheirOwnChoice) {
    await(ann.session->sendPoll(chatId, QStringLiteral("Where do we eat on Friday?"),
                                {QStringLiteral("Pizza"), QStringLiteral("Sushi"), QStringLiteral("Salad")}, false, false));
    ChatScreen* annScreen = open(ann, annWindow);
    ChatScreen* bobScreen = open(bob, bobWindow);
    ChatScreen* caraScreen = open(cara, caraWindow);
    const QStringList none{"Pizza: 0 votes, 0%", "Sushi: 0 votes, 0%", "Salad: 0 votes, 0%"};
    ASSERT_TRUE(shows(bob, bobScreen, none));
    ASSERT_TRUE(shows(cara, caraScreen, none));
    // Nobody has voted yet, so there is nothing to list; the button is expected once votes are in.
    EXPECT_EQ(card(bobScreen)->votesButton(), nullptr);
    screens::save(bobWindow.get(), QStringLiteral("chat-cards-poll-open"), {900, 700});

    vote(bobScreen, 0);
    vote(caraScreen, 1);
    // Ann waits for both votes before giving hers: 1 of 2 voters is 50%, and no row says "your
    // choice" for her.
    ASSERT_TRUE(shows(ann, annScreen, {"Pizza: 1 vote, 50%", "Sushi: 1 vote, 50%", "Salad: 0 votes, 0%"}));
    vote(annScreen, 2);

    // 1 of 3 is 33.3%, shown as 33%. The three shares add up to 99 and are not adjusted to reach
    // 100.
    ASSERT_TRUE(shows(ann, annScreen,
                      {"Pizza: 1 vote, 33%", "Sushi: 1 vote, 33%", "Salad: 1 vote, 33%, your choice"}));
    ASSERT_TRUE(shows(bob, bobScreen,
                      {"Pizza: 1 vote, 33%, your choice", "Sushi: 1 vote, 33%", "Salad: 1 vote, 33%"}));
    ASSERT_TRUE(shows(cara, caraScreen,
                      {"Pizza: 1 vote, 33%", "Sushi: 1 vote, 33%, your choice", "Salad: 1 vote, 33%"}));
    ASSERT_NE(card(bobScreen)->votesButton(), nullptr);
    EXPECT_EQ(card(bobScreen)->facts().voters, 3);
    screens::save(bobWindow.get(), QStringLiteral("chat-cards-poll-voted"), {900, 700});

    // The votes sheet names everyone, "You" for the reader.
    const std::optional<ChatInfo> bobChat = bob.session->chatById(chatId);
    ASSERT_TRUE(bobChat);
    // The groups follow the order of the options, so index 0 is Pizza with Bob's own vote and
    // index 1 is Sushi with Cara's.
    const QList<poll_card::VoteGroup> groups = poll_card::voteGroups(card(bobScreen)->message(), *bobChat);
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].names, QStringList{"You"});
    EXPECT_EQ(groups[0].count, 1);
    EXPECT_EQ(groups[1].names.size(), 1);
    EXPECT_NE(groups[1].names[0], QStringLiteral("Former member"));
    QTest::mouseClick(card(bobScreen)->votesButton(), Qt::LeftButton);
    settle();
    QWidget* sheet = bobWindow->findChild<QWidget*>(QStringLiteral("poll-votes-sheet"));
    ASSERT_NE(sheet, nullptr);
    screens::save(bobWindow.get(), QStringLiteral("chat-cards-poll-votes-sheet"), {900, 700});
    // The sheet is closed so that the next click lands on the card again.
    bobWindow->pop();
    settle();

    // Bob changes to Sushi, then Cara withdraws: everyone sees it.
    vote(bobScreen, 1);
    // Bob's new choice replaces the old one, so there are still three voters: 2 of 3 is 66.7%,
    // shown as 67%.
    ASSERT_TRUE(shows(cara, caraScreen,
                      {"Pizza: 0 votes, 0%", "Sushi: 2 votes, 67%, your choice", "Salad: 1 vote, 33%"}));
    // A click on the option Cara already chose takes her vote back. Two voters remain, so one vote
    // each is 50%.
    vote(caraScreen, 1);
    ASSERT_TRUE(shows(ann, annScreen,
                      {"Pizza: 0 votes, 0%", "Sushi: 1 vote, 50%", "Salad: 1 vote, 50%, your choice"}));
}
