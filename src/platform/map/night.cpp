#include "platform/map/night.h"

#include <algorithm>
#include <cmath>

namespace night {

namespace {

// The lightness at night: grounds above the bend go to 0.07..0.23 in their own order, inks below it go
// light, the darkest the lightest.
constexpr double kBend = 0.53;
constexpr double kGroundLow = 0.07;
constexpr double kGroundHigh = 0.23;
constexpr double kInkHigh = 0.90;

double lightness(double l) {
    if (l >= kBend) return kGroundLow + (l - kBend) / (1 - kBend) * (kGroundHigh - kGroundLow);
    // Inks rise quickly, so that the dark greys of labels come out nearly as light as black does.
    const double share = l / kBend;
    return kInkHigh - share * share * (kInkHigh - kGroundLow);
}

double hueToChannel(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

}  // namespace

QRgb pixel(QRgb rgba) {
    const double r = qRed(rgba) / 255.0;
    const double g = qGreen(rgba) / 255.0;
    const double b = qBlue(rgba) / 255.0;
    const double high = std::max({r, g, b});
    const double low = std::min({r, g, b});
    const double l = (high + low) / 2;
    const double d = high - low;
    double h = 0;
    double s = 0;
    if (d > 1e-9) {
        s = l > 0.5 ? d / (2 - high - low) : d / (high + low);
        if (high == r) h = (g - b) / d + (g < b ? 6 : 0);
        else if (high == g) h = (b - r) / d + 2;
        else h = (r - g) / d + 4;
        h /= 6;
    }
    // Dark grounds carry less colour than light ones, or they glow.
    const double nl = lightness(l);
    const double ns = l >= kBend ? s * 0.55 : s * 0.8;
    double out[3];
    if (ns < 1e-9) {
        out[0] = out[1] = out[2] = nl;
    } else {
        const double q = nl < 0.5 ? nl * (1 + ns) : nl + ns - nl * ns;
        const double p = 2 * nl - q;
        out[0] = hueToChannel(p, q, h + 1.0 / 3);
        out[1] = hueToChannel(p, q, h);
        out[2] = hueToChannel(p, q, h - 1.0 / 3);
    }
    const auto channel = [](double v) { return std::clamp(int(std::lround(v * 255)), 0, 255); };
    return qRgba(channel(out[0]), channel(out[1]), channel(out[2]), qAlpha(rgba));
}

QColor colour(const QColor& c) {
    return QColor::fromRgba(pixel(c.rgba()));
}

QImage picture(const QImage& source) {
    QImage out = source.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < out.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(row));
        for (int col = 0; col < out.width(); ++col) line[col] = pixel(line[col]);
    }
    return out;
}

}  // namespace night
