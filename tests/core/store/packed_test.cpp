/*
 * Holds a packed byte form of JSON against the plain Json tree, which is the reference almost
 * throughout. Values go through pack and return by unpack, while field, equals and Projection
 * answer from the bytes and must agree with the tree or say that they can't tell. Record lines can
 * be read straight into packed values, times are held as milliseconds, and large texts can give
 * way to the place of their line in a file. Such a value unpacks only for a caller that also takes
 * the place, and damaged bytes must throw.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/store/packed.h"

namespace packed = docdb::packed;

namespace {

// Values of every kind, nested, with the number kinds nlohmann keeps apart.
std::vector<Json> samples() {
    Json nested = Json::object();
    // "z" is set before "a" so that a packer which sorted its keys would show wherever the tree
    // keeps them as inserted.
    nested["z"] = 1;
    // The two limits need all 64 bits, one signed and one unsigned, and -0.0 differs from 0.0 only
    // by its sign.
    nested["a"] = Json::array({Json(nullptr), true, false, -1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max(), 0.5, -0.0, 1e300});
    nested["text"] = "Grüße, 🙂 and \"quotes\"";
    nested["empty"] = Json::object();
    nested["none"] = Json::array();
    // Each list of pairs becomes an object, so this is {"x":{"y":{"z":"end"}}}.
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
        // Containers whose lengths and counts take several bytes.
        Json(std::vector<int>(300, 7)),
        Json{{"big", std::string(70'000, 'x')}, {"after", Json::array({std::string(200, 'y')})}},
    };
}

TEST(Packed, EveryKindOfValueComesBackTheSame) {
    for (const Json& value : samples()) {
        const Json back = packed::unpack(packed::pack(value));
        // Equality alone is too weak here: nlohmann holds 7 equal to 7.0 and -0.0 equal to 0.0.
        // The type catches a changed number kind at the top, and the dump catches a lost sign or a
        // fraction turned whole further down.
        EXPECT_EQ(back, value) << value.dump();
        EXPECT_EQ(back.type(), value.type()) << value.dump();
        EXPECT_EQ(back.dump(), value.dump()) << "key order and number kinds are kept";
    }
    const Json binary = packed::unpack(packed::pack(Json::binary({4, 5}, 7)));
    EXPECT_TRUE(binary.get_binary().has_subtype());
    EXPECT_EQ(binary.get_binary().subtype(), 7);
}

TEST(Packed, FieldsAreReadWithoutTheRest) {
    // "body" occurs at the top and again inside payload; a lookup must see only the names of the
    // map it is given, not those nested below.
    const Json row = {{"id", "m1"}, {"chat_id", 7}, {"body", "hello"}, {"payload", {{"body", "inner"}}}};
    const std::string bytes = packed::pack(row);
    ASSERT_TRUE(packed::field(bytes, "body"));
    EXPECT_EQ(packed::unpack(*packed::field(bytes, "body")), "hello");
    // What field() returns is itself a packed value, so a nested map can be unpacked, or searched
    // again, by itself.
    EXPECT_EQ(packed::unpack(*packed::field(bytes, "payload")), row["payload"]);
    EXPECT_FALSE(packed::field(bytes, "missing"));
    // A name has to match in full; the beginning of one is not enough.
    EXPECT_FALSE(packed::field(bytes, "bod"));
    EXPECT_FALSE(packed::field(packed::pack(Json::array({"body"})), "body")) << "only maps have fields";

    // The names most records carry take a byte; the others, near ones too, are kept as spelled.
    const Json mixed = {{"id", 1}, {"idx", 2}, {"i", 3}, {"body", "b"}, {"Body", "B"}, {"", 4}, {"display_name", "x"},
                        {"display_names", "y"}, {std::string(200, 'k'), 5}};
    const std::string packedMixed = packed::pack(mixed);
    EXPECT_EQ(packed::unpack(packedMixed), mixed);
    // Every name is asked for while its near neighbours sit in the same map, so "display_name"
    // must not answer for "display_names", nor "id" for "i" or "idx". The empty name and one of
    // 200 letters are looked up like the rest.
    for (const auto& [name, value] : mixed.items()) {
        ASSERT_TRUE(packed::field(packedMixed, name)) << name;
        EXPECT_EQ(packed::unpack(*packed::field(packedMixed, name)), value) << name;
    }
    // Both names have seven letters and the same value, so the difference in size can come only
    // from how the name is held.
    EXPECT_LT(packed::pack(Json{{"chat_id", 1}}).size(), packed::pack(Json{{"chat_ix", 1}}).size());
}

// In place where it can tell, as Json's == says; the unpacked trees decide the rest.
TEST(Packed, EqualsComparesScalarsInPlaceAsJsonWould) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // Mixed number kinds are the delicate part. nlohmann compares signed with unsigned by casting
    // the unsigned side, so the largest unsigned value equals -1 there; an answer given in place
    // must repeat that rather than correct it.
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
        // An empty result means that the bytes alone don't decide and the caller has to compare
        // the trees.
        const std::optional<bool> equal = packed::equals(packed::pack(held), wanted);
        if (equal) {
            EXPECT_EQ(*equal, held == wanted) << held.dump() << " and " << wanted.dump();
        } else {
            // No answer is accepted only for containers, floats and unsigned numbers. For plain
            // pairs such as 7 and "7", or a text and null, giving up would make callers unpack for
            // nothing, so it fails.
            EXPECT_TRUE(held.is_structured() || held.is_number_float() || wanted.is_number_float() ||
                        held.is_number_unsigned() || wanted.is_number_unsigned())
                << held.dump() << " and " << wanted.dump() << " should be told in place";
        }
    }
    // One answer of each kind is fixed literally, without Json's == as the measure.
    EXPECT_EQ(packed::equals(packed::pack(Json(7)), Json(7)), std::optional<bool>(true));
    EXPECT_EQ(packed::equals(packed::pack(Json("a")), Json("b")), std::optional<bool>(false));
}

TEST(Packed, ProjectionHoldsTheNamedFieldsOfEachRecordInTurn) {
    // The order differs from record a, which has "at" first, and the fields are expected in the
    // order of these names.
    const std::vector<std::string> names{"body", "at"};
    // One projection serves all the records, so nothing may carry over: c has no "at" and must not
    // show b's "2025", and a must read right again after d, which has no fields at all. Each
    // result is compared before the next call.
    packed::Projection projection(names);
    const std::string a = packed::pack({{"at", "2024"}, {"body", "first"}, {"x", 1}});
    const std::string b = packed::pack({{"body", "a longer second body"}, {"at", "2025"}});
    const std::string c = packed::pack({{"body", 5}});
    const std::string d = packed::pack(Json::array({1}));
    EXPECT_EQ(*projection.of(a), (Json{{"body", "first"}, {"at", "2024"}}));
    EXPECT_EQ(*projection.of(b), (Json{{"body", "a longer second body"}, {"at", "2025"}}));
    EXPECT_EQ(*projection.of(c), (Json{{"body", 5}})) << "a missing field is missing, not null";
    EXPECT_EQ(*projection.of(d), Json::object());
    EXPECT_EQ(*projection.of(a), (Json{{"body", "first"}, {"at", "2024"}}));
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
        // After a refusal nothing is said about what out holds, so it isn't looked at.
        if (!read) continue;
        // The texts read here all have a key and a store, so these can be indexed directly. The
        // value and the deleted flag may be absent, as in the third case, and are asked for in
        // ways that allow it.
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

// Times in the program's own form are held as their milliseconds; every text reads back as it was.
TEST(Packed, TimesInTheProgramsFormAreHeldAsMillisecondsAndReadBackTheSame) {
    // The flag says whether the text is held as a time. That takes exactly this form, a real date
    // and a moment from 1970 on: 2000 is a leap year but 2100 is not, and the last millisecond of
    // 1969 is already too early. "+026" has a sign where a digit belongs, which a lenient number
    // reader would let through.
    const std::vector<std::pair<std::string, bool>> texts{
        {"2026-03-04T05:06:07.089Z", true},
        {"1970-01-01T00:00:00.000Z", true},
        {"9999-12-31T23:59:59.999Z", true},
        {"2024-02-29T12:00:00.000Z", true},
        {"2000-02-29T12:00:00.000Z", true},
        {"2023-02-29T12:00:00.000Z", false},
        {"2100-02-29T12:00:00.000Z", false},
        {"2026-04-31T00:00:00.000Z", false},
        {"2026-13-01T00:00:00.000Z", false},
        {"1969-12-31T23:59:59.999Z", false},
        {"2026-03-04T24:00:00.000Z", false},
        {"2026-03-04T05:06:60.000Z", false},
        {"2026-03-04T05:06:07Z", false},
        {"2026-03-04T05:06:07.089+01:00", false},
        {"2026-03-04T05:06:07.089z", false},
        {"2026-03-04 05:06:07.089Z", false},
        {"2026-03-04T05:06:07.08aZ", false},
        {"+026-03-04T05:06:07.089Z", false},
    };
    for (const auto& [text, asTime] : texts) {
        const std::string held = packed::pack(Json(text));
        EXPECT_EQ(packed::unpack(held), Json(text)) << text;
        // A packed text answers to exactly one of time() and text(), so code that wants any text
        // has to ask both or unpack it.
        EXPECT_EQ(packed::time(held).has_value(), asTime) << text;
        EXPECT_EQ(packed::text(held).has_value(), !asTime) << text;
        // Comparing has to work in both forms, against the text as it was written. The other text
        // is one millisecond after the first entry and equals none of them.
        EXPECT_EQ(packed::equals(held, Json(text)), true) << text;
        EXPECT_EQ(packed::equals(held, Json("2026-03-04T05:06:07.090Z")), false) << text;
        // The reading of a record line packs the same way.
        packed::RecordText record;
        // The line names no store and is still read; only the key can't be missing.
        ASSERT_TRUE(packed::readRecordText(QByteArray::fromStdString(R"({"key":1,"value":{"at":")" + text + R"("}})"), record));
        // The bytes are compared, not the unpacked values, so both ways of packing must choose the
        // same form for the same text.
        EXPECT_EQ(record.value, packed::pack(Json{{"at", text}})) << text;
    }
    // The text has 24 characters, so fewer than 8 bytes is possible only if it isn't kept as
    // spelled.
    EXPECT_LT(packed::pack(Json("2026-03-04T05:06:07.089Z")).size(), 8u);
    // Held as times, they still compare as their texts do.
    EXPECT_LT(*packed::timeOf("2026-03-04T05:06:07.089Z"), *packed::timeOf("2026-03-04T05:06:07.090Z"));
    EXPECT_LT(*packed::timeOf("2025-12-31T23:59:59.999Z"), *packed::timeOf("2026-01-01T00:00:00.000Z"));
    // The target already holds another text, which assign has to replace, and it must receive the
    // time as text, not as a number.
    Json target = "an earlier text";
    packed::assign(target, packed::pack(Json("2026-03-04T05:06:07.089Z")));
    EXPECT_EQ(target, "2026-03-04T05:06:07.089Z");
}

// Large texts under the named fields are replaced by the place of the record's line; the rest stays as it was.
TEST(Packed, LargeNamedTextsAreLeftOnDiskAndTheRestKept) {
    // Texts named "th" are left on disk from a size of about 16 on: the 40 letters below are well
    // above it and "short" well under.
    const docdb::OnDiskFields fields{{"th"}, 16};
    const std::string large(40, 'q');
    const docdb::LineRef line{123456789, 2048};
    // "th" appears at the top, inside a map and inside a list, so the name counts at every depth.
    // The equally large body has another name, and the "th" in lp is a number; both must stay.
    const Json row = {{"id", "m1"},
                      {"th", large},
                      {"body", large},
                      {"media", {{"th", large}, {"name", "a.jpg"}}},
                      {"list", Json::array({Json{{"th", large}}, Json{{"th", "short"}}})},
                      {"lp", {{"th", 7}}}};
    const std::string held = packed::pack(row);
    const std::optional<std::string> left = packed::leaveOnDisk(held, fields, line);
    ASSERT_TRUE(left);
    // 40 - 10 is 30 for each text, so the packed record has to shrink by more than 90 bytes in
    // all.
    EXPECT_LT(left->size(), held.size() - 3 * (large.size() - 10)) << "three texts, each now a place in the file";
    EXPECT_TRUE(packed::holdsOnDisk(*left));
    EXPECT_FALSE(packed::holdsOnDisk(held));
    EXPECT_THROW(packed::unpack(*left), docdb::Error) << "only the database, which has the file, reads it";

    std::optional<docdb::LineRef> onDisk;
    // Passing somewhere to put the place turns the refusal above into a reading: the texts on disk
    // come back as null, and one place stands for all three since they share a line.
    Json shown = packed::unpack(*left, &onDisk);
    EXPECT_EQ(onDisk, line);
    EXPECT_EQ(shown["body"], large) << "not a named field";
    EXPECT_EQ(shown["media"]["name"], "a.jpg");
    EXPECT_TRUE(shown["th"].is_null());
    EXPECT_TRUE(shown["media"]["th"].is_null());
    EXPECT_TRUE(shown["list"][0]["th"].is_null());
    EXPECT_EQ(shown["list"][1]["th"], "short") << "below the size";
    EXPECT_EQ(shown["lp"]["th"], 7) << "not a text";
    EXPECT_EQ(packed::unpack(*packed::field(*left, "body")), large);
    // The answer is about the value handed in, not the record it came from, so a field with
    // nothing on disk can be used without the file.
    EXPECT_FALSE(packed::holdsOnDisk(*packed::field(*left, "body")));
    EXPECT_TRUE(packed::holdsOnDisk(*packed::field(*left, "media")));
    EXPECT_EQ(packed::equals(*packed::field(*left, "th"), Json(large)), std::nullopt) << "the tree decides";

    // A value already partly on disk is given its new line's place.
    const docdb::LineRef moved{42, 2050};
    const std::optional<std::string> again = packed::leaveOnDisk(*left, fields, moved);
    ASSERT_TRUE(again);
    // Cleared so that the place compared next can come only from this unpack.
    onDisk.reset();
    packed::unpack(*again, &onDisk);
    EXPECT_EQ(onDisk, moved);
    // Nothing qualifies here, one text being too short and the other not named, so there is no new
    // value and the caller keeps what it has.
    EXPECT_FALSE(packed::leaveOnDisk(packed::pack(Json{{"th", "short"}, {"body", large}}), fields, line));

    // A projection that reads a field on disk leaves the record to its caller.
    const std::vector<std::string> names{"id", "media"};
    packed::Projection projection(names);
    // Null means that the projection can't be made from these bytes, unlike an empty object, which
    // means that none of the fields were there. The caller then reads the whole record and passes
    // the tree to ofRecord for the same result.
    EXPECT_EQ(projection.of(*left), nullptr);
    EXPECT_EQ(projection.ofRecord(row), (Json{{"id", "m1"}, {"media", row["media"]}}));
    const std::vector<std::string> idOnly{"id"};
    packed::Projection ids(idOnly);
    // The same record projects without the file as long as no field asked for is on disk.
    ASSERT_NE(ids.of(*left), nullptr);
    EXPECT_EQ(*ids.of(*left), (Json{{"id", "m1"}}));
}

TEST(Packed, DamagedBytesThrowInsteadOfReadingPastTheEnd) {
    std::string bytes = packed::pack(Json{{"body", std::string(100, 'b')}});
    // The text still claims 100 letters but the bytes end about halfway through, so trusting the
    // length would read past the end.
    bytes.resize(bytes.size() / 2);
    EXPECT_THROW(packed::unpack(bytes), docdb::Error);
    EXPECT_THROW(packed::unpack(std::string("\x7f")), docdb::Error);
}

}  // namespace
