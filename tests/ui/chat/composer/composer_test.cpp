// The composer over real sessions of two people on a devserver hosted in this process: keys, sending,
// replies with their quote, edits with the draft kept, asking the chat's assistant and its offer, the
// read-only notices, and pictures of every state.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_bars.h"
#include "ui/kit/badges.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

using test::await;
using test::Side;
using test::waitUntil;

// Runs composers for two people, ann and bob, who share a direct chat on a devserver in this
// process. A test mounts a composer on a page, drives it with key and mouse events, and waits for
// its signals or for rows in the side's store. What reached the other person is checked by pulling
// on that side first. Sending and asking finish later than the key press, so checks that something
// happened use waitUntil(), and checks that nothing happened come after idle().
class ComposerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    std::unique_ptr<Navigator> navigator;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        problems::forgetForTests();
        chatId = annAndBobInADirectChat(ann, bob);
        navigator = std::make_unique<Navigator>();
        navigator->resize(900, 600);
        navigator->show();
    }
    // Composers hold a plain pointer to their side's session, so the navigator and its pages are
    // destroyed before the sides are closed.
    void TearDown() override {
        hideToasts();
        navigator.reset();
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // A page holding the side's composer for the chat at its bottom, on top of the navigator.
    Composer* mount(Side& side, qint64 chat) {
        // The navigator takes the page, and the page owns the composer. A further mount() puts
        // another page on top and leaves the earlier composer alive beneath it.
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        auto* composer = new Composer(side.session.get(), chat, page);
        layout->addWidget(composer);
        navigator->push(page, QStringLiteral("chat"));
        screens::settle();
        return composer;
    }
    // Sends one key event per character, so the field's tidying runs as it would for a person
    // typing, unlike with setText().
    static void type(Composer* composer, const QString& text) { QTest::keyClicks(composer->field(), text); }
    static void enter(Composer* composer, Qt::KeyboardModifiers held = Qt::NoModifier) {
        QTest::keyClick(composer->field(), Qt::Key_Return, held);
    }
    // Waits out the whole time, as the condition never holds. It gives an unwanted send the chance
    // to show up before a test says there was none.
    static void idle(int ms = 100) { waitUntil([] { return false; }, ms); }
    static QString popupText() { return currentPopup() ? currentPopup()->text() : QString(); }

    // The parse result is used unchecked, so the row has to be valid JSON. The chat exists in this
    // side's store alone; the server is not told of it.
    void putChat(Side& side, qint64 id, const char* row) {
        await(side.store->putChat(id, *json::parse(row)));
        await(side.session->loadCachedChats());
    }
    // Changes the rule on the server itself, then refreshes ann's chats so that her session knows
    // it. Bob's session is not refreshed.
    void allowAi(bool allowed) {
        server.state().chat(chatId)->policy["ai_allowed"] = allowed;
        await(ann.session->refreshChats());
    }
    // Sets ann's own switch and the assistant's name for this chat. It does not touch the chat's
    // rule, so a question is answered only when allowAi(true) has been called as well.
    void assistantOn() {
        await(ann.session->setChatLocal(chatId, Json{{"ai", true}, {"ai_name", "Max"}}));
    }
    // Pulls before reading, so the list shows what came through the server.
    QStringList pulledBodies(Side& side) {
        await(side.session->pull());
        return side.bodies(chatId);
    }
};

TEST_F(ComposerTest, EnterSendsOnceAndBlankTextNothing) {
    Composer* composer = mount(ann, chatId);
    QSignalSpy sent(composer, &Composer::sent);

    enter(composer);
    type(composer, QStringLiteral("   "));
    enter(composer);
    idle();
    EXPECT_EQ(composer->text(), QStringLiteral("   "));  // kept as it was, no line break added
    EXPECT_TRUE(ann.rows(chatId).empty());
    // Blank text counts as nothing to send, so the microphone stays in place of the send button.
    EXPECT_TRUE(composer->micButton()->isVisible());

    composer->field()->clear();
    type(composer, QStringLiteral("hello bob"));
    EXPECT_TRUE(composer->sendButton()->isVisible());
    enter(composer);
    // The second Enter comes before the first send is known to be done, and must not produce a
    // second message.
    enter(composer);
    // Waits for at least one, so that a double send is reported by the exact count below and not
    // as a timeout.
    ASSERT_TRUE(waitUntil([&] { return sent.count() >= 1; }));
    idle();
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(ann.bodies(chatId), QStringList({"hello bob"}));
    EXPECT_TRUE(composer->text().isEmpty());
    EXPECT_TRUE(composer->field()->hasFocus());

    EXPECT_EQ(pulledBodies(bob), QStringList({"hello bob"}));
}

