// The pictures of stickers: the sixteen built-in ones (drawn by the program: a coloured badge with a big
// emoji and its word, the same in both themes) and how any sticker picture is drawn into a square box.
#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace sticker_pictures {

// The built-in sticker as a picture of side × side device pixels; a null image for any other name.
QImage builtIn(const QString& name, int side);
// Draws the built-in sticker into the box (a square), or nothing for any other name.
void paintBuiltIn(QPainter& painter, const QRectF& box, const QString& name);
// Draws a picture wholly inside the box, centred, keeping its shape.
void paintContained(QPainter& painter, const QRectF& box, const QImage& picture);

}  // namespace sticker_pictures
