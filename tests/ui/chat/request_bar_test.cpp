// The bars that take the composer's place: a message request's and an announcement chat's.
#include "ui/chat/bars/request_bar.h"

#include <gtest/gtest.h>

#include "ui/chat/composer/composer.h"
#include "ui/kit/text.h"
#include "chat_tools_fixture.h"

namespace {

using test::await;
using test::Reply;

// Ids of the chats this file adds to those of the shared fixture.
constexpr qint64 kRequest = 50;
constexpr qint64 kGroupRequest = 51;
constexpr qint64 kAnnounce = 52;

ChatInfo chat(Json row) {
    return ChatInfo(std::move(row));
}

// These texts come from the chat's row alone, with no screen. The sender is named by display name,
// then by @username, and is "Someone" when the row has no sender.
TEST(RequestBarTexts, NamesHeadingsNotesAndFacts) {
    const Json bea{{"username", "bea"}, {"display_name", "Bea Marsh"}};
    // An empty display name counts as none, so the heading falls back to "@bea".
    const Json noName{{"username", "bea"}, {"display_name", ""}};
    EXPECT_EQ(RequestBar::heading(chat(Json{{"type", "direct"}, {"request", true}})), "Someone wants to chat");
    EXPECT_EQ(RequestBar::heading(chat(Json{{"type", "direct"}, {"from", bea}})), "Bea Marsh wants to chat");
    EXPECT_EQ(RequestBar::heading(chat(Json{{"type", "direct"}, {"from", noName}})), "@bea wants to chat");
    EXPECT_EQ(RequestBar::heading(chat(Json{{"from", Json{{"username", "bea"}}}})), "@bea wants to chat")
        << "a chat without a type is direct";
    const ChatInfo group = chat(Json{{"type", "group"}, {"title", "Book club"}, {"from", bea}});
    EXPECT_EQ(RequestBar::heading(group), "Bea Marsh added you to Book club");
    // The row has no member_count, and the note then says "1 person".
    EXPECT_EQ(RequestBar::groupNote(group),
              "1 person. You haven't chatted with Bea Marsh before. Its notifications stay off until you choose to stay.");
    // "12 people." is exactly ten characters, so left(10) compares the count and leaves the rest
    // of the note to the case above.
    EXPECT_EQ(RequestBar::groupNote(chat(Json{{"type", "group"}, {"member_count", 12}, {"from", bea}})).left(10),
              "12 people.");
    // The note is for groups only; a direct chat gets an empty one even when its sender is known.
    EXPECT_EQ(RequestBar::groupNote(chat(Json{{"type", "direct"}, {"from", bea}})), "");
    // Singular and plural follow each number: 3 gives "days", 1 gives "group". Without
    // first_contact the whole line is empty, as the next case shows.
    EXPECT_EQ(RequestBar::factsLine(chat(Json{{"first_contact", Json{{"account_age_days", 3}, {"groups_in_common", 1}}}})),
              "Account 3 days old · 1 group in common. They can't see if you've read anything until you accept.");
    EXPECT_EQ(RequestBar::factsLine(chat(Json{{"type", "direct"}})), "");
}

// My own message about bank details is passed over, and one risky message from someone else is
// enough, wherever it stands in the list. A row without "mine" counts as someone else's, and an
// empty list gives no warning.
TEST(RequestBarTexts, OnlyOthersRiskyMessagesWarn) {
    const Msg mineRisky(Json{{"id", "a"}, {"mine", true}, {"body", "send the bank details"}});
    const Msg theirsPlain(Json{{"id", "b"}, {"body", "hello there"}});
    const Msg theirsRisky(Json{{"id", "c"}, {"body", "buy me a giftcard"}});
    EXPECT_FALSE(RequestBar::risky({mineRisky, theirsPlain}));
    EXPECT_TRUE(RequestBar::risky({mineRisky, theirsPlain, theirsRisky}));
    EXPECT_FALSE(RequestBar::risky({}));
}

class RequestBarTest : public test::ChatToolsTest {
protected:
    void SetUp() override {
        ChatToolsTest::SetUp();
        putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true},
                               {"from", Json{{"username", "dana"}, {"display_name", "Dana Reyes"}}},
                               {"first_contact", Json{{"account_age_days", 2}, {"groups_in_common", 0}}},
                               {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                        Json{{"member_id", 2}, {"username", "dana"}}})}});
        putChat(kGroupRequest, Json{{"id", kGroupRequest}, {"type", "group"}, {"title", "Harbour swimmers"},
                                    {"request", true}, {"member_count", 14},
                                    {"from", Json{{"username", "eli"}, {"display_name", "Eli Park"}}}});
        putChat(kAnnounce, Json{{"id", kAnnounce}, {"type", "group"}, {"title", "Town news"}, {"announce", true},
                                {"my_role", "member"}, {"community_id", 9}});
        // The chat list comes back empty and each single chat answers 404, so no server copy
        // replaces the rows stored above.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        for (qint64 id : {kRequest, kGroupRequest, kAnnounce})
            server.on("GET", QStringLiteral("/api/v1/chats/%1").arg(id), Reply::empty(404));
    }
    // False as well when there is no screen or no composer, so a false result alone doesn't prove
    // that a bar has taken its place.
    bool composing() const {
        Composer* writer = screen ? screen->writer() : nullptr;
        return writer && writer->isVisible();
    }
};

