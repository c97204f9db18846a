// The map the local server makes itself, on the Web Mercator tile grid: sea, coarse land outlines of the
// world and a faint grid of latitudes and longitudes, as raster tiles and as vector tiles with a style
// that names them (the vector tiles also carry a few places with their names). The style can be turned
// off, so that clients show the raster tiles.
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QVariant>
#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <numbers>
#include <vector>

#include "devserver/map_tiles.h"
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// A point in degrees, longitude first, which is the order the outlines below are written in.
struct LonLat {
    double lon;
    double lat;
};

// Coarse outlines of the continents and the larger islands, longitude and latitude in degrees.
const std::vector<std::vector<LonLat>>& landOutlines() {
    // Built once, on the first call, and handed out by reference. The rings are open: the last
    // point does not repeat the first, and whoever draws a ring closes it. No outline steps across
    // the 180th meridian; a step from 179 to -179 would draw a line over the whole map.
    static const std::vector<std::vector<LonLat>> land = {
        // North and Central America
        {{-168, 66}, {-162, 70}, {-156, 71}, {-141, 70}, {-128, 70}, {-115, 68}, {-95, 72}, {-82, 73}, {-80, 63},
         {-94, 59}, {-92, 57}, {-82, 55}, {-79, 52}, {-78, 58}, {-72, 61}, {-65, 60}, {-61, 56}, {-56, 52},
         {-60, 47}, {-66, 45}, {-70, 42}, {-74, 40}, {-76, 35}, {-81, 31}, {-80, 25}, {-83, 29}, {-89, 30},
         {-94, 29}, {-97, 26}, {-97, 21}, {-95, 18}, {-91, 19}, {-87, 21}, {-88, 16}, {-83, 15}, {-83, 10},
         {-79, 9}, {-77, 8}, {-80, 7}, {-85, 10}, {-91, 14}, {-96, 16}, {-105, 20}, {-109, 24}, {-112, 29},
         {-114, 31}, {-117, 32}, {-120, 34}, {-124, 40}, {-124, 46}, {-123, 49}, {-128, 51}, {-133, 56},
         {-137, 59}, {-146, 61}, {-152, 59}, {-158, 57}, {-164, 55}, {-158, 58}, {-162, 60}, {-165, 62},
         {-166, 64}},
        // South America
        {{-77, 8}, {-72, 12}, {-64, 10}, {-60, 8}, {-52, 5}, {-50, 0}, {-44, -2}, {-35, -5}, {-35, -9},
         {-39, -15}, {-40, -22}, {-48, -26}, {-53, -34}, {-58, -38}, {-62, -40}, {-65, -45}, {-68, -50},
         {-69, -55}, {-72, -53}, {-75, -48}, {-73, -40}, {-72, -30}, {-70, -18}, {-76, -14}, {-81, -6},
         {-80, -2}, {-78, 2}},
        // Africa
        {{-17, 21}, {-16, 28}, {-10, 30}, {-6, 36}, {10, 37}, {11, 33}, {20, 31}, {32, 31}, {34, 28}, {43, 12},
         {51, 12}, {48, 5}, {41, -2}, {40, -10}, {41, -15}, {35, -24}, {33, -28}, {27, -34}, {20, -35},
         {18, -32}, {15, -27}, {12, -18}, {13, -12}, {9, -1}, {9, 4}, {4, 6}, {-4, 5}, {-8, 4}, {-13, 8},
         {-17, 13}},
        // Europe and Asia
        {{-9, 37}, {-9, 43}, {-2, 44}, {-4, 48}, {2, 51}, {5, 53}, {8, 54}, {8, 57}, {10, 59}, {5, 59},
         {5, 62}, {14, 67}, {20, 70}, {28, 71}, {40, 68}, {44, 66}, {54, 69}, {60, 69}, {68, 73}, {80, 73},
         {90, 75}, {100, 78}, {113, 74}, {130, 71}, {140, 72}, {160, 70}, {170, 70}, {180, 68}, {180, 65},
         {178, 62}, {165, 60}, {163, 57}, {157, 51}, {156, 57}, {160, 61}, {155, 59}, {142, 59}, {135, 54},
         {140, 48}, {132, 43}, {129, 41}, {129, 35}, {126, 35}, {126, 38}, {122, 40}, {118, 38}, {122, 37},
         {120, 32}, {122, 30}, {120, 25}, {115, 22}, {110, 21}, {108, 18}, {106, 11}, {104, 9}, {100, 13},
         {100, 8}, {103, 2}, {101, 3}, {98, 8}, {98, 16}, {94, 17}, {92, 22}, {88, 22}, {86, 20}, {80, 15},
         {78, 8}, {73, 17}, {72, 21}, {67, 25}, {61, 25}, {57, 26}, {52, 28}, {50, 30}, {48, 30}, {51, 25},
         {56, 26}, {59, 22}, {55, 17}, {52, 16}, {45, 13}, {43, 14}, {39, 21}, {35, 28}, {34, 31}, {35, 36},
         {30, 36}, {27, 37}, {26, 40}, {29, 41}, {27, 42}, {28, 44}, {30, 46}, {33, 45}, {37, 47}, {39, 47},
         {38, 45}, {41, 42}, {36, 41}, {32, 42}, {29, 41}, {26, 40}, {23, 40}, {24, 38}, {22, 37}, {21, 39},
         {20, 40}, {19, 42}, {14, 45}, {13, 45}, {16, 42}, {18, 40}, {16, 38}, {15, 40}, {12, 42}, {10, 44},
         {7, 44}, {3, 43}, {3, 42}, {0, 39}, {-1, 37}, {-5, 36}},
        // Great Britain, Ireland, Iceland
        {{-5, 50}, {1, 51}, {2, 53}, {0, 54}, {-2, 56}, {-2, 58}, {-5, 59}, {-6, 57}, {-5, 55}, {-3, 54},
         {-5, 52}},
        {{-10, 52}, {-6, 52}, {-6, 55}, {-8, 55}, {-10, 54}},
        {{-24, 64}, {-22, 66}, {-15, 66}, {-14, 65}, {-18, 63}},
        // Greenland
        {{-73, 78}, {-60, 82}, {-30, 83}, {-20, 81}, {-18, 76}, {-22, 70}, {-32, 68}, {-40, 65}, {-43, 60},
         {-50, 62}, {-53, 67}, {-55, 71}, {-60, 76}},
        // Australia, New Zealand, New Guinea
        {{114, -22}, {114, -34}, {118, -35}, {124, -34}, {131, -31}, {138, -35}, {141, -38}, {147, -39},
         {150, -37}, {153, -32}, {153, -25}, {146, -19}, {142, -11}, {141, -17}, {136, -12}, {131, -11},
         {126, -14}, {122, -18}},
        {{172, -34}, {178, -38}, {175, -41}, {171, -44}, {167, -46}, {172, -41}, {174, -37}},
        {{131, -1}, {141, -3}, {150, -10}, {143, -9}, {138, -8}, {132, -4}},
        // Japan, Borneo, Sumatra, Madagascar
        {{130, 31}, {132, 34}, {135, 34}, {140, 35}, {141, 38}, {142, 41}, {141, 45}, {145, 43}, {140, 41},
         {139, 38}, {136, 37}, {132, 35}, {130, 33}},
        {{109, 2}, {113, 3}, {117, 7}, {119, 5}, {118, 1}, {116, -4}, {111, -3}, {109, -1}},
        {{95, 5}, {98, 4}, {104, -2}, {106, -6}, {102, -4}, {97, 2}},
        {{44, -25}, {47, -25}, {50, -15}, {49, -12}, {44, -17}},
        // Antarctica
        {{-180, -86}, {-180, -78}, {-160, -78}, {-150, -76}, {-120, -74}, {-100, -73}, {-75, -72}, {-60, -64},
         {-57, -63}, {-62, -68}, {-60, -75}, {-40, -78}, {-20, -73}, {0, -70}, {30, -69}, {60, -67}, {90, -66},
         {120, -66}, {150, -68}, {170, -72}, {180, -78}, {180, -86}},
    };
    return land;
}