TEST_F(ComposerTest, ShiftEnterBreaksTheLineAndLeadingBreaksAreTidied) {
    Composer* composer = mount(ann, chatId);
    QSignalSpy sent(composer, &Composer::sent);

    enter(composer, Qt::ShiftModifier);  // at the very start: removed at once
    EXPECT_EQ(composer->text(), QString());
    EXPECT_EQ(composer->field()->textCursor().position(), 0);

    type(composer, QStringLiteral("one"));
    // Three breaks leave two empty lines, the most that tidying keeps, and the fourth is taken out
    // again. The caret ends at 3 letters + 3 breaks = 6.
    for (int i = 0; i < 4; ++i) enter(composer, Qt::ShiftModifier);
    EXPECT_EQ(composer->text(), QStringLiteral("one\n\n\n"));  // the fourth break was undone
    EXPECT_EQ(composer->field()->textCursor().position(), 6);
    QTest::keyClick(composer->field(), Qt::Key_Enter, Qt::KeypadModifier);  // the keypad's Enter breaks too
    // The keypad's break is one too many and is tidied away as well. That the text is still there
    // shows that the key did not send it.
    EXPECT_EQ(composer->text(), QStringLiteral("one\n\n\n"));
    type(composer, QStringLiteral("two"));
    // "one", two empty lines and "two" make four.
    EXPECT_EQ(composer->field()->visibleLines(), 4);

    enter(composer);
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    EXPECT_EQ(ann.bodies(chatId), QStringList({"one\n\n\ntwo"}));
}

TEST_F(ComposerTest, FieldGrowsToSixLinesThenScrolls) {
    Composer* composer = mount(ann, chatId);
    const int one = composer->field()->height();
    composer->setText(QStringLiteral("1\n2\n3"));
    EXPECT_EQ(composer->field()->visibleLines(), 3);
    EXPECT_GT(composer->field()->height(), one);
    composer->setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9"));
    EXPECT_EQ(composer->field()->visibleLines(), 6);
    // Nine lines are already past the limit of six, so eleven must give the same height.
    const int six = composer->field()->height();
    composer->setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11"));
    EXPECT_EQ(composer->field()->height(), six);
}

TEST_F(ComposerTest, ReplyGoesWithItsQuoteToTheOtherSide) {
    await(ann.session->sendText(chatId, QStringLiteral("lunch at noon?")));
    ASSERT_EQ(pulledBodies(bob), QStringList({"lunch at noon?"}));
    // Taken from bob's own store, since a reply quotes the row as the person replying has it.
    const Msg asked(bob.rowWithBody(chatId, QStringLiteral("lunch at noon?")));

    Composer* composer = mount(bob, chatId);
    QSignalSpy sent(composer, &Composer::sent);
    composer->startReply(asked);
    EXPECT_TRUE(composer->field()->hasFocus());
    EXPECT_EQ(composer->replyBar()->title(), QStringLiteral("Replying to @ann"));
    EXPECT_EQ(composer->replyBar()->line(), QStringLiteral("lunch at noon?"));
    type(composer, QStringLiteral("yes, see you"));
    enter(composer);
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    // The reply is used up by the send, so the next message would go without a quote.
    EXPECT_FALSE(composer->replyTo());

    // The quote is read from the row that ann receives, which proves that it travelled with the
    // message and is not just kept on bob's side.
    await(ann.session->pull());
    const Json reply = ann.rowWithBody(chatId, QStringLiteral("yes, see you"));
    ASSERT_TRUE(reply.is_object());
    const std::optional<Json> quote = Msg(reply).reply();
    ASSERT_TRUE(quote);
    // The quote's id matches the id in bob's copy of the message, and "b" carries the quoted text.
    EXPECT_EQ(json::string(*quote, "id"), json::string(asked.row(), "id"));
    EXPECT_EQ(json::string(*quote, "b"), QStringLiteral("lunch at noon?"));
}

