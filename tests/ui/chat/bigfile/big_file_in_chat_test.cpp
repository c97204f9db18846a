// The big-file card inside a chat: a "bigfile" message's bubble shows the live card at the place it keeps,
// the card follows the transfer, its buttons reach the manager, the rest of it leaves menus to the list,
// and it stays on its bubble while the list scrolls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>

#include "core/app/screen_guard.h"
#include "core/base/clock_timer.h"
#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chat/bigfile/big_file_card.h"
#include "ui/chat/bigfile/big_file_cards.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;

constexpr qint64 kGroup = 40;
constexpr qint64 kSize = 10'000'000;
constexpr qint64 kPiece = 1'048'576;
// Used both inside the manifest and to look the record up, so the two cannot drift apart.
const QString kTid(32, QChar('a'));

Json manifest() {
    Json h = Json::array();
    // One filler hash per piece: 10,000,000 bytes in pieces of 1,048,576 need ten, the last one
    // partly filled.
    for (qint64 i = 0; i < p2p::pieceCount(kSize, kPiece); ++i) h.push_back(std::string(44, 'A'));
    return Json{{"tid", kTid.toStdString()}, {"name", "Allotment plan.pdf"}, {"size", kSize}, {"ps", kPiece}, {"h", h}};
}

// The sender defaults to member 3, Cal; Bea is 2, and 1 is the session's own user. The times are
// ISO strings, and the notes are dated so that the big file falls between them.
Json text(const QString& id, const QString& at, const QString& body, qint64 from = 3) {
    return Json{{"id", id.toStdString()}, {"chat_id", kGroup}, {"kind", "text"}, {"at", at.toStdString()},
                {"body", body.toStdString()}, {"status", 3}, {"from", from}};
}

void holdPieces(BigFile& file, qint64 count) {
    // Starts from an empty bit array, so a smaller count than before takes pieces away again. Bits
    // run from the lowest up: four pieces give 0x0F in the first byte.
    file.have = QByteArray(file.have.size(), '\0');
    for (qint64 i = 0; i < count; ++i) file.have[i / 8] = static_cast<char>(file.have[i / 8] | (1 << (i % 8)));
}

// Runs a real session over a local store and puts the chat screen in a navigator. The tests change
// the transfer's record and compare the card with the place the bubble layout gives it.
class BigFileInChatTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        // With animations off, a card's geometry is final once the events have settled and can be
        // compared exactly.
        MessageListView::setAnimationsForTest(false);
        ScreenGuard::resetForTests();
        openSession(QStringLiteral("bigfile-chat.db"));
        Json members = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}},
                                    Json{{"member_id", 3}, {"user_id", 3}, {"username", "cal"}, {"display_name", "Cal Ortiz"}}});
        await(store->putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                                          {"member_count", 3}, {"members", members}}));
        // The chat is loaded from the store, so it has to be stored before this call.
        await(session->loadCachedChats());
        // Older talk above, the big file, then enough below it for the list to scroll.
        for (int i = 0; i < 6; ++i)
            await(store->putMessage(text(QStringLiteral("a%1").arg(i), QStringLiteral("2026-12-17T08:%1:00Z").arg(10 + i),
                                         QStringLiteral("Earlier note %1 about the water butts.").arg(i))));
        await(store->putMessage(Json{{"id", "bf1"}, {"chat_id", kGroup}, {"kind", "bigfile"}, {"from", 2},
                                     {"at", "2026-12-17T09:00:00Z"}, {"status", 3}, {"bf", manifest()}}));
        await(store->putMessage(text("b0", "2026-12-17T09:05:00Z", "That's the plan for next year, have a look.", 2)));
        await(store->putMessage(text("b1", "2026-12-17T09:07:00Z", "Downloading it now.")));
    }
    void TearDown() override {
        screen.clear();
        // The chat screen refers to the session, so the navigator and its pages must be gone
        // before the harness takes the session down. The settling after it lets leftover events
        // run while the session still exists.
        navigator.reset();
        screens::settle();
        ClockTimer::useManualTimeForTest(false);
        // These switches are static and outlive the fixture, so they are put back for whichever
        // test runs next in the process.
        MessageListView::setAnimationsForTest(true);
        ScreenGuard::resetForTests();
        test::SessionHarness::TearDown();
        buildTheme(false);
    }

    ChatScreen& show(QSize size = {1280, 800}) {
        navigator = std::make_unique<Navigator>();
        // A plain page lies under the chat, so the chat is not the navigator's root.
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = new ChatScreen(*session, kGroup);
        screen = page;
        navigator->push(page, QStringLiteral("chat"));
        navigator->resize(size);
        navigator->show();
        settle();
        return *page;
    }
    // The condition is never true, so each wait simply runs for its 5 ms. Four rounds give a
    // change time to pass through the signal, the new row measurement and the card's placing,
    // which need not all happen in one turn of the event loop.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            test::waitUntil([] { return false; }, 5);
        }
    }
    // Looked up afresh on each call, since cards come and go with their rows. The result is null
    // while the row has none.
    BigFileCard* card() const { return screen->bigFileCards()->cardFor(QStringLiteral("bf1")); }
    // Where the bubble of the big file keeps the card, in the list's viewport.
    QRect place() const {
        // Works out the rectangle from the bubble layout, independently of the card, so that
        // comparing the two means something. It is rounded to whole pixels because widget geometry
        // is, and is empty if the bubble has no big-file piece.
        const int row = screen->listModel()->rowOf(QStringLiteral("bf1"));
        const BubbleRow bubble = screen->bubbleRowAt(row);
        for (int i = 0; i < bubble.pieces.size(); ++i)
            if (bubble.pieces[i].kind == BubblePieceKind::BigFile)
                return BubblePainter::pieceRect(bubble, screen->listView()->rowRect(row), i).toRect();
        return {};
    }
    QStringList buttons() const {
        QStringList keys;
        for (const QPushButton* button : card()->findChildren<QPushButton*>())
            if (button->isVisible()) keys << button->objectName();
        return keys;
    }
    // Valid only once the manager knows the transfer; before that the lookup gives null. Edits go
    // into the manager's own record and need a changed signal to be seen.
    BigFile& record() { return *const_cast<BigFile*>(session->p2p().byId(kTid)); }

    std::unique_ptr<Navigator> navigator;
    // Becomes null by itself when the navigator deletes the page.
    QPointer<ChatScreen> screen;
};

}  // namespace

