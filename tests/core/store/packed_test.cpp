#include <gtest/gtest.h>

#include <limits>

#include "core/store/packed.h"

namespace packed = docdb::packed;

namespace {

// Values of every kind, nested, with the number kinds nlohmann keeps apart.
std::vector<Json> samples() {
    Json nested = Json::object();
    nested["z"] = 1;
    nested["a"] = Json::array({Json(nullptr), true, false, -1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max(), 0.5, -0.0, 1e300});
    nested["text"] = "Grüße, 🙂 and \"quotes\"";
    nested["empty"] = Json::object();
    nested["none"] = Json::array();
    nested["deep"] = {{"x", {{"y", {{"z", "end"}}}}}};
    return {
        Json(nullptr),
        Json(true),
        Json(std::int64_t(-42)),
        Json(std::uint64_t(42)),
        Json(3.25),
        Json(""),
        Json(std::string(300, 'x')),
        Json::binary({1, 2, 3}),
        Json::binary({4, 5}, 7),
        nested,
    };
}

TEST(Packed, EveryKindOfValueComesBackTheSame) {
    for (const Json& value : samples()) {
        const Json back = packed::unpack(packed::pack(value));
        EXPECT_EQ(back, value) << value.dump();
        EXPECT_EQ(back.type(), value.type()) << value.dump();
        EXPECT_EQ(back.dump(), value.dump()) << "key order and number kinds are kept";
    }
    const Json binary = packed::unpack(packed::pack(Json::binary({4, 5}, 7)));
    EXPECT_TRUE(binary.get_binary().has_subtype());
    EXPECT_EQ(binary.get_binary().subtype(), 7);
}

TEST(Packed, FieldsAreReadWithoutTheRest) {
    const Json row = {{"id", "m1"}, {"chat_id", 7}, {"body", "hello"}, {"payload", {{"body", "inner"}}}};
    const std::string bytes = packed::pack(row);
    ASSERT_TRUE(packed::field(bytes, "body"));
    EXPECT_EQ(packed::unpack(*packed::field(bytes, "body")), "hello");
    EXPECT_EQ(packed::unpack(*packed::field(bytes, "payload")), row["payload"]);
    EXPECT_FALSE(packed::field(bytes, "missing"));
    EXPECT_FALSE(packed::field(bytes, "bod"));
    EXPECT_FALSE(packed::field(packed::pack(Json::array({"body"})), "body")) << "only maps have fields";

    // The names most records carry take a byte; the others, near ones too, are kept as spelled.
    const Json mixed = {{"id", 1}, {"idx", 2}, {"i", 3}, {"body", "b"}, {"Body", "B"}, {"", 4}, {"display_name", "x"},
                        {"display_names", "y"}, {std::string(200, 'k'), 5}};
    const std::string packedMixed = packed::pack(mixed);
    EXPECT_EQ(packed::unpack(packedMixed), mixed);
    for (const auto& [name, value] : mixed.items()) {
        ASSERT_TRUE(packed::field(packedMixed, name)) << name;
        EXPECT_EQ(packed::unpack(*packed::field(packedMixed, name)), value) << name;
    }
    EXPECT_LT(packed::pack(Json{{"chat_id", 1}}).size(), packed::pack(Json{{"chat_ix", 1}}).size());
}

// In place where it can tell, as Json's == says; the unpacked trees decide the rest.
TEST(Packed, EqualsComparesScalarsInPlaceAsJsonWould) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<Json, Json>> pairs{
        {Json(7), Json(7)},
        {Json(7), Json(std::uint64_t(7))},
        {Json(std::uint64_t(7)), Json(-7)},
        {Json(-7), Json(-7)},
        {Json(big), Json(std::uint64_t(big))},
        {Json(std::numeric_limits<std::uint64_t>::max()), Json(-1)},
        {Json(7), Json(7.0)},
        {Json(7.0), Json(7)},
        {Json(7), Json("7")},
        {Json("7"), Json(7)},
        {Json("grüße"), Json("grüße")},
        {Json("grüße"), Json("grüß")},
        {Json(""), Json(nullptr)},
        {Json(nullptr), Json(nullptr)},
        {Json(true), Json(true)},
        {Json(false), Json(true)},
        {Json(false), Json(0)},
        {Json::array({1}), Json::array({1})},
        {Json::object(), Json(nullptr)},
    };
    for (const auto& [held, wanted] : pairs) {
        const std::optional<bool> equal = packed::equals(packed::pack(held), wanted);
        if (equal) {
            EXPECT_EQ(*equal, held == wanted) << held.dump() << " and " << wanted.dump();
        } else {
            EXPECT_TRUE(held.is_structured() || held.is_number_float() || wanted.is_number_float() ||
                        held.is_number_unsigned() || wanted.is_number_unsigned())
                << held.dump() << " and " << wanted.dump() << " should be told in place";
        }
    }
    EXPECT_EQ(packed::equals(packed::pack(Json(7)), Json(7)), std::optional<bool>(true));
    EXPECT_EQ(packed::equals(packed::pack(Json("a")), Json("b")), std::optional<bool>(false));
}

