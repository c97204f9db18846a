/*
 * Translates a hit on a bubble into what a tap there asks for, and uses the same answer to choose
 * the pointer's shape. LinkPointer watches the viewport's mouse moves, finds the row and calls
 * textTapAt, so the hand appears just where textTapAt finds something to open.
 */
#include "ui/chat/bubbles/text_links.h"

#include <QEvent>
#include <QMouseEvent>

#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/chat/message_list_view.h"

namespace {

class LinkPointer : public QObject {
public:
    // The viewport is the parent, so the filter is deleted with the widget it watches.
    LinkPointer(MessageListView* list, std::function<BubbleRow(int)> rowAt)
        : QObject(list->viewport()), m_list(list), m_rowAt(std::move(rowAt)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::MouseMove) return false;
        const QPoint point = static_cast<QMouseEvent*>(event)->position().toPoint();
        const int row = m_list->rowAt(point);
        bool overLink = false;
        if (row >= 0) {
            const TextTap tap = textTapAt(m_rowAt(row), m_list->rowRect(row), point);
            overLink = tap.readMore || tap.link.has_value();
        }
        if (overLink)
            m_list->viewport()->setCursor(Qt::PointingHandCursor);
        else
            m_list->viewport()->unsetCursor();
        // The move is passed on, so the list still handles it.
        return false;
    }

private:
    MessageListView* m_list;
    std::function<BubbleRow(int)> m_rowAt;
};

}  // namespace

void followLinkPointer(MessageListView* list, std::function<BubbleRow(int row)> rowAt) {
    // Without tracking, moves arrive only while a button is held down.
    list->viewport()->setMouseTracking(true);
    list->viewport()->installEventFilter(new LinkPointer(list, std::move(rowAt)));
}

TextTap textTapAt(const BubbleRow& row, const QRect& rect, const QPoint& point) {
    TextTap tap;
    const BubbleHit hit = BubblePainter::hitTest(row, rect, point);
    switch (hit.kind) {
        case BubbleHitKind::ReadMore: tap.readMore = true; break;
        case BubbleHitKind::Link:
            tap.link = hit.link;
            tap.withSession = true;
            break;
        case BubbleHitKind::Piece:
            if (hit.piece >= 0 && hit.piece < row.pieces.size() &&
                row.pieces[hit.piece].kind == BubblePieceKind::LinkPreview && row.linkPreview)
                tap.link = PreviewCardView::linkOf(*row.linkPreview);
            break;
        // Other hits return an empty tap: no link, readMore false.
        default: break;
    }
    return tap;
}
