/*
 * Exercises the text made from picked messages: copyText for a whole selection, copyName for the
 * sender and copyStamp for the time. Chats and messages are parsed from JSON literals, so each
 * case shows the row it depends on. One group and one direct chat are shared by the tests as
 * constants.
 */
#include <gtest/gtest.h>

#include "core/chat/copy_text.h"

namespace {

ChatInfo chat(const char* json) { return ChatInfo(Json::parse(json)); }
Msg msg(const char* json) { return Msg(Json::parse(json)); }

// Member 3 is missing from the list but has a remembered name, while 4 is remembered with an empty
// one, so both fallbacks can be told apart.
const char* kGroup = R"({"type": "group", "title": "Hikers",
    "members": [{"member_id": 1, "you": true, "display_name": "Me"},
                {"member_id": 2, "display_name": "Ann"}],
    "local": {"names": {"3": "Bo", "4": ""}}})";
const char* kDirect = R"({"type": "direct", "other": {"username": "cy", "display_name": "Cy"},
    "members": [{"member_id": 1, "you": true}]})";

TEST(CopyText, OneMessageIsItsBodyAlone) {
    EXPECT_EQ(copyText(chat(kGroup), {msg(R"({"body": "Hi [all]", "from": 2, "at": "2025-07-03T09:05:00"})")}, "Me"),
              "Hi [all]");
}

TEST(CopyText, DeletedAndEmptyMessagesAreLeftOut) {
    // A body that is "", absent or not a string (5) counts as empty; a deleted message is dropped
    // although its row still has a body.
    const QList<Msg> none = {msg(R"({"body": "", "from": 2})"), msg(R"({"kind": "deleted", "body": "gone"})"),
                             msg(R"({"from": 2})"), msg(R"({"body": 5})")};
    EXPECT_EQ(copyText(chat(kGroup), none, "Me"), "");
    EXPECT_EQ(copyText(chat(kGroup), {}, "Me"), "");
}

TEST(CopyText, SeveralMessagesAreStampedLinesOldestFirst) {
    // Given as 09:07, 09:05, 09:06 and the next day, so the result proves sorting by "at". My own
    // message takes the name passed in, "Rosa", not the "Me" of the member list.
    const QList<Msg> picked = {
        msg(R"({"body": "See you there", "mine": true, "at": "2025-07-03T09:07:00"})"),
        msg(R"({"body": "Meet at 9?", "from": 2, "at": "2025-07-03T09:05:00"})"),
        msg(R"({"body": "removed", "kind": "deleted", "from": 2, "at": "2025-07-03T09:06:00"})"),
        msg(R"({"body": "Line one\nline two", "from": 3, "at": "2025-07-04T18:30:00"})"),
    };
    EXPECT_EQ(copyText(chat(kGroup), picked, "Rosa"),
              "[09:05, 03/07/2025] Ann: Meet at 9?\n"
              "[09:07, 03/07/2025] Rosa: See you there\n"
              "[18:30, 04/07/2025] Bo: Line one\nline two");
}

TEST(CopyText, SendersWhoLeftUseTheRememberedNameElseTheChatsFallback) {
    struct Case {
        const char* chat;
        const char* message;
        const char* name;
    };
    const Case cases[] = {
        {kGroup, R"({"from": 2})", "Ann"},
        {kGroup, R"({"from": 3})", "Bo"},       // left, remembered
        {kGroup, R"({"from": 4})", "Member"},   // remembered empty
        {kGroup, R"({"from": 9})", "Member"},
        {kGroup, R"({"from": 1})", "Member"},   // my own member id is never someone else's name
        {kDirect, R"({"from": 9})", "Cy"},
        {kDirect, R"({})", "Cy"},
    };
    for (const Case& c : cases) EXPECT_EQ(copyName(chat(c.chat), msg(c.message)), c.name) << c.message;
}

TEST(CopyText, StampsAreTwoDigitsExceptTheYear) {
    EXPECT_EQ(copyStamp(QDateTime(QDate(2025, 7, 3), QTime(9, 5))), "09:05, 03/07/2025");
    // The year is not padded: 987 stays three digits.
    EXPECT_EQ(copyStamp(QDateTime(QDate(987, 12, 24), QTime(23, 59))), "23:59, 24/12/987");
    EXPECT_FALSE(CopiedChip::systemShowsIt());
}

}  // namespace
