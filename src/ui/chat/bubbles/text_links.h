// What a click on a bubble's text or preview card asks for: "Read more", a link in the text (opened with
// the session, so the program's own channel links open inside it), or the preview card's link (opened
// without a session, so it always goes through the confirmation sheet).
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>

#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/link_sheet.h"

struct TextTap {
    bool readMore = false;
    std::optional<QString> link;
    bool withSession = false;
};

TextTap textTapAt(const BubbleRow& row, const QRect& rect, const QPoint& point);

class MessageListView;

// Shows the pointing hand while the pointer is over a link, "Read more" or a preview card of the list.
void followLinkPointer(MessageListView* list, std::function<BubbleRow(int row)> rowAt);
