// Message text on the chat screen: "Read more" opens a long text for as long as its row stays in the list,
// reloads included, and a click on a link in a bubble or on a preview card opens the confirmation sheet.
#include <gtest/gtest.h>

#include <QTest>

#include "core/app/screen_guard.h"
#include "core/base/clock_timer.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/link_sheet.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;

// Drives a chat screen over rows kept in a local store. A test stores its rows, show() builds the
// screen on a navigator, and clickOn() asks the painter's hit test for a point of the wanted kind
// before it clicks there. Results are read back from the list's rows, or by looking for the sheet
// under the navigator. Rows stored after show() need reload() and settle() before they are looked
// up.
constexpr qint64 kChat = 40;

// The extra keys are merged last, so they can replace a default as well as add to it. Sender 2 is
// bea, so the row is not by alice, the member marked as you.
Json row(const QString& id, const char* at, const QString& body, Json extra = Json::object()) {
    Json r{{"id", id}, {"chat_id", kChat}, {"kind", "text"}, {"at", at}, {"body", body}, {"status", 3}, {"from", 2}};
    r.update(extra);
    return r;
}

// The text must be long enough for its bubble to be folded, or clickOn() finds no "Read more" to
// click.
QString longText() {
    QStringList lines;
    for (int i = 1; i <= 30; ++i) lines << QStringLiteral("Line %1").arg(i);
    return lines.join(u'\n');
}

// rowOf() and clickOn() use the screen unchecked, so show() has to run before them.
class ChatTextLinksTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        MessageListView::setAnimationsForTest(false);
        ScreenGuard::resetForTests();
        openSession(QStringLiteral("chat-text-links.db"));
        Json members = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}}});
        await(store->putChat(kChat, Json{{"id", kChat}, {"type", "group"}, {"title", "Crew"}, {"members", members}}));
        // The session reads its chats from the store, so the chat has to be stored first.
        await(session->loadCachedChats());
        // Accepts a URL and does nothing, so opening a link in a test starts no browser.
        open_link::launcher() = [](const QUrl&) { return true; };
    }
    // The screen was built on the session, so the pages go and pending work settles before the
    // base class ends the session. The launcher and the animation switch outlive the test and are
    // put back by hand.
    void TearDown() override {
        screen.clear();
        navigator.reset();
        screens::settle();
        open_link::launcher() = nullptr;
        MessageListView::setAnimationsForTest(true);
        ScreenGuard::resetForTests();
        test::SessionHarness::TearDown();
    }

    ChatScreen& show() {
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        screen = new ChatScreen(*session, kChat);
        navigator->push(screen, QStringLiteral("chat"));
        navigator->resize(1280, 800);
        navigator->show();
        settle();
        return *screen;
    }
    // The condition never holds, so each wait runs its full 5 ms. Four rounds let work queued by
    // one round finish in a later one.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            test::waitUntil([] { return false; }, 5);
        }
    }
    int rowOf(const QString& id) const { return screen->listModel()->rowOf(id); }
    // Clicks a point of the row whose hit is of the kind.
    bool clickOn(const QString& id, BubbleHitKind kind) {
        MessageListView* list = screen->listView();
        const int row = rowOf(id);
        const QRect rect = list->rowRect(row);
        const BubbleRow bubble = screen->bubbleRowAt(row);
        // From the frame's foot upwards, where "Read more" and the text's last lines are.
        const QRect frame = BubblePainter::frameRect(bubble, rect).toRect();
        // The first matching point wins. The steps of 2 down and 6 across mean that a narrower
        // target can be missed.
        for (int y = frame.bottom(); y > frame.top(); y -= 2)
            for (int x = frame.left(); x < frame.right(); x += 6)
                if (BubblePainter::hitTest(bubble, rect, {x, y}).kind == kind) {
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, {x, y});
                    settle();
                    return true;
                }
        return false;
    }

    std::unique_ptr<Navigator> navigator;
    // The navigator holds the page; this pointer turns null if the screen is deleted.
    QPointer<ChatScreen> screen;
};

}  // namespace

TEST_F(ChatTextLinksTest, ReadMoreStaysOpenAcrossReloads) {
    await(store->putMessage(row("long", "2026-12-17T09:00:00Z", longText())));
    await(store->putMessage(row("last", "2026-12-17T09:01:00Z", "ok")));
    ChatScreen& page = show();
    const int before = page.listView()->rowRect(rowOf("long")).height();
    ASSERT_TRUE(clickOn("long", BubbleHitKind::ReadMore));
    EXPECT_GT(page.listView()->rowRect(rowOf("long")).height(), before);
    EXPECT_FALSE(page.bubbleRowAt(rowOf("long")).body.isEmpty());
    EXPECT_TRUE(page.bubbleRowAt(rowOf("long")).bodyOpen);

    // The reload brings in a new row, and the long one, looked up again by its id, must still be
    // open.
    await(store->putMessage(row("new", "2026-12-17T09:02:00Z", "another")));
    await(page.reload());
    settle();
    EXPECT_TRUE(page.bubbleRowAt(rowOf("long")).bodyOpen);
}

TEST_F(ChatTextLinksTest, LinksAndCardsOpenTheSheet) {
    // The host has the digit 1 where a letter l would be expected, which is what the warning is
    // about.
    await(store->putMessage(row("link", "2026-12-17T09:00:00Z", "See https://paypa1.com/login now")));
    ChatScreen& page = show();
    (void)page;
    ASSERT_TRUE(clickOn("link", BubbleHitKind::Link));
    LinkSheet* sheet = navigator->findChild<LinkSheet*>();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->findChild<QWidget*>("look-alike-warning"));
    // The first sheet has to be gone, or the last check would find it and pass without the card.
    navigator->pop(false);
    settle();

    // The body holds no link, so the sheet can only come from the card, whose address is under
    // "u".
    await(store->putMessage(row("card", "2026-12-17T09:05:00Z", "look",
                                Json{{"lp", Json{{"u", "https://crag.example/topo"}, {"t", "Topo"}}}})));
    await(screen->reload());
    settle();
    ASSERT_TRUE(clickOn("card", BubbleHitKind::Piece));
    EXPECT_TRUE(navigator->findChild<LinkSheet*>());
}
