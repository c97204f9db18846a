/*
 * Makes the icon font in whole pixels, at least 1 because Qt rejects a pixel size of zero, and
 * without the text scale.
 */
#include "ui/theme/app_icons.h"

QFont AppIcons::font(qreal px) {
    QFont font(QStringLiteral("Material Icons"));
    font.setPixelSize(qMax(1, qRound(px)));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}
