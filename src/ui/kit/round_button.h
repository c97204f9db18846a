// A round button that shows one icon: filled in `primary` (send, record) or flat with a soft fill on
// hover (attach, emoji, close). It can appear with a short pop: fading in while it grows from 60 % to
// its full size.
#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>
#include <functional>

#include "ui/theme/app_icons.h"

class RoundIconButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { Filled, Flat };
    using ColorFn = std::function<QColor()>;

    RoundIconButton(Icon icon, int size, int glyph, Look look, QWidget* parent = nullptr);

    void setIcon(Icon icon);
    Icon glyph() const { return m_icon; }
    // Ink (and, when checked, a soft fill) of a flat button; a filled button ignores them.
    void setInk(ColorFn ink, ColorFn checkedInk = {});
    // The ground of a filled button in place of `primary` (kept while disabled); empty puts it back.
    void setFill(ColorFn fill);
    // Pops the button in over 160 ms, ease-out; at once while it is not shown.
    void popIn();
    // 0 (invisible, 60 % size) to 1 (as it is).
    qreal appear() const { return m_appear; }

    QSize sizeHint() const override { return {m_size, m_size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    Icon m_icon;
    int m_size;
    int m_glyph;
    Look m_look;
    ColorFn m_ink;
    ColorFn m_checkedInk;
    ColorFn m_fill;
    bool m_hover = false;
    // Focus that came from the keyboard: only then a ring shows where it is, not after a page opens or a
    // click.
    bool m_keyFocus = false;
    qreal m_appear = 1;
    QVariantAnimation m_pop;
};