TEST_F(RequestBarTest, RequestShowsTheBarWithFactsAndWarnsOnTheirScamLikeMessages) {
    putMessage(kRequest, "m1", "hi! we met at the market");
    show(kRequest);
    ASSERT_TRUE(visible("request-bar"));
    EXPECT_FALSE(composing());
    EXPECT_FALSE(visible("announce-bar"));
    EXPECT_EQ(find<QLabel>("request-heading")->text(), "Dana Reyes wants to chat");
    EXPECT_TRUE(visible("request-facts"));
    EXPECT_FALSE(visible("group-request-note"));
    EXPECT_FALSE(visible("scam-warning"));
    EXPECT_EQ(find<QPushButton>("accept-request")->text(), "Accept");
    EXPECT_EQ(find<QPushButton>("decline-request")->text(), "Decline");
    EXPECT_TRUE(visible("block-request"));
    screens::save(navigator.get(), "chat-request-direct");

    // The message is only stored at first; reloading the cached chats brings it to the session.
    // The warning then has to appear on the screen that is already open.
    putMessage(kRequest, "m2", "I can double your money, just send £50 first");
    await(session->loadCachedChats());
    ASSERT_TRUE(until([&] { return visible("scam-warning"); }));
    screens::save(navigator.get(), "chat-request-scam");
}

// A group request uses the same bar and the same button names as a direct one; only the labels
// change, from Accept and Decline to Stay and Leave.
TEST_F(RequestBarTest, GroupRequestOffersStayAndLeave) {
    show(kGroupRequest);
    EXPECT_EQ(find<QLabel>("request-heading")->text(), "Eli Park added you to Harbour swimmers");
    ASSERT_TRUE(visible("group-request-note"));
    // The 14 comes from the row's member_count, as there is no member list in it.
    EXPECT_TRUE(find<QLabel>("group-request-note")->text().startsWith("14 people. You haven't chatted with Eli Park"));
    EXPECT_EQ(find<QPushButton>("accept-request")->text(), "Stay");
    EXPECT_EQ(find<QPushButton>("decline-request")->text(), "Leave");
    screens::save(navigator.get(), "chat-request-group", {900, 700});
}

TEST_F(RequestBarTest, NoSenderMeansSomeoneAndNoBlock) {
    // Replaces the row from SetUp under the same id, and must do so before show(). With no sender
    // there is no username to block, so the block button is hidden.
    putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true}, {"from", nullptr}});
    show(kRequest);
    EXPECT_EQ(find<QLabel>("request-heading")->text(), "Someone wants to chat");
    EXPECT_FALSE(visible("block-request"));
}

