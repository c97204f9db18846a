// What the chat's assistant is given to read, and when the chat's rules keep it out.
#include <gtest/gtest.h>

#include <QDateTime>

#include "core/session/session.h"

namespace {

Msg row(const char* text) {
    return Msg(*json::parse(text));
}

TEST(SessionAiTest, TranscriptNamesSpeakersAndLeavesOutWhatCannotBeRead) {
    const ChatInfo chat(*json::parse(
        R"({"id": 4, "type": "group", "members": [{"member_id": 7, "display_name": "Bea"},
                                                  {"member_id": 8, "username": "cal"}]})"));
    const QDateTime now(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
    const QList<Msg> messages = {
        row(R"({"at": "2026-12-01T10:00:00Z", "from": 7, "body": "too old"})"),
        row(R"({"at": "2026-12-16T10:00:00Z", "from": 7, "body": "hi all"})"),
        row(R"({"at": "2026-12-16T10:01:00Z", "from": 8, "body": "hello"})"),
        row(R"({"at": "2026-12-16T10:02:00Z", "from": 9, "body": "who am I"})"),
        row(R"({"at": "2026-12-16T10:03:00Z", "mine": true, "body": "mine"})"),
        row(R"({"at": "2026-12-16T10:04:00Z", "kind": "ai", "body": "an answer"})"),
        row(R"({"at": "2026-12-16T10:05:00Z", "kind": "system", "body": "added AI to this chat"})"),
        row(R"({"at": "2026-12-16T10:06:00Z", "kind": "deleted", "body": "gone"})"),
        row(R"({"at": "2026-12-16T10:07:00Z", "kind": "locked", "body": "can't open"})"),
        row(R"({"at": "2026-12-16T10:08:00Z", "kind": "image", "from": 7, "body": ""})"),
    };
    const std::optional<Json> user = *json::parse(R"({"display_name": "Ann"})");
    EXPECT_EQ(Session::aiTranscript(messages, chat, user, 7, now),
              QStringLiteral("Bea: hi all\n@cal: hello\nMember: who am I\nAnn: mine\nAI: an answer"));
    EXPECT_EQ(Session::aiTranscript(messages, chat, std::nullopt, 0, now),
              QStringLiteral("Bea: too old\nBea: hi all\n@cal: hello\nMember: who am I\nMe: mine\nAI: an answer"));

    const QString longBody(30'000, u'x');
    Json big = *json::parse(R"({"at": "2026-12-16T10:00:00Z", "from": 7})");
    big["body"] = longBody;
    const QString cut = Session::aiTranscript({Msg(big)}, chat, user, 7, now);
    EXPECT_EQ(cut.size(), 20'000);
    EXPECT_EQ(cut, longBody.right(20'000));
}

TEST(SessionAiTest, OnlyAPolicyThatAllowsItLetsTheAssistantIn) {
    const QString refused = QStringLiteral("The owner of this chat hasn't allowed AI here.");
    EXPECT_EQ(Session::aiRefusal(ChatInfo(*json::parse(R"({"id": 1, "policy": {"ai_allowed": true}})"))), QString());
    EXPECT_EQ(Session::aiRefusal(ChatInfo(*json::parse(R"({"id": 1, "policy": {"ai_allowed": false}})"))), refused);
    EXPECT_EQ(Session::aiRefusal(ChatInfo(*json::parse(R"({"id": 1, "policy": {}})"))), refused);
    EXPECT_EQ(Session::aiRefusal(ChatInfo(*json::parse(R"({"id": 1, "local": {"ai": true}})"))), refused);
}

}  // namespace