TEST_F(ComposerTest, ReplyBarNamesTheSenderOrWhatWasSent) {
    Composer* composer = mount(ann, chatId);
    struct Case {
        const char* row;
        const char* title;
        const char* line;
    };
    // Sender 999 is not a member of the chat, so the title falls back to a general one. A picture
    // without text shows its kind as the line. Each startReply() replaces the reply before it,
    // with no cancel in between.
    for (const Case& c : {
             Case{R"({"id": "m1", "mine": true, "body": "my own words"})", "Replying to yourself", "my own words"},
             Case{R"({"id": "m2", "from": 999, "body": "who was it"})", "Replying to message", "who was it"},
             Case{R"({"id": "m3", "from": 999, "kind": "image", "body": ""})", "Replying to message", "image"},
         }) {
        composer->startReply(Msg(*json::parse(c.row)));
        EXPECT_EQ(composer->replyBar()->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(composer->replyBar()->line(), QString::fromUtf8(c.line));
    }
    composer->cancelReplyOrEdit();
    EXPECT_FALSE(composer->replyTo());
}

TEST_F(ComposerTest, EditKeepsTheDraftAndPutsItBackWithTheCaretAtTheEnd) {
    await(ann.session->sendText(chatId, QStringLiteral("see you at 5")));
    ASSERT_EQ(pulledBodies(bob), QStringList({"see you at 5"}));
    const Msg mine(ann.rowWithBody(chatId, QStringLiteral("see you at 5")));
    // The two spaces at the end matter: the field must get all 14 characters back, while
    // draftToKeep() gives the 12 without them.
    const QString draft = QStringLiteral("half-written  ");

    Composer* composer = mount(ann, chatId);
    QSignalSpy sent(composer, &Composer::sent);
    type(composer, draft);
    composer->startEdit(mine);
    EXPECT_EQ(composer->text(), QStringLiteral("see you at 5"));
    EXPECT_EQ(composer->replyBar()->title(), QStringLiteral("Editing"));
    EXPECT_EQ(composer->sendButton()->toolTip(), QStringLiteral("Save edit"));
    // While an edit is open the field holds the old message, so there is no draft to keep from it.
    EXPECT_EQ(composer->draftToKeep(), std::nullopt);
    composer->startEdit(mine);  // a second edit keeps the draft from before the first
    EXPECT_EQ(composer->draftBeforeEdit(), draft);

    composer->cancelReplyOrEdit();
    EXPECT_EQ(composer->text(), draft);
    // The caret goes to 14, behind the spaces, so typing carries on where the draft stopped.
    EXPECT_EQ(composer->field()->textCursor().position(), draft.size());
    EXPECT_FALSE(composer->editing());
    EXPECT_EQ(composer->draftToKeep(), QStringLiteral("half-written"));

    // Saving blank text does nothing: the edit stays open.
    composer->startEdit(mine);
    composer->field()->selectAll();
    type(composer, QStringLiteral("  "));
    // In an edit the send button stays even for blank text, where a new message would show the
    // microphone.
    EXPECT_TRUE(composer->sendButton()->isVisible());
    enter(composer);
    idle();
    EXPECT_TRUE(composer->editing());
    EXPECT_EQ(sent.count(), 0);

    composer->field()->selectAll();
    // Typing over the selection replaces the blank text, so the edit that was left open is the one
    // saved here.
    type(composer, QStringLiteral("see you at 6"));
    enter(composer);
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    EXPECT_EQ(composer->text(), draft);
    EXPECT_EQ(composer->field()->textCursor().position(), draft.size());
    EXPECT_FALSE(composer->editing());
    // One entry on either side: the edit changed the row and did not add a second.
    EXPECT_EQ(ann.bodies(chatId), QStringList({"see you at 6"}));
    EXPECT_EQ(pulledBodies(bob), QStringList({"see you at 6"}));
}

TEST_F(ComposerTest, StartingAReplyDuringAnEditPutsTheDraftBack) {
    Composer* composer = mount(ann, chatId);
    composer->setText(QStringLiteral("draft"));
    // Neither this row nor the one replied to is in the store; the composer works from the message
    // it is handed.
    composer->startEdit(Msg(*json::parse(R"({"id": "e1", "mine": true, "body": "old"})")));
    composer->startReply(Msg(*json::parse(R"({"id": "r1", "from": 999, "body": "question"})")));
    // Starting the reply closes the edit first, so the draft is back in the field and becomes the
    // text of the reply.
    EXPECT_EQ(composer->text(), QStringLiteral("draft"));
    EXPECT_FALSE(composer->editing());
    EXPECT_EQ(composer->replyBar()->title(), QStringLiteral("Replying to message"));
}

TEST_F(ComposerTest, AFailedSendToastsAndLeavesTheFailedRow) {
    // The chat is in ann's store but unknown to the server, which makes the send fail.
    putChat(ann, 777, R"({"id": 777, "type": "direct", "member_count": 2, "other": {"username": "zed"}})");
    Composer* composer = mount(ann, 777);
    QSignalSpy failed(composer, &Composer::failed);
    type(composer, QStringLiteral("anyone there?"));
    enter(composer);
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
    // The popup shows the same text that the signal carries.
    EXPECT_EQ(popupText(), failed.at(0).at(0).toString());
    // The field is emptied even though the send failed; the words are kept in the failed row,
    // checked below.
    EXPECT_TRUE(composer->text().isEmpty());
    const std::vector<Json> rows = ann.rows(777);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::string(rows[0], "body"), QStringLiteral("anyone there?"));
    EXPECT_TRUE(Msg(rows[0]).failed());
}

