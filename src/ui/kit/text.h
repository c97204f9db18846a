// The two leaves most elements are made of: a line of text and an icon, each in a theme colour that is
// read again after every theme change.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>
#include <functional>

#include "ui/theme/app_icons.h"

using ColorFn = std::function<QColor()>;

// A label of plain text (never rich text: the text may come from other people) in a theme font and colour.
class TextLabel : public QLabel {
    Q_OBJECT
public:
    TextLabel(const QString& text, const QFont& font, ColorFn colour, QWidget* parent = nullptr);
    void setColour(ColorFn colour);

private:
    void applyColour();
    ColorFn m_colour;
};

// One line of plain text cut with an ellipsis at the label's width whenever it is resized; clicks pass
// through to what is under it.
class ElidedLabel : public TextLabel {
    Q_OBJECT
public:
    ElidedLabel(const QString& text, const QFont& font, ColorFn colour, QWidget* parent = nullptr);
    QString full() const { return m_full; }
    // Shows another text, cut again at the label's width.
    void setFull(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_full;
};

// A round dot of one theme colour filling a square of its size (unread and unplayed marks); screen readers
// read its label.
class Dot : public QWidget {
    Q_OBJECT
public:
    Dot(int size, ColorFn colour, const QString& label, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorFn m_colour;
};

// One icon glyph, centred in a square of its size.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(Icon icon, int size, ColorFn colour, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    void setIcon(Icon icon, ColorFn colour);
    Icon icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon m_icon;
    int m_size;
    ColorFn m_colour;
};
