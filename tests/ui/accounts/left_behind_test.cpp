/*
 * Checks the chats an account left behind in two widgets: a row that counts them and opens the
 * list, and the page that lists, opens and deletes them. Each test seeds the signed-in session
 * with chat JSON, builds the widgets over it, then reads back their texts, the navigator's stack
 * and the requests counted by the scripted server. The fixture notes which chat the page asks to
 * open and how deep the stack is at that moment. It watches the page through a guarded pointer, so
 * a test can tell that the page was destroyed and not merely hidden.
 */
#include <gtest/gtest.h>

#include "ui/accounts/left_behind.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"

namespace {

using test::Reply;
using test::await;

// Without `as` the key is left out altogether, and the title then falls back to the signed-in
// name, as in "Before @alice".
Json leftChat(Json chat, const QString& as = {}) {
    chat["left_behind"] = true;
    if (!as.isEmpty()) chat["left_behind_as"] = as;
    return chat;
}

// The chat with its last activity, which orders the session's list (newest first).
Json at(Json chat, const char* time) {
    chat["updated_at"] = time;
    return chat;
}

class LeftBehindTest : public test::SignedInTest {
protected:
    LeftBehindScreen* openPage() {
        page = new LeftBehindScreen(session(), [this](qint64 id) {
            // Both values are taken inside the callback, because the order of closing and opening
            // can't be seen any more once the click has returned.
            openedChats.append(id);
            routesAtOpen = navigator->routes().size();
        });
        navigator->push(page, "left-behind");
        screens::settle();
        return page;
    }
    // Reads through `page`, so it may be called only while the page is alive.
    QString pageTitle() { return page->findChild<TopBar*>()->title()->text(); }

    // Turns null by itself when the widget is destroyed, which is what the tests wait for after a
    // close.
    QPointer<LeftBehindScreen> page;
    QList<qint64> openedChats;
    // Depth of the stack when a chat was opened: 1 means that only the route under the page was
    // left, 2 that the page was still on it.
    qsizetype routesAtOpen = 0;
};

TEST_F(LeftBehindTest, TheRowCountsTheChatsAndNamesTheOldUsername) {
    struct Case {
        std::vector<Json> chats;
        QString title;
        QString line;
    };
    // In the second case the newest chat (11:00) carries no old username, so the title takes the
    // first one found going down the list: alice.first from 10:00, not alice.second from 09:00.
    const QList<Case> cases{
        {{leftChat(test::directChat(10, "zoe", "Zoe"))}, "Before @alice", "1 chat you left behind · read-only"},
        {{at(leftChat(test::groupChat(20, "Choir")), "2026-12-17T11:00:00Z"),
          at(leftChat(test::directChat(10, "zoe"), "alice.first"), "2026-12-17T10:00:00Z"),
          at(leftChat(test::groupChat(21, "Quiz"), "alice.second"), "2026-12-17T09:00:00Z")},
         "Before @alice.first",
         "3 chats you left behind · read-only"},
    };
    // The order of the cases matters: the three chats of the last one stay seeded and are used
    // again after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        seedChats(c.chats);
        const QList<ChatInfo> chats = leftBehindChats(session());
        EXPECT_EQ(chats.size(), qsizetype(c.chats.size()));
        LeftBehindRow row(session(), chats, {});
        EXPECT_EQ(row.title(), c.title);
        EXPECT_EQ(row.line(), c.line);
    }
    // Zero takes the plural form, like 3 and unlike 1.
    EXPECT_EQ(LeftBehindRow(session(), {}, {}).line(), "0 chats you left behind · read-only");

    // A left-behind chat in the hidden-chat vault is neither listed nor counted.
    await(session().setChatLocal(21, Json{{"vault", true}}));
    // Three chats were seeded and number 21 is now in the vault, which leaves 10 and 20.
    EXPECT_EQ(leftBehindChats(session()).size(), 2);
    auto* row = new LeftBehindRow(session(), leftBehindChats(session()), {});
    navigator->push(screens::page({row}), "chats");
    screens::save(navigator.get(), "accounts-left-behind-row");
    row->click();
    ASSERT_TRUE(test::waitUntil([&] { return find<LeftBehindScreen>("left-behind-screen") != nullptr; }));
    // The row made this page itself, without openPage(), so the fixture's pointer has to be set
    // before pageTitle() can read it.
    page = find<LeftBehindScreen>("left-behind-screen");
    screens::settle();
    EXPECT_EQ(pageTitle(), "Before @alice.first");
    EXPECT_NE(find("left-behind-10"), nullptr);
    EXPECT_NE(find("left-behind-20"), nullptr);
    EXPECT_EQ(find("left-behind-21"), nullptr);
}

