// The composer's tidying of typed and pasted text, and where the caret lands after it.
#include <gtest/gtest.h>

#include "ui/chat/composer/composer_returns.h"

namespace {

TEST(ComposerReturnsTest, TidyRemovesLeadingBreaksAndLongRuns) {
    struct Case {
        const char* text;
        const char* tidied;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"hello", "hello"},
             Case{"\n\nhello", "hello"},
             Case{"  \nword", "  word"},           // spaces before the first break stay
             Case{"\t\n \nx", "\t x"},
             Case{"a\n\n\nb", "a\n\n\nb"},         // two empty lines are kept
             Case{"a\n\n\n\nb", "a\n\n\nb"},       // a third is not
             Case{"a\n \t\n\n  \n\n\nb", "a\n\n\nb"},  // spaces and tabs inside a run go with it
             Case{"a\n  \nb", "a\n  \nb"},         // a lone line of spaces between lines stays
             Case{"\n\n\nx\n\n\n\n\n\ny", "x\n\n\ny"},
         }) {
        EXPECT_EQ(ComposerReturns::tidy(QString::fromUtf8(c.text)), QString::fromUtf8(c.tidied)) << c.text;
    }
}

TEST(ComposerReturnsTest, CaretStaysAfterTheSameCharacter) {
    struct Case {
        const char* text;
        int base;
        int extent;
        const char* tidied;
        int caret;
    };
    for (const Case& c : {
             Case{"\nhello", 1, 1, "hello", 0},              // Enter typed at the very start
             Case{"hi\n\n\n\n", 6, 6, "hi\n\n\n", 5},        // a fourth break is undone
             Case{"\n\n\nab\n\n\n\n\n\ncd", 15, 15, "ab\n\n\ncd", 7},  // a paste: caret after it
             Case{"\nab", -1, -1, "ab", 2},                  // no valid selection: the end
             Case{"\nab", 0, 99, "ab", 2},                   // held inside the text
         }) {
        const ComposerValue after{QString::fromUtf8(c.text), c.base, c.extent};
        const ComposerValue taken = ComposerReturns::formatEditUpdate({}, after);
        EXPECT_EQ(taken.text, QString::fromUtf8(c.tidied)) << c.text;
        EXPECT_EQ(taken.base, c.caret) << c.text;
        EXPECT_EQ(taken.extent, c.caret) << c.text;
    }
}

TEST(ComposerReturnsTest, TidyTextKeepsItsSelection) {
    const ComposerValue after{QStringLiteral("ab\ncd"), 1, 4};
    EXPECT_EQ(ComposerReturns::formatEditUpdate({}, after), after);
}

}  // namespace
