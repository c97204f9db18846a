// The soft shadow under a raised card (toasts, banners): a blurred dark copy of the card's shape, a little
// below it, so the card reads as lifted off the content rather than as a field drawn on it.
#pragma once

#include <QRectF>

class QPainter;

namespace shadow {

// Room a widget keeps around its card for the shadow of this elevation.
int margin(int elevation);

// Paints the shadow of a rounded card of this elevation (1 to 8) under the card's rectangle.
void paint(QPainter& painter, const QRectF& card, qreal radius, int elevation);

}  // namespace shadow