TEST_F(RequestBarTest, AcceptIsSentAtOnceAndTheComposerTakesTheBarsPlace) {
    server.on("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest), Reply::json(Json::object()));
    show(kRequest);
    click("accept-request");
    // The request and the change on screen are waited for separately, since the composer may
    // appear later than the request is counted.
    ASSERT_TRUE(until([&] { return server.count("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest)) == 1; }));
    ASSERT_TRUE(until([&] { return composing(); }));
    EXPECT_FALSE(visible("request-bar"));
    EXPECT_EQ(find<QWidget>("dialog-title"), nullptr) << "no question for an adult";
}

TEST_F(RequestBarTest, AFailedAcceptToastsAndTheBarReturns) {
    // The server's own message is what the toast has to show, word for word.
    server.on("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest),
              Reply::json(Json{{"message", "The request was withdrawn."}}, 410));
    show(kRequest);
    click("accept-request");
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), "The request was withdrawn.");
    // Waits for the bar, as it may come back only after the toast is up.
    ASSERT_TRUE(until([&] { return visible("request-bar"); }));
    EXPECT_FALSE(composing());
}

TEST_F(RequestBarTest, UnderEighteenIsAskedFirstAndCancellingSendsNothing) {
    // Has to be set before the click, because the under_18 flag of the signed-in user is what
    // brings up the question.
    session->setUser(Json{{"username", "alice"}, {"under_18", true}});
    server.on("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest), Reply::json(Json::object()));
    show(kRequest);
    click("accept-request");
    ASSERT_TRUE(until([&] { return find<QLabel>("dialog-title") != nullptr; }));
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), "Do you know Dana Reyes?");
    screens::save(navigator.get(), "chat-request-under18");
    click("confirm-no");
    // Leaves time for a request sent by mistake before the count is checked.
    settle();
    EXPECT_EQ(server.count("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest)), 0);
    EXPECT_TRUE(visible("request-bar"));

    // The first "no" isn't remembered: a second click asks again. The count then reaches 1, which
    // is this answer's request alone.
    click("accept-request");
    ASSERT_TRUE(until([&] { return find<QPushButton>("confirm-yes") != nullptr; }));
    click("confirm-yes");
    EXPECT_TRUE(until([&] { return server.count("POST", QStringLiteral("/api/v1/chats/%1/accept").arg(kRequest)) == 1; }));
}

TEST_F(RequestBarTest, DeclineClosesTheScreenOnlyWhenItWorked) {
    const QString decline = QStringLiteral("/api/v1/chats/%1/decline").arg(kRequest);
    // With a refusal the toast carries the server's message and the chat stays open, so declining
    // can be tried again from the same bar.
    server.on("POST", decline, Reply::json(Json{{"message", "Try again later."}}, 422));
    show(kRequest);
    click("decline-request");
    ASSERT_TRUE(until([&] { return toastText().contains("Try again later."); }));
    EXPECT_TRUE(routeNames().contains("chat"));

    // Setting the same route again replaces the refusal above, so the second click succeeds.
    server.on("POST", decline, Reply::json(Json::object()));
    click("decline-request");
    EXPECT_TRUE(until([&] { return !routeNames().contains("chat"); }));
    // Closing the screen isn't enough: the chat must be gone from the session's list too.
    EXPECT_FALSE(session->chatById(kRequest).has_value()) << "a declined request leaves the list";
}

TEST_F(RequestBarTest, BlockAsksThenClosesTheScreenEvenWhenItFailed) {
    // The block fails on purpose. Unlike a failed decline, which keeps the chat open, this one
    // must still close the screen.
    server.on("POST", "/api/v1/blocks", Reply::json(Json{{"message", "Blocking is down."}}, 500));
    show(kRequest);
    click("block-request");
    ASSERT_TRUE(until([&] { return find<QLabel>("dialog-title") != nullptr; }));
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), "Block Dana Reyes?");
    click("confirm-yes");
    ASSERT_TRUE(until([&] { return !routeNames().contains("chat"); }));
    // One request means the failed block wasn't repeated. The check also guards first() on the
    // next line, which needs a request in the list.
    ASSERT_EQ(server.count("POST", "/api/v1/blocks"), 1);
    // The person is sent by username, although the question names them by display name.
    EXPECT_EQ(server.requests("POST", "/api/v1/blocks").first().json().value("username", ""), "dana");
}

TEST_F(RequestBarTest, AnnouncementChatsShowTheBarToMembersAndTheComposerToAdmins) {
    bool community = false;
    show(kAnnounce);
    // Can only be set after show(), which creates the screen. The handler writes to a local
    // variable, so it must not be called once the test has returned.
    screen->onOpenCommunity = [&](const ChatInfo&) { community = true; };
    ASSERT_TRUE(visible("announce-bar"));
    EXPECT_FALSE(composing());
    click("announce-community");
    EXPECT_TRUE(community);
    screens::save(navigator.get(), "chat-request-announcement");

    // The same chat with the role changed from member to admin. After the reload the open screen
    // has to swap the bar for the composer without being opened again.
    putChat(kAnnounce, Json{{"id", kAnnounce}, {"type", "group"}, {"title", "Town news"}, {"announce", true},
                            {"my_role", "admin"}});
    await(session->loadCachedChats());
    ASSERT_TRUE(until([&] { return composing(); }));
    EXPECT_FALSE(visible("announce-bar"));
}

}  // namespace
