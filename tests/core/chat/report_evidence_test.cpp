// Report evidence: which rows make the window before a reported message, and the report words of a line.
#include "core/chat/report_evidence.h"

#include <gtest/gtest.h>

namespace {

QStringList ids(const std::vector<Json>& rows) {
    QStringList out;
    for (const Json& row : rows) out << json::string(row, "id");
    return out;
}

TEST(ReportEvidence, WindowSkipsSystemAndCallLogRowsAndStopsAtTheReportedMessage) {
    // Row f comes after the reported message and must stay out. The system row b and the call row
    // d lie between rows that are kept.
    const std::vector<Json> rows = {Json{{"id", "a"}},
                                    Json{{"id", "b"}, {"kind", "system"}},
                                    Json{{"id", "c"}, {"kind", "image"}},
                                    Json{{"id", "d"}, {"kind", "callog"}},
                                    Json{{"id", "e"}},
                                    Json{{"id", "f"}}};
    EXPECT_EQ(ids(reportWindow(rows, "e", 4)), (QStringList{"a", "c", "e"}));
    // The number counts kept rows before the reported one, nearest first. With 1, row d is passed
    // over without using it up and c is taken; with 0 the reported message stands alone.
    EXPECT_EQ(ids(reportWindow(rows, "e", 1)), (QStringList{"c", "e"}));
    EXPECT_EQ(ids(reportWindow(rows, "e", 0)), QStringList{"e"});
    EXPECT_TRUE(reportWindow(rows, "b", 4).empty()) << "a system line is never reported";
    // An id that isn't among the rows gives an empty window, not the latest rows.
    EXPECT_TRUE(reportWindow(rows, "zz", 4).empty());
}

TEST(ReportEvidence, LinesSayWhatTheMessageWasInReportWords) {
    struct Case {
        const char* name;
        Json row;
        QString text;
    };
    // One character over the limit, so that the last one is seen to be cut.
    const QString long4001(4001, QChar('x'));
    // A deleted or locked message is replaced by its words in brackets and its body is dropped,
    // while an image keeps its caption after them. A row without a kind is plain text.
    const std::vector<Case> cases = {
        {"text, trimmed", {{"body", "  hi  "}}, "hi"},
        {"deleted", {{"kind", "deleted"}, {"body", ""}}, "(deleted)"},
        {"not decrypted", {{"kind", "locked"}, {"body", "Couldn't decrypt"}}, "(couldn't be opened)"},
        {"photo with a caption", {{"kind", "image"}, {"body", "look"}}, "(image) look"},
        {"voice without a body", {{"kind", "voice"}}, "(voice)"},
        {"cut at 4000", {{"body", long4001}}, QString(4000, QChar('x'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::string(evidenceLine(Msg(c.row), false), "text"), c.text) << c.name;

    // The sender's id goes out as member_id, and a missing time becomes an empty string, so the
    // key is there in any case.
    EXPECT_EQ(
        evidenceLine(Msg(Json{{"id", "m"}, {"from", 8}, {"body", "b"}}), true),
        (Json{{"message_id", "m"}, {"text", "b"}, {"sent_at", ""}, {"member_id", 8}, {"reported", true}}));
    // For the user's own message "mine" takes the place of member_id, and the 7 in "from" is left
    // out. The key "reported" is absent, not false, when the line isn't the reported one.
    EXPECT_EQ(evidenceLine(
                  Msg(Json{{"id", "m"}, {"mine", true}, {"from", 7}, {"at", "2026-12-17T11:00:00Z"}}), false),
              (Json{{"message_id", "m"}, {"text", ""}, {"sent_at", "2026-12-17T11:00:00Z"}, {"mine", true}}));
}

}  // namespace