// Gives pixels on the whole world map of a zoom, 256 * 2^z wide and high, counted from its
// north-west corner. At zoom 1 the world is 512 wide, so longitude 0, latitude 0 lands on (256,
// 256). Callers subtract the tile's origin to get a place on the tile.
QPointF project(double lon, double lat, int z) {
    const double world = 256.0 * std::exp2(z);
    // The square map ends near 85.0511 degrees. Without the clamp a pole would run off towards
    // infinity; with it, Antarctica's points at -86 land on the bottom edge.
    const double phi = std::clamp(lat, -85.0511, 85.0511) * std::numbers::pi / 180;
    return {(lon + 180) / 360 * world, (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * world};
}

// Undoes the vertical half of project: y = 0 gives about 85.05, the middle of the world gives 0.
// The grid needs it to learn which latitudes a tile spans, as they are not evenly spaced in
// pixels.
double latitudeAt(double y, int z) {
    const double world = 256.0 * std::exp2(z);
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * y / world))) * 180 / std::numbers::pi;
}

// The map's colours, shared by the raster tiles and the style.
constexpr char kSea[] = "#aad3df";
constexpr char kLand[] = "#f2efe9";
constexpr char kCoast[] = "#8fb3c1";
constexpr char kGrid[] = "#7d97a3";

