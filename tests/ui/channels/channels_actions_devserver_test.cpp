// A channel's post actions on the local server with two people, each in a window of their own: Ann posts
// a poll from the poll dialog and two texts; Bob opens the channel, his views are counted once, he votes
// and comments; Ann sees the counts and the comment, turns the channel to private replies, and Bob's
// screen follows; Bob replies privately about a post and Ann reads it; Ann edits one post and deletes the
// newest, and Bob's screen follows. Pictures of both windows on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <chrono>
#include <memory>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "support/await.h"
#include "ui/channels/channel_comments.h"
#include "ui/channels/channel_replies_screen.h"
#include "ui/channels/channel_screen.h"
#include "ui/channels/post_card.h"
#include "ui/chat/composer/composer_field.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/channels/channels_devserver_fixture.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::waitUntil;

// Adds a second window for Bob beside the base fixture's navigator, which Ann uses, so one test
// can drive both people and compare what each sees. The static helpers take the window, screen or
// stored channel they look at, so the same code serves either side. They report absence as null,
// nullopt or an empty string, which lets them be polled inside waitUntil before a screen or its
// data exists.
class ChannelActionsRoad : public test::ChannelsDevServerTest {
protected:
    void SetUp() override {
        ChannelsDevServerTest::SetUp();
        ChannelScreen::install();
        bobWindow = std::make_unique<Navigator>();
        // A plain widget lies at the bottom of Bob's stack. screenOn gives null for it, because
        // the cast to ChannelScreen fails, so Bob has no channel screen until the test pushes one.
        bobWindow->push(new QWidget, "home");
        bobWindow->resize(1280, 800);
        bobWindow->show();
    }
    void TearDown() override {
        // Bob's window goes before the base tears down, because the ChannelScreen in it was built
        // on a reference to his session's channels model.
        bobWindow.reset();
        ChannelsDevServerTest::TearDown();
    }
    // Null both for an empty stack and for another kind of screen on top. The waits after each pop
    // rely on this to tell that the channel screen is uppermost again.
    static ChannelScreen* screenOn(Navigator* window) {
        return window->top() ? qobject_cast<ChannelScreen*>(window->top()->widget()) : nullptr;
    }
    // The ask dialog may hold a one-line or a many-line editor under the same object name, so both
    // kinds are tried. With no such field present the loops do nothing and report nothing, so
    // callers first wait for the dialog's ok button. The text replaces what was there rather than
    // adding to it.
    static void typeAsked(Navigator* window, const QString& text) {
        for (auto* line : window->findChildren<QLineEdit*>(QStringLiteral("ask-text-field"))) line->setText(text);
        for (auto* lines : window->findChildren<QPlainTextEdit*>(QStringLiteral("ask-text-field"))) lines->setPlainText(text);
    }
    static QString toastNow() {
        PopupBox* box = currentPopup();
        return box ? box->text() : QString();
    }
    // Gives a pointer into the server's own list, or null for an unknown id. It is looked up anew
    // on each use rather than kept, since the list may change between steps.
    static const dev::ChannelPost* storedPost(dev::Channel* channel, qint64 id) {
        for (const dev::ChannelPost& post : channel->posts)
            if (post.id == id) return &post;
        return nullptr;
    }
    // Compares the whole text and returns a copy of the first match, so "Ferry at 9" does not find
    // a post that now reads "Ferry at 9:30". A screen that is null or has not loaded its posts
    // gives nullopt, the same as no match.
    static std::optional<ChannelPost> postWith(ChannelScreen* screen, const QString& text) {
        if (!screen || !screen->posts()) return std::nullopt;
        for (const ChannelPost& post : *screen->posts())
            if (post.text() == text) return post;
        return std::nullopt;
    }

    std::unique_ptr<Navigator> bobWindow;
};

}  // namespace

