// Reading JSON text: the fast reader gives exactly the values, types and key order nlohmann's parser gives,
// and refuses what it refuses.
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace {

// nlohmann's own reading, or a discarded value.
Json reference(const std::string& text) {
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

TEST(JsonParse, GivesWhatNlohmannGives) {
    const std::string big = "{\"b\":\"" + std::string(100'000, 'x') + "\",\"n\":[1,-2,3.5]}";
    const std::string cases[] = {
        R"({"key":1,"store":"chats","value":{"id":5,"t":"text","b":"hi"}})",
        R"({"z":1,"a":2,"m":3})",
        R"({"a":1,"b":2,"a":3})",
        R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
        R"([18446744073709551616,1e400,-1e-400,1.5,2E3,0.1])",
        R"({"s":"tab\tquote\"slash\/nl\n","u":"\u00e9\ud83d\ude00","e":"grüß"})",
        R"({"lone":"\udc00"})",
        R"({"lone":"\ud800"})",
        R"( {"spaces" : [ true , false , null ] } )",
        "\xef\xbb\xbf{\"bom\":1}",
        "{\"bad\":\"\xff\"}",
        R"({"a":1,})",
        R"({"a":1} x)",
        R"(01)",
        "",
        "   ",
        R"("just text")",
        R"({"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})",
        big,
    };
    for (const std::string& text : cases) {
        const Json expected = reference(text);
        const std::optional<Json> read = json::parse(QByteArrayView(text.data(), qsizetype(text.size())));
        ASSERT_EQ(read.has_value(), !expected.is_discarded()) << text.substr(0, 80);
        if (!read) continue;
        EXPECT_EQ(read->dump(), expected.dump()) << text.substr(0, 80);
        EXPECT_EQ(*read, expected) << text.substr(0, 80);
        // Numbers keep nlohmann's types: non-negative integers unsigned, negative ones signed.
        if (read->is_array()) {
            for (size_t i = 0; i < read->size(); ++i) {
                EXPECT_EQ((*read)[i].type(), expected[i].type()) << text << " at " << i;
            }
        }
    }
}

}  // namespace
