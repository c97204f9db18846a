// Draws, measures and hit-tests one message row of the list (a bubble, a system chip or a call chip), and
// says what a pointer action on it means and what screen readers hear. The message list's delegate calls
// these with the row's rectangle; pieces that other elements show (media, polls, cards) get a place and a
// plain stand-in, and the delegate asks for their rectangles to put the real element there.
#pragma once

#include <QList>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>

#include "ui/chat/bubbles/bubble_row.h"

class QPainter;

// What the list knows of a row while it paints it.
struct BubbleState {
    bool highlighted = false;  // the target of a jump or the current search hit
    bool selecting = false;    // selection mode is on
    bool selected = false;
};

// What lies under a point of the row.
enum class BubbleHitKind {
    None,            // outside the frame and the chips
    Frame,           // the bubble itself
    CallChip,        // a call chip that calls again
    ContactMessage,  // the contact card's "Message" button
    Piece,           // a body piece drawn by another element (BubbleHit::piece)
    ReactionChip,
    OldSeal,         // the "Older protection" mark, which carries a tooltip
    Link,            // a link in the text (BubbleHit::link)
    ReadMore,        // "Read more" under a long text
};

struct BubbleHit {
    BubbleHitKind kind = BubbleHitKind::None;
    int piece = -1;
    QString link;
    bool operator==(const BubbleHit&) const = default;
};

// Pointer gestures on a bubble.
enum class BubbleInput {
    Click,           // primary button; Shift is passed as a modifier
    LongPress,
    SecondaryClick,  // right button
};

// What the list does in answer.
enum class BubbleAction {
    None,
    ToggleSelect,  // the row's selection toggles (entering selection mode from outside it)
    FailedMenu,    // the menu of my failed message
    PointerMenu,   // the message menu at the pointer
    MenuSheet,     // the message menu sheet
    Call,          // calls again (the call chip; video as BubbleRow::callVideo)
};

struct BubbleAccessAction {
    BubbleAction action;
    QString hint;
    bool operator==(const BubbleAccessAction&) const = default;
};

// The actions screen readers offer on a row: none on pending rows and plain chips.
struct BubbleAccessActions {
    std::optional<BubbleAccessAction> tap;
    std::optional<BubbleAccessAction> longPress;
};

// The first rule that applies: while selecting or with Shift, a click toggles the selection, else a click on
// my failed message opens its menu; a long press selects; a right click toggles while selecting and
// otherwise opens the pointer menu. A pending row answers nothing (its selection and menus refuse it), and
// a chip only calls again when it offers "Call".
BubbleAction bubbleActionFor(const BubbleRow& row, const BubbleState& state, BubbleInput input,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The hover arrow shows on bubbles that are not pending while nothing is selected.
bool hoverArrowShown(const BubbleRow& row, const BubbleState& state);
// A row can enter the selection when it is not pending and is a bubble (deleted messages included).
bool bubbleSelectable(const BubbleRow& row);

class BubblePainter {
public:
    // The tooltip of the "Older protection" mark.
    static const QString kOldSealTip;

    // The geometry of the rows used last is kept, by row id and width, for as long as the row stays
    // equal and the brightness and text scale stay the same. This drops all of it.
    static void forgetLaidOutRows();

    // The row's size when the list gives it the width; the width is kept.
    static QSize sizeFor(const BubbleRow& row, int width);
    static void paint(QPainter* painter, const QRect& rect, const BubbleRow& row, const BubbleState& state);
    static BubbleHit hitTest(const BubbleRow& row, const QRect& rect, const QPoint& point);

    // The widest the bubble's content (its pieces, text and footer) may be when the list gives the width.
    static qreal contentWidth(const BubbleRow& row, int width);
    // Where the frame (or the chip) and a body piece stand inside the row's rectangle.
    static QRectF frameRect(const BubbleRow& row, const QRect& rect);
    static QRectF pieceRect(const BubbleRow& row, const QRect& rect, int piece);
    static QRectF reactionChipRect(const BubbleRow& row, const QRect& rect);

    // The tooltip under a point, or nothing.
    static QString tooltipAt(const BubbleRow& row, const QRect& rect, const QPoint& point);

    // What screen readers read for the row, its actions, and its selected state (only while selecting).
    static QString accessibleLabel(const BubbleRow& row);
    static BubbleAccessActions accessibleActions(const BubbleRow& row, const BubbleState& state);
    static std::optional<bool> accessibleSelected(const BubbleRow& row, const BubbleState& state);
    // The spoken label of the delivery mark: "Sent", "Delivered", "Read", "Not sent" or nothing.
    static QString footerStateLabel(const BubbleRow& row);

    // The control keys the row shows: "call-again-<id>", "fwd-label", "going-<id>", "old-seal-<id>",
    // "chlink-<id>" and, while highlighted, "lit-message".
    static QStringList controlKeys(const BubbleRow& row, const BubbleState& state);
};