TEST_F(ComposerTest, SendWaitsForAPasteAtMostOneAndAHalfSeconds) {
    Composer* composer = mount(ann, chatId);
    QSignalSpy sent(composer, &Composer::sent);
    // An open paste holds back the send, so the Enter below is remembered and nothing goes out
    // yet.
    composer->beginPaste();
    type(composer, QStringLiteral("before"));
    enter(composer);
    idle();
    EXPECT_EQ(sent.count(), 0);
    type(composer, QStringLiteral(" pasted"));  // the paste lands
    // Ending the paste releases the send. The text is read at that moment and not at the Enter, so
    // what arrived in between goes along: "before" + " pasted".
    composer->endPaste();
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    EXPECT_EQ(ann.bodies(chatId), QStringList({"before pasted"}));

    // The clock is switched before the paste and the Enter, so that the limit is measured in
    // manual time.
    ClockTimer::useManualTimeForTest(true);
    composer->beginPaste();
    type(composer, QStringLiteral("slow"));
    enter(composer);
    ClockTimer::advanceForTest(1499ms);
    idle(50);
    EXPECT_EQ(sent.count(), 1);
    // 1499 ms were not enough, and this one makes 1500. The paste is not ended here, so the limit
    // alone lets the text go.
    ClockTimer::advanceForTest(1ms);
    ClockTimer::useManualTimeForTest(false);
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 2; }));
    EXPECT_EQ(ann.bodies(chatId), QStringList({"before pasted", "slow"}));
}

