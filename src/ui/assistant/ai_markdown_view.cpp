/*
 * Turns the parsed blocks of an answer into a column of widgets. Text blocks that follow each
 * other are gathered into one drawn text, so a selection can run across them; a table, a code
 * block or a rule ends the gathering and gets a widget of its own. Tables and code blocks scroll
 * sideways only, so they work out their own height from the width they are given and fix it. That
 * height change brings another resize, and both classes are written to settle after it.
 */
#include "ui/assistant/ai_markdown_view.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/kit/controls.h"
#include "ui/kit/drawn_text.h"
#include "ui/kit/round_button.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

using ai_markdown::Block;
using Kind = Block::Kind;

// Indexed by heading level less one and multiplied by the base size: at 15, level 1 is drawn at
// 20.25 and level 4 at 15.75. Levels 5 and 6 keep the body size and differ from body text by
// weight alone.
constexpr qreal kHeadingFactor[6] = {1.35, 1.25, 1.15, 1.05, 1.0, 1.0};
constexpr qreal kBodyLineHeight = 1.4;
// Kept free at the right of the code so that it never runs under the copy button. MdCode::sizeHint
// and MdCode::resizeEvent both count it and have to agree, or a block given its hinted width would
// still need to scroll.
constexpr int kCodeRightRoom = 40;

QFont baseFont(qreal size, QFont::Weight weight = QFont::Normal) {
    return AppFonts::withEmoji(AppFonts::font(size, weight));
}

// The room above a block of a text run: more before a heading, less after one and between items.
qreal gapBefore(const Block& previous, const Block& next) {
    // Tested before the previous block's kind, so a heading right after a heading gets 10 and not
    // 3.
    if (next.kind == Kind::Heading) return 10;
    if (previous.kind == Kind::Heading) return 3;
    if (previous.kind == Kind::Item && next.kind == Kind::Item) return 2;
    return 7;
}

// Gives one text block its font, line height and styled runs. The gap above is left to textRun,
// because it depends on the block before. Tables, code and rules do not come here: the AiMarkdown
// constructor handles them apart.
DrawnParagraph paragraphOf(const Block& block, qreal size) {
    DrawnParagraph paragraph;
    paragraph.font = baseFont(size);
    paragraph.lineHeight = kBodyLineHeight;
    switch (block.kind) {
        case Kind::Heading: {
            // The level indexes a table of six, so a level outside 1 to 6 is pulled to the nearest
            // end instead of reading past it.
            const int level = std::clamp(block.level, 1, 6);
            paragraph.font = baseFont(size * kHeadingFactor[level - 1], level <= 2 ? QFont::ExtraBold : QFont::Bold);
            paragraph.lineHeight = 1.3;
            paragraph.runs = ai_markdown::inlineRuns(block.text);
            break;
        }
        case Kind::Item: {
            TextStyle sign;
            sign.bold = true;
            sign.ink = TextInk::Primary;
            // Nesting is drawn with spaces, four for each level: an item at level 2 starts with
            // eight spaces, then its sign and two more spaces.
            paragraph.runs.append({QString(4 * block.level, u' ') + block.sign + QStringLiteral("  "), sign});
            paragraph.runs += ai_markdown::inlineRuns(block.text);
            break;
        }
        case Kind::Quote: {
            TextStyle bar;
            bar.ink = TextInk::Primary;
            TextStyle quoted;
            quoted.ink = TextInk::Muted;
            quoted.italic = true;
            // The bar is a character in the text, not a painted line, so it has to be put before
            // each line of the quote. "a" and "b" on two lines become bar, a, line break, bar, b,
            // with no break after the last.
            const QStringList lines = block.text.split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (i > 0) paragraph.runs.append({QStringLiteral("\n"), {}});
                paragraph.runs.append({QStringLiteral("▍ "), bar});
                paragraph.runs += ai_markdown::inlineRuns(lines[i], quoted);
            }
            break;
        }
        default: paragraph.runs = ai_markdown::inlineRuns(block.text); break;
    }
    return paragraph;
}

// Paragraphs, headings, quotes and items that follow each other: one selectable text.
DrawnText* textRun(const QList<const Block*>& blocks, qreal size) {
    QList<DrawnParagraph> paragraphs;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        DrawnParagraph paragraph = paragraphOf(*blocks[i], size);
        // The first paragraph gets no gap here, since the column's own spacing already parts this
        // text from the widget above it.
        if (i > 0) paragraph.gapBefore = gapBefore(*blocks[i - 1], *blocks[i]);
        paragraphs.append(std::move(paragraph));
    }
    auto* text = new DrawnText(std::move(paragraphs));
    text->setObjectName(QStringLiteral("md-text"));
    return text;
}

