/*
 * Checks how a text is judged to be about a problem. A text counts as important when it contains a
 * problem word, or when it sits in a remembered list of texts that errorText and markImportant
 * fill. That list is shared by the whole process, so the fixture empties it around each test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/net/api.h"

namespace {

class ProblemTextsTest : public ::testing::Test {
protected:
    void SetUp() override { problems::forgetForTests(); }
    void TearDown() override { problems::forgetForTests(); }
};

TEST_F(ProblemTextsTest, ProblemWordsAnywhereInAnyCase) {
    struct Case {
        const char* text;
        bool important;
    };
    // Upper case matches too, as in "FAILED". The apostrophe counts: "can't reach" is a problem,
    // "Cant reach" is not.
    const Case cases[] = {
        {"Couldn't start the microphone.", true}, {"Could not save", true},     {"Upload FAILED", true},
        {"Message not sent", true},               {"It wasn't sent", true},     {"Something went wrong", true},
        {"No connection", true},                  {"no internet here", true},   {"We can't reach the server", true},
        {"Network error", true},                  {"Saved", false},             {"Copied", false},
        {"", false},                              {"Cant reach", false},
    };
    for (const Case& c : cases) EXPECT_EQ(problems::isImportant(c.text), c.important) << c.text;
}

TEST_F(ProblemTextsTest, EveryErrorTextIsImportant) {
    // The text has no problem word, so it is important only because errorText remembered it on the
    // way out.
    EXPECT_EQ(problems::errorText(std::runtime_error("That username is taken")), "That username is taken");
    EXPECT_TRUE(problems::isImportant("That username is taken"));
    const ApiException api(422, "Pick another name");
    EXPECT_EQ(problems::errorText(api), api.friendly());
    EXPECT_TRUE(problems::isImportant(api.friendly()));
}

TEST_F(ProblemTextsTest, TheListKeepsTheNewestTwenty) {
    for (int i = 1; i <= 21; ++i) problems::markImportant(QString("Text %1").arg(i));
    EXPECT_FALSE(problems::isImportant("Text 1"));
    EXPECT_TRUE(problems::isImportant("Text 2"));
    EXPECT_TRUE(problems::isImportant("Text 21"));

    // Marking a listed text again moves it to the end instead of taking a second place.
    problems::markImportant("Text 2");
    // The list now runs 4 to 21, then 2, then 22. Text 2 had moved behind 21, so 3 was the oldest
    // and made room.
    problems::markImportant("Text 22");
    EXPECT_TRUE(problems::isImportant("Text 2"));
    EXPECT_FALSE(problems::isImportant("Text 3"));

    // A text with a problem word stays important after it left the list.
    problems::forgetForTests();
    problems::markImportant("Upload failed");
    // Twenty other texts fill the list and push "Upload failed" out.
    for (int i = 0; i < 20; ++i) problems::markImportant(QString("Other %1").arg(i));
    EXPECT_TRUE(problems::isImportant("Upload failed"));
}

}  // namespace