// A few places with their names; rank 1 shows from the smallest zooms, rank 2 closer in.
struct Place {
    const char* name;
    double lon;
    double lat;
    int rank;
};
constexpr Place kPlaces[] = {
    {"London", -0.1276, 51.5072, 1},     {"Paris", 2.3522, 48.8566, 2},       {"Berlin", 13.405, 52.52, 2},
    {"Madrid", -3.7038, 40.4168, 2},     {"Rome", 12.4964, 41.9028, 2},       {"Moscow", 37.6173, 55.7558, 1},
    {"Cairo", 31.2357, 30.0444, 1},      {"Lagos", 3.3792, 6.5244, 2},        {"Nairobi", 36.8219, -1.2921, 2},
    {"Cape Town", 18.4241, -33.9249, 2}, {"Mumbai", 72.8777, 19.076, 1},      {"Beijing", 116.4074, 39.9042, 1},
    {"Tokyo", 139.6503, 35.6762, 1},     {"Singapore", 103.8198, 1.3521, 2},  {"Sydney", 151.2093, -33.8688, 1},
    {"New York", -74.006, 40.7128, 1},   {"Mexico City", -99.1332, 19.4326, 2}, {"Los Angeles", -118.2437, 34.0522, 2},
    {"Rio de Janeiro", -43.1729, -22.9068, 1}, {"Buenos Aires", -58.3816, -34.6037, 2},
};

// The step of the grid for a zoom at which one tile spans `tilePixels`: lines at least 128 pixels apart,
// at round values.
double gridStep(int z, double tilePixels) {
    const double degreesPerPixel = 360.0 / (tilePixels * std::exp2(z));
    static const double steps[] = {30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001};
    double step = steps[0];
    // The steps shrink along the list, so the last one that passes is the finest that still leaves
    // 128 pixels. At zoom 5 with 256-pixel tiles, 128 pixels are 5.625 degrees, so 10 is chosen.
    // At zoom 0 no step passes and 30 stays, with lines about 21 pixels apart.
    for (const double s : steps)
        if (s / degreesPerPixel >= 128) step = s;
    return step;
}

