// Plain text wrapped at the widget's width onto at most a given number of lines, the last one cut with an
// ellipsis when the text goes on. The text may come from other people: it is never read as markup.
#pragma once

#include <QWidget>

#include "ui/kit/text.h"

class LinesText : public QWidget {
    Q_OBJECT
public:
    LinesText(const QString& text, const QFont& font, ColorFn colour, int maxLines, QWidget* parent = nullptr);
    const QString& text() const { return m_text; }
    // The lines as drawn at the width.
    QStringList linesAt(int width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    ColorFn m_colour;
    int m_maxLines;
};
