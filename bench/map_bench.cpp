// Painting one 1280 × 800 screen of the local server's vector map: the style and every tile the view
// needs are read beforehand, so the figure is the painter's alone (fills, lines, circles and labels), at
// zoom 3 (the world, many coastlines and names) and zoom 12 (one tile drawn large), by day and at night.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <map>
#include <tuple>

#include "devserver/map_tiles.h"
#include "platform/map/map_style.h"
#include "platform/map/map_view.h"
#include "platform/map/vector_painter.h"
#include "platform/map/vector_tile.h"

namespace {

// Everything one paint needs, held by value: the tiles are keyed by z, x and y, and the painter
// gets pointers into this map, so it must stay unchanged while painting.
struct Scene {
    VectorStyle style;
    std::map<std::tuple<int, int, int>, VectorTile> tiles;
    VectorView view;
};

Scene sceneAt(double zoom) {
    Scene scene;
    const QString base = QStringLiteral("http://127.0.0.1:9");
    scene.style = *map_style::read(QByteArray::fromStdString(dev::mapStyleDocument(base).dump()),
                                   QUrl(base + QStringLiteral("/api/v1/map/style")));
    const QSize size(1280, 800);
    // The view starts half a screen left of and above the projected point, 640 and 400 pixels
    // here, which puts that point in the middle of the picture.
    const QPointF centre = mercator::project({48.0, 10.0}, zoom);
    scene.view = VectorView{centre - QPointF(size.width() / 2.0, size.height() / 2.0), zoom, size, false, QFont()};
    // Tiles are chosen for the first source only. Should a tile be listed twice, emplace keeps the
    // first copy, so the map holds distinct tiles.
    for (const vector_painter::TileSpot& spot : vector_painter::tilesFor(scene.style.sources[0], scene.view))
        scene.tiles.emplace(std::tuple(spot.id.z, spot.id.x, spot.id.y),
                            *vector_tile::read(dev::mapVectorTile(spot.id.z, spot.id.x, spot.id.y)));
    return scene;
}

void paintScreen(benchmark::State& state, double zoom, bool night) {
    Scene scene = sceneAt(zoom);
    // Night is set after the tiles were chosen with it off, so zoom 3 paints the same tiles by day
    // and at night.
    scene.view.night = night;
    QImage screen(scene.view.size, QImage::Format_ARGB32_Premultiplied);
    // The lookup ignores its first argument and answers null for a tile that was not loaded.
    const vector_painter::TileOf tileOf = [&scene](int, const TileId& id) -> const VectorTile* {
        const auto it = scene.tiles.find({id.z, id.x, id.y});
        return it == scene.tiles.end() ? nullptr : &it->second;
    };
    for (auto _ : state) {
        QPainter painter(&screen);
        vector_painter::paint(painter, scene.style, scene.view, tileOf);
        // Ending the painter inside the loop finishes the drawing before the pixels are handed to
        // DoNotOptimize.
        painter.end();
        benchmark::DoNotOptimize(screen.constBits());
    }
    state.counters["tiles"] = double(scene.tiles.size());
}

void zoom_3(benchmark::State& state) {
    paintScreen(state, 3, false);
}
void zoom_12(benchmark::State& state) {
    paintScreen(state, 12, false);
}
void zoom_3_night(benchmark::State& state) {
    paintScreen(state, 3, true);
}

BENCHMARK(zoom_3)->Unit(benchmark::kMillisecond);
BENCHMARK(zoom_12)->Unit(benchmark::kMillisecond);
BENCHMARK(zoom_3_night)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // This must precede QApplication, which picks its platform plugin when constructed; a value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
