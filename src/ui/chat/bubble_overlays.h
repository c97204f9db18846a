// Widgets laid over the message list's viewport, each over one piece of a bubble on screen (a poll, an
// event, a big-file card). The list paints its rows and holds no widgets: its bubbles keep a place of the
// widget's size, and the widget moves with every layout of the list, is made when its row comes into view
// and dropped when the row leaves. While messages are being selected, clicks pass through to the list.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/chat/bubbles/bubble_row.h"

class MessageListView;
struct MessageRowState;

struct BubbleOverlays {
    // Whether the row's message has an overlay (asked before its bubble is laid out).
    std::function<bool(const MessageRowState& state)> wants;
    // The piece of the bubble the overlay covers, or -1 for none.
    std::function<int(const BubbleRow& bubble)> pieceOf;
    // Makes the overlay as a child of the viewport when `overlay` is empty, else brings it up to date.
    std::function<void(QPointer<QWidget>& overlay, const MessageRowState& state, QWidget* viewport)> ensure;

    // Lays the overlays of the rows on screen over their pieces (overlays by message id), making new ones
    // and deleting (later) those whose rows are gone.
    void place(MessageListView* list, const std::function<BubbleRow(int row)>& rowOf,
               QHash<QString, QPointer<QWidget>>& overlays) const;
};
