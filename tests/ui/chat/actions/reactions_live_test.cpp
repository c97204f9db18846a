// Reactions between two people's chat screens over a devserver hosted in this process: what one picks in
// the message menu shows under the other's bubble, picking another emoji replaces it, and picking the same
// one again takes it away.
#include <gtest/gtest.h>

#include "core/app/problem_texts.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "ui/chat/live_chat_fixture.h"
#include "support/fake_server.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/actions/message_menu.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Side;
using test::waitUntil;

class ReactionsLiveTest : public test::LiveChatTest {
protected:
    qint64 addChat() override {
        return server.state().addChat(QStringLiteral("group"), QStringLiteral("Choir"), ann.userId, {bob.userId}).id;
    }
    static int rowWithBody(ChatScreen* screen, const QString& body) {
        const MessageListModel* model = screen->listModel();
        for (int row = 0; row < model->rowCount(); ++row) {
            const MessageRowState state = model->stateOf(row);
            if (state.msg && state.msg->body() == body) return row;
        }
        return -1;
    }
    // Pulls until the side's screen shows the body with that reactions chip text.
    static bool shows(Side& side, ChatScreen* screen, const QString& body, const QString& chip) {
        return waitUntil([&] {
            await(side.session->pull());
            settle();
            const int row = rowWithBody(screen, body);
            return row >= 0 && screen->bubbleRowAt(row).reactions == chip;
        }, 8000);
    }
    static void pick(ChatScreen* screen, const QString& body, const QString& emoji) {
        const int row = rowWithBody(screen, body);
        ASSERT_GE(row, 0);
        const Msg msg = *screen->listModel()->stateOf(row).msg;
        await(MessageActions::of(screen)->menu(msg, std::nullopt, QStringLiteral("react:") + emoji));
        settle();
    }
};

}  // namespace

TEST_F(ReactionsLiveTest, AReactionShowsUnderTheOthersBubbleAndChangingItReplacesIt) {
    await(bob.session->sendText(chatId, QStringLiteral("Rehearsal moved to Thursday")));
    ChatScreen* annScreen = open(ann, annWindow);
    ChatScreen* bobScreen = open(bob, bobWindow);
    const QString body = QStringLiteral("Rehearsal moved to Thursday");
    ASSERT_TRUE(shows(ann, annScreen, body, QString()));

    pick(annScreen, body, QStringLiteral("👍"));
    ASSERT_TRUE(shows(bob, bobScreen, body, QStringLiteral("👍")));
    const int row = rowWithBody(bobScreen, body);
    EXPECT_EQ(bobScreen->bubbleRowAt(row).reactionWords, QStringLiteral("Reactions: 👍 1"));
    screens::save(bobScreen, QStringLiteral("chat-actions-reaction-received"), {900, 700});

    // Ann changes it: Bob sees the new one only.
    ASSERT_TRUE(shows(ann, annScreen, body, QStringLiteral("👍")));
    pick(annScreen, body, QStringLiteral("😂"));
    ASSERT_TRUE(shows(bob, bobScreen, body, QStringLiteral("😂")));

    // Picking the same one again takes it away.
    ASSERT_TRUE(shows(ann, annScreen, body, QStringLiteral("😂")));
    pick(annScreen, body, QStringLiteral("😂"));
    EXPECT_TRUE(shows(bob, bobScreen, body, QString()));
}