// The steps form one chain: each uses the posts, screens and counts left by those before it, so
// they can't be reordered. ASSERT ends the test where a later line would dereference a missing
// value, while EXPECT lets the road go on.
TEST_F(ChannelActionsRoad, APollVotesCommentsPrivateRepliesEditsAndDeletesReachTheOtherSide) {
    test::Device* ann = person(QStringLiteral("ann_actions"), QStringLiteral("Ann"));
    test::Device* bob = person(QStringLiteral("bob_actions"), QStringLiteral("Bob"));
    ChannelsModel& annChannels = ann->state->session()->channels();
    ChannelsModel& bobChannels = bob->state->session()->channels();
    NewChannel settings;
    settings.name = QStringLiteral("Harbour news");
    settings.interaction = QStringLiteral("comments");
    const ChannelInfo made = await(annChannels.create(settings));
    dev::Channel* stored = server.state().channel(made.id());
    ASSERT_NE(stored, nullptr);

    // Ann posts a poll from the dialog, with the composer's text, then two texts.
    runDetached(channel_screens::openChannel(navigator->top()->widget(), &annChannels, made), "test");
    // Waits for the posts as well as the screen, because posts() is empty until the first load and
    // the lines below dereference it without asking.
    ASSERT_TRUE(waitUntil([&] { return screenOn(navigator.get()) && screenOn(navigator.get())->posts().has_value(); }, 15000));
    ChannelScreen* annScreen = screenOn(navigator.get());
    annScreen->composer()->setProgramText(QStringLiteral("Tell us by Friday"));
    // Started without awaiting, so that the test can go on to fill in the dialog and press its
    // button.
    runDetached(annScreen->attach(QStringLiteral("poll")), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("poll-post")) != nullptr; }));
    shown<TextField>(QStringLiteral("poll-question"))->setText(QStringLiteral("Which market day?"));
    shown<TextField>(QStringLiteral("poll-option-1"))->setText(QStringLiteral("Saturday"));
    shown<TextField>(QStringLiteral("poll-option-2"))->setText(QStringLiteral("Sunday"));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-road-poll-dialog"));
    click(QStringLiteral("poll-post"));
    // isEmpty is tested first because first() must not be called on an empty list.
    ASSERT_TRUE(waitUntil([&] { return !annScreen->posts()->isEmpty() && annScreen->posts()->first().kind() == u"poll"; }, 15000));
    // A copy, since the list changes with later posts. Its id names the poll's widgets and server
    // record through the rest of the test.
    const ChannelPost poll = annScreen->posts()->first();
    EXPECT_EQ(poll.pollQuestion(), "Which market day?");
    EXPECT_EQ(poll.pollOptions(), (QStringList{"Saturday", "Sunday"}));
    EXPECT_EQ(poll.text(), "Tell us by Friday");
    for (const QString& text : {QStringLiteral("Ferry at 9"), QStringLiteral("Ferry update soon")}) {
        annScreen->composer()->setProgramText(text);
        click(QStringLiteral("channel-send"));
        // New posts arrive at the front. Waiting for each before sending the next fixes the order:
        // "Ferry update soon", "Ferry at 9", then the poll.
        ASSERT_TRUE(waitUntil([&] { return annScreen->posts()->first().text() == text; }, 15000));
    }
    // The owner never reports views.
    EXPECT_TRUE(annScreen->pendingViews().isEmpty());

    // Bob follows and opens the channel in his window; his views go out in one batch, once.
    await(bobChannels.follow(ChannelInfo(Json{{"id", made.id()}, {"kind", "public"}, {"code", made.code().toStdString()}})));
    ASSERT_TRUE(bobChannels.byId(made.id()).has_value());
    bobWindow->push(new ChannelScreen(bobChannels, *bobChannels.byId(made.id())), QStringLiteral("ChannelScreen"));
    ChannelScreen* bobScreen = screenOn(bobWindow.get());
    ASSERT_TRUE(waitUntil([&] { return bobScreen->posts() && bobScreen->posts()->size() == 3; }, 15000));
    // All three posts must be pending before the clock moves, so that a single step covers the
    // poll and both texts.
    ASSERT_TRUE(waitUntil([&] { return bobScreen->pendingViews().size() == 3; }, 15000));
    // Moves the timers' clock instead of sleeping for two real seconds.
    ClockTimer::advanceForTest(2s);
    ASSERT_TRUE(waitUntil([&] { return storedPost(stored, poll.id())->viewers.size() == 1; }, 15000));
    EXPECT_TRUE(bobScreen->pendingViews().isEmpty());
    // Loads the same three posts again. If the screen forgot what it had reported, they would be
    // pending once more and the check below would fail.
    await(bobScreen->load());
    screens::settle();
    EXPECT_TRUE(bobScreen->pendingViews().isEmpty());

    // Bob votes and comments.
    bobScreen->findChild<QAbstractButton*>(QStringLiteral("post-poll-option-1"))->click();
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<ChannelPost> mine = postWith(bobScreen, QStringLiteral("Tell us by Friday"));
        // The 1 in the button's name is the number expected back here, and the one looked up in
        // Ann's vote counts later.
        return mine && mine->myVotes() == QList<qint64>{1};
    }, 15000));
    bobScreen->findChild<QAbstractButton*>(QStringLiteral("post-comments-%1").arg(poll.id()))->click();
    ASSERT_TRUE(waitUntil([&] { return bobWindow->findChild<CommentsSheet*>() && bobWindow->findChild<CommentsSheet*>()->comments(); }, 15000));
    auto* bobSheet = bobWindow->findChild<CommentsSheet*>();
    bobSheet->field()->setProgramText(QStringLiteral("Saturday, please!"));
    test::tapShown(bobWindow.get(), QStringLiteral("comment-send"));
    ASSERT_TRUE(waitUntil([&] { return bobSheet->comments() && bobSheet->comments()->size() == 1; }, 15000));
    screens::settle();
    screens::save(bobWindow.get(), QStringLiteral("channels-actions-road-bob-comments"));
    bobWindow->pop();
    // Comparing pointers shows that the very same screen is back on top, so bobScreen can still be
    // used.
    ASSERT_TRUE(waitUntil([&] { return screenOn(bobWindow.get()) == bobScreen; }));

    // Ann sees the vote, the view and the comment.
    await(annScreen->load());
    screens::settle();
    const std::optional<ChannelPost> counted = postWith(annScreen, QStringLiteral("Tell us by Friday"));
    ASSERT_TRUE(counted.has_value());
    // value(1) falls back to zero when there is no such entry, so a missing count fails the check
    // instead of crashing.
    EXPECT_EQ(counted->pollVotes().value(1), 1);
    EXPECT_EQ(counted->pollVoters(), 1);
    // Still one view, although Bob's screen loaded the posts twice.
    EXPECT_EQ(counted->views(), 1);
    EXPECT_EQ(counted->comments(), 1);
    auto* annCard = annScreen->findChild<PostCard*>(QStringLiteral("post-%1").arg(poll.id()));
    ASSERT_NE(annCard, nullptr);
    EXPECT_EQ(annCard->findChild<QLabel*>(QStringLiteral("post-poll-voters"))->text(), "1 voted");
    screens::save(navigator.get(), QStringLiteral("channels-actions-road-ann-counts"));
    annScreen->findChild<QAbstractButton*>(QStringLiteral("post-comments-%1").arg(poll.id()))->click();
    ASSERT_TRUE(waitUntil([&] {
        auto* sheet = navigator->findChild<CommentsSheet*>();
        return sheet && sheet->comments() && sheet->comments()->size() == 1;
    }, 15000));
    auto* annSheet = navigator->findChild<CommentsSheet*>();
    EXPECT_EQ(annSheet->comments()->first().text(), "Saturday, please!");
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-road-ann-comments"));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return screenOn(navigator.get()) == annScreen; }));

    // Ann turns the channel to private replies; Bob's screen follows and offers "Message the admins".
    ChannelChanges change;
    change.interaction = QStringLiteral("replies");
    // Updates the model's current entry, falling back to the one returned at creation if the model
    // doesn't hold it.
    await(annChannels.update(annChannels.byId(made.id()).value_or(made), change));
    // Nothing here reloads Bob's screen, so the wait passes only if the change reaches it by
    // itself.
    ASSERT_TRUE(waitUntil([&] { return bobScreen->channel().interaction() == u"replies"; }, 15000));
    EXPECT_TRUE(bobScreen->menuValues().contains(QStringLiteral("reply")));
    // The cards no longer offer comments.
    ASSERT_TRUE(waitUntil([&] {
        return !test::shownIn<QWidget>(bobWindow.get(), QStringLiteral("post-comments-%1").arg(poll.id()));
    }));

    // Bob replies privately about the poll from its post menu.
    const ChannelPost bobPoll = *postWith(bobScreen, QStringLiteral("Tell us by Friday"));
    runDetached(bobScreen->postMenu(bobPoll), "test");
    ASSERT_TRUE(waitUntil([&] { return test::shownIn<QWidget>(bobWindow.get(), QStringLiteral("post-menu-reply")) != nullptr; }));
    screens::save(bobWindow.get(), QStringLiteral("channels-actions-road-bob-post-menu"));
    test::tapShown(bobWindow.get(), QStringLiteral("post-menu-reply"));
    // The dialog must be up before typing, since typeAsked would otherwise silently change
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return test::shownIn<QWidget>(bobWindow.get(), QStringLiteral("ask-text-ok")) != nullptr; }));
    typeAsked(bobWindow.get(), QStringLiteral("Could the market stay open till six?"));
    test::tapShown(bobWindow.get(), QStringLiteral("ask-text-ok"));
    // The toast marks the end of sending, so the server's replies are read only after it.
    ASSERT_TRUE(waitUntil([&] { return toastNow() == u"Sent to the admins"; }, 15000));
    hideToasts();
    ASSERT_EQ(stored->replies.size(), 1u);
    // The reply carries the poll's id, which ties it to the post whose menu it was started from.
    EXPECT_EQ(stored->replies.front()["post_id"], poll.id());

    // Ann reads it on "Replies from followers".
    ASSERT_TRUE(waitUntil([&] { return annScreen->menuValues().contains(QStringLiteral("replies")); }, 15000));
    runDetached(annScreen->menu(QStringLiteral("replies")), "test");
    // The screen's name is checked before the cast below, whose result is used without a null
    // check.
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelRepliesScreen"; }));
    auto* replies = qobject_cast<ChannelRepliesScreen*>(navigator->top()->widget());
    ASSERT_TRUE(waitUntil([&] { return replies->replies().has_value(); }, 15000));
    ASSERT_EQ(replies->replies()->size(), 1);
    EXPECT_EQ(replies->replies()->first()["text"], "Could the market stay open till six?");
    EXPECT_EQ(replies->replies()->first()["from"], "bob_actions");
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-road-ann-replies"));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return screenOn(navigator.get()) == annScreen; }));

    // Ann edits one post from its menu and deletes the newest; Bob's screen follows.
    runDetached(annScreen->postMenu(*postWith(annScreen, QStringLiteral("Ferry at 9"))), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("post-menu-edit")) != nullptr; }));
    click(QStringLiteral("post-menu-edit"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("ask-text-ok")) != nullptr; }));
    typeAsked(navigator.get(), QStringLiteral("Ferry at 9:30"));
    click(QStringLiteral("ask-text-ok"));
    // Finding the new text is enough to prove the edit, as the match is exact.
    ASSERT_TRUE(waitUntil([&] { return postWith(annScreen, QStringLiteral("Ferry at 9:30")).has_value(); }, 15000));
    runDetached(annScreen->postMenu(*postWith(annScreen, QStringLiteral("Ferry update soon"))), "test");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("post-menu-delete")) != nullptr; }));
    click(QStringLiteral("post-menu-delete"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    click(QStringLiteral("confirm-yes"));
    // Three posts less the deleted one leaves the poll and the edited text.
    ASSERT_TRUE(waitUntil([&] { return annScreen->posts()->size() == 2; }, 15000));
    ASSERT_TRUE(waitUntil([&] {
        // Both conditions share one wait, so it doesn't matter whether the edit or the deletion
        // reaches Bob first.
        return bobScreen->posts()->size() == 2 && postWith(bobScreen, QStringLiteral("Ferry at 9:30")).has_value();
    }, 15000));
    // The size alone wouldn't tell which post went.
    EXPECT_FALSE(postWith(bobScreen, QStringLiteral("Ferry update soon")).has_value());
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("channels-actions-road-ann-after"));
    screens::save(bobWindow.get(), QStringLiteral("channels-actions-road-bob-after"));
}