// Paints in world pixels shifted by the tile's origin and lets the painter cut off what falls
// outside, so neighbouring tiles meet without any clipping here. Sea, land and grid are painted in
// that order, each over the last. The answer is a PNG.
QByteArray drawTile(int z, int x, int y) {
    QImage tile(256, 256, QImage::Format_ARGB32_Premultiplied);
    tile.fill(QColor(QLatin1String(kSea)));
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF origin(x * 256.0, y * 256.0);
    QPainterPath land;
    // Under this rule an area covered by two outlines would come out as sea, so an outline added
    // to the list must not overlap another.
    land.setFillRule(Qt::OddEvenFill);
    for (const auto& outline : landOutlines()) {
        QPolygonF polygon;
        for (const LonLat& p : outline) polygon << project(p.lon, p.lat, z) - origin;
        land.addPolygon(polygon);
        // addPolygon leaves the ring open. Closing it gives the coast a line along the last edge
        // too.
        land.closeSubpath();
    }
    painter.setPen(QPen(QColor(QLatin1String(kCoast)), 1.1));
    painter.setBrush(QColor(QLatin1String(kLand)));
    painter.drawPath(land);

    // A faint grid; the equator a little stronger.
    const double step = gridStep(z, 256);
    // Longitude is linear in x, so west and east come from a plain factor: at zoom 1 a pixel is
    // 0.703125 degrees, and tile x = 1 runs from 0 to 180. North and south have to go through
    // latitudeAt.
    const double degreesPerPixel = 360.0 / (256.0 * std::exp2(z));
    const double west = x * 256.0 * degreesPerPixel - 180;
    const double east = west + 256 * degreesPerPixel;
    const double north = latitudeAt(y * 256.0, z);
    const double south = latitudeAt(y * 256.0 + 256, z);
    QColor grid = QColor(QLatin1String(kGrid));
    grid.setAlpha(90);
    QPen gridPen(grid, 1, Qt::DashLine);
    // Starts at the first multiple of the step on or east of the western edge. A line exactly on
    // the eastern edge is left to the next tile: from 0 to 180 with a step of 30, the last one
    // drawn is 150.
    for (double lon = std::ceil(west / step) * step; lon < east; lon += step) {
        const double px = project(lon, 0, z).x() - origin.x();
        painter.setPen(gridPen);
        painter.drawLine(QPointF(px, 0), QPointF(px, 256));
    }
    for (double lat = std::ceil(south / step) * step; lat < north; lat += step) {
        // A tile's latitudes end near 85.05, so this drops only lines of the fine steps in the
        // last narrow strip.
        if (std::abs(lat) > 85) continue;
        const double py = project(0, lat, z).y() - origin.y();
        QPen pen = gridPen;
        // The latitude is a running sum of steps such as 0.1 and may miss zero by a rounding
        // error, hence the tolerance. The fresh colour has full opacity, where the other lines
        // keep an alpha of 90.
        if (std::abs(lat) < 1e-9) pen.setColor(QColor(QLatin1String(kGrid)));
        painter.setPen(pen);
        painter.drawLine(QPointF(0, py), QPointF(256, py));
    }
    // The painter has to be done with the image before it is encoded.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    tile.save(&buffer, "PNG");
    return bytes;
}

// ---- Vector tiles ----

// Writes the protocol buffer wire format.
class Wire {
public:
    // Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes
    // AC 02. Zero still takes one byte.
    void varint(quint64 v) {
        while (v >= 0x80) {
            m_bytes.append(char(quint8(v) | 0x80));
            v >>= 7;
        }
        m_bytes.append(char(v));
    }
    // The field number sits above three bits of wire type. This class uses type 0 for a varint and
    // 2 for bytes with a length in front, so field 3 holding bytes gives 3 << 3 | 2 = 26.
    void key(int field, int type) { varint(quint64(field) << 3 | quint64(type)); }
    void bytes(int field, const QByteArray& b) {
        key(field, 2);
        varint(quint64(b.size()));
        m_bytes.append(b);
    }
    void text(int field, const QString& t) { bytes(field, t.toUtf8()); }
    void number(int field, quint64 v) {
        key(field, 0);
        varint(v);
    }
    // The length in bytes comes before the values and is not their count, as a varint can take up
    // to five bytes here. So they are written to a buffer of their own first.
    void packed(int field, const std::vector<quint32>& values) {
        Wire inner;
        for (const quint32 v : values) inner.varint(v);
        bytes(field, inner.m_bytes);
    }
    const QByteArray& data() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Vector tiles count 4096 units across, which is 16 for each pixel of a 256-pixel tile. The buffer
// of 64 units is therefore 4 such pixels of overhang on every side.
constexpr int kExtent = 4096;
constexpr int kBuffer = 64;

// Folds the sign into the lowest bit so that small negative steps stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3. The right shift of a negative number gives all ones, which flips the other
// bits; -3 gives 5.
quint32 zigzag(qint32 v) {
    return (quint32(v) << 1) ^ quint32(v >> 31);
}

using Ring = std::vector<QPoint>;

// Sutherland–Hodgman against the tile and its buffer.
Ring clipped(const std::vector<QPointF>& ring) {
    // Cuts the ring against the left, right, top and bottom bounds in turn, each pass working on
    // what the last one left. The result is rounded to whole units, open, and in the winding an
    // outer ring needs. It is empty when nothing with an area remains.
    const double low = -kBuffer;
    const double high = kExtent + kBuffer;
    std::vector<QPointF> points = ring;
    for (int edge = 0; edge < 4 && !points.empty(); ++edge) {
        const auto inside = [edge, low, high](const QPointF& p) {
            switch (edge) {
                case 0: return p.x() >= low;
                case 1: return p.x() <= high;
                case 2: return p.y() >= low;
                default: return p.y() <= high;
            }
        };
        // Called only for two points on different sides of the bound, so the divisor is never
        // zero. From x = -100 to x = 100 with the bound at -64, t is 36 / 200 = 0.18.
        const auto cross = [edge, low, high](const QPointF& a, const QPointF& b) {
            const double bound = edge == 0 || edge == 2 ? low : high;
            const bool vertical = edge < 2;
            const double t = vertical ? (bound - a.x()) / (b.x() - a.x()) : (bound - a.y()) / (b.y() - a.y());
            return a + (b - a) * t;
        };
        std::vector<QPointF> out;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const QPointF& cur = points[i];
            // For the first point this wraps round to the last, so the closing edge is cut like
            // the others.
            const QPointF& prev = points[(i + points.size() - 1) % points.size()];
            if (inside(cur)) {
                if (!inside(prev)) out.push_back(cross(prev, cur));
                out.push_back(cur);
            } else if (inside(prev)) {
                out.push_back(cross(prev, cur));
            }
        }
        points = std::move(out);
    }
    Ring ringOut;
    for (const QPointF& p : points) {
        const QPoint q(int(std::lround(p.x())), int(std::lround(p.y())));
        // Rounding can put neighbours on the same unit; a repeated point would only add a step of
        // no length. The loop below does the same for the two ends, because the ring is closed by
        // a command and not by repeating its start.
        if (ringOut.empty() || ringOut.back() != q) ringOut.push_back(q);
    }
    while (ringOut.size() > 1 && ringOut.front() == ringOut.back()) ringOut.pop_back();
    if (ringOut.size() < 3) return {};
    // Outer rings run clockwise on the tile (its y axis points down).
    qint64 area = 0;
    // Sums twice the signed area. With y pointing down a positive sum means clockwise: the square
    // (0,0), (10,0), (10,10), (0,10) gives 200. A negative sum turns the ring round, and zero
    // means it has collapsed to a line.
    for (std::size_t i = 0; i < ringOut.size(); ++i) {
        const QPoint& a = ringOut[i];
        const QPoint& b = ringOut[(i + 1) % ringOut.size()];
        area += qint64(a.x()) * b.y() - qint64(b.x()) * a.y();
    }
    if (area == 0) return {};
    if (area < 0) std::reverse(ringOut.begin(), ringOut.end());
    return ringOut;
}

