/*
 * Paints placeholder rows, each with two rounded bars and, if asked for, a circle in front. Bar
 * lengths are shares of the width left over, so they follow the widget's size.
 */
#include "ui/kit/loading_rows.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/theme/app_colors.h"

LoadingRows::LoadingRows(int rows, bool pictures, QWidget* parent)
    : QWidget(parent), m_rows(std::max(1, rows)), m_pictures(pictures) {
    setAccessibleName(QStringLiteral("Loading"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LoadingRows::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::line());
    // Each row's lines end at their own width, as real names and texts do.
    static constexpr qreal kFirst[] = {0.46, 0.62, 0.38, 0.54, 0.42};
    static constexpr qreal kSecond[] = {0.72, 0.58, 0.66, 0.48, 0.7};
    const int sides = 16;
    for (int row = 0; row < m_rows; ++row) {
        const int top = row * kRowHeight;
        int left = sides;
        if (m_pictures) {
            painter.drawEllipse(QRectF(left, top + 14, 44, 44));
            left += 44 + 14;
        }
        // At width 300 with pictures, left is 74 and room is 210, so the first bar of row 0 is
        // 96.6 wide. A very narrow widget gives 0, not a negative width.
        const qreal room = std::max(0, width() - left - sides);
        // The widths repeat after five rows, the length of both tables.
        const int i = row % 5;
        painter.drawRoundedRect(QRectF(left, top + 20, room * kFirst[i], 12), 6, 6);
        painter.drawRoundedRect(QRectF(left, top + 42, room * kSecond[i], 10), 5, 5);
    }
}
