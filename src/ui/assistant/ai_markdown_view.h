// An assistant answer on screen: its markdown laid out as drawn text runs (paragraphs, headings, items,
// quotes), tables that scroll sideways, code blocks with a copy button and rules, one under the other.
// Links are shown with their address and never open from here.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "core/text/ai_markdown.h"

class DrawnText;
class QGridLayout;
class QScrollArea;

class AiMarkdown : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kBaseSize = 15;

    explicit AiMarkdown(const QString& text, qreal baseSize = kBaseSize, QWidget* parent = nullptr);
    const QString& source() const { return m_source; }

private:
    QString m_source;
};

// A table: cells at most a share of the room wide, a shaded header row, a border round every cell.
class MdTable : public QWidget {
    Q_OBJECT
public:
    MdTable(const ai_markdown::Block& table, qreal baseSize, QWidget* parent = nullptr);
    // The cells, row by row, the header first.
    const QList<QList<DrawnText*>>& cells() const { return m_cells; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit(int available);

    QScrollArea* m_scroll;
    QWidget* m_grid;
    QList<QList<DrawnText*>> m_cells;
    int m_fittedTo = -1;
};

// A code block: the code unwrapped on the code shade, scrolling sideways, with "Copy code" at its corner.
class MdCode : public QWidget {
    Q_OBJECT
public:
    MdCode(const QString& code, qreal baseSize, QWidget* parent = nullptr);
    const QString& code() const { return m_code; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_code;
    QScrollArea* m_scroll;
    DrawnText* m_text;
    QWidget* m_copy;
};
