/*
 * Paints a rounded, tinted box and lays an icon, a title and a wrapping explanation inside it. One
 * danger flag, fixed at construction, selects the colours: accent() supplies the icon, the title
 * and the half-transparent border, fill() the ground behind them. The constructor and paintEvent
 * both work from kOuter, so the contents stay inside the painted box.
 */
#include "ui/kit/wipe_heading.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {
// Outer margins: 16 left and right, 18 above, 6 below; 12 inside.
constexpr QMargins kOuter(16, 18, 16, 6);
constexpr int kInner = 12;
}  // namespace

WipeHeading::WipeHeading(const QString& title, const QString& text, Icon icon, bool danger, QWidget* parent)
    : QWidget(parent), m_danger(danger) {
    auto* row = new QHBoxLayout(this);
    // The layout covers the whole widget, so its margins add the gap outside the box to the
    // padding within it: 16 + 12 = 28 at the sides, 18 + 12 = 30 above, 6 + 12 = 18 below.
    row->setContentsMargins(kOuter.left() + kInner, kOuter.top() + kInner, kOuter.right() + kInner,
                            kOuter.bottom() + kInner);
    row->setSpacing(10);
    auto accent = [this] { return this->accent(); };
    row->addWidget(new IconView(icon, 24, accent, this), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = new TextLabel(title, AppFonts::headingTitle(), accent, this);
    titleLabel->setWordWrap(true);
    auto* textLabel = new TextLabel(text, AppFonts::headingText(), &AppColors::muted, this);
    textLabel->setWordWrap(true);
    column->addWidget(titleLabel);
    column->addWidget(textLabel);
    row->addLayout(column, 1);
}

QColor WipeHeading::accent() const { return m_danger ? AppColors::danger() : AppColors::primary(); }

QColor WipeHeading::fill() const {
    if (!m_danger) return AppColors::primarySoft();
    QColor red = AppColors::danger();
    red.setAlphaF(0.08f);
    return red;
}

void WipeHeading::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor border = accent();
    border.setAlphaF(0.5f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill());
    // A pen 1 wide is centred on its path, so the half-pixel inset keeps the border on whole
    // pixels and within the box.
    painter.drawRoundedRect(QRectF(rect().marginsRemoved(kOuter)).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}