// One layer of a vector tile being written.
class TileLayerWriter {
public:
    // Features are added first and encoded afterwards. They share one table of keys and one of
    // values, and refer to both by index.
    explicit TileLayerWriter(QString name) : m_name(std::move(name)) {}

    // kind: 1 point, 2 line, 3 polygon; parts are points, lines or rings.
    void add(int kind, const std::vector<Ring>& parts, const std::vector<std::pair<QString, QVariant>>& properties) {
        std::vector<quint32> geometry;
        // Points are written as steps from the one before. The cursor starts at (0, 0) for each
        // feature but carries on from part to part within it, so delta has to see every point in
        // the order written.
        QPoint cursor(0, 0);
        // Writes only the command word, with the command in the low three bits and the repeat
        // count above: 1 | (1 << 3) = 9. The coordinates must follow through delta.
        const auto moveTo = [&](const QPoint& p, quint32 command, quint32 count) {
            geometry.push_back(command | (count << 3));
            (void)p;
        };
        const auto delta = [&](const QPoint& p) {
            geometry.push_back(zigzag(p.x() - cursor.x()));
            geometry.push_back(zigzag(p.y() - cursor.y()));
            cursor = p;
        };
        for (const Ring& part : parts) {
            if (part.empty()) continue;
            // For points only the first entry of each part is used.
            if (kind == 1) {
                moveTo(part[0], 1, 1);
                delta(part[0]);
                continue;
            }
            moveTo(part[0], 1, 1);
            delta(part[0]);
            // One line command covers all the remaining points: a ring of four gives 2 | (3 << 3)
            // = 26, followed by three steps. A polygon then ends with a close command, which draws
            // the edge back to the start.
            geometry.push_back(2 | (quint32(part.size() - 1) << 3));
            for (std::size_t i = 1; i < part.size(); ++i) delta(part[i]);
            if (kind == 3) geometry.push_back(7 | (1 << 3));
        }
        // With nothing but empty parts no feature is stored, and empty() stays true for the layer.
        if (geometry.empty()) return;
        std::vector<quint32> tags;
        // Each property becomes a pair of indexes, key then value. The first place gets 0, 0, 1,
        // 1; a second one of the same rank gets 0, 2, 1, 1, sharing both keys and the rank's
        // value.
        for (const auto& [key, value] : properties) {
            tags.push_back(index(m_keys, key));
            tags.push_back(valueIndex(value));
        }
        Wire feature;
        if (!tags.empty()) feature.packed(2, tags);
        feature.number(3, quint64(kind));
        feature.packed(4, geometry);
        m_features.push_back(feature.data());
    }

