// The assistant's line and local values of a chat's menu.
#include "core/session/chat_options.h"

#include <gtest/gtest.h>

namespace {

TEST(ChatOptions, TheAssistantsLineNamesItOnlyWhenItHasAName) {
    EXPECT_EQ(chat_options::aiLine(true, QStringLiteral("  Zuli ")),
              "added AI to this chat (start a message with \"Zuli\" to ask it)");
    // A name of blanks is trimmed to nothing and counts as no name, so the hint about asking it is
    // left out.
    EXPECT_EQ(chat_options::aiLine(true, QStringLiteral("   ")), "added AI to this chat");
    EXPECT_EQ(chat_options::aiLine(false, QStringLiteral("Zuli")), "removed AI from this chat");
}

TEST(ChatOptions, ValuesKeepTheModelOnlyWhenGivenAndDropAnEmptyName) {
    EXPECT_EQ(chat_options::aiValues(30, QStringLiteral("m1"), QStringLiteral(" Pip ")),
              (Json{{"ai_model", "m1"}, {"ai_days", 30}, {"ai_name", "Pip"}}));
    // The two missing values differ: without a model the key is absent, while a blank name is sent
    // as null. Zero days is a value and stays.
    EXPECT_EQ(chat_options::aiValues(0, std::nullopt, QStringLiteral("  ")), (Json{{"ai_days", 0}, {"ai_name", nullptr}}));
}

}  // namespace
