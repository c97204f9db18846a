/*
 * Keeps the radio mark and the title's weight in step with one chosen flag. setChosen stores the
 * flag, swaps the icon and calls applyWeight, which the event filter calls again whenever the
 * label's font or style is reset from outside.
 */
#include "ui/kit/radio_tile.h"

#include <QEvent>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

RadioTile::RadioTile(const QString& title, const QString& line, bool chosen, QWidget* parent)
    : Tile(Icon::RadioUnchecked, title, line, parent) {
    m_titleLabel = findChild<TextLabel*>(QStringLiteral("tile-title"));
    // A theme change polishes the label again, which puts back the font it had when first shown.
    if (m_titleLabel) m_titleLabel->installEventFilter(this);
    // Comes after the label lookup, since applyWeight does nothing without the label.
    setChosen(chosen);
}

void RadioTile::setChosen(bool chosen) {
    m_chosen = chosen;
    if (auto* icon = findChild<IconView*>())
        icon->setIcon(chosen ? Icon::RadioChecked : Icon::RadioUnchecked,
                      chosen ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted));
    applyWeight();
}

void RadioTile::applyWeight() {
    if (!m_titleLabel) return;
    const QFont::Weight weight = m_chosen ? QFont::Bold : QFont::Normal;
    // The comparison also ends a loop: setFont raises a FontChange, which leads back here through
    // the event filter and then finds the weight already right.
    if (m_titleLabel->font().weight() != weight) m_titleLabel->setFont(AppFonts::font(15, weight));
}

bool RadioTile::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_titleLabel && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
                                    event->type() == QEvent::Polish))
        applyWeight();
    return Tile::eventFilter(watched, event);
}
