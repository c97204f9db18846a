/*
 * Builds the row and the title used in action sheets. A row sets an icon beside one or two labels,
 * and these children let the mouse through, so hover and clicks reach the row as one target.
 */
#include "ui/chat/actions/action_rows.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

ActionRow::ActionRow(Icon icon, const QString& text, const QString& line, bool danger, QWidget* parent)
    : HoverRow(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(18);
    const ColorFn ink = danger ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::ink);
    const ColorFn iconInk = danger ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted);
    auto* glyph = new IconView(icon, 22, iconInk, this);
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_text = new TextLabel(text, AppFonts::font(15), ink, this);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(m_text);
    // Without a second line no label is made, so the first one has the height to itself.
    if (!line.isEmpty()) {
        auto* second = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
        second->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(second);
    }
    row->addLayout(texts, 1);
    setAccessibleName(text);
    if (!line.isEmpty()) setAccessibleDescription(line);
    setCursor(Qt::PointingHandCursor);
}

QString ActionRow::text() const {
    return m_text->text();
}

QSize ActionRow::sizeHint() const {
    // A floor, not a fixed size: a layout hint of 300 by 40 becomes 300 by 48.
    return layout()->sizeHint().expandedTo({240, 48});
}

QSize ActionRow::minimumSizeHint() const {
    // The row may shrink to 120 wide but keeps its full height.
    return {120, sizeHint().height()};
}

TextLabel* sheetTitle(const QString& text) {
    // Made without a parent, so the caller has to place it in something that owns it.
    auto* title = new TextLabel(text, AppFonts::font(16, QFont::Bold), &AppColors::ink);
    title->setContentsMargins(20, 0, 20, 10);
    title->setWordWrap(true);
    return title;
}

