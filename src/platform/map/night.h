// The map at night: the same map in the colours of a dark screen. Light grounds (land, sea, parks) keep
// their order of lightness but go dark, and dark inks (labels, borders) turn light, each keeping its hue,
// so a map drawn for a light screen reads on a dark one without a style or tiles of its own.
#pragma once

#include <QColor>
#include <QImage>
#include <QRgb>

namespace night {

QRgb pixel(QRgb rgba);
QColor colour(const QColor& colour);
// Every pixel of the picture (taken as straight, not premultiplied, alpha).
QImage picture(const QImage& picture);

}  // namespace night