// The content keeps its own size (not resizable), which is what lets a wide table or long code
// line scroll instead of being squeezed. With the vertical bar off, the caller must make the area
// as tall as the content plus any horizontal bar, or the bottom is out of sight. The backgrounds
// stay unfilled so that the shade behind shows through.
QScrollArea* sidewaysScroll(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(false);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

Qt::Alignment alignmentOf(ai_markdown::Align align) {
    switch (align) {
        case ai_markdown::Align::Centre: return Qt::AlignHCenter;
        case ai_markdown::Align::Right: return Qt::AlignRight;
        case ai_markdown::Align::Left: break;
    }
    return Qt::AlignLeft;
}

// One table cell: its text inside the cell's padding, a border on its right and bottom (and on its left
// and top in the first column and row), the header row shaded.
class MdCell : public QWidget {
public:
    static constexpr int kSide = 8;
    static constexpr int kEnd = 6;

    // Takes the text over as its child. The text has its place from here on but no proper size
    // until fix is called.
    MdCell(DrawnText* text, bool header, bool firstRow, bool firstColumn, QWidget* parent)
        : QWidget(parent), m_text(text), m_header(header), m_firstRow(firstRow), m_firstColumn(firstColumn) {
        text->setParent(this);
        text->move(kSide, kEnd);
    }
    // The height should be at least heightFor(width), or the text is cut. MdTable::fit passes the
    // largest such height of the row, so the cells of a row end level.
    void fix(int width, int height) {
        setFixedSize(width, height);
        m_text->setFixedSize(width - 2 * kSide, height - 2 * kEnd);
    }
    // Takes the padding off before measuring and adds it back after: a cell 100 wide wraps its
    // text at 84, and a text 40 high then needs a cell of 52.
    int heightFor(int width) const { return m_text->heightForWidth(width - 2 * kSide) + 2 * kEnd; }
    int naturalWidth() const { return m_text->naturalWidth() + 2 * kSide; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (m_header) painter.fillRect(rect(), AppColors::codeBackground());
        painter.setPen(QPen(AppColors::line(), 1));
        // The corners of a QRect lie on its last pixels, so these lines fall inside the cell.
        // Neighbours share an edge because only the right and bottom are drawn as a rule; the
        // first row and column close the outer border.
        const QRect box = rect();
        painter.drawLine(box.topRight(), box.bottomRight());
        painter.drawLine(box.bottomLeft(), box.bottomRight());
        if (m_firstColumn) painter.drawLine(box.topLeft(), box.bottomLeft());
        if (m_firstRow) painter.drawLine(box.topLeft(), box.topRight());
    }

private:
    DrawnText* m_text;
    bool m_header;
    bool m_firstRow;
    bool m_firstColumn;
};

}  // namespace

// ---- AiMarkdown ----

