// The map view of our own: Web Mercator maths, the camera's limits, gestures, circles and markers, raster
// tiles with the program's colour filter, the base map's shared style load and where the token goes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "core/net/api.h"
#include "platform/map/map_style.h"
#include "platform/map/map_view.h"
#include "platform/map/vector_layer.h"
#include "platform/map/tile_layer.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/vector_map.h"
#include "ui/screens.h"

using test::await;
using test::waitUntil;

namespace {

// Runs the map widget, its raster and vector layers and the shared style load against pictures
// made in memory and local fake servers. Tile sources are coroutines that return encoded pictures;
// a layer fetches, decodes and caches them, and the map then draws them. Fetches finish
// asynchronously, so the tests wait on a condition before they look at a cache, a style or a
// request log. The style load is state shared between maps and tests, which is why the token
// fixture clears it before and after each test.
QCoro::Task<QByteArray> tileOf(QColor colour) {
    co_return screens::png({256, 256}, colour);
}

TEST(MapMaths, ProjectsTilesAndMetresAsTheWebMercatorGrid) {
    // London at zoom 10 lies in tile 511/340.
    const QPointF london = mercator::project({51.5072, -0.1276}, 10);
    // project gives pixels on a world 256 · 2^zoom wide, so dividing by 256 gives the tile. For x:
    // 179.8724 / 360 · 1024 = 511.6, which is column 511.
    EXPECT_EQ(int(london.x() / 256), 511);
    EXPECT_EQ(int(london.y() / 256), 340);
    // The corners of the world and back again.
    EXPECT_NEAR(mercator::project({mercator::kMaxLatitude, -180}, 0).y(), 0, 1e-6);
    // At zoom 1 the world is 512 pixels wide, so longitude 0 lies at 256.
    EXPECT_NEAR(mercator::project({0, 0}, 1).x(), 256, 1e-9);
    // The zoom is fractional on purpose: the way there and back must also hold between whole
    // levels.
    const GeoPoint back = mercator::unproject(mercator::project({-33.86, 151.2}, 7.5), 7.5);
    EXPECT_NEAR(back.latitude, -33.86, 1e-9);
    EXPECT_NEAR(back.longitude, 151.2, 1e-9);
    EXPECT_NEAR(mercator::metresPerPixel(0, 0), 156543.034, 1e-3);
    // A quarter of the value above: the cosine of 60° halves it, and one zoom level halves it
    // again.
    EXPECT_NEAR(mercator::metresPerPixel(60, 1), 156543.034 / 4, 1e-3);
}

TEST(MapMaths, WorldZoomFillsTheView) {
    // The zoom is log2 of the width over 256 in these cases: 1024 / 256 = 4 gives 2, and 2048 /
    // 256 = 8 gives 3. It need not be whole, as 1500 wide gives about 2.55. An empty or negative
    // size gives 2 instead of the logarithm of zero or less.
    EXPECT_DOUBLE_EQ(worldZoom({1024, 768}), 2);
    EXPECT_DOUBLE_EQ(worldZoom({2048, 1000}), 3);
    EXPECT_DOUBLE_EQ(worldZoom({0, 0}), 2);
    EXPECT_DOUBLE_EQ(worldZoom({-5, 0}), 2);
    EXPECT_NEAR(worldZoom({1500, 10}), std::log2(1500.0 / 256), 1e-12);
    const GeoBounds edges = worldEdges();
    EXPECT_DOUBLE_EQ(edges.southWest.latitude, -85.05);
    EXPECT_DOUBLE_EQ(edges.southWest.longitude, -180);
    EXPECT_DOUBLE_EQ(edges.northEast.latitude, 85.05);
    EXPECT_DOUBLE_EQ(edges.northEast.longitude, 180);
}

TEST(MapView, CameraStaysInsideTheWorldAndGesturesMoveIt) {
    MapView map;
    map.resize(1024, 768);
    keepWorldFilled(&map);
    map.show();
    EXPECT_DOUBLE_EQ(map.minZoom(), 2);
    // Both the centre and the zoom are out of range here. At zoom 2 the world is exactly as wide
    // as the view, 1024 pixels, so no sideways shift is left, while the height of 768 still leaves
    // some room to move north.
    map.moveTo({89, 179}, 0.5);
    EXPECT_DOUBLE_EQ(map.camera().zoom, 2) << "never below the zoom that fills the view";
    // The top right corner of the view is inside the world's edges.
    const GeoPoint corner = map.geoPoint({1024, 0});
    EXPECT_LE(corner.latitude, 85.05 + 1e-6);
    EXPECT_LE(corner.longitude, 180 + 1e-6);

    map.moveTo({51.5, -0.12}, 12);
    // The spies start after moveTo, so they record only what the mouse does from here on.
    QSignalSpy moved(&map, &MapView::cameraChanged);
    QSignalSpy tapped(&map, &MapView::tapped);
    const QPointF before = map.screenPoint({51.5, -0.12});
    QTest::mousePress(&map, Qt::LeftButton, {}, {500, 400});
    // The move is built by hand so that it carries the held left button in its button state; a
    // move itself has no button that changed, hence NoButton before it.
    QMouseEvent move(QEvent::MouseMove, QPointF(560, 430), map.mapToGlobal(QPointF(560, 430)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(&map, &move);
    QTest::mouseRelease(&map, Qt::LeftButton, {}, {560, 430});
    ASSERT_FALSE(moved.isEmpty());
    // The first argument of cameraChanged tells a gesture from a move made by code.
    EXPECT_TRUE(moved.last().at(0).toBool()) << "a drag is a gesture";
    EXPECT_TRUE(tapped.isEmpty());
    const QPointF after = map.screenPoint({51.5, -0.12});
    // The ground follows the pointer: from 500/400 to 560/430 is 60 to the right and 30 down, so
    // the same place must shift on the screen by just that.
    EXPECT_NEAR(after.x() - before.x(), 60, 0.5);
    EXPECT_NEAR(after.y() - before.y(), 30, 0.5);

    // A click without moving is a tap at the map's point there.
    QTest::mouseClick(&map, Qt::LeftButton, {}, {300, 200});
    // The spy has been running since before the drag, so a count of one also shows that the drag's
    // release added no tap.
    ASSERT_EQ(tapped.size(), 1);
    const GeoPoint at = tapped[0][0].value<GeoPoint>();
    EXPECT_NEAR(map.screenPoint(at).x(), 300, 0.01);

    // The wheel zooms around the pointer: the point under it stays.
    const GeoPoint under = map.geoPoint({700, 300});
    // A wheel notch is 120 units, so 240 is two notches. They take the zoom from 12 to 13, half a
    // level for each notch.
    QWheelEvent wheel(QPointF(700, 300), map.mapToGlobal(QPointF(700, 300)), {}, QPoint(0, 240), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&map, &wheel);
    EXPECT_DOUBLE_EQ(map.camera().zoom, 13);
    EXPECT_NEAR(map.screenPoint(under).x(), 700, 0.01);
    EXPECT_NEAR(map.screenPoint(under).y(), 300, 0.01);

    // A map that does not move ignores drags.
    map.setInteractive(false);
    // A copy of the whole camera, so that a change of either centre or zoom would show in the
    // comparison below.
    const MapCamera still = map.camera();
    QTest::mousePress(&map, Qt::LeftButton, {}, {500, 400});
    QMouseEvent drag(QEvent::MouseMove, QPointF(600, 500), map.mapToGlobal(QPointF(600, 500)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(&map, &drag);
    QTest::mouseRelease(&map, Qt::LeftButton, {}, {600, 500});
    EXPECT_EQ(map.camera(), still);
}

TEST(MapView, FitsPointsInsideTheMarginsAndCirclesAndMarkersFollowTheGround) {
    MapView map;
    map.resize(800, 600);
    map.show();
    const GeoPoint a{51.50, -0.20};
    const GeoPoint b{51.56, -0.05};
    // The margins are left, top, right and bottom. In a view of 800 × 600 they leave x from 40 to
    // 760 and y from 80 to 400, which the loop checks with half a pixel to spare.
    map.fitPoints({a, b}, QMargins(40, 80, 40, 200), 16);
    for (const GeoPoint& p : {a, b}) {
        const QPointF s = map.screenPoint(p);
        EXPECT_GE(s.x(), 40 - 0.5);
        EXPECT_LE(s.x(), 760 + 0.5);
        EXPECT_GE(s.y(), 80 - 0.5);
        EXPECT_LE(s.y(), 400 + 0.5);
    }
    // The points are about a centimetre apart, so fitting them alone would ask for a far deeper
    // zoom than the limit of 16.
    map.fitPoints({a, {a.latitude + 1e-7, a.longitude}}, {}, 16);
    EXPECT_DOUBLE_EQ(map.camera().zoom, 16) << "two points close together stop at the zoom limit";

    auto* pin = new QLabel(QStringLiteral("pin"));
    pin->setFixedSize(36, 36);
    map.addMarker(pin, a, MarkerAnchor::BottomCentre);
    const QPointF s = map.screenPoint(a);
    EXPECT_NEAR(pin->geometry().center().x() + 0.5, s.x(), 1.0);
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, so the
    // lower edge is at bottom() + 1.
    EXPECT_NEAR(pin->geometry().bottom() + 1, s.y(), 1.0) << "the pin stands on its point";
    map.moveTo({10, 10}, 5);
    EXPECT_NEAR(pin->geometry().bottom() + 1, map.screenPoint(a).y(), 1.0) << "markers move with the camera";

    // A 1 km circle at zoom 15 on the equator is 1000 / 4.777 pixels wide in radius.
    map.moveTo({0, 0}, 15);
    map.setCircles({MapCircle{{0, 0}, 1000, QColor(255, 0, 0), QColor(255, 0, 0), 0}});
    const QImage picture = map.grab().toImage();
    // About 209 pixels. The view's centre is 400/300, so the samples are taken at x 606 and 612,
    // three pixels to either side of the edge, where smoothing of the rim does not blur the
    // result.
    const double radius = 1000 / mercator::metresPerPixel(0, 15);
    EXPECT_EQ(picture.pixelColor(400 + int(radius) - 3, 300), QColor(255, 0, 0));
    EXPECT_NE(picture.pixelColor(400 + int(radius) + 3, 300), QColor(255, 0, 0));
}

TEST(TileLayer, DrawsFetchedTilesThroughTheColourFilterAndKeepsThem) {
    int asked = 0;
    auto layer = std::make_shared<TileLayer>(
        [&asked](TileId) {
            ++asked;
            return tileOf(QColor(200, 100, 50));
        },
        ourTileFilter());
    // A view of 256 × 256 at zoom 0 shows the world as the single tile 0/0/0, so one request is
    // enough and the count at the end can be exact.
    MapView map;
    map.resize(256, 256);
    map.setTileLayers({layer});
    map.moveTo({0, 0}, 0);
    map.show();
    ASSERT_TRUE(waitUntil([&] { return layer->cached({0, 0, 0}) != nullptr; }));
    const QColor filtered = layer->cached({0, 0, 0})->pixelColor(10, 10);
    // The cached picture already holds the filtered colour. Each channel mixes all three of the
    // source: red is 129.2 + 32.2 + 1.6 = 163, green 19.2 + 87.2 + 1.6 = 108.
    EXPECT_EQ(filtered.red(), int(std::lround(0.646 * 200 + 0.322 * 100 + 0.032 * 50)));
    EXPECT_EQ(filtered.green(), int(std::lround(0.096 * 200 + 0.872 * 100 + 0.032 * 50)));
    EXPECT_EQ(filtered.blue(), int(std::lround(0.096 * 200 + 0.322 * 100 + 0.582 * 50)));
    EXPECT_EQ(filtered.alpha(), 255);
    screens::settle();
    EXPECT_EQ(map.grab().toImage().pixelColor(128, 128), filtered) << "the tile is drawn";
    // Asks for another paint, which must find the tile in the cache.
    map.update();
    screens::settle();
    EXPECT_EQ(asked, 1) << "a tile in memory is not fetched again";
}

// The bytes are taken by value so that the coroutine's frame owns them. A reference could outlive
// the temporary that pictures.value(id) returns.
QCoro::Task<QByteArray> given(QByteArray bytes) {
    co_return bytes;
}

// A tile is kept at most at the size it is drawn at: a larger picture is scaled as it is read, one whose
// format can only be read whole and would take more than a small picture may is refused, and the tiles in
// memory are counted by their bytes, not by their number.
TEST(TileLayer, KeepsTilesAtTheirDrawnSizeAndCountsTheCacheInBytes) {
    // The longer side is held to 512 and the shape is kept: 1600 × 800 becomes 512 × 256. The last
    // two cases send the same 3000 × 3000 pixels, about 36 MB when decoded whole, and differ only
    // in their format.
    const struct {
        TileId id;
        QSize sent;
        QSize kept;  // empty: refused
    } cases[] = {
        {{1, 0, 0}, {256, 256}, {256, 256}},
        {{1, 1, 0}, {1024, 1024}, {512, 512}},
        {{1, 0, 1}, {1600, 800}, {512, 256}},
        {{1, 1, 1}, {3000, 3000}, {}},
        {{2, 0, 0}, {3000, 3000}, {512, 512}},  // a JPEG, which is decoded at the smaller size
    };
    QHash<TileId, QByteArray> pictures;
    for (const auto& c : cases) pictures.insert(c.id, screens::png(c.sent, Qt::darkGreen));
    QImage photo(3000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    QBuffer jpeg;
    jpeg.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&jpeg, "JPG"));
    // Replaces the PNG that the loop above stored under the same id, since insert overwrites an
    // existing key.
    pictures.insert({2, 0, 0}, jpeg.data());
    TileLayer layer([&pictures](TileId id) { return given(pictures.value(id)); });
    // The first call to tile() has nothing to return yet and starts the fetch, so nullptr here
    // does not mean refused. Only once pending() is back at 0 does a missing picture mean that.
    for (const auto& c : cases) EXPECT_EQ(layer.tile(c.id), nullptr);
    ASSERT_TRUE(waitUntil([&] { return layer.pending() == 0; }));
    for (const auto& c : cases) {
        const QImage* kept = layer.cached(c.id);
        // A refused tile has no picture and compares as a default QSize, which is also what the
        // empty braces in the table give.
        EXPECT_EQ(kept ? kept->size() : QSize(), c.kept) << c.sent.width() << "x" << c.sent.height();
    }

    // 80 tiles of 512 × 512 (1 MiB each) are more than the cache holds: the newest stay.
    const QByteArray large = screens::png({512, 512}, Qt::darkBlue);
    TileLayer many([&large](TileId) { return given(large); });
    // Zoom 4 has 16 columns, so 80 different tiles fill rows 0 to 4. Waiting after each one makes
    // them arrive in the order they were asked for; otherwise it would not be certain which are
    // the newest.
    for (int i = 0; i < 80; ++i) {
        many.tile({4, i % 16, i / 16});
        ASSERT_TRUE(waitUntil([&] { return many.pending() == 0; }));
    }
    int kept = 0;
    for (int i = 0; i < 80; ++i) kept += many.cached({4, i % 16, i / 16}) ? 1 : 0;
    // 512 · 512 · 4 bytes is 1 MiB for each tile, so the cache keeps as many tiles as its limit
    // has MiB.
    EXPECT_EQ(kept, int(TileLayer::kCacheBytes / (512 * 512 * 4)));
    EXPECT_NE(many.cached({4, 79 % 16, 79 / 16}), nullptr);
    EXPECT_EQ(many.cached({4, 0, 0}), nullptr);
}

// The account's server and another host (a tile source a style could name) on another port.
class MapTokenTest : public ::testing::Test {
protected:
    test::FakeServer own;
    test::FakeServer other;
    std::unique_ptr<Api> api;
    // Copied while the fixture is built, before a test can put its own reader in place, so that
    // TearDown can restore it.
    OurMap::Load realLoad = OurMap::load();

    void SetUp() override {
        // Both servers answer the same path, so a request to either succeeds and its headers can
        // be compared.
        for (test::FakeServer* server : {&own, &other})
            server->on("GET", QStringLiteral("/api/v1/tiles/3/4/2"), test::Reply::raw(screens::png({256, 256}, Qt::green),
                                                                              200, "image/png"));
        api = std::make_unique<Api>(own.base(), QStringLiteral("secret-token"));
        OurMap::forgetShared();
    }
    void TearDown() override {
        // The reader is restored and the shared load dropped, or a later test could get a style
        // that this test's reader made.
        OurMap::load() = realLoad;
        OurMap::forgetShared();
    }
};

TEST_F(MapTokenTest, TheTokenGoesOnlyToTheAccountsOwnServer) {
    const auto tileUrl = [](const QString& base) { return QUrl(base + QStringLiteral("/api/v1/tiles/3/4/2")); };
    await(api->fetch(tileUrl(own.base()), {{"User-Agent", "app.quilvaret.desktop"}}));
    // The header is passed in by the caller here, so Api has to take it out and not merely leave
    // it off.
    await(api->fetch(tileUrl(other.base()), {{"Authorization", "Bearer secret-token"}, {"User-Agent", "x"}}));
    ASSERT_EQ(own.requests().size(), 1);
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_EQ(own.requests()[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(own.requests()[0].header("user-agent"), "app.quilvaret.desktop");
    EXPECT_FALSE(other.requests()[0].hasHeader("authorization")) << "no token to another host, even when asked";
    EXPECT_FALSE(api->ownOrigin(QUrl(QStringLiteral("http://127.0.0.1:1/x"))));
    // The port is that of the account's server but the scheme is https: a matching host and port
    // do not make the same origin.
    EXPECT_FALSE(api->ownOrigin(QUrl(QStringLiteral("https://127.0.0.1:") + QString::number(own.port()))));

    // The program's raster layer asks its own server with the token and its user agent.
    auto layer = ourTiles(*api);
    EXPECT_EQ(layer->tile({3, 4, 2}), nullptr);
    ASSERT_TRUE(waitUntil([&] { return layer->cached({3, 4, 2}) != nullptr; }));
    // The first request came from the direct fetch above, so the layer's own is at index 1.
    ASSERT_EQ(own.requests().size(), 2);
    EXPECT_EQ(own.requests()[1].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(own.requests()[1].header("user-agent"), "app.quilvaret.desktop");
}

TEST_F(MapTokenTest, OneStyleLoadPerServerAndTokenAndAFailedOneIsTriedAgain) {
    // The default reader asks the account's server with the token; a server without a style leaves the
    // map on raster tiles.
    {
        MapView map;
        OurMap base(*api, &map, ourTiles(*api));
        base.start();
        // No reply is set up for the style path yet, so the load fails and the map keeps its
        // raster layer.
        ASSERT_TRUE(waitUntil([&] { return base.failed(); }));
        EXPECT_EQ(base.drawing(), OurMap::Drawing::Raster);
        EXPECT_EQ(map.tileLayers().size(), 1);
        EXPECT_EQ(map.vectorLayer(), nullptr);
        ASSERT_EQ(own.count("GET", QStringLiteral("/api/v1/map/style")), 1);
        EXPECT_EQ(own.requests().last().header("authorization"), "Bearer secret-token");
    }
    // A style it can read draws vector tiles, which are asked for with the token too; a source on another
    // host gets no token.
    {
        OurMap::forgetShared();
        // One source has a relative address, to be resolved against the account's server, and the
        // other names the second server in full. Each has a layer, so drawing needs tiles from
        // both.
        const Json style = {
            {"version", 8},
            {"sources",
             {{"own", {{"type", "vector"}, {"tiles", Json::array({"/api/v1/map/tiles/{z}/{x}/{y}"})}}},
              {"far", {{"type", "vector"}, {"tiles", Json::array({(other.base() + "/v/{z}/{x}/{y}").toStdString()})}}}}},
            {"layers",
             Json::array({{{"id", "a"}, {"type", "fill"}, {"source", "own"}, {"source-layer", "land"}},
                          {{"id", "b"}, {"type", "fill"}, {"source", "far"}, {"source-layer", "land"}}})},
        };
        own.on("GET", QStringLiteral("/api/v1/map/style"), test::Reply::json(style));
        MapView map;
        map.resize(256, 256);
        map.moveTo({0, 0}, 1);
        OurMap base(*api, &map, ourTiles(*api));
        base.start();
        ASSERT_TRUE(waitUntil([&] { return base.style().has_value(); }));
        EXPECT_EQ(base.drawing(), OurMap::Drawing::Vector);
        ASSERT_NE(map.vectorLayer(), nullptr);
        EXPECT_TRUE(map.tileLayers().isEmpty());
        // The map is not shown in this block, so grab() makes it paint, and painting is what asks
        // for the tiles.
        map.grab();
        // pending() is also 0 before anything has been asked for, so the count of two fetches, one
        // for each source, is needed as well.
        ASSERT_TRUE(waitUntil([&] { return map.vectorLayer()->pending() == 0 && map.vectorLayer()->fetches() == 2; }));
        const auto asked = [](const test::FakeServer& server, const QString& start) -> const test::Request* {
            for (const test::Request& r : server.requests())
                if (r.path.startsWith(start)) return &r;
            return nullptr;
        };
        const test::Request* mine = asked(own, QStringLiteral("/api/v1/map/tiles/0/0/0"));
        const test::Request* theirs = asked(other, QStringLiteral("/v/0/0/0"));
        ASSERT_NE(mine, nullptr);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(mine->header("authorization"), "Bearer secret-token");
        EXPECT_FALSE(theirs->hasHeader("authorization"));
        // The maps below use the same server and token. Without this they could share the style
        // just loaded, and the reader set next would not be called.
        OurMap::forgetShared();
    }
    struct Seen {
        QString address;
        QByteArray authorization;
    };
    // The log and the switch are shared pointers held by the reader itself, so the test can change
    // and read them while the reader is stored in OurMap.
    auto seen = std::make_shared<QList<Seen>>();
    auto fail = std::make_shared<bool>(true);
    OurMap::load() = [seen, fail](QString address, Api::Headers headers) -> QCoro::Task<MapStyle> {
        QByteArray authorization;
        for (const auto& [name, value] : headers)
            if (name == "Authorization") authorization = value;
        seen->append({address, authorization});
        const bool failing = *fail;
        // The inner lambda is the coroutine and captures nothing. Captures would live in the
        // lambda object, which is gone after this statement, while the parameter is copied into
        // the coroutine's frame. The exception is thrown inside the coroutine and so reaches
        // whoever awaits it, like a real failed load.
        return [](bool failing) -> QCoro::Task<MapStyle> {
            if (failing) throw std::runtime_error("unreadable style");
            co_return MapStyle{std::make_shared<const VectorStyle>()};
        }(failing);
    };
    MapView first;
    OurMap a(*api, &first, ourTiles(*api));
    a.start();
    ASSERT_TRUE(waitUntil([&] { return a.failed(); }));
    EXPECT_EQ(a.drawing(), OurMap::Drawing::Raster) << "the map that saw the failure stays on raster tiles";
    ASSERT_EQ(seen->size(), 1);
    EXPECT_EQ(seen->at(0).address, own.base() + QStringLiteral("/api/v1/map/style"));
    EXPECT_EQ(seen->at(0).authorization, "Bearer secret-token");

    *fail = false;
    MapView second;
    // Same server and token as the failed map, so the second call shows that a failure is not kept
    // as the shared result.
    OurMap b(*api, &second, ourTiles(*api));
    b.start();
    ASSERT_TRUE(waitUntil([&] { return b.style().has_value(); }));
    EXPECT_EQ(seen->size(), 2) << "a failed load is tried again by the next map";
    EXPECT_EQ(b.drawing(), OurMap::Drawing::Vector);
    MapView third;
    OurMap c(*api, &third, ourTiles(*api));
    c.start();
    ASSERT_TRUE(waitUntil([&] { return c.style().has_value(); }));
    EXPECT_EQ(seen->size(), 2) << "the same server and token share the loaded style";

    // Only the token differs from the maps above, so a third load shows that the token is part of
    // what a shared style is kept under.
    Api otherAccount(own.base(), QStringLiteral("another-token"));
    MapView fourth;
    OurMap d(otherAccount, &fourth, ourTiles(otherAccount));
    d.start();
    ASSERT_TRUE(waitUntil([&] { return d.style().has_value(); }));
    EXPECT_EQ(seen->size(), 3) << "another token loads again";
}

}  // namespace
