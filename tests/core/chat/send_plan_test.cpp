// What a press of Send does with the composer's text in a chat with or without its assistant.
#include <gtest/gtest.h>

#include "core/chat/send_plan.h"

namespace {

// Turns one chat row, given as JSON text, into a ChatInfo. The parse result is dereferenced at
// once, so a row passed here must be valid JSON.
ChatInfo chatOf(const char* row) {
    return ChatInfo(*json::parse(row));
}

using Kind = SendPlan::Kind;

TEST(SendPlanTest, DecidesBetweenMessageQuestionAndOffer) {
    const char* on = R"({"id": 1, "policy": {"ai_allowed": true}, "local": {"ai": true, "ai_name": "Max"}})";
    const char* off = R"({"id": 1, "policy": {"ai_allowed": true}})";
    // A member's row whose policy forbids the assistant and which grants no right to change that,
    // so naming the assistant here leads to a plain message and not to an offer.
    const char* offClosed = R"({"id": 1, "my_role": "member", "policy": {"ai_allowed": false}})";
    struct Case {
        const char* chat;  // null: the chat is not known
        const char* text;
        ComposerMoment moment;
        Kind kind;
        // Compared only for Ask and StillAsking; in the other rows the empty string is a filler.
        const char* question;
    };
    // A call by name is cut off before the question is taken: "hey @ai: plan a trip" asks only
    // "plan a trip". Ask mode needs no call, but still strips one if it is there, so "Max, what's
    // the time?" gives the same question either way. With offered set, the text that would bring
    // up an offer goes out as a message.
    for (const Case& c : {
             // Text of spaces alone counts as empty, and ask mode does not turn empty text into a
             // question.
             Case{on, "   ", {}, Kind::Nothing, ""},
             Case{on, "", {.askMode = true}, Kind::Nothing, ""},
             Case{on, "hello there", {}, Kind::Message, ""},
             Case{on, "Max, what's the time?", {}, Kind::Ask, "what's the time?"},
             Case{on, "hey @ai: plan a trip", {}, Kind::Ask, "plan a trip"},
             Case{on, "hello there", {.askMode = true}, Kind::Ask, "hello there"},
             Case{on, "Max, what's the time?", {.askMode = true}, Kind::Ask, "what's the time?"},
             Case{on, "✨", {}, Kind::Message, ""},                 // a lone sparkle is no question
             Case{on, "✨", {.askMode = true}, Kind::Ask, "✨"},    // but in ask mode it is asked
             Case{on, "Max, fix this", {.editing = true}, Kind::Message, ""},  // edits are never asked
             Case{on, "Max, again", {.asking = true}, Kind::StillAsking, "again"},
             Case{off, "hi AI can you help", {}, Kind::Offer, ""},
             Case{off, "hi AI can you help", {.offered = true}, Kind::Message, ""},
             Case{off, "hi AI can you help", {.editing = true}, Kind::Message, ""},
             Case{off, "plain words", {}, Kind::Message, ""},
             Case{offClosed, "hi AI can you help", {}, Kind::Message, ""},
             Case{nullptr, "Max, hello", {.askMode = true}, Kind::Message, ""},
         }) {
        // For an unknown chat planSend gets nullopt, and then even ask mode yields a plain
        // message.
        const std::optional<ChatInfo> chat = c.chat ? std::optional(chatOf(c.chat)) : std::nullopt;
        const SendPlan plan = planSend(QString::fromUtf8(c.text), chat, c.moment);
        EXPECT_EQ(plan.kind, c.kind) << c.text;
        if (c.kind == Kind::Ask || c.kind == Kind::StillAsking) {
            EXPECT_EQ(plan.question, QString::fromUtf8(c.question)) << c.text;
        }
    }
}

TEST(SendPlanTest, OfferNeedsAnAllowingPolicyOrTheRightToChangeIt) {
    const ComposerMoment none;
    const QString text = QStringLiteral("ok zuli, hi");
    // This row has no policy at all; the right to change it is enough for an offer.
    EXPECT_EQ(planSend(text, chatOf(R"({"id": 2, "can_change_policy": true})"), none).kind, Kind::Offer);
    EXPECT_EQ(planSend(text, chatOf(R"({"id": 2, "policy": {"ai_allowed": true}})"), none).kind, Kind::Offer);
    // The text still names the assistant, but with neither an allowing policy nor the right to
    // change it nothing is offered.
    EXPECT_EQ(planSend(text, chatOf(R"({"id": 2})"), none).kind, Kind::Message);
    EXPECT_EQ(planSend(QStringLiteral("  trimmed  "), chatOf(R"({"id": 2})"), none).text, QStringLiteral("trimmed"));
}

TEST(SendPlanTest, OfferNameAndPreviewKept) {
    EXPECT_EQ(offerName(chatOf(R"({"id": 1})")), "Zuli");
    EXPECT_EQ(offerName(chatOf(R"({"id": 1, "local": {"ai_name": " Max "}})")), "Max");

    const Json preview = *json::parse(R"({"u": "https://example.org/a", "t": "A"})");
    // A preview stays only while its link, held under "u", still occurs in the text. One without a
    // link is dropped whatever the text says.
    EXPECT_EQ(previewFor(preview, QStringLiteral("see https://example.org/a now")), preview);
    EXPECT_EQ(previewFor(preview, QStringLiteral("see nothing")), std::nullopt);
    EXPECT_EQ(previewFor(*json::parse(R"({"t": "no link"})"), QStringLiteral("anything")), std::nullopt);
    EXPECT_EQ(previewFor(std::nullopt, QStringLiteral("https://example.org/a")), std::nullopt);
}

}  // namespace
