// Styled text drawn by the element itself from runs (never handed to a rich-text or HTML engine), in
// paragraphs that each have a font, a line height and a gap above, and that a reader can select with the
// pointer and copy (Ctrl+C, or the right-click menu). Lines wrap at the element's width, or not at all
// for code that scrolls sideways.
#pragma once

#include <QFont>
#include <QList>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/text/formatted_text.h"
#include "ui/kit/text.h"

struct DrawnParagraph {
    QList<TextRun> runs;
    QFont font;
    qreal lineHeight = 0;  // a multiple of the font's pixel size; 0 keeps the font's own line height
    qreal gapBefore = 0;   // pixels above the paragraph
    Qt::Alignment align = Qt::AlignLeft;
};

class DrawnText : public QWidget {
    Q_OBJECT
public:
    explicit DrawnText(QList<DrawnParagraph> paragraphs, bool wrap = true, QWidget* parent = nullptr);

    // The paragraphs' text, one line break between two.
    QString text() const;
    QString selectedText() const;
    void selectAll();
    void clearSelection();
    // The colour of runs in the caller's colour; `ink` unless set.
    void setInk(ColorFn ink);
    // The width of the longest line when nothing wraps.
    int naturalWidth() const;

    bool hasHeightForWidth() const override { return m_wrap; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Laid {
        qreal width = -1;
        std::vector<std::unique_ptr<QTextLayout>> layouts;
        qreal height = 0;
        qreal widest = 0;
    };
    const Laid& laid(qreal width) const;
    Laid layOut(qreal width, bool wrap) const;
    // The text offset under a point, counting one position between two paragraphs.
    qsizetype offsetAt(QPointF point) const;
    void copySelection() const;

    QList<DrawnParagraph> m_paragraphs;
    bool m_wrap;
    ColorFn m_ink;
    mutable Laid m_laid;
    mutable int m_natural = -1;
    qsizetype m_anchor = -1;
    qsizetype m_cursor = -1;
};
