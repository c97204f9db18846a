/*
 * Matches a set of live widgets to the rows now visible in the message list. One pass over the
 * laid-out rows makes, moves and shows the overlay of each wanted row and notes its id; a second
 * pass drops the overlays whose ids were not noted.
 */
#include "ui/chat/bubble_overlays.h"

#include <QSet>

#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"

void BubbleOverlays::place(MessageListView* list, const std::function<BubbleRow(int row)>& rowOf,
                           QHash<QString, QPointer<QWidget>>& overlays) const {
    QWidget* viewport = list->viewport();
    const QRect area = viewport->rect();
    QSet<QString> shown;
    for (int index = 0; index < list->laidOutCount(); ++index) {
        const int row = list->laidOutRow(index);
        if (row < 0) continue;
        const MessageRowState state = list->model()->stateOf(row);
        if (!wants(state)) continue;
        const QRect rect = list->rowRect(row);
        // The list may lay out rows beyond the viewport; those are passed over before their bubble
        // is built.
        if (!rect.intersects(area)) continue;
        const BubbleRow bubble = rowOf(row);
        const int piece = pieceOf(bubble);
        if (piece < 0 || bubble.pieces[piece].size.isEmpty()) continue;
        const QRect box = BubblePainter::pieceRect(bubble, rect, piece).toRect();
        if (box.isEmpty()) continue;
        // A new id puts an empty pointer into the hash. ensure has to fill it, since the next
        // lines dereference it.
        QPointer<QWidget>& overlay = overlays[bubble.id];
        ensure(overlay, state, viewport);
        overlay->setGeometry(box);
        overlay->setAttribute(Qt::WA_TransparentForMouseEvents, state.selecting);
        overlay->show();
        shown.insert(bubble.id);
    }
    for (auto it = overlays.begin(); it != overlays.end();) {
        if (shown.contains(it.key())) {
            ++it;
            continue;
        }
        if (*it) {
            // Deleted later: the overlay's own button may be what moved its row away.
            (*it)->hide();
            (*it)->deleteLater();
        }
        // erase returns the next entry, so the loop advances itself only for overlays it keeps.
        it = overlays.erase(it);
    }
}
