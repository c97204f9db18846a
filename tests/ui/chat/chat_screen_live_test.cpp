// Two people's chat screens over a devserver hosted in this process: what one writes in the screen's
// composer shows in the other's open screen as a bubble row, a private quote goes along with a reply,
// and the screen's draft, reply and edit are the composer's.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include "core/app/problem_texts.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "ui/chat/live_chat_fixture.h"
#include "support/fake_server.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_bars.h"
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

class ChatScreenLiveTest : public test::LiveChatTest {
protected:
    static Composer* writerOf(ChatScreen* screen) {
        Composer* composer = screen->writer();
        EXPECT_NE(composer, nullptr);
        return composer;
    }
    static void send(ChatScreen* screen, const QString& text) {
        Composer* composer = writerOf(screen);
        QSignalSpy sent(composer, &Composer::sent);
        QTest::keyClicks(composer->field(), text);
        QTest::keyClick(composer->field(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    }
    // The list row of the message with this body, or -1.
    static int rowWithBody(ChatScreen* screen, const QString& body) {
        const MessageListModel* model = screen->listModel();
        for (int row = 0; row < model->rowCount(); ++row) {
            const MessageRowState state = model->stateOf(row);
            if (state.msg && state.msg->body() == body) return row;
        }
        return -1;
    }
    // Pulls until the side's open screen shows the body.
    static int arrive(Side& side, ChatScreen* screen, const QString& body) {
        int row = -1;
        waitUntil([&] {
            await(side.session->pull());
            settle();
            row = rowWithBody(screen, body);
            return row >= 0;
        }, 5000);
        return row;
    }
};

}  // namespace

TEST_F(ChatScreenLiveTest, WhatOneWritesShowsInTheOthersOpenScreenAndAQuoteGoesWithTheReply) {
    ChatScreen* annScreen = open(ann, annWindow);
    ChatScreen* bobScreen = open(bob, bobWindow);
    ASSERT_TRUE(writerOf(annScreen) && writerOf(bobScreen));
    EXPECT_TRUE(writerOf(annScreen)->isVisible());

    // Ann writes in her screen's composer; the text leaves the field and the screen's draft with it.
    send(annScreen, QStringLiteral("Are we still on for the market?"));
    EXPECT_EQ(annScreen->input(), QString());
    EXPECT_EQ(writerOf(annScreen)->text(), QString());

    // Bob's open screen shows it as a bubble of the other side, with its spoken label.
    const int row = arrive(bob, bobScreen, QStringLiteral("Are we still on for the market?"));
    ASSERT_GE(row, 0);
    const BubbleRow bubble = bobScreen->bubbleRowAt(row);
    EXPECT_EQ(bubble.form, BubbleForm::Bubble);
    EXPECT_FALSE(bubble.mine);
    EXPECT_EQ(bubble.body, QStringLiteral("Are we still on for the market?"));
    const QString label = bobScreen->listView()->delegate().label(*bobScreen->listModel(), row);
    EXPECT_EQ(label, BubblePainter::accessibleLabel(bubble));
    EXPECT_TRUE(label.contains(QStringLiteral("Are we still on for the market?"))) << label.toStdString();
    // Its height is the bubble's at the list's width.
    const QRect rect = bobScreen->listView()->rowRect(row);
    EXPECT_EQ(rect.height(), BubblePainter::sizeFor(bubble, rect.width()).height());

    // Bob replies to it through his screen.
    const Msg asked = *bobScreen->listModel()->stateOf(row).msg;
    bobScreen->setReplyTo(asked);
    ASSERT_TRUE(writerOf(bobScreen)->replyTo().has_value());
    EXPECT_EQ(writerOf(bobScreen)->replyBar()->title(), QStringLiteral("Replying to @ann"));
    send(bobScreen, QStringLiteral("Yes, ten o'clock"));
    EXPECT_FALSE(bobScreen->replyTo());

    // Ann's open screen shows the reply with its quote line: her own message.
    const int answer = arrive(ann, annScreen, QStringLiteral("Yes, ten o'clock"));
    ASSERT_GE(answer, 0);
    const BubbleRow reply = annScreen->bubbleRowAt(answer);
    ASSERT_TRUE(reply.quote.has_value());
    EXPECT_EQ(reply.quote->title, QStringLiteral("You"));
    EXPECT_EQ(reply.quote->text, QStringLiteral("Are we still on for the market?"));

    // A private quote from another chat, handed to Bob's screen, goes with his next message.
    const Json quote{{"id", "q1"}, {"b", "Stall 14 has the good apples"}, {"in", "Market crew"}};
    bobScreen->setQuote(quote);
    EXPECT_EQ(writerOf(bobScreen)->quote(), quote);
    EXPECT_TRUE(writerOf(bobScreen)->quoteBar()->isVisible());
    send(bobScreen, QStringLiteral("I'll bring bags"));
    EXPECT_FALSE(bobScreen->quote());
    const int quoted = arrive(ann, annScreen, QStringLiteral("I'll bring bags"));
    ASSERT_GE(quoted, 0);
    const BubbleRow privately = annScreen->bubbleRowAt(quoted);
    ASSERT_TRUE(privately.quote.has_value());
    EXPECT_EQ(privately.quote->title, QStringLiteral("Replying privately · Market crew"));
    EXPECT_EQ(privately.quote->text, QStringLiteral("Stall 14 has the good apples"));

    // Ann answers with a reply open, as she would see it.
    annScreen->setReplyTo(*annScreen->listModel()->stateOf(quoted).msg);
    QTest::keyClicks(writerOf(annScreen)->field(), QStringLiteral("Perfect, see you at the gate"));
    // The reply bar has grown to its full height.
    waitUntil([] { return false; }, 400);
    settle();
    screens::save(annScreen, QStringLiteral("chat-screen-conversation"), {900, 700});
}

TEST_F(ChatScreenLiveTest, TheScreensDraftReplyAndEditAreTheComposers) {
    await(ann.session->setChatLocal(chatId, Json{{"draft", "half a thought"}}));
    // Older talk, enough to scroll.
    for (int i = 0; i < 40; ++i)
        await(ann.store->putMessage(Json{{"id", QStringLiteral("old-%1").arg(i).toStdString()}, {"chat_id", chatId},
                                         {"kind", "text"}, {"status", 3}, {"body", "earlier"},
                                         {"at", QStringLiteral("2026-01-05T10:%1:00Z").arg(i, 2, 10, QLatin1Char('0')).toStdString()}}));
    await(ann.session->sendText(chatId, QStringLiteral("first try")));
    ChatScreen* screen = open(ann, annWindow);
    Composer* composer = writerOf(screen);
    ASSERT_TRUE(composer);
    // The stored draft comes back into the field, caret at its end.
    EXPECT_EQ(composer->text(), QStringLiteral("half a thought"));
    EXPECT_EQ(composer->field()->textCursor().position(), int(QStringLiteral("half a thought").size()));

    // Typing is the screen's input.
    QTest::keyClicks(composer->field(), QStringLiteral("!"));
    EXPECT_EQ(screen->input(), QStringLiteral("half a thought!"));

    // An edit started by the screen shows in the composer; Escape restores the draft.
    const int row = rowWithBody(screen, QStringLiteral("first try"));
    ASSERT_GE(row, 0);
    const Msg mine = *screen->listModel()->stateOf(row).msg;
    screen->startEdit(mine);
    EXPECT_EQ(composer->text(), QStringLiteral("first try"));
    EXPECT_TRUE(composer->editing().has_value());
    EXPECT_EQ(composer->replyBar()->title(), QStringLiteral("Editing"));
    // Escape in the field reaches the screen, which ends the edit.
    ASSERT_TRUE(composer->field()->hasFocus());
    QTest::keyClick(composer->field(), Qt::Key_Escape);
    EXPECT_FALSE(composer->editing().has_value());
    EXPECT_EQ(composer->text(), QStringLiteral("half a thought!"));
    EXPECT_EQ(screen->input(), QStringLiteral("half a thought!"));

    // Sending from far up goes back to the newest message.
    MessageListView* list = screen->listView();
    list->jumpTo(list->maxOffset());
    ASSERT_TRUE(screen->away());
    composer->setText(QString());
    send(screen, QStringLiteral("back at the bottom"));
    EXPECT_EQ(list->offset(), 0);
    QTest::keyClicks(composer->field(), QStringLiteral("half a thought!"));

    // Closing keeps the draft the composer holds.
    annWindow.reset();
    settle();
    EXPECT_EQ(json::optString(ann.session->chatById(chatId)->local(), "draft"), QStringLiteral("half a thought!"));
}

TEST_F(ChatScreenLiveTest, ShiftClickSelectsAndPendingRowsIgnoreThePointer) {
    await(bob.session->sendText(chatId, QStringLiteral("one")));
    await(bob.session->sendText(chatId, QStringLiteral("two")));
    await(ann.session->pull());
    ChatScreen* screen = open(ann, annWindow);
    int menus = 0;
    screen->onMessageMenu = [&](const Msg&, BubbleAction, const QPoint&) { ++menus; };
    const int row = rowWithBody(screen, QStringLiteral("one"));
    ASSERT_GE(row, 0);
    MessageListView* list = screen->listView();
    const QPoint inBubble = BubblePainter::frameRect(screen->bubbleRowAt(row), list->rowRect(row)).center().toPoint();

    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, inBubble);
    EXPECT_EQ(screen->selected(), QSet<QString>({json::string(screen->listModel()->stateOf(row).msg->row(), "id")}));
    // While selecting a right click toggles too, and opens no menu.
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, inBubble);
    EXPECT_TRUE(screen->selected().isEmpty());
    EXPECT_EQ(menus, 0);
    // Outside selection a right click on the bubble asks for the menu; beside it nothing happens.
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, inBubble);
    EXPECT_EQ(menus, 1);
    const QRect rect = list->rowRect(row);
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(rect.right() - 2, rect.center().y()));
    EXPECT_EQ(menus, 1);

    // A pending row of mine answers neither selection nor menus.
    await(ann.store->putMessage(Json{{"id", "local-1"}, {"chat_id", chatId}, {"kind", "text"}, {"mine", true},
                                     {"pending", true}, {"body", "on its way"}, {"at", "2099-01-01T00:00:00Z"}}));
    await(ann.session->loadCachedChats());
    await(screen->reload());
    settle();
    const int pending = rowWithBody(screen, QStringLiteral("on its way"));
    ASSERT_GE(pending, 0);
    ASSERT_TRUE(screen->bubbleRowAt(pending).pending);
    const QPoint onPending =
        BubblePainter::frameRect(screen->bubbleRowAt(pending), list->rowRect(pending)).center().toPoint();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, onPending);
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, onPending);
    EXPECT_TRUE(screen->selected().isEmpty());
    EXPECT_EQ(menus, 1);
}