TEST_F(BigFileInChatTest, TheBubbleShowsTheLiveCardFollowingTheTransfer) {
    ChatScreen& page = show();
    ASSERT_TRUE(page.bigFileCards());
    ASSERT_TRUE(card());
    EXPECT_TRUE(card()->isVisible());
    // Being a child of the viewport puts the card in the same coordinates as place(), so the two
    // rectangles compare directly.
    EXPECT_EQ(card()->parentWidget(), page.listView()->viewport());
    EXPECT_EQ(card()->geometry(), place());
    EXPECT_LE(card()->width(), BigFileCard::kMaxWidth);
    // Only the rows with a big file get a card.
    EXPECT_EQ(page.bigFileCards()->count(), 1);
    EXPECT_EQ(card()->statusLine(), "Goes straight from the sender's device, not through our server.");
    EXPECT_EQ(buttons(), QStringList{"bigfile-download"});

    // The manager learns of the file: offered.
    ASSERT_TRUE(session->p2p().onManifest(kGroup, manifest()));
    emit session->p2p().changed();
    settle();
    EXPECT_EQ(record().status, BigFile::kOffered);
    EXPECT_EQ(buttons(), QStringList{"bigfile-download"});

    // Active: the bar and "Cancel" come, the row is measured again and the card stays on its place.
    const int offeredHeight = card()->height();
    record().status = BigFile::kActive;
    holdPieces(record(), 4);
    record().rate = 1'250'000;
    record().peers = 2;
    emit session->p2p().changed();
    settle();
    // Four pieces are 4,194,304 of 10,000,000 bytes, which is 41.9 percent and is cut to 41.
    EXPECT_TRUE(card()->statusLine().startsWith("41% · 1.3 MB/s · from 2 devices")) << card()->statusLine().toStdString();
    EXPECT_TRUE(card()->findChild<QWidget*>("bigfile-bar"));
    EXPECT_EQ(buttons(), (QStringList{"bigfile-pause", "bigfile-cancel"}));
    EXPECT_NE(card()->height(), offeredHeight) << "the row was measured again";
    EXPECT_EQ(card()->geometry(), place());
    screens::save(navigator.get(), QStringLiteral("chat-bigfile-in-chat"));
    // Taking the picture may disturb the layout, so the card is looked up and measured again
    // afterwards.
    settle();
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->geometry(), place());

    // The pointer over "Pause" finds the button itself, and its click reaches the manager.
    QAbstractButton* pause = card()->findChild<QPushButton*>("bigfile-pause");
    ASSERT_TRUE(pause);
    QWidget* viewport = page.listView()->viewport();
    // Asks which widget is on top at the button's centre. If anything covered the button, real
    // clicks would miss it, though the direct click below would still work.
    EXPECT_EQ(viewport->childAt(pause->mapTo(viewport, pause->rect().center())), pause);
    QTest::mouseClick(pause, Qt::LeftButton);
    // Pausing goes through the manager and may finish later, so the record is watched instead of
    // being read once.
    ASSERT_TRUE(test::waitUntil([&] { return record().status == BigFile::kPaused; }, 3000));
    settle();
    EXPECT_EQ(card()->statusLine(), "Paused at 41%.");
    EXPECT_EQ(buttons(), (QStringList{"bigfile-retry", "bigfile-cancel"}));

    // Done: saved, with "Open", and the card shrinks with its bubble.
    record().status = BigFile::kDone;
    // Peers and rate are cleared because a finished file that still has peers would add sharing
    // details to the saved line.
    record().peers = 0;
    record().rate = 0;
    holdPieces(record(), record().pieces());
    record().path = dir.filePath("Allotment plan.pdf");
    emit session->p2p().changed();
    settle();
    EXPECT_EQ(card()->statusLine(), "Saved on this device.");
    EXPECT_EQ(buttons(), QStringList{"bigfile-open"});
    EXPECT_FALSE(card()->findChild<QWidget*>("bigfile-bar"));
    EXPECT_EQ(card()->geometry(), place());
}

