// Reading JSON text: the fast reader gives exactly the values, types and key order nlohmann's parser gives,
// and refuses what it refuses.
#include "core/base/json.h"
#include "core/base/json_limit.h"

#include <gtest/gtest.h>

#include <QThread>

#include <iterator>
#include <limits>
#include <vector>

namespace {

// nlohmann's own reading, or a discarded value.
Json reference(const std::string& text) {
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// True when the values have the same type everywhere, down to each number's kind.
bool sameTypes(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameTypes(a[i], b[i])) return false;
    }
    if (a.is_object()) {
        for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other)
            if (it.key() != other.key() || !sameTypes(*it, *other)) return false;
    }
    return true;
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
        // Escapes, control characters and UTF-8 that is not strict, with and without a \u escape beside it.
        R"({"e":"\b\f\r\/\\","x":"\x","q":"\'"})",
        "{\"c\":\"a\x01" "b\"}",
        "{\"c\":\"a\x7f\"}",
        "{\"o\":\"\xc0\xaf\"}",
        "{\"s\":\"\xed\xa0\x80\"}",
        "{\"p\":\"\xf4\x90\x80\x80\"}",
        "{\"u\":\"\\u00e9\",\"o\":\"\xc0\xaf\"}",
        "{\"u\":\"\\u00e9\",\"s\":\"\xed\xa0\x80\"}",
        "{\"k\xc0\xaf\":1}",
        // Numbers of every form, and what only looks like one.
        R"([-0.0,-0e1,1E+2,1e-2,0.5e3,5e-324,2.2250738585072011e-308,1.7976931348623157e308,123456789.123456789])",
        R"([123456789012345678901234567890,-9223372036854775809,-123,0,7])",
        R"([-])", R"([1.])", R"([.5])", R"([+1])", R"([1e])", R"([00])", R"([-01])", R"([1.5.3])", R"([0x1])",
        R"([tru])", R"([nul])", R"([truex])", R"([true false])",
        // Structure.
        R"({})", R"([])", R"([{},[],{"a":{"b":[]}}])", R"([1,])", R"({"a" 1})", R"({1:2})", R"({'a':1})",
        R"({"a":1 "b":2})", R"(["unclosed)", R"({"a":)", "[1]\n\t\r ",
    };
    // Each case also at the end of a long text, which parseMostlyStrings reads in one pass where it can.
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    for (const std::string& text : cases) texts.push_back("[\"" + std::string(70'000, 'y') + "\"," + text + "]");
    for (const std::string& text : texts) {
        const Json expected = reference(text);
        const QByteArray bytes = QByteArray::fromStdString(text);
        const std::string what = text.size() > 80 ? "…" + text.substr(text.size() - 80) : text;
        for (const std::optional<Json>& read : {json::parse(QByteArrayView(bytes)), json::parseMostlyStrings(bytes)}) {
            ASSERT_EQ(read.has_value(), !expected.is_discarded()) << what;
            if (!read) continue;
            EXPECT_EQ(read->dump(), expected.dump()) << what;
            EXPECT_EQ(*read, expected) << what;
            // Numbers keep nlohmann's types: non-negative integers unsigned, negative ones signed.
            EXPECT_TRUE(sameTypes(*read, expected)) << what;
        }
    }
}

// dump writes the text nlohmann writes, byte for byte, also for the objects whose long strings it copies
// whole: every ASCII character, letters beyond ASCII, bytes that are not UTF-8, keys to escape, numbers.
TEST(JsonDump, WritesWhatNlohmannWrites) {
    std::string every;
    for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
    const std::string longText = std::string(20'000, 'x') + every + "grüß 😀" + std::string(20'000, '"');
    Json values[] = {
        Json::parse(R"({"a":1,"b":[true,null,-2,3.5,1e100,0.1],"c":{"d":"e\n"}})"),
        Json::array({longText, 1}),
        Json(longText),
        Json::object(),
    };
    std::vector<Json> objects(std::begin(values), std::end(values));
    for (const std::string& text : {longText, std::string(20'000, 'y'), longText + "\xff\xc0\xaf", longText.substr(1, 16 * 1024)}) {
        Json object = Json::object();
        object["t"] = "text";
        object[every + "k\xff"] = text;
        object["text"] = text;
        object["n"] = {-0.0, -7, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()};
        object["short"] = every;
        object["bad"] = "\xed\xa0\x80";
        objects.push_back(object);
    }
    for (const Json& value : objects) {
        const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(json::dump(value).toStdString(), expected) << expected.substr(0, 80);
    }
}

// A text of arrays, or of objects, nested `depth` deep; `escaped` puts a \u escape at the bottom, which
// sends the text past the fast reader.
std::string nested(int depth, bool objects, bool escaped) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += escaped ? "\"\\u00e9\"" : "1";
    for (int i = 0; i < depth; ++i) text += objects ? '}' : ']';
    return text;
}

std::optional<Json> parsed(const std::string& text, int maxDepth = json::kMaxDepth) {
    return json::parse(QByteArrayView(text.data(), qsizetype(text.size())), maxDepth);
}

TEST(JsonParse, RefusesTextsNestedPastTheLimitOnEveryPath) {
    for (const bool objects : {false, true}) {
        for (const bool escaped : {false, true}) {
            const auto why = [&](int depth) {
                return std::to_string(depth) + (objects ? " objects" : " arrays") + (escaped ? " escaped" : "");
            };
            for (const int depth : {1, json::kMaxDepth - 1, json::kMaxDepth}) {
                const std::optional<Json> read = parsed(nested(depth, objects, escaped));
                ASSERT_TRUE(read.has_value()) << why(depth);
                EXPECT_EQ(*read, reference(nested(depth, objects, escaped))) << why(depth);
            }
            for (const int depth : {json::kMaxDepth + 1, json::kStoredDepth, 100'000})
                EXPECT_FALSE(parsed(nested(depth, objects, escaped)).has_value()) << why(depth);
            // The program's own files allow the few levels they wrap around such values, and no more.
            EXPECT_TRUE(parsed(nested(json::kStoredDepth, objects, escaped), json::kStoredDepth).has_value());
            EXPECT_FALSE(parsed(nested(json::kStoredDepth + 1, objects, escaped), json::kStoredDepth).has_value());
            EXPECT_FALSE(parsed(nested(100'000, objects, escaped), json::kStoredDepth).has_value());
        }
    }
    // Deep but unfinished, deep inside a wide value, and deep after a good field.
    EXPECT_FALSE(parsed(std::string(100'000, '[')).has_value());
    EXPECT_FALSE(parsed("[1,2,{\"a\":" + nested(json::kMaxDepth, false, false) + "}]").has_value());
    EXPECT_FALSE(parsed("{\"ok\":1,\"deep\":" + nested(json::kMaxDepth, true, true) + "}").has_value());
}

TEST(JsonParse, FieldsOfATextNestedPastTheLimitAreNeverHanded) {
    for (const bool escaped : {false, true}) {
        int handed = 0;
        const auto count = [&](std::string_view, Json&&) { ++handed; };
        const std::string deep = "{\"ok\":1,\"deep\":" + nested(json::kMaxDepth, false, escaped) + "}";
        EXPECT_FALSE(json::parseFields(QByteArrayView(deep.data(), qsizetype(deep.size())), count));
        EXPECT_EQ(handed, 0);
        const std::string atLimit = "{\"ok\":1,\"deep\":" + nested(json::kMaxDepth - 1, false, escaped) + "}";
        EXPECT_TRUE(json::parseFields(QByteArrayView(atLimit.data(), qsizetype(atLimit.size())), count));
        EXPECT_EQ(handed, 2);
    }
}

TEST(JsonParse, AValueAtTheLimitCopiesComparesWritesAndGoesAwayOnAnyThread) {
    const std::string text = nested(json::kMaxDepth, true, false);
    const auto walk = [&] {
        std::optional<Json> value = parsed(text);
        if (!value) return false;
        const Json copy = *value;
        const bool same = copy == *value && json::dump(copy).toStdString() == text;
        value.reset();
        return same;
    };
    EXPECT_TRUE(walk());
    bool onThread = false;
    std::unique_ptr<QThread> thread(QThread::create([&] { onThread = walk(); }));
    thread->start();
    ASSERT_TRUE(thread->wait());
    EXPECT_TRUE(onThread);
}

}  // namespace
