// One message of the open chat as the message list draws it: everything a row shows, worked out once from
// the stored message, the chat and its neighbours, so that painting, measuring, hit testing and the spoken
// label all read the same plain values. Colours are kept as choices (whose bubble, which palette entry, the
// name's colour) and turned into the theme's colours while painting, so a theme change needs no rebuild.
#pragma once

#include <QColor>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "ui/status/status_quote_row.h"

class ChatInfo;
class Msg;

// How a row is drawn.
enum class BubbleForm {
    Bubble,   // a framed message aligned to its sender's side
    System,   // a centred notice chip
    CallLog,  // a centred chip of a call
};

// The frame's fill, in this order of precedence.
enum class BubbleFill {
    None,    // a sticker stands alone
    Ai,      // the assistant's answer
    Mine,    // my message, in the chat's chosen colour
    Theirs,  // everybody else's
};

// What follows the time on my messages.
enum class BubbleTail {
    None,
    Clock,    // the first send is still running
    NotSent,  // the send failed
    Rings,    // delivery rings (count 0 draws nothing)
};

// Body pieces that other elements fill: the painter keeps their place and draws a plain stand-in with the
// piece's title and detail until the list puts the real element over it.
enum class BubblePieceKind {
    Sticker,
    Media,
    BigFile,
    Poll,
    Event,
    LinkPreview,
    ChannelLink,
    Pin,
};

struct BubblePiece {
    BubblePieceKind kind;
    QString title;
    QString detail;
    // Set by an element that draws the piece itself: the place it needs; the painter then keeps that
    // place and draws no stand-in.
    QSizeF size;
    bool operator==(const BubblePiece&) const = default;
};

// The quoted message of a reply.
struct BubbleQuote {
    QString title;
    QString text;
    std::optional<StatusQuotePicture> status;  // beside the text of a reply to a status
    bool operator==(const BubbleQuote&) const = default;
};

// A shared contact: its letter avatar, its name, its username and whether it offers "Message".
struct BubbleContact {
    QString name;
    QString username;  // without "@", empty when unknown
    QString initials;
    quint32 colour = 0;
    bool messageButton = false;
    bool operator==(const BubbleContact&) const = default;
};

struct BubbleFooter {
    bool starred = false;
    bool kept = false;
    bool wipe = false;
    bool going = false;     // read and set to disappear
    bool oldSeal = false;   // sent with older protection
    bool edited = false;
    QString time;           // "HH:MM"
    BubbleTail tail = BubbleTail::None;
    int rings = 0;          // with BubbleTail::Rings
    QString readCount;      // "2/5" or "2/?"; empty when not shown
    bool operator==(const BubbleFooter&) const = default;
};

struct BubbleRow {
    QString id;
    BubbleForm form = BubbleForm::Bubble;
    bool mine = false;
    bool pending = false;
    // Selection mode is on: a bubble that can be picked shows its check mark at the row's start, and
    // other people's bubbles move over to make room for it.
    bool selecting = false;
    bool failed = false;

    // The chips: the chip's text; for a call, whether it was missed, a video call, and offers "Call".
    QString chipText;
    bool callMissed = false;
    bool callVideo = false;
    bool callable = false;

    // The bubble, top to bottom.
    QString sender;  // empty: no sender line
    quint32 senderColour = 0;  // the name's colour, before the dark theme's lightening
    bool forwarded = false;
    bool forwardedMany = false;  // "Forwarded many times" and the double arrow
    std::optional<BubbleQuote> quote;
    QList<BubblePiece> pieces;
    std::optional<BubbleContact> contact;
    QString body;        // always shown as plain text
    bool bodyOpen = false;  // the reader asked for the whole of a long text ("Read more")
    std::optional<Json> linkPreview;  // the "lp" map when the row shows its preview card
    bool noticeBody = false;  // the body is a notice in italics (deleted or undecryptable)
    BubbleFooter footer;
    QString reactions;      // the chip's text; empty: no chip
    QString reactionWords;  // the chip's spoken label
    BubbleFill fill = BubbleFill::Theirs;
    int ownColour = 0;  // palette entry of my bubbles (0 the default)

    // Neighbours: the row continues a run of the same sender's bubbles (less space above it), or is
    // continued by the next row.
    bool joinsPrevious = false;
    bool joinsNext = false;

    // The widest the frame may be.
    qreal maxWidth = 0;

    bool operator==(const BubbleRow&) const = default;
};

// What the row needs of the chat and the screen besides the message.
struct BubbleContext {
    const ChatInfo* chat = nullptr;
    QString myUsername;  // the signed-in account's username
    qreal windowWidth = 1280;
    std::optional<qreal> paneWidth;  // set when the chat sits in the two-pane layout
    // Whether a text message's body is a location pin (its card then stands in place of the text).
    std::function<bool(const QString& body)> isPin;
    // Whether a text links to one of our channels.
    std::function<bool(const QString& text)> hasChannelLink;
    // Whether the reader opened the whole of a long text, by row id.
    std::function<bool(const QString& id)> opened;
};

// The row of a message; the neighbours are the rows above and below it in the list, when there are any.
BubbleRow buildBubbleRow(const Msg& msg, const BubbleContext& context, const Msg* previous = nullptr,
                         const Msg* next = nullptr);

// The frame's widest: 0.45 of a window wider than 840, else 0.78 of it; in a pane at most 0.8 of the pane.
qreal maxBubbleWidth(qreal windowWidth, std::optional<qreal> paneWidth);

// The palette entry of my bubbles in this chat: its local "bubble" when that is an integer from 1 to 6,
// else 0 (the default).
int ownBubbleChoice(const ChatInfo& chat);
// My bubble colour in this chat for the current theme.
QColor myBubbleColour(const ChatInfo& chat);

// The number of delivery rings on my message: its status clamped to the chat's highest mark (a tick level
// of 0 to 2 is the highest mark itself; absent or above 2 means read).
int ringCountFor(const Msg& msg, const ChatInfo& chat);

// The sender line's colour: the name's colour, mixed 55 % towards white in the dark theme.
QColor senderLineColour(quint32 nameColour, bool dark);
