// Map tiles the local server draws itself: sea and coarse land outlines of the world, a grid of latitudes
// and longitudes with their values written in, on the Web Mercator tile grid. No vector style is offered.
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>
#include <vector>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

struct LonLat {
    double lon;
    double lat;
};

// Coarse outlines of the continents and the larger islands, longitude and latitude in degrees.
const std::vector<std::vector<LonLat>>& landOutlines() {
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

// Glyphs of 5 × 7 dots for the grid labels.
const char* glyphRows(QChar c) {
    switch (c.unicode()) {
        case '0': return "01110100011001110101110011000101110";
        case '1': return "00100011000010000100001000010001110";
        case '2': return "01110100010000100010001000100011111";
        case '3': return "11110000010000101110000010000111110";
        case '4': return "00010001100101010010111110001000010";
        case '5': return "11111100001111000001000011000101110";
        case '6': return "00110010001000011110100011000101110";
        case '7': return "11111000010001000100010000100001000";
        case '8': return "01110100011000101110100011000101110";
        case '9': return "01110100011000101111000010001001100";
        case '.': return "00000000000000000000000000110001100";
        case '-': return "00000000000000011111000000000000000";
        case 'N': return "10001110011010110011100011000110001";
        case 'S': return "01111100001000001110000010000111110";
        case 'E': return "11111100001000011110100001000011111";
        case 'W': return "10001100011000110101101011010101010";
        default: return "00000000000000000000000000000000000";
    }
}

constexpr int kGlyphW = 5;
constexpr int kGlyphH = 7;

void drawText(QPainter& painter, QPointF at, const QString& text, int dot, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (const QChar c : text) {
        const char* rows = glyphRows(c);
        for (int r = 0; r < kGlyphH; ++r)
            for (int k = 0; k < kGlyphW; ++k)
                if (rows[r * kGlyphW + k] == '1')
                    painter.drawRect(QRectF(at.x() + k * dot, at.y() + r * dot, dot, dot));
        at.rx() += (kGlyphW + 1) * dot;
    }
}

QPointF project(double lon, double lat, int z) {
    const double world = 256.0 * std::exp2(z);
    const double phi = std::clamp(lat, -85.0511, 85.0511) * std::numbers::pi / 180;
    return {(lon + 180) / 360 * world, (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2 * world};
}

double latitudeAt(double y, int z) {
    const double world = 256.0 * std::exp2(z);
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * y / world))) * 180 / std::numbers::pi;
}

QString degrees(double value, char positive, char negative, double step) {
    const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
    const double shown = std::abs(value) < 1e-9 ? 0 : value;
    QString text = QString::number(std::abs(shown), 'f', decimals);
    if (shown == 0) return text;
    return text + QLatin1Char(shown > 0 ? positive : negative);
}

QByteArray drawTile(int z, int x, int y) {
    QImage tile(256, 256, QImage::Format_ARGB32_Premultiplied);
    tile.fill(QColor(0xAA, 0xD3, 0xDF));
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF origin(x * 256.0, y * 256.0);
    QPainterPath land;
    land.setFillRule(Qt::OddEvenFill);
    for (const auto& outline : landOutlines()) {
        QPolygonF polygon;
        for (const LonLat& p : outline) polygon << project(p.lon, p.lat, z) - origin;
        land.addPolygon(polygon);
        land.closeSubpath();
    }
    painter.setPen(QPen(QColor(0x9A, 0xB8, 0xC4), 1.2));
    painter.setBrush(QColor(0xF2, 0xEF, 0xE9));
    painter.drawPath(land);

    // Grid lines about every 128 pixels or more, at round values.
    const double degreesPerPixel = 360.0 / (256.0 * std::exp2(z));
    static const double steps[] = {30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001};
    double step = steps[0];
    for (const double s : steps)
        if (s / degreesPerPixel >= 128) step = s;
    const double west = x * 256.0 * degreesPerPixel - 180;
    const double east = west + 256 * degreesPerPixel;
    const double north = latitudeAt(y * 256.0, z);
    const double south = latitudeAt(y * 256.0 + 256, z);
    const QColor gridInk(0x6E, 0x84, 0x90, 150);
    const QColor labelInk(0x3C, 0x46, 0x4E);
    const int dot = 2;
    // Labels run to the right of their line and above it, so lines just left of and below the tile
    // write into it too.
    const double reach = 90 * degreesPerPixel;
    const double below = latitudeAt(y * 256.0 + 256 + 20, z);
    for (double lon = std::floor((west - reach) / step) * step; lon < east; lon += step) {
        const double px = project(lon, 0, z).x() - origin.x();
        painter.setPen(QPen(gridInk, 1, Qt::DashLine));
        if (lon >= west) painter.drawLine(QPointF(px, 0), QPointF(px, 256));
        for (const double top : {124.0})
            drawText(painter, {px + 4, top}, degrees(lon, 'E', 'W', step), dot, labelInk);
    }
    for (double lat = std::floor(below / step) * step; lat < north; lat += step) {
        if (std::abs(lat) > 85) continue;
        const double py = project(0, lat, z).y() - origin.y();
        painter.setPen(QPen(gridInk, 1, Qt::DashLine));
        if (lat >= south) painter.drawLine(QPointF(0, py), QPointF(256, py));
        for (const double left : {124.0})
            drawText(painter, {left, py - 18}, degrees(lat, 'N', 'S', step), dot, labelInk);
    }
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    tile.save(&buffer, "PNG");
    return bytes;
}

// GET /tiles/{z}/{x}/{y}
void tile(Call& call) {
    bool okZ = false, okX = false, okY = false;
    const int z = call.params.value(QStringLiteral("z")).toInt(&okZ);
    const int x = call.params.value(QStringLiteral("x")).toInt(&okX);
    const int y = call.params.value(QStringLiteral("y")).toInt(&okY);
    if (!okZ || !okX || !okY || z < 0 || z > 19 || x < 0 || y < 0 || x >= (1 << z) || y >= (1 << z))
        return call.fail(404, QStringLiteral("No such tile."));
    call.responder.respond(200, drawTile(z, x, y), "image/png");
}

constexpr Route kRoutes[] = {
    {"GET", "/tiles/{z}/{x}/{y}", Access::Authenticated, tile},
};

}  // namespace

void addMapRoutes(httpd::Router& router, DevState& state) { addRoutes(router, state, kRoutes); }

}  // namespace dev