TEST(Packed, ProjectionHoldsTheNamedFieldsOfEachRecordInTurn) {
    const std::vector<std::string> names{"body", "at"};
    packed::Projection projection(names);
    const std::string a = packed::pack({{"at", "2024"}, {"body", "first"}, {"x", 1}});
    const std::string b = packed::pack({{"body", "a longer second body"}, {"at", "2025"}});
    const std::string c = packed::pack({{"body", 5}});
    const std::string d = packed::pack(Json::array({1}));
    EXPECT_EQ(projection.of(a), (Json{{"body", "first"}, {"at", "2024"}}));
    EXPECT_EQ(projection.of(b), (Json{{"body", "a longer second body"}, {"at", "2025"}}));
    EXPECT_EQ(projection.of(c), (Json{{"body", 5}})) << "a missing field is missing, not null";
    EXPECT_EQ(projection.of(d), Json::object());
    EXPECT_EQ(projection.of(a), (Json{{"body", "first"}, {"at", "2024"}}));
}

// The record reader reads a line's text as the general way (json::parse) does, or leaves it to it.
TEST(Packed, RecordTextsReadAsParsedOrLeftToTheGeneralWay) {
    struct Case {
        const char* text;
        bool read;  // read here rather than left to the general way
    };
    const Case cases[] = {
        {R"({"key":"m1","store":"messages","value":{"a":1,"b":[1,-2,2.5,"x",null,true,{}]}})", true},
        {R"({"key":5,"store":"s","value":18446744073709551615})", true},
        {R"({"key":-5,"deleted":true,"store":"s"})", true},
        {R"({"key":"k","store":"s","value":{"a":1,"a":2}})", false},
        {R"({"key":"k","store":"s","value":{"@Blob":"AAE="}})", false},
        {R"({"key":"k","store":"s","value":{"@":{"@x":1}}})", false},
        {R"({"key":"k","store":"s","value":{"@x":1,"y":2}})", true},
        {R"({"key":"k","store":"s","value":"\u00e9"})", false},
        {R"({"key":"k","store":"s","value":-0})", false},
        {R"({"store":"s","value":1})", false},
        {R"({"key":1.5,"store":"s","value":1})", true},
        {R"({"key":"k","store":3,"value":1})", true},
        {R"([1,2])", false},
    };
    for (const Case& c : cases) {
        packed::RecordText out;
        const bool read = packed::readRecordText(QByteArrayView(c.text), out);
        EXPECT_EQ(read, c.read) << c.text;
        if (!read) continue;
        const Json whole = *json::parse(QByteArrayView(c.text));
        const auto key = docdb::Key::fromJson(whole["key"]);
        EXPECT_EQ(out.key.has_value(), key.has_value()) << c.text;
        if (key && out.key) {
            EXPECT_EQ(*out.key, *key) << c.text;
        }
        EXPECT_EQ(out.store.has_value(), whole["store"].is_string()) << c.text;
        EXPECT_EQ(out.deleted, whole.value("deleted", false)) << c.text;
        ASSERT_EQ(out.value.has_value(), whole.contains("value")) << c.text;
        if (out.value) {
            const Json value = packed::unpack(*out.value);
            EXPECT_EQ(value, whole["value"]) << c.text;
            EXPECT_EQ(value.dump(), whole["value"].dump()) << c.text;
        }
    }
}

TEST(Packed, DamagedBytesThrowInsteadOfReadingPastTheEnd) {
    std::string bytes = packed::pack(Json{{"body", std::string(100, 'b')}});
    bytes.resize(bytes.size() / 2);
    EXPECT_THROW(packed::unpack(bytes), docdb::Error);
    EXPECT_THROW(packed::unpack(std::string("\x7f")), docdb::Error);
}

}  // namespace
