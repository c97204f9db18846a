/*
 * Lays out paragraphs of styled runs with QTextLayout, paints them and lets the user select and
 * copy. Size queries, painting and hit testing share one cached layout from laid(), which is
 * redone when the width differs. The selection is a pair of offsets, m_anchor and m_cursor, into
 * the string text() returns, where one newline separates paragraphs. Painting and offsetAt
 * therefore count one extra character after each paragraph, and whatever changes the text of a
 * layout must keep its length.
 */
#include "ui/kit/drawn_text.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "core/base/console.h"
#include "ui/chat/bubbles/text_body.h"
#include "ui/kit/menu.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

constexpr qreal kUnbounded = 1e6;

qreal pixelSizeOf(const QFont& font) {
    // pixelSize() is -1 for a font set in points; the conversion takes 96 pixels to 72 points, so
    // 12 points give 16.
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
}

QString paragraphText(const DrawnParagraph& paragraph) {
    QString text;
    for (const TextRun& run : paragraph.runs) text += run.text;
    return text;
}

// The arguments are held by value because the coroutine outlives the event that started it.
QCoro::Task<void> offerCopy(QPointer<DrawnText> text, QPoint at) {
    QList<MenuItem> items{{QStringLiteral("copy"), QStringLiteral("Copy"), Icon::Copy, QStringLiteral("text-copy")},
                          {QStringLiteral("all"), QStringLiteral("Select all"), std::nullopt,
                           QStringLiteral("text-select-all")}};
    auto shown = openMenuAt(text, at, std::move(items), QStringLiteral("text-menu"), QStringLiteral("text-menu"));
    const std::optional<QString> picked = co_await std::move(shown);
    // The widget may have been destroyed while the menu was open, so the pointer is checked before
    // use; no choice ends here too.
    if (!text || !picked) co_return;
    if (*picked == u"all") {
        text->selectAll();
        co_return;
    }
    const QString selected = text->selectedText();
    // Without a selection, Copy takes the whole text.
    QGuiApplication::clipboard()->setText(selected.isEmpty() ? text->text() : selected);
}

}  // namespace

DrawnText::DrawnText(QList<DrawnParagraph> paragraphs, bool wrap, QWidget* parent)
    : QWidget(parent), m_paragraphs(std::move(paragraphs)), m_wrap(wrap), m_ink(&AppColors::ink) {
    setCursor(Qt::IBeamCursor);
    // Focus is needed for the copy and select all keys, so a click has to give it.
    setFocusPolicy(Qt::ClickFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(wrap);
    setSizePolicy(policy);
    setAccessibleName(text());
    // Run colours are taken from the theme when the lines are laid out.
    Theme::follow(this, [this] {
        m_laid = {};
        // A negative value makes naturalWidth() measure again.
        m_natural = -1;
        update();
    });
}

QString DrawnText::text() const {
    QStringList texts;
    for (const DrawnParagraph& paragraph : m_paragraphs) texts.append(paragraphText(paragraph));
    return texts.join(u'\n');
}

QString DrawnText::selectedText() const {
    // Equal offsets are a plain click with nothing marked. A drag backwards is put in order below:
    // anchor 8 and cursor 3 give characters 3 to 7.
    if (m_anchor < 0 || m_anchor == m_cursor) return {};
    const qsizetype from = std::min(m_anchor, m_cursor);
    const qsizetype to = std::max(m_anchor, m_cursor);
    return text().mid(from, to - from);
}

void DrawnText::selectAll() {
    m_anchor = 0;
    m_cursor = text().size();
    update();
}

void DrawnText::clearSelection() {
    m_anchor = m_cursor = -1;
    update();
}

void DrawnText::setInk(ColorFn ink) {
    // The ink is asked for at each paint and is not part of the layout, so the cached lines can
    // stay.
    m_ink = std::move(ink);
    update();
}

// Without wrapping the given width is ignored and one layout serves them all. The reference points
// into the cache: a later call with another width replaces what it shows.
const DrawnText::Laid& DrawnText::laid(qreal width) const {
    width = m_wrap ? std::max<qreal>(width, 1) : kUnbounded;
    if (m_laid.width != width) m_laid = layOut(width, m_wrap);
    return m_laid;
}

DrawnText::Laid DrawnText::layOut(qreal width, bool wrap) const {
    Laid laid;
    laid.width = width;
    qreal y = 0;
    for (const DrawnParagraph& paragraph : m_paragraphs) {
        QString text = paragraphText(paragraph);
        QList<QTextLayout::FormatRange> ranges;
        int start = 0;
        for (const TextRun& run : paragraph.runs) {
            const QTextCharFormat format = formatOfRun(run.style, paragraph.font);
            // A run without formatting adds no range, yet start still moves on, or the formats
            // after it would land on the wrong characters.
            if (format.propertyCount() > 0) ranges.append({start, int(run.text.size()), format});
            start += int(run.text.size());
        }
        ranges += emojiRanges(text);
        // QTextLayout breaks lines at this separator, not at a newline. It is one character for
        // one, so the ranges above and the selection offsets still fit.
        text.replace(u'\n', QChar::LineSeparator);
        auto layout = std::make_unique<QTextLayout>(text, paragraph.font);
        layout->setFormats(ranges);
        QTextOption option(paragraph.align);
        option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        layout->setTextOption(option);
        const qreal lineHeight = paragraph.lineHeight * pixelSizeOf(paragraph.font);
        y += paragraph.gapBefore;
        layout->beginLayout();
        for (;;) {
            QTextLine line = layout->createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            const qreal height = std::max(line.height(), lineHeight);
            // y runs on across the paragraphs, so line positions are already in widget
            // coordinates; paintEvent draws at 0, 0 and offsetAt compares directly.
            line.setPosition({0, y + (height - line.height()) / 2});
            laid.widest = std::max(laid.widest, line.naturalTextWidth());
            y += height;
        }
        layout->endLayout();
        laid.layouts.push_back(std::move(layout));
    }
    laid.height = y;
    return laid;
}

int DrawnText::naturalWidth() const {
    // Calls layOut directly so that the cached lines for the current width survive. Rounding up
    // and adding 1 keeps the widest line from wrapping: 120.3 gives 122.
    if (m_natural < 0) m_natural = int(std::ceil(layOut(kUnbounded, false).widest)) + 1;
    return m_natural;
}

int DrawnText::heightForWidth(int width) const {
    return int(std::ceil(laid(width).height));
}

QSize DrawnText::sizeHint() const {
    if (!m_wrap) {
        const Laid& lines = laid(0);
        return {int(std::ceil(lines.widest)) + 1, int(std::ceil(lines.height))};
    }
    const int width = std::max(naturalWidth(), 1);
    return {width, heightForWidth(width)};
}

QSize DrawnText::minimumSizeHint() const {
    if (!m_wrap) return sizeHint();
    // A width of 1 lets a parent layout narrow the text freely; the height is what the current
    // width needs.
    return {1, heightForWidth(std::max(width(), 1))};
}

void DrawnText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(m_ink());
    const Laid& lines = laid(width());
    const qsizetype from = m_anchor < 0 ? 0 : std::min(m_anchor, m_cursor);
    const qsizetype to = m_anchor < 0 ? 0 : std::max(m_anchor, m_cursor);
    qsizetype offset = 0;
    for (const auto& layout : lines.layouts) {
        const qsizetype length = layout->text().size();
        QList<QTextLayout::FormatRange> selection;
        // Cuts the selection down to this paragraph. With "abc" and "defg", offsets 2 to 6 mark
        // "c" in the first and, as the second starts at 4, "de" there. A paragraph outside the
        // selection gets an end not above its start and is drawn plain.
        const qsizetype start = std::max(from, offset) - offset;
        const qsizetype end = std::min(to, offset + length) - offset;
        if (end > start) {
            QTextCharFormat marked;
            marked.setBackground(AppColors::primarySoft());
            marked.setForeground(AppColors::primaryInk());
            selection.append({int(start), int(end - start), marked});
        }
        layout->draw(&painter, {0, 0}, selection);
        offset += length + 1;
    }
}