TEST_F(BigFileInChatTest, TheRestOfTheCardLeavesMenusAndSelectionToTheList) {
    ChatScreen& page = show();
    ASSERT_TRUE(card());
    QList<BubbleAction> menus;
    page.onMessageMenu = [&](const Msg& msg, BubbleAction action, const QPoint&) {
        // Counts menus for this message only, so a click that landed on a neighbouring row would
        // leave the list empty.
        if (json::string(msg.row(), "id") == "bf1") menus << action;
    };
    QWidget* status = card()->findChild<QWidget*>("bigfile-status");
    ASSERT_TRUE(status);
    // The right click lands on a label inside the card and must still come out as the list's own
    // message menu.
    QTest::mouseClick(status, Qt::RightButton);
    EXPECT_EQ(menus, QList<BubbleAction>{BubbleAction::PointerMenu});

    // While selecting, a click anywhere on the card selects the message rather than pressing a button.
    page.setSelected({QStringLiteral("b0")});
    settle();
    ASSERT_TRUE(card());
    QWidget* viewport = page.listView()->viewport();
    QAbstractButton* download = card()->findChild<QPushButton*>("bigfile-download");
    ASSERT_TRUE(download);
    const QPoint at = download->mapTo(viewport, download->rect().center());
    // While messages are being selected, the card must not catch the pointer. The same point that
    // finds the button in normal use has to find something else now.
    EXPECT_NE(viewport->childAt(at), download);
    // Sent to the viewport at the button's position, as a real click would be, because clicking
    // the button directly would bypass what is tested.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    EXPECT_TRUE(page.selected().contains(QStringLiteral("bf1")));
    // The manifest was never registered in this test, and pressing Download would have registered
    // it. A null lookup therefore shows that the button was not pressed.
    EXPECT_EQ(session->p2p().byId(kTid), nullptr) << "the click selected, it did not download";
}

TEST_F(BigFileInChatTest, TheCardStaysOnItsBubbleWhileTheListScrolls) {
    ChatScreen& page = show({900, 420});
    MessageListView* list = page.listView();
    // The low window is there to make the list overflow. Without room to scroll, the jumps below
    // would check nothing.
    ASSERT_GT(list->maxOffset(), 0);
    ASSERT_TRUE(card());
    // Turns null if the card is deleted, so a replaced card cannot pass for the kept one.
    QPointer<BigFileCard> first = card();
    const QRect before = card()->geometry();
    list->jumpTo(40);
    settle();
    ASSERT_TRUE(card());
    EXPECT_EQ(card(), first.data()) << "the card of a row still on screen is kept";
    EXPECT_EQ(card()->geometry(), place());
    // The offset grows towards older messages, so jumping from 0 to 40 moves the content, and the
    // card with it, 40 pixels down.
    EXPECT_EQ(card()->geometry().top(), before.top() + 40);

    // Once the row is off screen its card goes; it comes back on its place when the row does.
    const int row = page.listModel()->rowOf(QStringLiteral("bf1"));
    list->jumpTo(list->maxOffset());
    settle();
    // Depends on how tall the rows came out: if the furthest jump still leaves part of the row in
    // view, its card rightly stays and there is nothing to check.
    if (!list->rowRect(row).intersects(list->viewport()->rect())) {
        EXPECT_EQ(card(), nullptr);
        EXPECT_EQ(page.bigFileCards()->count(), 0);
    }
    list->jumpTo(0);
    settle();
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->geometry(), place());
    // Offset 0 is where the list started, so the card has to return to exactly its first
    // rectangle, even if it was made anew.
    EXPECT_EQ(card()->geometry(), before);

    // A narrower window lays the card out again at its new place.
    navigator->resize(600, 420);
    settle();
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->geometry(), place());
}
