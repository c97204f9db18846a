#include "ui/kit/tiles.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

Tile::Tile(Icon icon, const QString& title, const QString& line, QWidget* parent) : HoverRow(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(20);
    m_icon = new IconView(icon, 24, &AppColors::muted, this);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new TextLabel(title, AppFonts::font(15), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("tile-title"));
    m_line = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("tile-line"));
    m_line->setWordWrap(true);
    m_line->setVisible(!line.isEmpty());
    for (QWidget* label : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_line)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    setAccessibleName(title);
    setAccessibleDescription(line);
}

void Tile::set(Icon icon, const QString& title, const QString& line) {
    m_icon->setIcon(icon, &AppColors::muted);
    m_title->setText(title);
    m_line->setText(line);
    m_line->setVisible(!line.isEmpty());
    setAccessibleName(title);
    setAccessibleDescription(line);
    updateGeometry();
}

void Tile::setTrailing(QWidget* widget) {
    widget->setParent(this);
    static_cast<QHBoxLayout*>(layout())->addWidget(widget, 0, Qt::AlignVCenter);
}

QString Tile::title() const { return m_title->text(); }
QString Tile::line() const { return m_line->text(); }

QSize Tile::sizeHint() const { return layout()->sizeHint().expandedTo({240, 56}); }

namespace {
constexpr int kFactInset = 16;  // the frame's distance from the row's sides, as a notice's
}  // namespace

FactRow::FactRow(Icon icon, const QString& title, const QString& line, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kFactInset + 14, 6 + 12, kFactInset + 14, 6 + 12);
    row->setSpacing(16);
    row->addWidget(new IconView(icon, 22, &AppColors::muted, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new TextLabel(title, AppFonts::font(15), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("fact-title"));
    m_line = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("fact-line"));
    m_line->setWordWrap(true);
    m_line->setVisible(!line.isEmpty());
    texts->addWidget(m_title);
    texts->addWidget(m_line);
    row->addLayout(texts, 1);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(title);
    setAccessibleDescription(line);
}

void FactRow::set(const QString& title, const QString& line) {
    m_title->setText(title);
    m_line->setText(line);
    m_line->setVisible(!line.isEmpty());
    setAccessibleName(title);
    setAccessibleDescription(line);
    updateGeometry();
}

QString FactRow::title() const { return m_title->text(); }
QString FactRow::line() const { return m_line->text(); }

void FactRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(kFactInset + 0.5, 6.5, -kFactInset - 0.5, -6.5), 12, 12);
}