TEST_F(ComposerTest, QuestionsGoToTheAssistantAfterTheWarningOnce) {
    // Both are needed for a question to run: the chat's rule on the server and ann's own switch.
    allowAi(true);
    assistantOn();
    Composer* composer = mount(ann, chatId);
    EXPECT_EQ(composer->hint(), QStringLiteral("Message (\"Max, …\" asks the AI)"));
    EXPECT_TRUE(composer->findChild<QWidget*>("ai-toggle")->isVisible());

    // Declining keeps the question.
    type(composer, QStringLiteral("Max, what's for lunch?"));
    enter(composer);
    // The warning is asked on the navigator, so its buttons are looked for there and not under the
    // composer.
    ASSERT_TRUE(waitUntil([&] { return navigator->findChild<QPushButton*>("confirm-no") != nullptr; }));
    QTest::mouseClick(navigator->findChild<QPushButton*>("confirm-no"), Qt::LeftButton);
    idle();
    EXPECT_EQ(composer->text(), QStringLiteral("Max, what's for lunch?"));
    EXPECT_TRUE(ann.rows(chatId).empty());

    // Declining did not count as having been warned, so the same Enter brings the warning again.
    enter(composer);
    ASSERT_TRUE(waitUntil([&] { return navigator->findChild<QPushButton*>("confirm-yes") != nullptr; }));
    auto* yes = navigator->findChild<QPushButton*>("confirm-yes");
    EXPECT_EQ(yes->text(), QStringLiteral("Ask"));
    QTest::mouseClick(yes, Qt::LeftButton);
    // The checks from here to the refusal need the answer to be still on its way, so they follow
    // at once with no idle() between them.
    ASSERT_TRUE(waitUntil([&] { return composer->asking(); }));
    EXPECT_TRUE(composer->text().isEmpty());
    EXPECT_TRUE(composer->findChild<QWidget*>("ai-asking")->isVisible());

    // A second question while the first runs is refused, and its text stays.
    type(composer, QStringLiteral("Max, and dessert?"));
    enter(composer);
    EXPECT_EQ(popupText(), QStringLiteral("Max is still answering the last question."));
    EXPECT_EQ(composer->text(), QStringLiteral("Max, and dessert?"));

    ASSERT_TRUE(waitUntil([&] { return !composer->asking(); }));
    // The name and comma are cut from the question. It goes in as one row and the answer as
    // another, and the refused second question left none.
    EXPECT_EQ(ann.bodies(chatId), QStringList({"✨ what's for lunch?", "You asked: what's for lunch?"}));
    EXPECT_EQ(Msg(ann.rowWithBody(chatId, QStringLiteral("You asked: what's for lunch?"))).kind(), "ai");
    // The consent is kept in the store, which is why the next question starts without a warning.
    EXPECT_EQ(await(ann.store->meta(QStringLiteral("ai_warned"))), Json(true));

    // In ask mode the whole text is the question, and the warning is not shown again.
    composer->field()->clear();
    QTest::mouseClick(composer->findChild<QWidget*>("ai-toggle"), Qt::LeftButton);
    EXPECT_TRUE(composer->askMode());
    EXPECT_EQ(composer->hint(), QStringLiteral("Ask Max (only this goes to the AI)"));
    type(composer, QStringLiteral("any tea?"));
    EXPECT_EQ(composer->sendButton()->toolTip(), QStringLiteral("Ask Max"));
    enter(composer);
    // Two rows from the first question and two from this one.
    ASSERT_TRUE(waitUntil([&] { return ann.bodies(chatId).size() == 4; }));
    // Ask mode holds for one question and then switches itself off.
    EXPECT_FALSE(composer->askMode());
    EXPECT_EQ(ann.bodies(chatId).mid(2), QStringList({"✨ any tea?", "You asked: any tea?"}));
    // Bob gets the questions and the answers alike, as they are ordinary rows of the chat to him.
    EXPECT_EQ(pulledBodies(bob).size(), 4);
}

TEST_F(ComposerTest, AQuestionIsAskedOnceAndKeepsTheReplyForTheNextMessage) {
    allowAi(true);
    assistantOn();
    // Marks the warning as given, so that the question runs without a confirmation.
    await(ann.store->setMeta(QStringLiteral("ai_warned"), Json(true)));
    Composer* composer = mount(ann, chatId);
    composer->startReply(Msg(*json::parse(R"({"id": "r1", "from": 999, "body": "question"})")));
    // The name also counts in lower case and with a colon, and is cut off in the same way.
    type(composer, QStringLiteral("max: summarise"));
    enter(composer);
    enter(composer);  // a double Enter asks once
    ASSERT_TRUE(waitUntil([&] { return ann.bodies(chatId).size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !composer->asking(); }));
    idle();
    EXPECT_EQ(ann.bodies(chatId), QStringList({"✨ summarise", "You asked: summarise"}));
    // The question did not use up the reply; it stays for the next message.
    EXPECT_TRUE(composer->replyTo());
}

TEST_F(ComposerTest, AQuestionIsRefusedOnceTheChatNoLongerAllowsTheAssistant) {
    assistantOn();  // on here from before, but the chat's rules do not allow it
    await(ann.store->setMeta(QStringLiteral("ai_warned"), Json(true)));
    Composer* composer = mount(ann, chatId);
    type(composer, QStringLiteral("Max, read the chat"));
    enter(composer);
    // There is no dialog to wait for: the refusal comes as a popup, with the text left in the
    // field.
    idle();
    EXPECT_EQ(popupText(), QStringLiteral("The owner of this chat hasn't allowed AI here."));
    EXPECT_EQ(composer->text(), QStringLiteral("Max, read the chat"));
    EXPECT_TRUE(ann.rows(chatId).empty());
    // The session refuses as well when asked directly, so the rule does not depend on the
    // composer's check.
    EXPECT_THROW(await(ann.session->askAi(chatId, QStringLiteral("read the chat"))), std::runtime_error);
    EXPECT_TRUE(ann.rows(chatId).empty());
}

