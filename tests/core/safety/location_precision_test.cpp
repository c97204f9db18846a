// The precision table and its blur, the per-chat settings read from the chat's local map, and distances.
#include <gtest/gtest.h>

#include "core/safety/family_places.h"
#include "core/safety/location_sharer.h"

namespace {

// Blurring moves a point to the middle of its grid cell, so all points of one cell give the same
// result. The country row fits cells of 4 degrees: 51.5 lies between 48 and 52 and becomes 50, and
// -0.13 lies between -4 and 0 and becomes -2. Cutting towards zero instead of rounding down would
// put negative values in the wrong cell.
TEST(LocationPrecisionTest, BlurTakesTheCentreOfTheCell) {
    struct Case {
        const char* id;
        double lat, lng;
        double wantLat, wantLng;
        double minAccuracy;
    };
    const Case cases[] = {
        {"exact", 51.5, -0.13, 51.5, -0.13, 0},
        {"country", 51.5, -0.13, 50.0, -2.0, 300000},
        {"city", 0.01, -0.01, 0.2, -0.2, 30000},
        {"1mi", 51.5007, -0.1246, 51.51, -0.13, 1609},
        {"nonsense", 51.5, -0.13, 51.5, -0.13, 0},
        {"country", 90.0, 180.0, 90.0, 180.0, 300000},  // never past the pole or the date line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // An unknown id gets the exact row, as a missing one does below, so the point comes back
        // unchanged with a minimum accuracy of 0.
        const LocationPrecision& row = LocationPrecision::byId(QString::fromLatin1(c.id));
        const auto [lat, lng] = row.blur(c.lat, c.lng);
        EXPECT_NEAR(lat, c.wantLat, 1e-9);
        EXPECT_NEAR(lng, c.wantLng, 1e-9);
        EXPECT_EQ(row.minAccuracy, c.minAccuracy);
    }
    EXPECT_EQ(LocationPrecision::byId(std::nullopt).id, "exact");
}

// A value of the wrong type counts as missing: the text "60" gives the default 300, and "no" gives
// true. A real 0 is kept and must not be mistaken for an absent value.
TEST(LocationPrecisionTest, SettingsFromTheLocalMap) {
    struct Case {
        Json local;
        QString precision;
        qint64 every;
        bool moved;
    };
    const Case cases[] = {
        {Json::object(), "exact", 300, true},
        {Json{{"loc_precision", "town"}, {"loc_every", 0}, {"loc_moved", false}}, "town", 0, false},
        {Json{{"loc_every", "60"}, {"loc_moved", "no"}}, "exact", 300, true},
        {Json{{"loc_every", 1800}, {"loc_moved", true}}, "exact", 1800, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local.dump());
        const LocationSettings2 settings = LocationSettings2::fromLocal(c.local);
        EXPECT_EQ(settings.precision, c.precision);
        EXPECT_EQ(settings.every, c.every);
        EXPECT_EQ(settings.moved, c.moved);
        // Writing the settings and reading them again must lose nothing, including values that
        // were defaults.
        const LocationSettings2 back = LocationSettings2::fromLocal(settings.toLocal());
        EXPECT_EQ(back.precision, settings.precision);
        EXPECT_EQ(back.every, settings.every);
        EXPECT_EQ(back.moved, settings.moved);
    }
}

TEST(LocationPrecisionTest, DistancesAndPlacing) {
    EXPECT_NEAR(metresBetween(0, 0, 0, 0), 0, 1e-9);
    // One degree along a meridian on a sphere of radius 6,371 km is about 111,194.9 m.
    EXPECT_NEAR(metresBetween(0, 0, 1, 0), 111'194.9, 0.5);
    EXPECT_NEAR(metresBetween(51.5007, -0.1246, 48.8584, 2.2945), 340'600, 1000);
    // The places overlap: b lies about 111 m east of a, so the point 0, 0 is inside both and a
    // must win. Longitude 0.005 is about 556 m from a, beyond its 200 m, but about 445 m from b,
    // within its 500 m.
    const QList<FamilyPlace> places = {FamilyPlace{"a", "A", 0, 0, 200, ""}, FamilyPlace{"b", "B", 0, 0.001, 500, ""}};
    struct Case {
        Json location;
        const char* want;  // "" for none
    };
    const Case cases[] = {
        {Json{{"lat", 0.0}, {"lng", 0.0}}, "a"},
        {Json{{"lat", 0.0}, {"lng", 0.0}, {"p", "exact"}}, "a"},
        {Json{{"lat", 0.0}, {"lng", 0.005}}, "b"},
        {Json{{"lat", 0.0}, {"lng", 0.0}, {"p", "town"}}, ""},
        {Json{{"lat", "0"}, {"lng", 0.0}}, ""},
        {Json{{"lat", 1.0}, {"lng", 1.0}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.dump());
        // Only an exact location can be placed, and one without "p" counts as exact. A coordinate
        // given as text places nothing.
        const std::optional<FamilyPlace> place = FamilyPlaces::placeAt(places, c.location);
        EXPECT_EQ(place ? place->id : QString(), QString::fromLatin1(c.want));
    }
}

}  // namespace