AiMarkdown::AiMarkdown(const QString& text, qreal baseSize, QWidget* parent) : QWidget(parent), m_source(text) {
    setObjectName(QStringLiteral("ai-markdown"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The gathered list holds pointers into this one, so it must stay alive and unchanged until
    // the last flush.
    const QList<Block> blocks = ai_markdown::parse(text);
    QList<const Block*> gathered;
    // Ends the current text run. The empty check keeps two tables in a row from getting a blank
    // text between them. Heading, paragraph, table, item gives three widgets: text, table, text.
    const auto flush = [&] {
        if (gathered.isEmpty()) return;
        column->addWidget(textRun(gathered, baseSize));
        gathered.clear();
    };
    for (const Block& block : blocks) {
        switch (block.kind) {
            case Kind::Table:
                flush();
                column->addWidget(new MdTable(block, baseSize));
                break;
            case Kind::Code:
                flush();
                column->addWidget(new MdCode(block.text, baseSize));
                break;
            case Kind::Rule: {
                flush();
                auto* rule = new Divider;
                rule->setObjectName(QStringLiteral("md-rule"));
                column->addWidget(rule);
                break;
            }
            default: gathered.append(&block); break;
        }
    }
    // Text at the end of the answer has no table, code or rule after it to flush it.
    flush();
}

// ---- MdTable ----

MdTable::MdTable(const Block& table, qreal baseSize, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("md-table"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_scroll = sidewaysScroll(this);
    m_grid = new QWidget;
    m_grid->setAutoFillBackground(false);
    const qreal size = baseSize - 1;
    // The header becomes row 0, so r == 0 below stands for bold, shaded and topmost.
    QList<QStringList> rows{table.header};
    rows += table.rows;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        QList<DrawnText*> line;
        // The header sets the number of columns. A longer row loses its extra cells, and a shorter
        // one is filled with empty cells, as value() gives a default past the end.
        for (qsizetype c = 0; c < table.header.size(); ++c) {
            DrawnParagraph paragraph;
            paragraph.font = baseFont(size, r == 0 ? QFont::Bold : QFont::Normal);
            paragraph.lineHeight = 1.35;
            paragraph.align = alignmentOf(table.aligns.value(c));
            paragraph.runs = ai_markdown::inlineRuns(rows[r].value(c));
            auto* text = new DrawnText({paragraph});
            text->setObjectName(QStringLiteral("md-cell"));
            // Not stored: the grid owns the cell, and fit finds it again as the parent of its
            // text. Moving a text to another parent would break the casts there.
            new MdCell(text, r == 0, r == 0, c == 0, m_grid);
            line.append(text);
        }
        m_cells.append(line);
    }
    m_scroll->setWidget(m_grid);
    // A first layout for an assumed width, so that the table has a height and a size hint before
    // its first resize.
    fit(360);
}

QSize MdTable::sizeHint() const {
    return {m_grid->width(), height()};
}

void MdTable::resizeEvent(QResizeEvent*) {
    fit(width());
}

// Sizes columns first, then rows, as a cell's height depends on the width its text wraps at.
// Setting the fixed height below can call this again through resizeEvent; the width is noted
// before that, so the second call only places the scroll area and returns.
void MdTable::fit(int available) {
    m_scroll->setGeometry(rect());
    if (available == m_fittedTo || m_cells.isEmpty()) return;
    m_fittedTo = available;
    const int columns = int(m_cells.first().size());
    // The widest a column may be. Two columns in 360 get (360 - 2) / 2 = 179 each, which fits
    // without scrolling; three would get 120, are raised to 170, and may scroll. Narrower columns
    // keep their natural width.
    const int most = columns >= 3 ? std::clamp(available / columns, 170, 300) : std::max((available - 2) / columns, 40);
    QList<int> widths(columns, 0);
    for (const QList<DrawnText*>& row : m_cells)
        for (int c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], static_cast<MdCell*>(row[c]->parentWidget())->naturalWidth());
    for (int& width : widths) width = std::min(width, most);
    int y = 0;
    int gridWidth = 0;
    for (const QList<DrawnText*>& row : m_cells) {
        int height = 0;
        for (int c = 0; c < columns; ++c)
            height = std::max(height, static_cast<MdCell*>(row[c]->parentWidget())->heightFor(widths[c]));
        int x = 0;
        for (int c = 0; c < columns; ++c) {
            auto* cell = static_cast<MdCell*>(row[c]->parentWidget());
            cell->fix(widths[c], height);
            cell->move(x, y);
            x += widths[c];
        }
        gridWidth = x;
        y += height;
    }
    m_grid->setFixedSize(gridWidth + 1, y + 1);
    // The bar takes its height from inside the scroll area, so room is added for it when the grid
    // is too wide; otherwise it would cover the last row.
    const int bar = gridWidth + 1 > available ? m_scroll->horizontalScrollBar()->sizeHint().height() : 0;
    setFixedHeight(y + 1 + bar);
    m_scroll->setGeometry(0, 0, available, y + 1 + bar);
}

// ---- MdCode ----

MdCode::MdCode(const QString& code, qreal baseSize, QWidget* parent) : QWidget(parent), m_code(code) {
    setObjectName(QStringLiteral("md-code"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_scroll = sidewaysScroll(this);
    DrawnParagraph paragraph;
    paragraph.font = AppFonts::monospace(baseSize - 1.5);
    paragraph.lineHeight = 1.35;
    // One plain run that skips inlineRuns, so markdown signs inside code are shown as written.
    paragraph.runs = {{code, {}}};
    m_text = new DrawnText({paragraph}, false);
    m_text->setObjectName(QStringLiteral("md-code-text"));
    m_scroll->setWidget(m_text);
    // The scroll area does not resize its content, so the text is given its full size here.
    m_text->resize(m_text->sizeHint());
    auto* copy = new RoundIconButton(Icon::Copy, 28, 16, RoundIconButton::Look::Flat, this);
    copy->setInk(&AppColors::muted);
    copy->setObjectName(QStringLiteral("md-copy-code"));
    copy->setToolTip(QStringLiteral("Copy code"));
    copy->setAccessibleName(QStringLiteral("Copy code"));
    copy->setCursor(Qt::PointingHandCursor);
    QPointer<MdCode> self(this);
    connect(copy, &QAbstractButton::clicked, this, [self] {
        if (!self) return;
        QGuiApplication::clipboard()->setText(self->m_code);
        if (self->isVisible()) toast(self, QStringLiteral("Code copied"));
    });
    m_copy = copy;
    // The height without a scroll bar: 10 above and 10 below the text. resizeEvent adds the bar
    // once the width is known.
    setFixedHeight(m_text->sizeHint().height() + 20);
}

QSize MdCode::sizeHint() const {
    return {m_text->sizeHint().width() + 12 + kCodeRightRoom, height()};
}

void MdCode::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::codeBackground());
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// At a width of 360 the code has 360 - 12 - 40 = 308; a line of 400 brings the bar and its height.
// The height depends only on the width and the text, so the resize that setFixedHeight causes ends
// with the same result.
void MdCode::resizeEvent(QResizeEvent*) {
    const int room = std::max(width() - 12 - kCodeRightRoom, 1);
    const QSize text = m_text->sizeHint();
    const int bar = text.width() > room ? m_scroll->horizontalScrollBar()->sizeHint().height() : 0;
    m_scroll->setGeometry(12, 10, room, text.height() + bar);
    // The button is a child of the block, not of the scrolled text, so it stays in the corner
    // while the code moves.
    m_copy->move(width() - m_copy->width() - 6, 6);
    setFixedHeight(text.height() + bar + 20);
}
