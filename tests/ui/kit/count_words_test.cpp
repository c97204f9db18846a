// Counts in the screens' texts take the singular for one, wherever the count comes from.
#include <gtest/gtest.h>

#include <functional>

#include "core/base/count_text.h"
#include "core/base/json.h"
#include "core/settings/invite_links.h"
#include "ui/chat/chat_screen.h"
#include "ui/lock/lock_screen.h"
#include "ui/safety/panic_watch.h"

namespace {

// Each row calls a formatter from another part of the program, so the singular rule is held where
// the texts are built and not just in countText. Zero takes the plural: countText(0, "part",
// "parts") gives "0 parts".
TEST(CountWords, OneTakesTheSingularAndEveryOtherCountThePlural) {
    struct Case {
        const char* name;
        // Held as a callable, so a formatter runs inside the loop next to its own expectation. The
        // two recording rows capture ended1 and ended4 by reference, which must therefore be
        // declared before the table.
        std::function<QString()> text;
        QString expected;
    };
    const Json ended1{{"status", "ended"}, {"segment_count", 1}};
    const Json ended4{{"status", "ended"}, {"segment_count", 4}};
    // The rows also pin the rounding. 90 seconds is a minute and a half and reads "1 minute",
    // 5'400 is 90 minutes and reads "1 hour", and a wait of 0 is raised to "1 second". With a
    // limit, the noun follows the limit and not the uses, so 0 of 1 ends in "time".
    const std::vector<Case> cases = {
        {"no count", [] { return countText(0, "part", "parts"); }, "0 parts"},
        {"one", [] { return countText(1, "person", "people"); }, "1 person"},
        {"many", [] { return countText(23, "person", "people"); }, "23 people"},
        {"a wait of one second", [] { return LockScreen::waitText(1); }, "1 second"},
        {"a wait under a second", [] { return LockScreen::waitText(0); }, "1 second"},
        {"a wait of 40 seconds", [] { return LockScreen::waitText(40); }, "40 seconds"},
        {"a time of one minute", [] { return ChatScreen::duration(90); }, "1 minute"},
        {"a time of one hour", [] { return ChatScreen::duration(5'400); }, "1 hour"},
        {"a time of 5 hours", [] { return ChatScreen::duration(18'000); }, "5 hours"},
        {"an ended recording of one part", [&] { return PanicWatchList::rowSubtitle(ended1); }, "Ended · 1 part"},
        {"an ended recording of 4 parts", [&] { return PanicWatchList::rowSubtitle(ended4); }, "Ended · 4 parts"},
        {"an invite used once", [] { return invite_links::usedLine(Json{{"uses", 1}}); }, "Used 1 time"},
        {"an invite for one use", [] { return invite_links::usedLine(Json{{"uses", 0}, {"max_uses", 1}}); },
         "Used 0 of 1 time"},
        {"an invite used 3 of 10 times", [] { return invite_links::usedLine(Json{{"uses", 3}, {"max_uses", 10}}); },
         "Used 3 of 10 times"},
    };
    // EXPECT and not ASSERT, so one wrong text doesn't hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.text(), c.expected) << c.name;
}

}  // namespace
