// The vector base map on its own: the tile reader over good and hostile bytes, the style reader and its
// expressions, the painter's pixels by day and at night, and the tile cache's bound.
#include <gtest/gtest.h>

#include <QPainter>
#include <cstring>

#include "devserver/map_tiles.h"
#include "platform/map/map_style.h"
#include "platform/map/night.h"
#include "platform/map/vector_layer.h"
#include "platform/map/vector_painter.h"
#include "platform/map/vector_tile.h"
#include "support/await.h"
#include "support/fake_server.h"

using test::waitUntil;

namespace {

// Writes the protocol buffer wire format, for tiles made by hand.
struct Pbf {
    QByteArray bytes;
    // Writes seven bits per byte, lowest group first, with the top bit set on all bytes but the
    // last. For 300 the loop writes 0xAC and leaves 2, which follows as 0x02. Zero still gives one
    // byte.
    Pbf& varint(quint64 v) {
        while (v >= 0x80) {
            bytes.append(char(quint8(v) | 0x80));
            v >>= 7;
        }
        bytes.append(char(v));
        return *this;
    }
    // A field starts with its number shifted left by three, with the wire type in the low bits:
    // field 3 of type 2 is 26, or 0x1A.
    Pbf& key(int field, int type) { return varint(quint64(field) << 3 | quint64(type)); }
    Pbf& number(int field, quint64 v) { return key(field, 0).varint(v); }
    // The length goes before the contents, so an inner message must be complete before it is
    // passed in; bytes added to it later would not be part of the outer one.
    Pbf& message(int field, const QByteArray& b) {
        key(field, 2).varint(quint64(b.size()));
        bytes.append(b);
        return *this;
    }
    Pbf& text(int field, const char* t) { return message(field, QByteArray(t)); }
    // Joins the numbers into one field with a single length in front, the form in which a
    // feature's tags and geometry are stored.
    Pbf& packed(int field, const std::vector<quint32>& values) {
        Pbf inner;
        for (const quint32 v : values) inner.varint(v);
        return message(field, inner.bytes);
    }
};

// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift by 31 gives all ones for a negative number, which flips the
// remaining bits.
quint32 zz(qint32 v) {
    return (quint32(v) << 1) ^ quint32(v >> 31);
}
// The low three bits hold the command and the rest its repeat count: 1 moves, 2 draws a line and 7
// closes the ring. Three lines in a row are 2 | 24, that is 26.
quint32 command(quint32 id, quint32 count) {
    return id | (count << 3);
}

// A square ring from (x0, y0) to (x1, y1) in tile units.
std::vector<quint32> square(int x0, int y0, int x1, int y1) {
    // After the move each pair is a step from the previous point: right, down, left, and the close
    // command supplies the last side. The square from 0 to 2048 becomes 9, 0, 0, 26, 4096, 0, 0,
    // 4096, 4095, 0, 15.
    return {command(1, 1), zz(x0), zz(y0), command(2, 3), zz(x1 - x0), 0, 0, zz(y1 - y0), zz(x0 - x1), 0, command(7, 1)};
}

// The kind is 1 for points, 2 for lines and 3 for polygons. Tags come in pairs, the index of a key
// and then the index of a value in the layer's own tables; a feature without tags leaves the field
// out.
QByteArray feature(int kind, const std::vector<quint32>& geometry, const std::vector<quint32>& tags = {}) {
    Pbf f;
    if (!tags.empty()) f.packed(2, tags);
    f.number(3, quint64(kind));
    f.packed(4, geometry);
    return f.bytes;
}

QByteArray stringValue(const char* t) {
    return Pbf().text(1, t).bytes;
}

// Layer "land": two squares, class "sea-island" and "forest"; layer "roads": one line; layer "places": a point
// named "Ann's town" with rank 1 (an unsigned value) and a double and a bool.
QByteArray sampleTile() {
    Pbf land;
    land.number(15, 2).text(1, "land");
    // The tags point at keys and values that are written only further down, and the extent comes
    // last of all. A reader that resolved them on meeting the feature would find the tables still
    // empty.
    land.message(2, feature(3, square(0, 0, 2048, 2048), {0, 0}));
    land.message(2, feature(3, square(2048, 2048, 4096, 4096), {0, 1}));
    land.text(3, "class");
    land.message(4, stringValue("sea-island"));
    land.message(4, stringValue("forest"));
    land.number(5, 4096);

    Pbf roads;
    roads.number(15, 2).text(1, "roads");
    // A line across the whole tile at y = 3072: the start, then one step of 4096 to the right.
    roads.message(2, feature(2, {command(1, 1), zz(0), zz(3072), command(2, 1), zz(4096), 0}));
    roads.number(5, 4096);

    Pbf places;
    places.number(15, 2).text(1, "places");
    // The four tag pairs match each key with the value of the same index, so the order of the keys
    // and values below must not change.
    places.message(2, feature(1, {command(1, 1), zz(3072), zz(1024)}, {0, 0, 1, 1, 2, 2, 3, 3}));
    places.text(3, "name").text(3, "rank").text(3, "area").text(3, "capital");
    places.message(4, stringValue("Ann's town"));
    places.message(4, Pbf().number(5, 1).bytes);
    Pbf area;
    // Field 3 with wire type 1 is a double, stored as eight bytes without a length.
    area.key(3, 1);
    const double a = 2.5;
    quint64 bits;
    std::memcpy(&bits, &a, 8);
    // The bytes go out lowest first, as the wire format wants them, whatever the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) area.bytes.append(char(quint8(bits >> (8 * i))));
    places.message(4, area.bytes);
    places.message(4, Pbf().number(7, 1).bytes);
    places.number(5, 4096);

    Pbf tile;
    tile.message(3, land.bytes).message(3, roads.bytes).message(3, places.bytes);
    return tile.bytes;
}

TEST(VectorTile, ReadsLayersFeaturesPropertiesAndGeometryInTilePixels) {
    QString why;
    const auto tile = vector_tile::read(sampleTile(), &why);
    ASSERT_TRUE(tile) << why.toStdString();
    ASSERT_EQ(tile->layers.size(), 3u);
    const VectorTileLayer* land = tile->layer(u"land");
    ASSERT_NE(land, nullptr);
    ASSERT_EQ(land->features.size(), 2u);
    EXPECT_EQ(land->features[0].kind, GeometryKind::Polygon);
    // 256 pixels for 4096 units is 16 units to a pixel, so the side of 2048 units comes out as
    // 128.
    EXPECT_EQ(land->features[0].path.boundingRect(), QRectF(0, 0, 128, 128)) << "4096 units are 256 pixels";
    EXPECT_EQ(*land->value(land->features[1], u"class"), MapValue(QStringLiteral("forest")));
    // The layer "land" has no key "name", and the lookup answers that with a null pointer, so
    // callers have to test the result before using it.
    EXPECT_EQ(land->value(land->features[1], u"name"), nullptr);

    const VectorTileLayer* places = tile->layer(u"places");
    ASSERT_NE(places, nullptr);
    const VectorFeature& town = places->features.at(0);
    ASSERT_EQ(town.points.size(), 1u);
    // 3072 / 16 is 192 and 1024 / 16 is 64.
    EXPECT_EQ(town.points[0], QPointF(192, 64));
    EXPECT_EQ(*places->value(town, u"name"), MapValue(QStringLiteral("Ann's town")));
    // The rank was written as an unsigned integer and comes back as a double. Numbers are compared
    // in one type, so a filter needs no regard for how a tile stored them.
    EXPECT_EQ(*places->value(town, u"rank"), MapValue(1.0));
    EXPECT_EQ(*places->value(town, u"area"), MapValue(2.5));
    EXPECT_EQ(*places->value(town, u"capital"), MapValue(true));
    EXPECT_GT(tile->bytes, 0);
}

TEST(VectorTile, RefusesHostileBytesWithoutReadingPastThem) {
    // Every cut of a good tile is read without a fault; a cut inside a field is refused.
    const QByteArray good = sampleTile();
    int refused = 0;
    // A cut that falls between two whole fields leaves a shorter but well-formed tile, so not each
    // prefix has to be refused. The test asks for more than half of them.
    for (qsizetype n = 0; n < good.size(); ++n) refused += vector_tile::read(good.left(n)) ? 0 : 1;
    EXPECT_GT(refused, good.size() / 2);

    // Builds a tile with a single layer around the given feature. The numbers of keys and values
    // set how far a tag index may reach, and the extent can be set to zero for the case that needs
    // it.
    const auto layerWith = [](const QByteArray& featureBytes, int keys = 0, int values = 0, quint64 extent = 4096) {
        Pbf layer;
        layer.number(15, 2).text(1, "x").message(2, featureBytes);
        for (int i = 0; i < keys; ++i) layer.text(3, "k");
        for (int i = 0; i < values; ++i) layer.message(4, stringValue("v"));
        layer.number(5, extent);
        return Pbf().message(3, layer.bytes).bytes;
    };
    // A 64-bit number takes at most ten bytes of seven bits; here eleven bytes in a row announce
    // another one.
    const QByteArray overlong = QByteArray(11, char(0x80)) + QByteArray(1, 0);
    // The length promises 1000 bytes, but only three follow.
    QByteArray lengthPastEnd = Pbf().key(3, 2).varint(1000).bytes + "abc";
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"a coordinate far outside the tile", layerWith(feature(1, {command(1, 1), zz(2'000'000'000), zz(5)}))},
        {"a coordinate summed past the tile",
         layerWith(feature(2, {command(1, 1), zz(8000), 0, command(2, 2), zz(8000), 0, zz(8000), 0}))},
        {"a tag naming no key", layerWith(feature(1, {command(1, 1), 0, 0}, {3, 0}), 1, 1)},
        {"an odd tag list", layerWith(feature(1, {command(1, 1), 0, 0}, {0}), 1, 1)},
        {"more points than numbers", layerWith(feature(2, {command(1, 1), 0, 0, command(2, 500), 2, 2}))},
        {"an unknown drawing command", layerWith(feature(2, {command(4, 1), 0, 0}))},
        {"a line before a start", layerWith(feature(2, {command(2, 1), 2, 2}))},
        {"a zero extent", layerWith(feature(1, {command(1, 1), 0, 0}), 0, 0, 0)},
        {"an overlong number", overlong},
        {"a length past the end", lengthPastEnd},
        {"an unknown wire type", QByteArray("\x1f\x01", 2)},
        {"too large", QByteArray(vector_tile::kMaxBytes + 1, 0)},
    };
    // Each case breaks one rule. In the summed one no single step is large, but 8000 three times
    // over reaches 24000 in a tile of 4096 units; in the wire type case 0x1f is field 3 with type
    // 7. A refusal must also give its reason.
    for (const auto& c : cases) {
        QString why;
        EXPECT_FALSE(vector_tile::read(c.bytes, &why)) << c.what;
        EXPECT_FALSE(why.isEmpty()) << c.what;
    }

    // Many small features, or one with too many points, are refused by the tile's bounds.
    Pbf many;
    many.number(15, 2).text(1, "x");
    const QByteArray dot = feature(1, {command(1, 1), 0, 0});
    // Counts up to and including the bound, so the layer holds one feature too many.
    for (int i = 0; i <= vector_tile::kMaxFeatures; ++i) many.message(2, dot);
    QString why;
    EXPECT_FALSE(vector_tile::read(Pbf().message(3, many.bytes).bytes, &why));
    EXPECT_EQ(why, QStringLiteral("too many features"));
    // The start point and kMaxPoints further ones make one more than the bound.
    std::vector<quint32> line{command(1, 1), 0, 0, command(2, vector_tile::kMaxPoints)};
    // Supplies the two numbers that each announced point needs. Without them the tile would be
    // refused for missing numbers and the bound on points would stay untested.
    line.resize(line.size() + 2 * std::size_t(vector_tile::kMaxPoints), 0);
    EXPECT_FALSE(vector_tile::read(layerWith(feature(2, line)), &why));
    EXPECT_EQ(why, QStringLiteral("too many points"));
}

// Reads the document as if it had been fetched from the given address. Nothing is requested; the
// address matters only for resolving relative tile addresses.
std::optional<VectorStyle> styleOf(const Json& doc, QString* why = nullptr) {
    return map_style::read(QByteArray::fromStdString(doc.dump()), QUrl(QStringLiteral("http://127.0.0.1:9/api/v1/map/style")), why);
}

Json source() {
    return {{"type", "vector"}, {"tiles", Json::array({"/api/v1/map/tiles/{z}/{x}/{y}"})}, {"maxzoom", 10}};
}

Json styleWith(Json layers) {
    return {{"version", 8}, {"sources", {{"base", source()}}}, {"layers", std::move(layers)}};
}

Json layerWithFilter(Json filter) {
    return Json{{"id", "l"}, {"type", "fill"}, {"source", "base"}, {"source-layer", "land"}, {"filter", std::move(filter)}};
}

TEST(MapStyle, ReadsSourcesLayersAndFiltersInBothForms) {
    const auto tile = vector_tile::read(sampleTile());
    ASSERT_TRUE(tile);
    const VectorTileLayer& land = *tile->layer(u"land");
    const VectorTileLayer& places = *tile->layer(u"places");
    const VectorFeature& island = land.features[0];
    const VectorFeature& town = places.features[0];
    const struct {
        Json filter;
        const VectorTileLayer* layer;
        const VectorFeature* feature;
        double zoom;
        bool passes;
    } cases[] = {
        {{"==", "class", "sea-island"}, &land, &island, 5, true},
        {{"!=", "class", "sea-island"}, &land, &island, 5, false},
        {{"==", "$type", "Polygon"}, &land, &island, 5, true},
        {{"in", "class", "forest", "sea-island"}, &land, &island, 5, true},
        {{"!in", "class", "forest", "sea-island"}, &land, &island, 5, false},
        {{"has", "name"}, &places, &town, 5, true},
        {{"!has", "name"}, &places, &town, 5, false},
        {{"!=", "missing", "x"}, &places, &town, 5, true},
        {{"<=", "rank", 1}, &places, &town, 5, true},
        {{"all", {"==", "$type", "Point"}, {">", "rank", 1}}, &places, &town, 5, false},
        {{"any", {"==", "$type", "Polygon"}, {"has", "capital"}}, &places, &town, 5, true},
        {{"none", {"has", "capital"}}, &places, &town, 5, false},
        {{"==", Json::array({"get", "class"}), "forest"}, &land, &island, 5, false},
        {{"match", Json::array({"get", "class"}), Json::array({"forest", "sea-island"}), true, false}, &land, &island, 5, true},
        {{"<=", Json::array({"get", "rank"}), Json::array({"step", Json::array({"zoom"}), 0, 4, 2})}, &places, &town, 3, false},
        {{"<=", Json::array({"get", "rank"}), Json::array({"step", Json::array({"zoom"}), 0, 4, 2})}, &places, &town, 4, true},
        {{"all", Json::array({"==", Json::array({"geometry-type"}), "Point"}), Json::array({"get", "capital"})}, &places, &town, 1, true},
        {{"!", Json::array({"in", Json::array({"get", "name"}), Json::array({"literal", Json::array({"Ann's town"})})})}, &places, &town, 1, false},
    };
    // Each filter goes through the whole reader inside a small style and is then evaluated against
    // one feature. The two step cases show the zoom at work: at zoom 3 the limit is 0 and rank 1
    // fails, while from zoom 4 it is 2 and the same rank passes. A property that is missing counts
    // as different, so "!=" passes on it.
    for (const auto& c : cases) {
        QString why;
        const auto style = styleOf(styleWith(Json::array({layerWithFilter(c.filter)})), &why);
        ASSERT_TRUE(style) << c.filter.dump() << ": " << why.toStdString();
        // The evaluation gets the layer along with the feature, because a feature holds only
        // indexes into its layer's keys and values.
        const StyleValue v = style->layers[0].filter->evaluate({c.zoom, c.layer, c.feature});
        EXPECT_EQ(v, StyleValue(c.passes)) << c.filter.dump();
    }

    const auto style = styleOf(styleWith(Json::array({layerWithFilter(true)})));
    ASSERT_TRUE(style);
    ASSERT_EQ(style->sources.size(), 1u);
    EXPECT_EQ(style->sources[0].maxZoom, 10);
    // The numbers are zoom, column and row in this order. The template starts with a slash, so
    // only the scheme, host and port of the style's address are kept.
    EXPECT_EQ(style->sources[0].tileUrl(3, 4, 2), QUrl(QStringLiteral("http://127.0.0.1:9/api/v1/map/tiles/3/4/2")))
        << "a relative address is the style's server";
}

TEST(MapStyle, ValuesFollowTheZoomAndTheColoursReadAsTheFormatWritesThem) {
    const Json layer = {
        {"id", "l"}, {"type", "line"}, {"source", "base"}, {"source-layer", "roads"},
        {"paint",
         {{"line-width", {{"base", 2}, {"stops", {{4, 1}, {6, 5}}}}},
          {"line-color", Json::array({"interpolate", Json::array({"linear"}), Json::array({"zoom"}), 0, "#000000", 10, "#ffffff"})},
          {"line-opacity", Json::array({"step", Json::array({"zoom"}), 0.2, 5, 0.9})}}},
    };
    const auto style = styleOf(styleWith(Json::array({layer})));
    ASSERT_TRUE(style);
    const StyleLayer& l = style->layers[0];
    // Evaluates with the zoom alone and null pointers for layer and feature, which is fine here
    // because none of these values reads a property of a feature.
    const auto at = [&l](StyleProperty p, double zoom) { return l.property(p)->evaluate({zoom, nullptr, nullptr}); };
    // Zoom 3 lies before the first stop at 4, so the width stays at that stop's value.
    EXPECT_EQ(at(StyleProperty::LineWidth, 3), StyleValue(1.0));
    EXPECT_EQ(at(StyleProperty::LineWidth, 6), StyleValue(5.0));
    // Between the stops the share is (2^1 - 1) / (2^2 - 1), one third and not one half, so the
    // width at zoom 5 is 1 + 4/3, about 2.33.
    EXPECT_NEAR(std::get<double>(at(StyleProperty::LineWidth, 5)), 1 + 4 * (2.0 - 1) / (4.0 - 1), 1e-9) << "base 2";
    // Halfway from 0 to 255 is 127.5, which is rounded up.
    EXPECT_EQ(std::get<QColor>(at(StyleProperty::LineColor, 5)).red(), 128);
    // A step holds its value right up to the stop and changes exactly on it: 4.9 still gives 0.2,
    // and 5 gives 0.9.
    EXPECT_EQ(at(StyleProperty::LineOpacity, 4.9), StyleValue(0.2));
    EXPECT_EQ(at(StyleProperty::LineOpacity, 5), StyleValue(0.9));
    EXPECT_FALSE(l.property(StyleProperty::LineWidth)->perFeature);

    const struct {
        const char* text;
        std::optional<QColor> colour;
    } colours[] = {
        {"#abc", QColor(0xAA, 0xBB, 0xCC)},
        {"#aabbcc80", QColor(0xAA, 0xBB, 0xCC, 0x80)},
        {"rgb(10, 20, 30)", QColor(10, 20, 30)},
        {"rgba(10,20,30,0.5)", QColor::fromRgbF(10 / 255.f, 20 / 255.f, 30 / 255.f, 0.5f)},
        {"hsl(0, 100%, 50%)", QColor(255, 0, 0)},
        {"white", QColor(255, 255, 255)},
        {"#ggg", std::nullopt},
        {"rgb(1,2)", std::nullopt},
        {"rgba(1,2,3)", std::nullopt},
        {"url(x)", std::nullopt},
    };
    // First compares whether the text was read as a colour at all, then the value. rgba() compares
    // eight bits per channel, so tiny differences from the fractions of 0.5 or 20 / 255 don't
    // count.
    for (const auto& c : colours) {
        const auto read = map_style::colour(QString::fromLatin1(c.text));
        EXPECT_EQ(read.has_value(), c.colour.has_value()) << c.text;
        if (read && c.colour) {
            EXPECT_EQ(read->rgba(), c.colour->rgba()) << c.text;
        }
    }
}

TEST(MapStyle, RefusesWhatItCannotDrawAndHostileDocuments) {
    Json deep = Json::array({"==", "class", "x"});
    // Wraps the simple filter in forty layers of "all", each valid on its own, so that the depth
    // is the only reason to refuse it.
    for (int i = 0; i < 40; ++i) deep = Json::array({"all", deep});
    Json manyLayers = Json::array();
    // One layer more than the bound allows.
    for (int i = 0; i <= map_style::kMaxLayers; ++i) manyLayers.push_back({{"id", "b"}, {"type", "background"}});
    const Json fill = {{"id", "l"}, {"type", "fill"}, {"source", "base"}, {"source-layer", "land"}};
    // Copies the valid fill layer and sets one part of it, so a refusal comes down to the property
    // under test.
    const auto with = [&fill](const char* part, Json props) {
        Json l = fill;
        l[part] = std::move(props);
        return styleWith(Json::array({l}));
    };
    Json noVersion = styleWith(Json::array());
    noVersion["version"] = 7;
    Json ftp = styleWith(Json::array());
    ftp["sources"]["base"]["tiles"] = Json::array({"ftp://x/{z}/{x}/{y}"});
    const struct {
        const char* what;
        Json doc;
    } cases[] = {
        {"another version", noVersion},
        {"a raster layer", styleWith(Json::array({{{"id", "r"}, {"type", "raster"}, {"source", "base"}}}))},
        {"a layer of no source", styleWith(Json::array({{{"id", "l"}, {"type", "fill"}, {"source", "other"}, {"source-layer", "x"}}}))},
        {"an unknown expression", with("paint", {{"fill-color", Json::array({"heatmap-density"})}})},
        {"a picture fill", with("paint", {{"fill-pattern", "stripes"}})},
        {"an unknown property", with("paint", {{"fill-sparkle", 1}})},
        {"a property of another layer type", with("paint", {{"line-width", 1}})},
        {"a colour that is none", with("paint", {{"fill-color", "not-a-colour!"}})},
        {"stops out of order", with("paint", {{"fill-opacity", {{"stops", {{5, 1}, {2, 0}}}}}})},
        {"a filter nested too deep", styleWith(Json::array({layerWithFilter(deep)}))},
        {"too many layers", styleWith(manyLayers)},
        {"a tile address that is not http", ftp},
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_FALSE(styleOf(c.doc, &why)) << c.what;
        EXPECT_FALSE(why.isEmpty()) << c.what;
    }
    // One byte over the size limit. The spaces hold no document either, so this shows a refusal
    // without saying which check made it.
    EXPECT_FALSE(map_style::read(QByteArray(map_style::kMaxBytes + 1, ' '), QUrl()));
    // A parser that called itself once per bracket could use up the stack here; the reader has to
    // come back with a refusal.
    EXPECT_FALSE(map_style::read(QByteArray(100000, '['), QUrl())) << "brackets nested past any bound";
    // The text is valid JSON, but the layers are a number where a list belongs.
    EXPECT_FALSE(map_style::read("{\"version\": 8, \"layers\": 5}", QUrl()));
}

// A style over the sample tile: sea, land coloured by class, a red road, a circle and a label.
VectorStyle sampleStyle() {
    // Later layers are painted over earlier ones, so the sea has to come first. The road starts at
    // zoom 2, which lets the painter's test see it absent in one picture and present in another.
    const Json doc = styleWith(Json::array({
        {{"id", "sea"}, {"type", "background"}, {"paint", {{"background-color", "#0000ff"}}}},
        {{"id", "land"},
         {"type", "fill"},
         {"source", "base"},
         {"source-layer", "land"},
         {"paint", {{"fill-color", Json::array({"match", Json::array({"get", "class"}), "forest", "#00ff00", "#ffff00"})}}}},
        {{"id", "road"},
         {"type", "line"},
         {"source", "base"},
         {"source-layer", "roads"},
         {"minzoom", 2},
         {"paint", {{"line-color", "#ff0000"}, {"line-width", 6}}}},
        {{"id", "dot"},
         {"type", "circle"},
         {"source", "base"},
         {"source-layer", "places"},
         {"paint", {{"circle-color", "#000000"}, {"circle-radius", 6}}}},
        {{"id", "name"},
         {"type", "symbol"},
         {"source", "base"},
         {"source-layer", "places"},
         {"layout", {{"text-field", "{name}"}, {"text-size", 14}, {"text-anchor", "top"}, {"text-offset", {0, 1}}}},
         {"paint", {{"text-color", "#000000"}}}},
    }));
    // ASSERT_TRUE works only in functions that return nothing, so a failure is recorded with
    // EXPECT_TRUE and an empty style is returned in place of a missing one.
    auto style = styleOf(doc);
    EXPECT_TRUE(style);
    return style ? *style : VectorStyle{};
}

QImage painted(const VectorStyle& style, const VectorTile* tile, double zoom, bool night) {
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    // Gray occurs nowhere in the sample style, so a spot the painter leaves out fails the colour
    // checks and doesn't show leftover memory.
    image.fill(Qt::gray);
    QPainter painter(&image);
    // At view zoom z + 1 a 512-pixel tile of zoom z is drawn at its own size: tile 0/0/0 fills the picture.
    const VectorView view{{0, 0}, zoom, image.size(), night, QFont()};
    // The painter asks for tiles through this function, and a null pointer means the tile is not
    // there. Here only tile 0/0/0 exists.
    vector_painter::paint(painter, style, view, [tile](int, const TileId& id) {
        return id == TileId{0, 0, 0} ? tile : nullptr;
    });
    painter.end();
    return image;
}

TEST(VectorPainter, DrawsTheLayersInOrderWithTheirFiltersZoomsAndNightColours) {
    const auto tile = vector_tile::read(sampleTile());
    ASSERT_TRUE(tile);
    const VectorStyle style = sampleStyle();
    const QImage day = painted(style, &*tile, 1, false);
    // 4096 units cover 512 pixels, so eight units make one pixel. The squares therefore reach from
    // 0 to 256 and from 256 to 512, the road lies at y = 384 and the place at (384, 128); the
    // points checked here are picked from that.
    EXPECT_EQ(day.pixelColor(384, 64), QColor(0, 0, 255)) << "the sea";
    EXPECT_EQ(day.pixelColor(64, 64), QColor(255, 255, 0)) << "the island, by its class";
    EXPECT_EQ(day.pixelColor(448, 448), QColor(0, 255, 0)) << "the forest";
    EXPECT_EQ(day.pixelColor(100, 384), QColor(0, 0, 255)) << "no road below its zoom";
    EXPECT_EQ(day.pixelColor(384, 128), QColor(0, 0, 0)) << "the place's circle";
    // The label hangs below the point; some of its pixels are ink.
    int ink = 0;
    // The background here is the pure blue of the sea and the text is black, so a low blue value
    // marks ink. The area starts at y = 140, below the circle, which ends near 134 with its radius
    // of 6.
    for (int y = 140; y < 175; ++y)
        for (int x = 330; x < 440; ++x) ink += day.pixelColor(x, y).blue() < 128 ? 1 : 0;
    EXPECT_GT(ink, 20) << "the place's name";

    // Three zooms closer the road shows; the view's tiles are missing and their parent stands in for them.
    QImage closer(512, 512, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&closer);
        // At view zoom 3 the whole map is 2048 pixels wide. The road at three quarters of the
        // height lies at 1536, and with the view starting at 1280 it appears at y = 256, the row
        // checked below.
        const VectorView view{{0, 1280}, 3, closer.size(), false, QFont()};
        vector_painter::paint(painter, style, view, [&tile](int, const TileId& id) {
            return id == TileId{0, 0, 0} ? &*tile : nullptr;
        });
    }
    EXPECT_EQ(closer.pixelColor(100, 256), QColor(255, 0, 0)) << "the road, drawn from the parent tile";

    // At night the grounds go dark and keep their order; the ink turns light.
    const QImage dark = painted(style, &*tile, 1, true);
    const QColor sea = dark.pixelColor(384, 64);
    // The background must be exactly what night::colour makes of the day colour, so painter and
    // conversion can't drift apart unnoticed.
    EXPECT_EQ(sea, night::colour(QColor(0, 0, 255)));
    EXPECT_LT(dark.pixelColor(64, 64).lightness(), 80) << "land is dark at night";
    EXPECT_GT(dark.pixelColor(384, 128).lightness(), 180) << "black ink is light at night";
    EXPECT_GT(night::colour(QColor(0xF2, 0xEF, 0xE9)).lightness(), night::colour(QColor(0xAA, 0xD3, 0xDF)).lightness())
        << "the land stays lighter than the sea";
}

TEST(VectorPainter, PlacesEachLabelOnceAndLeavesOutThoseThatWouldTouch) {
    // Two places a few pixels apart, each with a long name: only the upper layer's name is drawn.
    Pbf places;
    places.number(15, 2).text(1, "places");
    places.message(2, feature(1, {command(1, 1), zz(2048), zz(2048)}, {0, 0}));
    // 20 units are 2.5 pixels in the finished picture, far less than a name of eight letters at
    // size 20 needs.
    places.message(2, feature(1, {command(1, 1), zz(2068), zz(2068)}, {0, 1}));
    places.text(3, "name");
    places.message(4, stringValue("WWWWWWWW"));
    places.message(4, stringValue("MMMMMMMM"));
    places.number(5, 4096);
    const auto tile = vector_tile::read(Pbf().message(3, places.bytes).bytes);
    ASSERT_TRUE(tile);
    // The filter on the name gives each layer one of the two places. As each has its own text
    // colour, counting pixels tells which label was drawn.
    const auto labels = [](const char* colour, const char* name) {
        return Json{{"id", name},
                    {"type", "symbol"},
                    {"source", "base"},
                    {"source-layer", "places"},
                    {"filter", {"==", "name", name}},
                    {"layout", {{"text-field", "{name}"}, {"text-size", 20}}},
                    {"paint", {{"text-color", colour}}}};
    };
    // The blue layer comes last and so lies on top, and it is the one whose label must win the
    // space.
    const auto style = styleOf(styleWith(Json::array({{{"id", "bg"}, {"type", "background"}, {"paint", {{"background-color", "#ffffff"}}}},
                                                      labels("#ff0000", "WWWWWWWW"), labels("#0000ff", "MMMMMMMM")})));
    ASSERT_TRUE(style);
    const QImage image = painted(*style, &*tile, 1, false);
    int red = 0;
    int blue = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The limits count only strong red or blue. The white background is high in both and
            // counts as neither, and so do the pale edges of the letters.
            const QColor c = image.pixelColor(x, y);
            red += c.red() > 200 && c.blue() < 80 ? 1 : 0;
            blue += c.blue() > 200 && c.red() < 80 ? 1 : 0;
        }
    EXPECT_GT(blue, 30) << "the topmost layer's label is placed";
    EXPECT_EQ(red, 0) << "the label that would overlap it is left out";
}

// The local server's own style and tiles are what the readers take: land, the grid and the places.
TEST(VectorMap, TheLocalServersStyleAndTilesAreRead) {
    QString why;
    // The document passes through text and back, the way it would travel from the server, so the
    // reader sees real bytes and not the Json object.
    const auto style = map_style::read(QByteArray::fromStdString(dev::mapStyleDocument(QStringLiteral("http://127.0.0.1:9")).dump()),
                                       QUrl(QStringLiteral("http://127.0.0.1:9/api/v1/map/style")), &why);
    ASSERT_TRUE(style) << why.toStdString();
    ASSERT_EQ(style->sources.size(), 1u);
    EXPECT_EQ(style->sources[0].tileUrl(3, 4, 2), QUrl(QStringLiteral("http://127.0.0.1:9/api/v1/map/tiles/3/4/2")));
    EXPECT_EQ(style->sources[0].maxZoom, dev::kMapVectorMaxZoom);
    const struct {
        int z, x, y;
        bool land;
        const char* place;  // a place named in the tile, or none
    } tiles[] = {
        {0, 0, 0, true, "London"},
        {2, 1, 1, true, "London"},  // the North Atlantic, Greenland and Europe's west
        {7, 63, 42, true, "London"},
        {5, 3, 12, false, nullptr},  // the open Pacific
    };
    for (const auto& t : tiles) {
        const auto tile = vector_tile::read(dev::mapVectorTile(t.z, t.x, t.y), &why);
        ASSERT_TRUE(tile) << t.z << "/" << t.x << "/" << t.y << ": " << why.toStdString();
        const VectorTileLayer* land = tile->layer(u"land");
        EXPECT_EQ(land != nullptr && !land->features.empty(), t.land) << t.z << "/" << t.x << "/" << t.y;
        // A tile of open sea may come without the layer or with an empty one; both count as no
        // land.
        if (land) {
            for (const VectorFeature& f : land->features) EXPECT_EQ(f.kind, GeometryKind::Polygon);
        }
        // The tile may name several places. One match is enough, and with no place given the
        // condition below can't hold.
        bool named = false;
        if (const VectorTileLayer* places = tile->layer(u"places"))
            for (const VectorFeature& f : places->features)
                if (const MapValue* name = places->value(f, u"name"); t.place && name && *name == MapValue(QString::fromLatin1(t.place)))
                    named = true;
        EXPECT_EQ(named, t.place != nullptr) << t.z << "/" << t.x << "/" << t.y;
    }
}

// Takes the bytes by value so that they live in the coroutine's own frame; a reference could
// outlast the caller's temporary.
QCoro::Task<QByteArray> bytesOf(QByteArray bytes) {
    co_return bytes;
}

TEST(VectorLayer, KeepsTilesWithinItsByteBoundAndAsksForAFailedOneOnlyAfterAPause) {
    const QByteArray good = sampleTile();
    auto style = std::make_shared<const VectorStyle>(sampleStyle());
    int asked = 0;
    // Plays the server and counts each request. One address, 3/1/1, answers with bytes that are no
    // tile, and the others get the sample tile.
    VectorLayer layer(style, [&](QUrl url) {
        ++asked;
        return bytesOf(url.path().endsWith(u"/3/1/1") ? QByteArray("not a tile") : good);
    });
    // The first number is the source in the style, followed by zoom, column and row. tile()
    // returns null for a tile it doesn't have and starts fetching it, while cached() only looks,
    // so the two can be told apart by the count in asked.
    EXPECT_EQ(layer.tile({0, {3, 1, 1}}), nullptr);
    ASSERT_TRUE(waitUntil([&] { return layer.pending() == 0; }));
    EXPECT_EQ(layer.cached({0, {3, 1, 1}}), nullptr) << "bytes that are not a tile are not kept";
    EXPECT_EQ(layer.tile({0, {3, 1, 1}}), nullptr);
    EXPECT_EQ(asked, 1) << "nor asked for again at once";
    // The source ends at zoom 10, so zoom 11 must not lead to a request.
    EXPECT_EQ(layer.tile({0, {11, 0, 0}}), nullptr);
    EXPECT_EQ(asked, 1) << "nothing past the source's last zoom";

    layer.tile({0, {3, 2, 2}});
    ASSERT_TRUE(waitUntil([&] { return layer.pending() == 0; }));
    ASSERT_NE(layer.cached({0, {3, 2, 2}}), nullptr);
    // The good tiles all have the same bytes, so what one takes in memory serves as the measure
    // for the rest.
    const qsizetype each = layer.cachedBytes();
    ASSERT_GT(each, 0);
    EXPECT_NE(layer.tile({0, {3, 2, 2}}), nullptr);
    EXPECT_EQ(asked, 2) << "a tile in memory is not fetched again";

    // More tiles than the bound holds: the bytes in memory stay within it.
    const int count = int(VectorLayer::kCacheBytes / each) + 20;
    for (int i = 0; i < count; ++i) {
        // Zoom 10 has 1024 columns, so the count is wrapped into rows: 1025 becomes column 1 in
        // row 1. Each turn names a different tile, and none is answered from memory.
        layer.tile({0, {10, i % 1024, i / 1024}});
        // Lets the requests finish in batches, so that the number under way stays small and the
        // tiles reach the cache while the loop still runs.
        if (layer.pending() > 64) {
            ASSERT_TRUE(waitUntil([&] { return layer.pending() == 0; }));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return layer.pending() == 0; }));
    EXPECT_LE(layer.cachedBytes(), VectorLayer::kCacheBytes);
    // 10/0/0 was the first tile asked for in the loop and has not been used since, so it must have
    // made room for later ones.
    EXPECT_EQ(layer.cached({0, {10, 0, 0}}), nullptr) << "the oldest went first";
}

}  // namespace