    bool empty() const { return m_features.empty(); }

    // Field numbers follow the vector tile format: 15 version, 1 name, 2 features, 3 keys, 4
    // values, 5 extent. Keys and values have to go out in table order, since the features name
    // them by position.
    QByteArray encoded() const {
        Wire layer;
        layer.number(15, 2);
        layer.text(1, m_name);
        for (const QByteArray& f : m_features) layer.bytes(2, f);
        for (const QString& k : m_keys) layer.text(3, k);
        for (const QVariant& v : m_values) {
            Wire value;
            // Anything that is not a string is written as an unsigned integer, so a negative
            // number or a fraction cannot be carried as a property.
            if (v.typeId() == QMetaType::QString) value.text(1, v.toString());
            else value.number(5, v.toULongLong());
            layer.bytes(4, value.data());
        }
        layer.number(5, kExtent);
        return layer.data();
    }

private:
    // Gives the place of the key in the list and adds it at the end when new. Entries are never
    // moved or removed, so indexes already written into features stay right.
    static quint32 index(std::vector<QString>& list, const QString& key) {
        const auto it = std::find(list.begin(), list.end(), key);
        if (it != list.end()) return quint32(it - list.begin());
        list.push_back(key);
        return quint32(list.size() - 1);
    }
    quint32 valueIndex(const QVariant& v) {
        const auto it = std::find(m_values.begin(), m_values.end(), v);
        if (it != m_values.end()) return quint32(it - m_values.begin());
        m_values.push_back(v);
        return quint32(m_values.size() - 1);
    }

    QString m_name;
    std::vector<QString> m_keys;
    std::vector<QVariant> m_values;
    std::vector<QByteArray> m_features;
};

}  // namespace

// Builds the layers land, graticule and places, which mapStyleDocument refers to by these names
// and by the properties kind, name and rank. Renaming one here without the style makes it vanish
// from the map.
QByteArray mapVectorTile(int z, int x, int y) {
    // Turns the pixels of project into tile units: 4096 / 256 = 16.
    const double scale = double(kExtent) / 256;
    const QPointF origin(x * 256.0, y * 256.0);
    const auto onTile = [&](double lon, double lat) { return (project(lon, lat, z) - origin) * scale; };

    TileLayerWriter land(QStringLiteral("land"));
    for (const auto& outline : landOutlines()) {
        std::vector<QPointF> ring;
        for (const LonLat& p : outline) ring.push_back(onTile(p.lon, p.lat));
        // An outline that misses the tile and its buffer comes back empty and adds no feature.
        const Ring part = clipped(ring);
        if (!part.empty()) land.add(3, {part}, {});
    }

    // The grid, at the steps of a tile drawn 512 pixels wide.
    TileLayerWriter grid(QStringLiteral("graticule"));
    // Only the step is chosen for 512 pixels; the edges below still count 256 to a tile, as
    // project does. The grid therefore gets finer one zoom earlier than on the raster: at zoom 4
    // it is 10 degrees here and 30 there.
    const double step = gridStep(z, 512);
    const double degreesPerPixel = 360.0 / (256.0 * std::exp2(z));
    const double west = x * 256.0 * degreesPerPixel - 180;
    const double east = west + 256 * degreesPerPixel;
    const double north = latitudeAt(y * 256.0, z);
    const double south = latitudeAt(y * 256.0 + 256, z);
    for (double lon = std::ceil(west / step) * step; lon < east; lon += step) {
        const int px = int(std::lround(onTile(lon, 0).x()));
        // Lines run through the buffer on both sides, so that their ends lie outside the visible
        // tile.
        grid.add(2, {{QPoint(px, -kBuffer), QPoint(px, kExtent + kBuffer)}}, {{QStringLiteral("kind"), QStringLiteral("meridian")}});
    }
    for (double lat = std::ceil(south / step) * step; lat < north; lat += step) {
        if (std::abs(lat) > 85) continue;
        const int py = int(std::lround(onTile(0, lat).y()));
        const QString kind = std::abs(lat) < 1e-9 ? QStringLiteral("equator") : QStringLiteral("parallel");
        grid.add(2, {{QPoint(-kBuffer, py), QPoint(kExtent + kBuffer, py)}}, {{QStringLiteral("kind"), kind}});
    }

    TileLayerWriter places(QStringLiteral("places"));
    for (const Place& place : kPlaces) {
        const QPointF at = onTile(place.lon, place.lat);
        // No buffer here, and the right and bottom edges are left out, so a place falls on one
        // tile of a zoom and its name is not drawn twice.
        if (at.x() < 0 || at.y() < 0 || at.x() >= kExtent || at.y() >= kExtent) continue;
        places.add(1, {{QPoint(int(std::lround(at.x())), int(std::lround(at.y())))}},
                   {{QStringLiteral("name"), QString::fromUtf8(place.name)}, {QStringLiteral("rank"), QVariant(quint64(place.rank))}});
    }

    Wire tile;
    // Layers without features are left out, so a tile with no land, line or place is an empty
    // body.
    for (const TileLayerWriter* layer : {&land, &grid, &places})
        if (!layer->empty()) tile.bytes(3, layer->encoded());
    return tile.data();
}

