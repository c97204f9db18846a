/*
 * Sets up a flat round button whose icon, tooltip and accessible name change together.
 */
#include "ui/kit/glyph_button.h"

#include "ui/theme/app_colors.h"

// The glyph takes 0.6 of the size: 40 gives 24.
GlyphButton::GlyphButton(Icon icon, const QString& label, int size, QWidget* parent)
    : RoundIconButton(icon, size, qRound(size * 0.6), Look::Flat, parent) {
    setFocusPolicy(Qt::TabFocus);
    setInk(&AppColors::ink);
    setGlyph(icon, label);
}

void GlyphButton::setGlyph(Icon icon, const QString& label) {
    setIcon(icon);
    setToolTip(label);
    setAccessibleName(label);
}