TEST_F(ComposerTest, TheOfferShowsOnceThenTheTextGoesAsAMessage) {
    // The chat allows the assistant but ann has not switched it on, and that is the case in which
    // the offer is made.
    allowAi(true);
    Composer* composer = mount(ann, chatId);
    QSignalSpy sent(composer, &Composer::sent);
    QSignalSpy settings(composer, &Composer::aiSettingsRequested);
    type(composer, QStringLiteral("hey AI, what's new?"));
    enter(composer);
    idle();
    ASSERT_TRUE(composer->offerBar()->isVisible());
    EXPECT_EQ(composer->offerBar()->text(),
              QStringLiteral("Add Zuli to this chat? The AI isn't in it, so this would go to the chat as a normal "
                             "message."));
    EXPECT_EQ(composer->text(), QStringLiteral("hey AI, what's new?"));
    EXPECT_TRUE(ann.rows(chatId).empty());

    QTest::mouseClick(composer->findChild<QPushButton*>("ai-offer-add"), Qt::LeftButton);
    // The button just asks for the settings to be opened. It does not switch the assistant on, so
    // the next Enter sends the text as a normal message.
    EXPECT_EQ(settings.count(), 1);
    EXPECT_FALSE(composer->offerBar()->isVisible());
    enter(composer);  // the offer is made once per screen
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    EXPECT_EQ(ann.bodies(chatId), QStringList({"hey AI, what's new?"}));
}

TEST_F(ComposerTest, ReadOnlyChatsShowTheFirstNoticeThatHolds) {
    struct Case {
        qint64 id;
        const char* row;
        const char* notice;  // empty: the composer
    };
    // The rows overlap on purpose to show the order: 801 is a copy and also left behind, and the
    // copy wins; 802 is left behind with one member, and left behind wins over gone. 804 matches
    // none of them and keeps the field.
    for (const Case& c : {
             Case{801, R"({"id": 801, "type": "direct", "copy_of": 5, "copy_from": "carol", "left_behind": true})",
                  "copy-bar"},
             Case{802, R"({"id": 802, "type": "direct", "left_behind": true, "member_count": 1})", "left-behind-bar"},
             Case{803, R"({"id": 803, "type": "direct", "member_count": 1})", "gone-bar"},
             Case{804, R"({"id": 804, "type": "direct", "member_count": 2, "other": {"username": "x"}})", ""},
         }) {
        putChat(ann, c.id, c.row);
        Composer* composer = mount(ann, c.id);
        const QString expected = QString::fromUtf8(c.notice);
        // No notice gives an empty name, which equals the empty string of the last case.
        EXPECT_EQ(composer->notice() ? composer->notice()->objectName() : QString(), expected) << c.id;
        EXPECT_EQ(composer->field()->isVisible(), expected.isEmpty()) << c.id;
    }
    EXPECT_EQ(CopyBar::textFor(QStringLiteral("carol")),
              QStringLiteral("A copy of a chat from @carol. Only you see it, and nobody can write here."));
    EXPECT_EQ(CopyBar::textFor(std::nullopt),
              QStringLiteral("A copy of a chat. Only you see it, and nobody can write here."));
}

TEST_F(ComposerTest, EmojiGoesIntoTheSelectionWithoutTakingFocus) {
    Composer* composer = mount(ann, chatId);
    composer->setText(QStringLiteral("I am happy"));
    QTextCursor cursor = composer->field()->textCursor();
    // Positions 5 to 10 select "happy".
    cursor.setPosition(5);
    cursor.setPosition(10, QTextCursor::KeepAnchor);
    composer->field()->setTextCursor(cursor);
    composer->insertEmoji(QStringLiteral("😀"));
    EXPECT_EQ(composer->text(), QStringLiteral("I am 😀"));
    // The emoji takes two UTF-16 units, so the caret is at 5 + 2 = 7.
    EXPECT_EQ(composer->field()->textCursor().position(), 7);
}

TEST_F(ComposerTest, ALongPressOnSendSchedulesInsteadOfSending) {
    Composer* composer = mount(ann, chatId);
    QSignalSpy later(composer, &Composer::sendLaterRequested);
    QSignalSpy sent(composer, &Composer::sent);
    composer->setText(QStringLiteral("tomorrow at nine"));
    ClockTimer::useManualTimeForTest(true);
    // The button is held for 500 ms of manual time. The release that follows must not count as a
    // click, or the text would be sent too.
    auto hold = [&] {
        QTest::mousePress(composer->sendButton(), Qt::LeftButton);
        ClockTimer::advanceForTest(500ms);
        QTest::mouseRelease(composer->sendButton(), Qt::LeftButton);
    };
    hold();
    EXPECT_EQ(later.count(), 1);
    composer->startEdit(Msg(*json::parse(R"({"id": "e1", "mine": true, "body": "old"})")));
    hold();  // does nothing while editing, and saves nothing
    EXPECT_EQ(later.count(), 1);
    EXPECT_TRUE(composer->editing());
    // The switch is shared by the whole process, so it is put back before the last wait and the
    // tests that follow.
    ClockTimer::useManualTimeForTest(false);
    idle();
    EXPECT_EQ(sent.count(), 0);
    EXPECT_TRUE(ann.rows(chatId).empty());
}

