// Reporting messages from the chat screen: what is offered with a report, the evidence that goes with
// one message, the thank-you by reason, and leaving the group closing the screen.
#include "ui/chat/report_messages.h"

#include <gtest/gtest.h>

#include "ui/kit/controls.h"
#include "chat_tools_fixture.h"

namespace {

using test::await;
using test::Reply;

Msg message(Json row) {
    return Msg(std::move(row));
}

// The expected values read as: may block, may leave, and the user to block. A message from user 2
// in an ordinary group gives {true, true, 2}; in a direct, owned or solo chat the middle value
// turns false.
TEST(ReportOffers, BlockingNeedsOneKnownSenderAndLeavingAGroupIDoNotOwn) {
    const Msg theirs = message(Json{{"id", "a"}, {"from", 2}});
    const Msg other = message(Json{{"id", "b"}, {"from", 3}});
    const Msg mine = message(Json{{"id", "c"}, {"mine", true}, {"from", 1}});
    const Msg unknown = message(Json{{"id", "d"}});
    const ChatInfo group(Json{{"type", "group"}});
    const ChatInfo owned(Json{{"type", "group"}, {"my_role", "owner"}});
    const ChatInfo direct(Json{{"type", "direct"}});
    const ChatInfo solo(Json{{"type", "group"}, {"solo", true}});
    EXPECT_EQ(reportOffers(group, {theirs}), (ReportOffers{true, true, 2}));
    EXPECT_EQ(reportOffers(direct, {theirs}), (ReportOffers{true, false, 2}));
    EXPECT_EQ(reportOffers(owned, {theirs}), (ReportOffers{true, false, 2}));
    EXPECT_EQ(reportOffers(solo, {theirs}), (ReportOffers{true, false, 2}));
    // Without someone else to name, blocking is off and the user is empty, but leaving the group
    // is still offered.
    EXPECT_EQ(reportOffers(group, {mine}), (ReportOffers{false, true, std::nullopt}));
    EXPECT_EQ(reportOffers(group, {unknown}), (ReportOffers{false, true, std::nullopt}));
    // Users 2 and 3 together leave no single person to block. The next case repeats one sender,
    // which still counts as one.
    EXPECT_EQ(reportOffers(group, {theirs, other}), (ReportOffers{false, true, std::nullopt}));
    EXPECT_EQ(reportOffers(group, {theirs, theirs}), (ReportOffers{true, true, 2}));
}

class ReportMessagesTest : public test::ChatToolsTest {
protected:
    void SetUp() override {
        ChatToolsTest::SetUp();
        server.on("POST", "/api/v1/reports", Reply::json(Json{{"id", 1}}, 201));
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        // Four rows a minute apart, so their order is fixed: m1, a system line, my own m2, then
        // m3. The evidence checks below depend on it.
        putMessage(kGroup, "m1", "First", false, Json{{"at", "2026-12-17T10:00:00Z"}});
        putMessage(kGroup, "sys", "Cal joined", false, Json{{"kind", "system"}, {"at", "2026-12-17T10:01:00Z"}});
        putMessage(kGroup, "m2", "Mine", true, Json{{"at", "2026-12-17T10:02:00Z"}});
        putMessage(kGroup, "m3", "Nasty", false, Json{{"at", "2026-12-17T10:03:00Z"}});
    }
    // Walks both steps of the report: pick the reason by its button's object name, then send. It
    // returns without waiting for the request, so callers wait for the server's count before they
    // read the body.
    void report(const QStringList& ids, const char* reason, bool leave) {
        screen->reportMessages(*session->chatById(kGroup), ids);
        ASSERT_TRUE(until([&] { return find("report-reasons") != nullptr; }));
        click(reason);
        ASSERT_TRUE(until([&] { return find("report-send") != nullptr; }));
        // Has to be clicked before sending, while this step is still open.
        if (leave) click("report-leave");
        click("report-send");
    }
};

TEST_F(ReportMessagesTest, OneMessageGoesWithTheOnesBeforeItAndTheThankYouFitsTheReason) {
    show(kGroup);
    report({"m3"}, "report-self_harm", false);
    ASSERT_TRUE(until([&] { return server.count("POST", "/api/v1/reports") == 1; }));
    const Json body = server.requests("POST", "/api/v1/reports").first().json();
    EXPECT_EQ(body.value("chat_id", 0), kGroup);
    EXPECT_EQ(body.value("member_id", 0), 2);
    EXPECT_EQ(body.value("reason", ""), "self_harm");
    ASSERT_EQ(body["evidence"].size(), 3u) << "the system line is left out";
    // Oldest first: m1 from 10:00, my m2 from 10:02 marked as mine, and m3 from 10:03 marked as
    // the reported one.
    EXPECT_EQ(body["evidence"][0].value("message_id", ""), "m1");
    EXPECT_EQ(body["evidence"][1].value("mine", false), true);
    EXPECT_EQ(body["evidence"][2].value("reported", false), true);
    // When leaving isn't chosen the field is left out altogether, not sent as false.
    EXPECT_FALSE(body.contains("leave"));
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_TRUE(toastText().startsWith("Reported. If someone may be in danger now, call 999"));
    EXPECT_TRUE(routeNames().contains("chat"));
}

TEST_F(ReportMessagesTest, LeavingTheGroupClosesTheScreenAfterTheReport) {
    show(kGroup);
    report({"m3"}, "report-spam", true);
    ASSERT_TRUE(until([&] { return server.count("POST", "/api/v1/reports") == 1; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/reports").first().json().value("leave", false), true);
    // The screen may close some time after the request has arrived, so this waits instead of
    // checking once.
    EXPECT_TRUE(until([&] { return !routeNames().contains("chat"); }));
}

TEST_F(ReportMessagesTest, SeveralMessagesGoAloneAndCancellingSendsNothing) {
    show(kGroup);
    // The id "gone" matches no stored message and doesn't get in the way: the other two share a
    // sender, so blocking is still offered.
    screen->reportMessages(*session->chatById(kGroup), {"m1", "m3", "gone"});
    ASSERT_TRUE(until([&] { return find("report-reasons") != nullptr; }));
    click("report-scam");
    ASSERT_TRUE(until([&] { return find("report-cancel") != nullptr; }));
    EXPECT_NE(find("report-block"), nullptr) << "both are Bea's";
    click("report-cancel");
    // Gives a request sent by mistake time to arrive, so that the zero below means something.
    settle();
    EXPECT_EQ(server.count("POST", "/api/v1/reports"), 0);

    report({"m1", "m3"}, "report-scam", false);
    ASSERT_TRUE(until([&] { return server.count("POST", "/api/v1/reports") == 1; }));
    const Json body = server.requests("POST", "/api/v1/reports").first().json();
    // Only the two chosen messages go. The rows between m1 and m3 are not added as context, and no
    // entry is marked as reported, unlike in a report of one message.
    ASSERT_EQ(body["evidence"].size(), 2u);
    EXPECT_FALSE(body["evidence"][1].contains("reported"));
    ASSERT_TRUE(until([&] { return toastText() == "Reported. Thank you."; }));
}

}  // namespace
