// A round flat button holding one icon, for the actions of bars and rows; its tooltip and spoken label are
// the action's name.
#pragma once

#include <QAbstractButton>

#include "ui/theme/app_icons.h"
#include "ui/kit/text.h"

class GlyphButton : public QAbstractButton {
    Q_OBJECT
public:
    GlyphButton(Icon icon, const QString& label, int size = 40, QWidget* parent = nullptr);

    Icon glyph() const { return m_icon; }
    // Changes the icon and the label (a toggling action such as "Search" and "Close search").
    void setGlyph(Icon icon, const QString& label);
    // The icon's colour; `ink` unless set.
    void setColour(ColorFn colour);

    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Icon m_icon;
    int m_size;
    ColorFn m_colour;
    bool m_hover = false;
};