// ---- Pictures ----

// The chat's background behind the composer, read from the theme at every paint.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), AppColors::chatBackground()); }
};

// Uses the same two people and chat, but the composers are made without a parent and shown on a
// page of their own instead of the navigator.
class ComposerPictures : public ComposerTest {
protected:
    // The composer under an empty stretch of chat, as wide as a chat pane.
    void picture(Composer* composer, const QString& state) {
        auto* page = new Backdrop;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        // The page takes over the composer and deletes it at the end, so the caller's pointer is
        // no longer valid after picture().
        composer->setParent(page);
        layout->addWidget(composer);
        const screens::Pair pair = screens::save(page, QStringLiteral("chat-composer-") + state, QSize(760, 300));
        EXPECT_FALSE(pair.light.isNull());
        // Equal pictures would mean that the composer or its background did not follow the change
        // of theme.
        EXPECT_NE(pair.light, pair.dark);
        delete page;
    }
};

TEST_F(ComposerPictures, EveryState) {
    // Makes a composer that nobody owns yet; picture() has to be given it, or it leaks.
    auto make = [&](qint64 chat) { return new Composer(ann.session.get(), chat); };

    picture(make(chatId), QStringLiteral("empty"));

    Composer* typing = make(chatId);
    typing->setText(QStringLiteral("Shall we meet at the station at ten?"));
    picture(typing, QStringLiteral("typing"));

    Composer* lines = make(chatId);
    lines->setText(QStringLiteral("Shopping list:\n- bread\n- milk\n- apples\n- tea\n- rice\n- soap\n- eggs"));
    picture(lines, QStringLiteral("multiline"));

    Composer* reply = make(chatId);
    reply->startReply(Msg(*json::parse(R"({"id": "r1", "from": 999, "body": "Are you coming to the party on )"
                                       R"(Saturday evening? Bring something to drink if you can, and a friend."})")));
    picture(reply, QStringLiteral("reply"));

    Composer* edit = make(chatId);
    edit->setText(QStringLiteral("a draft"));
    // The draft is set first, so the picture shows an edit that has put a draft aside.
    edit->startEdit(Msg(*json::parse(R"({"id": "e1", "mine": true, "body": "See you at 5"})")));
    picture(edit, QStringLiteral("edit"));

    Composer* quote = make(chatId);
    quote->setQuote(*json::parse(R"({"id": "q1", "b": "Who brings the cake?", "in": "Family"})"));
    picture(quote, QStringLiteral("private-quote"));

    allowAi(true);
    Composer* offer = make(chatId);
    offer->setText(QStringLiteral("hey AI, what's new?"));
    // Sending is what brings up the offer. It is awaited so that the bar is there for the picture,
    // and it has to come before assistantOn(), after which the text would be asked as a question.
    await(offer->send());
    picture(offer, QStringLiteral("ai-offer"));

    // From here on the assistant is on for this chat, so the pictures of the plain composer have
    // to be taken above.
    assistantOn();
    picture(make(chatId), QStringLiteral("ai-on"));
    Composer* ask = make(chatId);
    ask->setAskMode(true);
    ask->setText(QStringLiteral("What did we decide about Saturday?"));
    picture(ask, QStringLiteral("ask-mode"));

    // The chats have to be stored and loaded before make() builds their composers, as the notice
    // is chosen from the chat's row.
    putChat(ann, 801, R"({"id": 801, "type": "direct", "copy_of": 5, "copy_from": "carol"})");
    putChat(ann, 802, R"({"id": 802, "type": "direct", "left_behind": true, "other": {"username": "x"}})");
    putChat(ann, 803, R"({"id": 803, "type": "direct", "member_count": 1})");
    picture(make(801), QStringLiteral("notice-copy"));
    picture(make(802), QStringLiteral("notice-left-behind"));
    picture(make(803), QStringLiteral("notice-gone"));
}

}  // namespace
