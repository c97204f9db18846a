// The link preview card a text message carries (its "lp" map, made by the sender's device): the picture,
// the title, the description and the site, in a rounded box above the message text. Receivers never fetch
// anything for it; the picture is decoded from the map, with a cap on its size.
#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

#include "core/base/json.h"

class QPainter;

class PreviewCardView {
public:
    static constexpr qreal kPictureHeight = 140;
    static constexpr qreal kPadX = 10;
    static constexpr qreal kPadY = 8;
    static constexpr qreal kRadius = 10;
    static constexpr qreal kBelow = 6;
    static constexpr qsizetype kMaxThumbText = 65536;  // base64 longer than this is not decoded

    // The card's height at a width, the 6 below it included.
    static qreal heightFor(const Json& lp, qreal width);
    // Draws the card in the box (whose bottom 6 stay empty).
    static void paint(QPainter& painter, const QRectF& box, const Json& lp);

    // "u" as text (empty when absent), and the host of that link (empty when it does not parse).
    static QString linkOf(const Json& lp);
    static QString hostOf(const Json& lp);
    // The lines the card shows: the title ("t", else the host), the description, the last line (the host,
    // else "s").
    static QString titleOf(const Json& lp);
    static QString lastLineOf(const Json& lp);
    // The picture of "th", or a null image when it is missing, not base64, too long or no picture.
    static QImage pictureOf(const Json& lp);
};