qsizetype DrawnText::offsetAt(QPointF point) const {
    const Laid& lines = laid(width());
    qsizetype offset = 0;
    for (std::size_t i = 0; i < lines.layouts.size(); ++i) {
        const QTextLayout& layout = *lines.layouts[i];
        const bool last = i + 1 == lines.layouts.size();
        for (int l = 0; l < layout.lineCount(); ++l) {
            const QTextLine line = layout.lineAt(l);
            const bool lastLine = last && l + 1 == layout.lineCount();
            // A line takes points down to its bottom edge, so a gap between lines belongs to the
            // line below it, and the last line takes everything underneath.
            if (point.y() < line.y() + line.height() || lastLine) {
                if (point.y() < line.y() && l == 0 && i == 0) return 0;
                return offset + line.xToCursor(point.x());
            }
        }
        offset += layout.text().size() + 1;
    }
    // Without paragraphs the offset is still 0; the bound keeps out -1, which would mean no
    // selection.
    return std::max<qsizetype>(offset - 1, 0);
}

void DrawnText::mousePressEvent(QMouseEvent* event) {
    // Other buttons leave the selection alone, so the context menu can copy it.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_anchor = m_cursor = offsetAt(event->position());
    update();
}

void DrawnText::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0) return;
    m_cursor = offsetAt(event->position());
    update();
}

void DrawnText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QString all = text();
    const qsizetype at = std::min<qsizetype>(offsetAt(event->position()), all.size());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, all);
    words.setPosition(at);
    // At the very start of a word the boundary before it would be the wrong one: in "one two",
    // offset 4 selects 4 to 7, not the space as well. From offset 5 the search goes back to 4.
    const qsizetype start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                                ? at
                                : words.toPreviousBoundary();
    // The search backwards may have moved the finder, so it is set again before looking forwards.
    words.setPosition(at);
    const qsizetype end = words.toNextBoundary();
    // No boundary, as at the end of the text, leaves the selection as it was.
    if (start < 0 || end < 0) return;
    m_anchor = start;
    m_cursor = end;
    update();
}

void DrawnText::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DrawnText::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // The handler cannot wait for the menu, so the coroutine runs on its own with a guarded
    // pointer to this widget.
    runDetached(offerCopy(QPointer<DrawnText>(this), event->globalPos()), "text");
}

void DrawnText::focusOutEvent(QFocusEvent* event) {
    // A menu of this text takes the focus while it is open; the selection it copies stays.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::OtherFocusReason) clearSelection();
    QWidget::focusOutEvent(event);
}

void DrawnText::copySelection() const {
    const QString selected = selectedText();
    // Unlike the menu's Copy, the key leaves the clipboard untouched when nothing is selected.
    if (!selected.isEmpty()) QGuiApplication::clipboard()->setText(selected);
}