TEST_F(LeftBehindTest, OpeningAChatClosesThePageFirst) {
    Json chat = leftChat(test::directChat(10, "zoe", "Zoe"), "alice.old");
    chat["local"] = Json{{"last_text", "See you at the station at nine, and bring the long umbrella please"}};
    seedChats({chat, leftChat(test::groupChat(20, "Allotment society of the western hills and valleys"))});
    await(session().setChatLocal(10, Json{{"last_text", "See you at the station at nine, and bring the umbrella"}}));
    openPage();
    screens::save(navigator.get(), "accounts-left-behind-page");
    // The chat opens once the page is off the stack.
    click("left-behind-10");
    EXPECT_EQ(openedChats, (QList<qint64>{10}));
    // The callback ran with one route left, so the page had been popped before the chat was asked
    // for.
    EXPECT_EQ(routesAtOpen, 1);
    // The widget is destroyed some time after it leaves the stack, hence the wait.
    ASSERT_TRUE(test::waitUntil([&] { return page.isNull(); }));
}

TEST_F(LeftBehindTest, DeletingAsksLeavesAndClosesThePageWhenNothingIsLeft) {
    seedChats({leftChat(test::directChat(10, "zoe", "Zoe")), leftChat(test::groupChat(20, "Choir"))});
    openPage();
    // Cancelling changes nothing.
    click("left-behind-delete-10");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") != nullptr; }));
    screens::save(navigator.get(), "accounts-left-behind-delete-ask");
    click("confirm-no");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") == nullptr; }));
    EXPECT_EQ(server.count("POST", "/api/v1/chats/10/leave"), 0);

    // A failed leave keeps the chat and the page.
    server.on("POST", "/api/v1/chats/10/leave", Reply::json(Json{{"message", "Server trouble."}}, 500));
    click("left-behind-delete-10");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") != nullptr; }));
    click("confirm-yes");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Server trouble."; }));
    // Both chats are still listed, so the page doesn't drop a chat before the server has agreed.
    EXPECT_EQ(page->listed().size(), 2);

    // Deleting one leaves the page open; deleting the last closes it.
    server.on("POST", "/api/v1/chats/10/leave", Reply::json(Json::object()));
    server.on("POST", "/api/v1/chats/20/leave", Reply::json(Json::object()));
    // The chat list is scripted before the click, so that a refresh after the leave finds only
    // chat 20 and can't bring chat 10 back.
    server.on("GET", "/api/v1/chats",
              Reply::json(Json{{"people", Json::array()}, {"groups", {leftChat(test::groupChat(20, "Choir"))}},
                               {"requests", Json::array()}}));
    // Takes the "Server trouble." toast away, so that the next toast read belongs to this
    // deletion.
    hideToasts();
    click("left-behind-delete-10");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") != nullptr; }));
    click("confirm-yes");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Chat deleted."; }));
    EXPECT_FALSE(page.isNull());
    ASSERT_TRUE(test::waitUntil([&] { return find("left-behind-10") == nullptr; }));
    EXPECT_EQ(pageTitle(), "Before @alice");

    // Chat 20 goes from the scripted list too, so a refresh has nothing to put back and the page
    // is left empty.
    server.on("GET", "/api/v1/chats",
              Reply::json(Json{{"people", Json::array()}, {"groups", Json::array()}, {"requests", Json::array()}}));
    hideToasts();
    click("left-behind-delete-20");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") != nullptr; }));
    click("confirm-yes");
    ASSERT_TRUE(test::waitUntil([&] { return page.isNull(); }));
    EXPECT_TRUE(leftBehindChats(session()).isEmpty());
}

}  // namespace
