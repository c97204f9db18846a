// ICE server lists from the server's answers.
#include <gtest/gtest.h>

#include "core/calls/calls.h"

namespace {

// One row of the table: a whole server answer and the exact list it must turn into. The name is
// only printed when a row fails, to tell the rows apart.
struct IceCase {
    const char* name;
    Json answer;
    Json expected;
};

}  // namespace

// A bad entry is dropped on its own and does not spoil its neighbours: of "stun:s.example", 7 and
// a map with urls, only the map comes through.
TEST(IceServersFrom, ConvertsEachUsableEntry) {
    const std::vector<IceCase> cases = {
        {"urls as a list, credentials kept",
         Json{{"ice_servers", {{{"urls", {"turn:t.example:3478", "turns:t.example:5349"}}, {"username", "u"},
                                {"credential", "p"}}}}},
         Json::array({{{"urls", {"turn:t.example:3478", "turns:t.example:5349"}}, {"username", "u"},
                       {"credential", "p"}}})},
        {"a single url becomes a one-item list",
         Json{{"ice_servers", {{{"urls", "stun:s.example:3478"}}}}},
         Json::array({{{"urls", {"stun:s.example:3478"}}}})},
        {"missing, null and empty urls are skipped",
         Json{{"ice_servers", {{{"username", "u"}}, {{"urls", nullptr}}, {{"urls", Json::array()}}}}},
         Json::array()},
        {"entries that are not maps are skipped",
         Json{{"ice_servers", {"stun:s.example", 7, {{"urls", {"stun:a"}}}}}},
         Json::array({{{"urls", {"stun:a"}}}})},
        {"non-text credentials become text",
         Json{{"ice_servers", {{{"urls", {"turn:t"}}, {"username", 12}, {"credential", true}}}}},
         Json::array({{{"urls", {"turn:t"}}, {"username", "12"}, {"credential", "true"}}})},
        {"no list", Json{{"ice_servers", "stun:s"}}, Json::array()},
        {"not a map", Json::array(), Json::array()},
    };
    // The comparison is on whole JSON values, so an answer of the wrong shape has to give an empty
    // array; null would not equal Json::array().
    for (const auto& c : cases) {
        EXPECT_EQ(calls::iceServersFrom(c.answer), c.expected) << c.name;
    }
}

// The list form turns the number 5 into "5", and a lone string becomes a list of one.
TEST(IceServersFrom, UrlsOfOneEntry) {
    EXPECT_EQ(calls::urlsOf(Json{{"urls", {"stun:a", 5}}}), (QStringList{"stun:a", "5"}));
    EXPECT_EQ(calls::urlsOf(Json{{"urls", "turn:b"}}), QStringList{"turn:b"});
    EXPECT_TRUE(calls::urlsOf(Json{{"username", "u"}}).isEmpty());
    // Urls are read only out of a map, so a bare string gives none even though it looks like a
    // url.
    EXPECT_TRUE(calls::urlsOf(Json("stun:a")).isEmpty());
}
