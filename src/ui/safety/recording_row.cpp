/*
 * Builds a list row with an icon, a title and a wrapping second line, plus the plain text line for
 * an empty list. Widgets added through addTrailing() follow the texts, which take up the spare
 * width.
 */
#include "ui/safety/recording_row.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

// The label has no parent, so the caller must put it into a layout or give it one.
TextLabel* emptyListLine(const QString& text, const QString& key) {
    auto* line = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    line->setObjectName(key);
    line->setContentsMargins(16, 8, 16, 8);
    return line;
}

RecordingRow::RecordingRow(Icon icon, ColorFn iconColour, const QString& title, const QString& line, QWidget* parent)
    : HoverRow(parent) {
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(16, 10, 8, 10);
    m_row->setSpacing(16);
    m_icon = new IconView(icon, 24, std::move(iconColour), this);
    // Icon and texts let the mouse through, so the row itself receives hovering and clicks over
    // them.
    m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new TextLabel(title, AppFonts::font(15, QFont::DemiBold), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("row-title"));
    m_line = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("row-line"));
    m_line->setWordWrap(true);
    for (TextLabel* label : {m_title, m_line}) {
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    m_row->addLayout(texts, 1);
    setAccessibleName(title);
    setAccessibleDescription(line);
}

void RecordingRow::addTrailing(QWidget* widget) {
    widget->setParent(this);
    m_row->addWidget(widget, 0, Qt::AlignVCenter);
}

QSize RecordingRow::sizeHint() const {
    // A minimum for the hint: 180 by 50 becomes 240 by 64, while 300 by 80 stays.
    return layout()->sizeHint().expandedTo({240, 64});
}
