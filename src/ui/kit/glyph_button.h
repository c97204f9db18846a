// A round flat button holding one icon, for the actions of bars and rows; its tooltip and spoken label are
// the action's name, and it takes the keyboard focus with Tab.
#pragma once

#include "ui/kit/round_button.h"

class GlyphButton : public RoundIconButton {
    Q_OBJECT
public:
    GlyphButton(Icon icon, const QString& label, int size = 40, QWidget* parent = nullptr);

    // Changes the icon and the label (a toggling action such as "Search" and "Close search").
    void setGlyph(Icon icon, const QString& label);
    // The icon's colour; `ink` unless set.
    void setColour(ColorFn colour) { setInk(std::move(colour)); }
};