// Writes the style the client draws from. Layers are painted in the order they are pushed, from
// the sea at the bottom to the names on top. base is scheme and host without a slash at the end,
// as the tile path brings its own.
Json mapStyleDocument(const QString& base) {
    // A value that changes with the zoom: it runs evenly between the two stops and stays fixed
    // outside them. For 0.8 at zoom 1 and 1.4 at zoom 8, zoom 4.5 gives 1.1.
    const auto stops = [](double z0, double v0, double z1, double v1) {
        return Json{{"stops", Json::array({Json::array({z0, v0}), Json::array({z1, v1})})}};
    };
    // Rank 1 places from the first zooms, rank 2 from zoom 3 of the style.
    const Json ranked = Json::array({"<=", Json::array({"get", "rank"}), Json::array({"step", Json::array({"zoom"}), 1, 3, 2})});
    // A null source layer leaves out the source as well, which is right for the background, as it
    // draws no tile data.
    const auto layer = [](const char* id, const char* type, const char* sourceLayer) {
        Json l = Json::object();
        l["id"] = id;
        l["type"] = type;
        if (sourceLayer) {
            l["source"] = "base";
            l["source-layer"] = sourceLayer;
        }
        return l;
    };
    Json layers = Json::array();

    Json sea = layer("sea", "background", nullptr);
    sea["paint"]["background-color"] = kSea;
    layers.push_back(sea);

    Json land = layer("land", "fill", "land");
    land["paint"]["fill-color"] = kLand;
    layers.push_back(land);

    // Strokes the same polygons the land fills. Where clipped cut one, the cut edge lies in the
    // buffer outside the visible tile; without the buffer, tile borders would show up as coast.
    Json coast = layer("coast", "line", "land");
    coast["layout"]["line-join"] = "round";
    coast["paint"]["line-color"] = kCoast;
    coast["paint"]["line-width"] = stops(1, 0.8, 8, 1.4);
    layers.push_back(coast);

    Json grid = layer("grid", "line", "graticule");
    // The equator is kept out of the dashed lines because the next layer draws it solid and
    // stronger.
    grid["filter"] = Json::array({"!=", "kind", "equator"});
    grid["paint"]["line-color"] = kGrid;
    grid["paint"]["line-opacity"] = 0.45;
    grid["paint"]["line-width"] = 0.8;
    grid["paint"]["line-dasharray"] = Json::array({3, 3});
    layers.push_back(grid);

    Json equator = layer("equator", "line", "graticule");
    equator["filter"] = Json::array({"==", "kind", "equator"});
    equator["paint"]["line-color"] = kGrid;
    equator["paint"]["line-opacity"] = 0.8;
    equator["paint"]["line-width"] = 1;
    layers.push_back(equator);

    Json dots = layer("place-dots", "circle", "places");
    // Dots and names share this filter, so both come in at the same zoom: London at once, Paris
    // from zoom 3.
    dots["filter"] = ranked;
    dots["paint"]["circle-radius"] = stops(1, 2.5, 8, 4);
    dots["paint"]["circle-color"] = "#55616b";
    dots["paint"]["circle-stroke-color"] = "#ffffff";
    dots["paint"]["circle-stroke-width"] = 1;
    layers.push_back(dots);

    Json names = layer("place-names", "symbol", "places");
    names["filter"] = ranked;
    names["layout"]["text-field"] = "{name}";
    names["layout"]["text-font"] = Json::array({"Inter Medium"});
    names["layout"]["text-size"] = stops(1, 11, 8, 14);
    names["layout"]["text-anchor"] = "top";
    names["layout"]["text-offset"] = Json::array({0, 0.5});
    names["paint"]["text-color"] = "#2f3a42";
    names["paint"]["text-halo-color"] = "#ffffff";
    names["paint"]["text-halo-width"] = 1.5;
    layers.push_back(names);

    Json source = Json::object();
    source["type"] = "vector";
    // The braces stay in the text for the client to fill in; this has to keep matching the vector
    // tile route in the table below.
    source["tiles"] = Json::array({(base + QStringLiteral("/api/v1/map/tiles/{z}/{x}/{y}")).toStdString()});
    source["minzoom"] = 0;
    // The same constant limits vectorTileRoute. Past it clients enlarge the deepest tiles and do
    // not ask for ones that would be answered with 404.
    source["maxzoom"] = kMapVectorMaxZoom;

    Json doc = Json::object();
    doc["version"] = 8;
    doc["name"] = "Quilvaret local";
    doc["sources"]["base"] = source;
    doc["layers"] = layers;
    return doc;
}

