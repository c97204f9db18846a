/*
 * Builds two kinds of row from the same parts: an icon at the left and, beside it, a title over a
 * wrapping muted line. Both constructors get their labels from rowTexts and both setters go
 * through showTexts, so the texts on screen and the ones screen readers get change together. Tile
 * is a HoverRow and can take further widgets at its end, while FactRow is a plain widget that
 * paints its own frame.
 */
#include "ui/kit/tiles.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// Shows a row's two texts (the line hides while empty) and gives screen readers both.
void showTexts(QWidget* row, TextLabel* titleLabel, TextLabel* lineLabel, const QString& title, const QString& line) {
    titleLabel->setText(title);
    lineLabel->setText(line);
    lineLabel->setVisible(!line.isEmpty());
    row->setAccessibleName(title);
    row->setAccessibleDescription(line);
}

// A row's title and, under it, a muted line that wraps; the labels are named NAME-title and NAME-line.
QVBoxLayout* rowTexts(QWidget* row, const QString& name, const QString& title, const QString& line,
                      TextLabel*& titleLabel, TextLabel*& lineLabel) {
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    titleLabel = new TextLabel(title, AppFonts::font(15), &AppColors::ink, row);
    titleLabel->setObjectName(name + QStringLiteral("-title"));
    lineLabel = new TextLabel(line, AppFonts::font(13), &AppColors::muted, row);
    lineLabel->setObjectName(name + QStringLiteral("-line"));
    lineLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(lineLabel);
    showTexts(row, titleLabel, lineLabel, title, line);
    return texts;
}

constexpr int kFactInset = 16;  // the frame's distance from the row's sides, as a notice's

}  // namespace

Tile::Tile(Icon icon, const QString& title, const QString& line, QWidget* parent) : HoverRow(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(20);
    m_icon = new IconView(icon, 24, &AppColors::muted, this);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addLayout(rowTexts(this, QStringLiteral("tile"), title, line, m_title, m_line), 1);
    // The mouse passes through the labels to the tile, so pressing on the words acts on the row.
    // This has to follow rowTexts, which fills in both pointers.
    for (QWidget* label : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_line)})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Tile::set(Icon icon, const QString& title, const QString& line) {
    m_icon->setIcon(icon, &AppColors::muted);
    showTexts(this, m_title, m_line, title, line);
    // A line that wraps differently, appears or hides changes the height the row needs, so the
    // layout around it must ask again.
    updateGeometry();
}

void Tile::setTrailing(QWidget* widget) {
    widget->setParent(this);
    // The cast holds because the constructor installs a QHBoxLayout. A second call adds another
    // widget after the first and replaces nothing.
    static_cast<QHBoxLayout*>(layout())->addWidget(widget, 0, Qt::AlignVCenter);
}

QString Tile::title() const { return m_title->text(); }
QString Tile::line() const { return m_line->text(); }

// Never below 240 by 56: a layout asking for 180 by 70 gives 240 by 70.
QSize Tile::sizeHint() const { return layout()->sizeHint().expandedTo({240, 56}); }

FactRow::FactRow(Icon icon, const QString& title, const QString& line, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    // The frame's inset plus the room inside it: 16 + 14 = 30 at the sides, 6 + 12 = 18 above and
    // below. The 6 is repeated in paintEvent, so the two must change together.
    row->setContentsMargins(kFactInset + 14, 6 + 12, kFactInset + 14, 6 + 12);
    row->setSpacing(16);
    // Held at the top, so the icon stays beside the title when the line wraps.
    row->addWidget(new IconView(icon, 22, &AppColors::muted, this), 0, Qt::AlignTop);
    row->addLayout(rowTexts(this, QStringLiteral("fact"), title, line, m_title, m_line), 1);
    setFocusPolicy(Qt::NoFocus);
}

void FactRow::set(const QString& title, const QString& line) {
    showTexts(this, m_title, m_line, title, line);
    updateGeometry();
}

QString FactRow::title() const { return m_title->text(); }
QString FactRow::line() const { return m_line->text(); }

void FactRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(Qt::NoBrush);
    // The half pixel centres the 1-wide pen within a pixel: an edge at 16.5 covers 16 to 17 and
    // stays sharp under antialiasing.
    painter.drawRoundedRect(QRectF(rect()).adjusted(kFactInset + 0.5, 6.5, -kFactInset - 0.5, -6.5), 12, 12);
}