namespace {

// The zoom is checked first because the shifts rely on it being neither negative nor large. At
// zoom 2, x and y run from 0 to 3.
bool validTile(int z, int x, int y, int maxZoom) {
    return z >= 0 && z <= maxZoom && x >= 0 && y >= 0 && x < (1 << z) && y < (1 << z);
}

// Reads the path's numbers in the order z, x, y. A part that is no number and a tile off the grid
// both give nothing, and the routes answer either with 404.
std::optional<std::array<int, 3>> tileOf(const Call& call, int maxZoom) {
    bool okZ = false, okX = false, okY = false;
    const int z = call.params.value(QStringLiteral("z")).toInt(&okZ);
    const int x = call.params.value(QStringLiteral("x")).toInt(&okX);
    const int y = call.params.value(QStringLiteral("y")).toInt(&okY);
    if (!okZ || !okX || !okY || !validTile(z, x, y, maxZoom)) return std::nullopt;
    return std::array<int, 3>{z, x, y};
}

// GET /tiles/{z}/{x}/{y}
void tile(Call& call) {
    const auto t = tileOf(call, 19);
    if (!t) return call.fail(404, QStringLiteral("No such tile."));
    call.responder.respond(200, drawTile((*t)[0], (*t)[1], (*t)[2]), "image/png");
}

// GET /map/style
void style(Call& call) {
    if (!call.state.mapStyle) return call.fail(404, QStringLiteral("This server offers no map style."));
    // The tiles are named on the address the client used, when that is a plain host and port.
    static const QRegularExpression plainHost(QStringLiteral("^[A-Za-z0-9.\\-]+(:[0-9]{1,5})?$"));
    QString host = QString::fromLatin1(call.request.header("Host"));
    // The header ends up inside the tile address, so a value that is blank or holds anything
    // beyond a name and port is replaced.
    if (!plainHost.match(host).hasMatch()) host = QStringLiteral("127.0.0.1");
    call.reply(200, mapStyleDocument(QStringLiteral("http://") + host));
}

// GET /map/tiles/{z}/{x}/{y}
void vectorTileRoute(Call& call) {
    // Switching the style off stops its tiles too, while the raster route does not look at the
    // setting and goes on working.
    if (!call.state.mapStyle) return call.fail(404, QStringLiteral("This server offers no map style."));
    const auto t = tileOf(call, kMapVectorMaxZoom);
    if (!t) return call.fail(404, QStringLiteral("No such tile."));
    call.responder.respond(200, mapVectorTile((*t)[0], (*t)[1], (*t)[2]), "application/x-protobuf");
}

constexpr Route kRoutes[] = {
    {"GET", "/tiles/{z}/{x}/{y}", Access::Authenticated, tile},
    {"GET", "/map/style", Access::Authenticated, style},
    {"GET", "/map/tiles/{z}/{x}/{y}", Access::Authenticated, vectorTileRoute},
};

}  // namespace

void addMapRoutes(httpd::Router& router, DevState& state) { addRoutes(router, state, kRoutes); }

}  // namespace dev
