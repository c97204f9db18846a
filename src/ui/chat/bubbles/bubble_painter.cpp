/*
 * Lays out, paints and hit-tests the rows of the message list, both framed bubbles and centred
 * chips. layOut turns a row and a width into a Geometry: rectangles measured from the row's own
 * top left, plus the prepared text. Sizing, painting, the rectangle getters and hitTest all read
 * that Geometry through the LaidOutRows store, so what is measured, drawn and clicked agrees. The
 * paint functions repeat the paddings, fonts and fixed words used for measuring, so the two sides
 * have to change together.
 */
#include "ui/chat/bubbles/bubble_painter.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QThread>
#include <algorithm>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "core/media/stickers.h"
#include "ui/chat/bubbles/text_body.h"
#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/chat/stickers/sticker_pictures.h"
#include "ui/kit/avatars.h"
#include "ui/kit/choices.h"
#include "ui/kit/receipt_rings.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// Frame and spacing.
constexpr qreal kRadius = 14;
// The small radius of the one bottom corner on the bubble's own side; the other three corners use
// kRadius.
constexpr qreal kTailRadius = 4;
constexpr qreal kPadX = 10;
constexpr qreal kPadY = 7;
constexpr qreal kGap = 2;            // between the pieces of a bubble, and before the footer
constexpr qreal kRunGap = 2;         // above a bubble that continues its sender's run
constexpr qreal kNewRunGap = 8;      // above the first bubble of a run
constexpr qreal kBelow = 2;          // below every row
constexpr qreal kChipGap = 6;        // above and below the chips
constexpr qreal kChipRadius = 8;
constexpr qreal kChipPadX = 10;
constexpr qreal kChipPadY = 5;
constexpr qreal kChipMaxWidth = 520;
constexpr qreal kFooterHeight = 14;
constexpr qreal kTailGap = 4;
constexpr qreal kFooterSpacing = 3;
constexpr qreal kWipeBorder = 1.2;
constexpr qreal kHighlightBorder = 2;
constexpr qreal kReactionRadius = 12;
constexpr qreal kReactionPadX = 8;
constexpr qreal kReactionPadY = 3;
constexpr qreal kReactionOverlap = 4;
constexpr qreal kQuoteBar = 3;
constexpr qreal kQuotePad = 6;
// The natural width of a painted piece that brings no size of its own; bubbleGeometry may stretch
// it or cap it.
constexpr qreal kPieceWidth = 260;
constexpr qreal kPiecePad = 9;
constexpr qreal kStickerSide = 128;
constexpr qreal kContactAvatar = 38;
constexpr qreal kContactPad = 10;
constexpr qreal kContactWidth = 230;
constexpr qreal kContactButton = 30;
constexpr qreal kMark = 22;       // the check mark of selection mode
constexpr qreal kMarkGutter = 36; // the room it takes at the row's start

const QColor kWipeColour = AppColors::fixedRed();
const QColor kAmber = AppColors::secondary();

// Text laid out in lines no wider than a width; at most maxLines of them (0: any), the last one cut with an
// ellipsis when text is left over. Line breaks in the text are kept; nothing in it is ever markup.
class Wrapped {
public:
    Wrapped(QString text, const QFont& font, qreal width, int maxLines = 0) : font_(font) {
        // QTextLayout breaks lines at the line separator character, not at a plain newline.
        // Carriage returns are removed so that they leave no glyph.
        text.replace(u'\n', QChar::LineSeparator);
        text.remove(u'\r');
        layout_.setText(text);
        layout_.setFont(font);
        // The ranges are positions in the text, so they are taken after the replacements above,
        // from the same string the layout holds.
        layout_.setFormats(emojiRanges(text));
        layout_.setCacheEnabled(true);  // drawn from its shaped glyphs, not shaped again
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_.setTextOption(option);
        const QFontMetricsF metrics(font);
        // A bubble narrower than its own paddings could otherwise ask for a zero or negative line
        // width.
        width = std::max<qreal>(width, 1);
        qreal y = 0;
        layout_.beginLayout();
        for (;;) {
            QTextLine line = layout_.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            line.setPosition({0, y});
            // With maxLines 2 the second line is reached when lines_ is 1. If text is left after
            // it, everything from that line's start is joined into one string and cut with an
            // ellipsis. The layout's own version of the line remains in layout_, but draw leaves
            // it out.
            const bool last = maxLines > 0 && lines_ == maxLines - 1;
            if (last && line.textStart() + line.textLength() < text.size()) {
                QString rest = text.mid(line.textStart());
                rest.replace(QChar::LineSeparator, u' ');
                elided_ = metrics.elidedText(rest, Qt::ElideRight, width);
                elidedTop_ = y;
                // The cut string can be wider than the lines above it, so it counts towards the
                // width as well.
                width_ = std::max(width_, metrics.horizontalAdvance(elided_));
                y += line.height();
                ++lines_;
                break;
            }
            width_ = std::max(width_, line.naturalTextWidth());
            y += line.height();
            ++lines_;
        }
        layout_.endLayout();
        height_ = lines_ == 0 ? 0 : y;
    }

    // Rounded up to whole units, so a box made from this size is never smaller than the text.
    QSizeF size() const { return {std::ceil(width_), std::ceil(height_)}; }

    // The text takes the painter's pen, so callers set it first. lines_ counts the cut line too,
    // which is why one line fewer is drawn from the layout when there is an ellipsis. drawText
    // wants a baseline, hence the ascent added to the line's top.
    void draw(QPainter& painter, QPointF topLeft) const {
        const int whole = elided_.isEmpty() ? lines_ : lines_ - 1;
        for (int i = 0; i < whole; ++i) layout_.lineAt(i).draw(&painter, topLeft);
        if (!elided_.isEmpty()) {
            painter.setFont(font_);
            painter.drawText(topLeft + QPointF(0, elidedTop_ + QFontMetricsF(font_).ascent()), elided_);
        }
    }

private:
    QTextLayout layout_;
    QFont font_;
    int lines_ = 0;
    qreal width_ = 0;
    qreal height_ = 0;
    QString elided_;
    qreal elidedTop_ = 0;
};

QFont italic(QFont font) {
    font.setItalic(true);
    return font;
}
QFont bold(QFont font) {
    font.setWeight(QFont::Bold);
    return font;
}

// Rounded up like advance, so stacked lines do not clip each other. Measuring and painting both
// call it and so reach the same positions.
qreal lineHeight(const QFont& font) {
    return std::ceil(QFontMetricsF(font).height());
}
// The rounding up matters where painting elides the same text to its box: a box even slightly
// narrower than the text would cut it with an ellipsis.
qreal advance(const QFont& font, const QString& text) {
    return std::ceil(QFontMetricsF(font).horizontalAdvance(text));
}

// Leaves the icon font and the colour set on the painter, so callers set their own font and pen
// after it, not before.
void drawIcon(QPainter& painter, Icon icon, qreal size, const QRectF& box, const QColor& colour) {
    painter.setFont(AppIcons::font(size));
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(icon));
}

// ---- the footer ----

enum class Ink { Amber, Primary, Danger, Muted, AccentInk };

QColor colourOf(Ink ink) {
    switch (ink) {
        case Ink::Amber: return kAmber;
        case Ink::Primary: return AppColors::primary();
        case Ink::Danger: return AppColors::danger();
        case Ink::AccentInk: return AppColors::accentInk();
        case Ink::Muted: break;
    }
    return AppColors::muted();
}

// One part of the footer line. footerItems fills the fields by position, so their order must stay
// in step with its braces. width leaves out gapBefore; the two are added up separately by
// everything that walks the items.
struct FooterItem {
    enum Kind { IconItem, TextItem, RingsItem } kind;
    Icon icon = Icon::Info;
    qreal iconSize = 12;
    QString text;
    QFont font;
    Ink ink = Ink::Muted;
    qreal gapBefore = 0;
    qreal width = 0;
    bool oldSeal = false;
};

// Builds the footer from left to right: the order of the pushes is the order on screen. Each text
// is measured here with the font it will be drawn in, so neither geometry nor painting has to
// measure it again.
std::vector<FooterItem> footerItems(const BubbleFooter& footer) {
    std::vector<FooterItem> items;
    const auto icon = [&](Icon glyph, Ink ink, qreal size = 12, qreal gap = kFooterSpacing) {
        items.push_back({FooterItem::IconItem, glyph, size, {}, {}, ink, items.empty() ? 0 : gap, size});
    };
    const auto text = [&](const QString& words, const QFont& font, Ink ink, qreal gap = kFooterSpacing) {
        items.push_back({FooterItem::TextItem, Icon::Info, 0, words, font, ink, items.empty() ? 0 : gap,
                         advance(font, words)});
    };
    const QFont small = AppFonts::bubbleFooter();
    if (footer.starred) icon(Icon::Star, Ink::Amber);
    if (footer.kept) icon(Icon::Bookmark, Ink::Primary);
    if (footer.wipe) icon(Icon::Fire, Ink::Danger);
    if (footer.going) icon(Icon::Timer, Ink::Muted);
    if (footer.oldSeal) {
        text(QStringLiteral("Older protection "), small, Ink::AccentInk);
        // Marks the item so that bubbleGeometry can find its rectangle, which hitTest and the
        // tooltip depend on.
        items.back().oldSeal = true;
    }
    if (footer.edited) text(QStringLiteral("Edited "), small, Ink::Muted);
    text(footer.time, small, Ink::Muted);
    switch (footer.tail) {
        case BubbleTail::Clock: icon(Icon::Schedule, Ink::Muted, 12, kTailGap); break;
        case BubbleTail::NotSent:
            icon(Icon::Error, Ink::Danger, 13, kTailGap);
            text(QStringLiteral("Not sent"), bold(small), Ink::Danger, 2);
            break;
        case BubbleTail::Rings:
            // Without at least one ring there is nothing to draw, and the item would only add a
            // gap.
            if (footer.rings >= 1)
                items.push_back({FooterItem::RingsItem, Icon::Info, 0, {}, {}, Ink::Muted, kTailGap,
                                 qreal(ReceiptRings::sizeFor(footer.rings).width())});
            break;
        case BubbleTail::None: break;
    }
    if (!footer.readCount.isEmpty()) text(footer.readCount, bold(small), Ink::Primary, kTailGap);
    // The first item needs no gap before it.
    if (!items.empty()) items.front().gapBefore = 0;
    return items;
}

// A time 30 wide followed by the clock gives 0 + 30 + 4 + 12 = 46.
qreal footerWidth(const std::vector<FooterItem>& items) {
    qreal width = 0;
    for (const FooterItem& item : items) width += item.gapBefore + item.width;
    return width;
}

// ---- geometry ----

QString pieceWord(BubblePieceKind kind) {
    // The word stands in for a missing title or detail in paintPiece and names the piece in
    // accessibleLabel. With no default case, a compiler that checks enum switches can point out a
    // kind that was added but not handled.
    switch (kind) {
        case BubblePieceKind::Sticker: return QStringLiteral("Sticker");
        case BubblePieceKind::Media: return QStringLiteral("Media");
        case BubblePieceKind::BigFile: return QStringLiteral("File");
        case BubblePieceKind::Poll: return QStringLiteral("Poll");
        case BubblePieceKind::Event: return QStringLiteral("Event");
        case BubblePieceKind::LinkPreview: return QStringLiteral("Link");
        case BubblePieceKind::ChannelLink: return QStringLiteral("Channel");
        case BubblePieceKind::Pin: return QStringLiteral("Location");
    }
    return {};
}

Icon pieceIcon(BubblePieceKind kind) {
    switch (kind) {
        case BubblePieceKind::Media: return Icon::Image;
        case BubblePieceKind::BigFile: return Icon::InsertDriveFile;
        case BubblePieceKind::Poll: return Icon::Poll;
        case BubblePieceKind::Event: return Icon::Event;
        case BubblePieceKind::LinkPreview: return Icon::Link;
        case BubblePieceKind::ChannelLink: return Icon::Campaign;
        case BubblePieceKind::Pin: return Icon::Place;
        case BubblePieceKind::Sticker: break;
    }
    return Icon::Image;
}

QFont pieceTitleFont() {
    return AppFonts::font(14, QFont::DemiBold);
}

// Mirrors what paintPiece draws: padding, title line, gap, detail line, padding. With line heights
// of 19 and 15 that is 18 + 19 + 2 + 15 = 54. Stickers are a fixed square instead.
qreal pieceHeight(const BubblePiece& piece) {
    if (piece.kind == BubblePieceKind::Sticker) return kStickerSide;
    qreal height = kPiecePad * 2 + lineHeight(pieceTitleFont());
    height += kGap + lineHeight(AppFonts::bubbleSmall());
    return height;
}

// Where everything in a row goes, measured from the row's top left; users translate it to the
// list's coordinates. A null rectangle means the part is absent, and the paint and hit-test code
// relies on that. pieces has one entry for each piece of a bubble and stays empty for chips. The
// texts are shared pointers, so a copy of the Geometry shares the laid-out text and costs little.
struct Geometry {
    qreal height = 0;
    QRectF frame;  // the bubble's frame, or the chip
    QRectF chipIcon;
    QRectF chipText;
    QRectF chipCall;
    QRectF sender;
    QRectF forwarded;
    QRectF quote;
    QList<QRectF> pieces;
    QRectF contact;
    QRectF contactButton;
    QRectF body;
    QRectF footer;
    QRectF oldSeal;
    QRectF reactions;
    std::shared_ptr<Wrapped> bodyText;
    std::shared_ptr<MessageBody> richBody;  // the text with its markup and links
    std::shared_ptr<Wrapped> quoteText;
    std::shared_ptr<Wrapped> chipWords;
    std::shared_ptr<Wrapped> reactionText;
    // The footer's items, measured once with the rest.
    std::shared_ptr<const std::vector<FooterItem>> footerItems;
};

// The widest a bubble's content may be. A maxWidth of 480 in a list 400 wide gives 400 - 20 = 380;
// a list 50 wide would give 30 and is raised to 40. It does not look at the pieces, so it can be
// asked before their sizes are known.
qreal contentLimit(const BubbleRow& row, qreal width) {
    return std::max<qreal>(std::min(row.maxWidth, width) - 2 * kPadX, 40);
}

// Lays out a chip as one centred line of parts: the call icon, the words, then the "Call" label.
// The icon and the label take their room first and the words wrap in the rest. In a list 600 wide
// the limit is 520 - 20 = 500; with 20 for the icon and 32 for the label, the words get 448.
Geometry chipGeometry(const BubbleRow& row, qreal width) {
    Geometry g;
    const QFont font = AppFonts::bubbleSmall();
    const qreal limit = std::min(width, kChipMaxWidth) - 2 * kChipPadX;
    qreal inner = 0;
    qreal icon = 0;
    qreal call = 0;
    if (row.form == BubbleForm::CallLog) {
        // The icon's 14 and a gap of 6. The label's share below likewise includes a gap of 8
        // before it, which is taken off again when its rectangle is made.
        icon = 14 + 6;
        if (row.callable) call = 8 + advance(bold(font), QStringLiteral("Call"));
    }
    g.chipWords = std::make_shared<Wrapped>(row.chipText, font, std::max<qreal>(limit - icon - call, 40));
    const QSizeF words = g.chipWords->size();
    inner = icon + words.width() + call;
    const qreal height = std::max(words.height(), lineHeight(font)) + 2 * kChipPadY;
    const qreal chipWidth = inner + 2 * kChipPadX;
    g.frame = QRectF((width - chipWidth) / 2, kChipGap, chipWidth, height);
    qreal x = g.frame.left() + kChipPadX;
    if (icon > 0) {
        g.chipIcon = QRectF(x, g.frame.top() + (height - 14) / 2, 14, 14);
        x += icon;
    }
    g.chipText = QRectF(x, g.frame.top() + kChipPadY, words.width(), words.height());
    x += words.width();
    // Stays null for a chip that cannot be called, which is how paintChip knows to draw no label.
    if (call > 0) g.chipCall = QRectF(x + 8, g.frame.top() + kChipPadY, call - 8, lineHeight(font));
    g.height = g.frame.bottom() + kChipGap;
    return g;
}

// Asked by both the layout and paint, so the gutter is reserved exactly when a mark is drawn in
// it.
bool markShown(const BubbleRow& row) {
    return row.selecting && row.form == BubbleForm::Bubble && !row.pending;
}

// Works in two passes. The first collects the parts from top to bottom with their natural sizes
// while inner grows to the widest of them, capped at the limit. Only then is the bubble's width
// known, so the second pass stacks the boxes and gives the stretched ones that width. The frame
// follows from the total, and the boxes are moved from content coordinates into the row's.
Geometry bubbleGeometry(const BubbleRow& row, qreal width) {
    Geometry g;
    const qreal limit = contentLimit(row, width);
    qreal inner = 0;  // the content's width
    qreal y = 0;      // from the top of the content
    struct Placed {
        QRectF* box;
        qreal width;  // natural width; <0: stretch to the content
        qreal height;
    };
    std::vector<Placed> column;
    const auto add = [&](QRectF* box, qreal natural, qreal height, bool stretch = false) {
        // A stretched part is stored with its width negated as the flag. One with a natural width
        // of 270 is stored as -270 and ends up 320 wide if another part pushes inner to 320.
        column.push_back({box, stretch ? -natural : natural, height});
        inner = std::max(inner, std::min(natural, limit));
    };

    if (!row.sender.isEmpty())
        add(&g.sender, advance(AppFonts::bubbleSender(), row.sender), lineHeight(AppFonts::bubbleSender()));
    if (row.forwarded) {
        const QString words = row.forwardedMany ? QStringLiteral("Forwarded many times") : QStringLiteral("Forwarded");
        // 13 for the arrow and 4 for the gap after it, the same numbers paintBubble uses.
        add(&g.forwarded, 13 + 4 + advance(italic(AppFonts::bubbleSmall()), words),
            lineHeight(AppFonts::bubbleSmall()));
    }
    if (row.quote) {
        const QFont title = bold(AppFonts::bubbleSmall());
        const qreal picture = row.quote->status ? StatusQuotePicture::kGap + StatusQuotePicture::kSide : 0;
        // The status picture's room is taken off before wrapping, so that the two lines of quoted
        // text cannot run under it. It is added back to the natural width below.
        const qreal textLimit = limit - kQuoteBar - 2 * kQuotePad - picture;
        g.quoteText = std::make_shared<Wrapped>(row.quote->text, AppFonts::bubbleQuote(), textLimit, 2);
        const qreal natural = std::max(advance(title, row.quote->title), g.quoteText->size().width()) + picture;
        // The taller of the title with its text and the picture decides, since they stand side by
        // side.
        const qreal height = std::max<qreal>(kQuotePad * 2 + lineHeight(title) + g.quoteText->size().height(),
                                             row.quote->status ? kQuotePad * 2 + StatusQuotePicture::kSide : 0);
        add(&g.quote, natural + kQuoteBar + 2 * kQuotePad, height, true);
    }
    // Sized once, before addPiece stores pointers to the elements: growing the list later could
    // move the rectangles that column points at.
    g.pieces.resize(row.pieces.size());
    const auto addPiece = [&](int index) {
        const BubblePiece& piece = row.pieces[index];
        // A piece with a size of its own keeps it, as a big file does after placeBigFile. Its box
        // is a place for an element laid over the list.
        if (!piece.size.isEmpty()) {
            add(&g.pieces[index], piece.size.width(), piece.size.height());
            return;
        }
        // Stickers keep their size; the other pieces take the bubble's width.
        const bool sticker = piece.kind == BubblePieceKind::Sticker;
        if (piece.kind == BubblePieceKind::LinkPreview && row.linkPreview) {
            const qreal natural = std::min(limit, kPieceWidth + 40);
            add(&g.pieces[index], natural, PreviewCardView::heightFor(*row.linkPreview, natural), true);
            return;
        }
        add(&g.pieces[index], sticker ? kStickerSide : kPieceWidth, pieceHeight(piece), !sticker);
    };
    // Media, big files and polls come before the contact card; link cards and the pin after it.
    int next = 0;
    // next carries over into the second loop below. The first loop stops at the first piece that
    // belongs after the contact, and everything from there on follows the card: for Media, Pin,
    // Poll only the Media stands above it.
    for (; next < row.pieces.size(); ++next) {
        const BubblePieceKind kind = row.pieces[next].kind;
        if (kind == BubblePieceKind::LinkPreview || kind == BubblePieceKind::ChannelLink ||
            kind == BubblePieceKind::Pin)
            break;
        addPiece(next);
    }
    if (row.contact) {
        const QFont name = AppFonts::strong();
        const qreal words = std::max(advance(name, row.contact->name),
                                     advance(AppFonts::bubbleSmall(), u'@' + row.contact->username));
        // Padding, avatar, a gap of 10 and the longer of the two lines, but at least
        // kContactWidth. Words 200 wide need 20 + 38 + 10 + 200 = 268. The height is 58, or 94
        // with the button and its gap of 6.
        const qreal natural = std::max(kContactWidth, 2 * kContactPad + kContactAvatar + 10 + words);
        const qreal height = 2 * kContactPad + kContactAvatar + (row.contact->messageButton ? 6 + kContactButton : 0);
        add(&g.contact, natural, height, true);
    }
    for (; next < row.pieces.size(); ++next) addPiece(next);
    // Only an ordinary body goes through MessageBody and can have links and a "read more" place; a
    // notice is plain wrapped text. At most one of richBody and bodyText is set, and painting
    // tests each for null.
    if (!row.body.isEmpty() && !row.noticeBody) {
        g.richBody = std::make_shared<MessageBody>(row.body, row.bodyOpen, AppFonts::bubbleText(), limit);
        add(&g.body, g.richBody->size().width(), g.richBody->size().height());
    } else if (!row.body.isEmpty()) {
        const QFont font = row.noticeBody ? AppFonts::bubbleNotice() : AppFonts::bubbleText();
        g.bodyText = std::make_shared<Wrapped>(row.body, font, limit);
        add(&g.body, g.bodyText->size().width(), g.bodyText->size().height());
    }
    auto measured = std::make_shared<const std::vector<FooterItem>>(footerItems(row.footer));
    const std::vector<FooterItem>& items = *measured;
    g.footerItems = measured;
    const qreal footer = footerWidth(items);
    // A footer wider than the rest widens the bubble, but not past the limit; paintFooter clips
    // what does not fit then.
    inner = std::max(inner, std::min(footer, limit));

    const bool frameless = row.fill == BubbleFill::None;
    const qreal padX = frameless ? 0 : kPadX;
    const qreal padY = frameless ? 0 : kPadY;
    const qreal top = row.joinsPrevious ? kRunGap : kNewRunGap;
    for (const Placed& placed : column) {
        // The gap goes between parts, not above the first. Parts 18 and 54 high land at 0 and 20,
        // the footer at 76, and the content ends at 90, which makes a frame 104 high with its
        // padding.
        if (y > 0) y += kGap;
        const qreal w = placed.width < 0 ? inner : std::min(placed.width, inner);
        *placed.box = QRectF(0, y, w, placed.height);
        y += placed.height;
    }
    y += kGap;
    const qreal footerTop = y;
    y += kFooterHeight;
    const qreal frameWidth = inner + 2 * padX;
    const qreal frameHeight = y + 2 * padY;
    // Own bubbles keep to the right edge, so they need no shift for the check mark at the left.
    // The others move right by the gutter while it is shown.
    const qreal left = row.mine ? width - frameWidth : (markShown(row) ? kMarkGutter : 0);
    g.frame = QRectF(left, top, frameWidth, frameHeight);
    const QPointF origin(left + padX, top + padY);
    // The boxes were stacked from a content origin of zero; the frame's position was not known
    // until now.
    for (const Placed& placed : column) placed.box->translate(origin);
    g.footer = QRectF(g.frame.right() - padX - std::min(footer, inner), top + padY + footerTop, std::min(footer, inner),
                      kFooterHeight);
    if (row.footer.oldSeal) {
        // Steps through the items just as paintFooter does, so the rectangle covers the words
        // where they are drawn.
        qreal x = g.footer.left();
        for (const FooterItem& item : items) {
            x += item.gapBefore;
            if (item.oldSeal) g.oldSeal = QRectF(x, g.footer.top(), item.width, kFooterHeight);
            x += item.width;
        }
    }
    // The width is the label, the icon's 16, a gap of 6 and 4 at either end. The button sits at
    // the bottom of the card, in the room added to its height above.
    if (row.contact && row.contact->messageButton)
        g.contactButton = QRectF(g.contact.left() + kContactPad, g.contact.bottom() - kContactPad - kContactButton,
                                 advance(AppFonts::button(), QStringLiteral("Message")) + 16 + 6 + 8,
                                 kContactButton);
    g.height = g.frame.bottom();
    if (!row.reactions.isEmpty()) {
        g.reactionText = std::make_shared<Wrapped>(row.reactions, AppFonts::bubbleReactions(), limit, 1);
        const qreal chipWidth = g.reactionText->size().width() + 2 * kReactionPadX;
        const qreal chipHeight = g.reactionText->size().height() + 2 * kReactionPadY;
        const qreal chipLeft = row.mine ? g.frame.right() - chipWidth : g.frame.left();
        // The chip hangs over the frame's lower edge. With the frame ending at 100 and a chip 22
        // high it spans 96 to 118, and the row's height becomes 118 + 2 + 2 = 122.
        g.reactions = QRectF(chipLeft, g.frame.bottom() - kReactionOverlap, chipWidth, chipHeight);
        g.height = g.reactions.bottom() + kGap;
    }
    g.height += kBelow;
    return g;
}

Geometry layOut(const BubbleRow& row, qreal width) {
    return row.form == BubbleForm::Bubble ? bubbleGeometry(row, width) : chipGeometry(row, width);
}

// The geometry of the rows used last. Painting a row, measuring it, hit-testing it and placing the elements
// over it all ask for its geometry, and the list paints every row on screen at each scroll step: laying
// their text out again each time (shaping it, and decoding the colour emoji's glyph pictures) was most of a
// paint. An entry is found by row id and width and given again only for a row equal to the one it was laid
// out for, at the same brightness and text scale (the text's link and code colours and every size follow
// them), so an edit, a new reaction, selection mode, a theme switch or a resize lays the row out afresh.
// The least recently used entry goes first.
class LaidOutRows {
public:
    // Each entry keeps its text's shaped glyphs too. A tall window lays out well under a hundred rows
    // (the visible part and the margin the list measures around it), so this many hold every row the
    // list paints and a screen or two of those scrolled past.
    static constexpr qsizetype kKept = 128;

    // Never destroyed: its layouts hold the toolkit's fonts, which must not be let go after the
    // application object has gone at exit.
    static LaidOutRows& instance() {
        static auto* rows = new LaidOutRows;
        return *rows;
    }

    Geometry geometry(const BubbleRow& row, int width) {
        // Only the program's main thread keeps rows; any other lays them out each time.
        const QCoreApplication* app = QCoreApplication::instance();
        // Neither the list nor the index has a lock, so they must stay with one thread.
        if (!app || QThread::currentThread() != app->thread()) return layOut(row, width);
        const bool dark = AppColors::dark();
        const qreal scale = AppFonts::scale();
        const Key key{row.id, width};
        // An entry is found by id and width but used only if brightness, text scale and the whole
        // row still match. The list iterator is copied out of the index because it is needed on
        // its own below.
        if (const auto found = m_index.constFind(key); found != m_index.cend()) {
            const auto entry = *found;
            if (entry->dark == dark && entry->scale == scale && entry->row == row) {
                // splice moves the node without invalidating iterators, so the index needs no
                // update.
                m_used.splice(m_used.begin(), m_used, entry);
                return entry->geometry;
            }
            // A stale entry leaves both the list and the index. The two must always hold the same
            // rows, or the index would keep an iterator to a destroyed entry.
            m_used.erase(entry);
            m_index.erase(found);
        }
        Geometry geometry = layOut(row, width);
        m_used.push_front(Entry{key, row, dark, scale, geometry});
        m_index.insert(key, m_used.begin());
        // The 129th row pushes out the one at the back. It leaves the index first, because its key
        // is read from the entry that pop_back destroys.
        if (m_used.size() > size_t(kKept)) {
            m_index.remove(m_used.back().key);
            m_used.pop_back();
        }
        return geometry;
    }

    // Both go together, since the index holds iterators into the list.
    void clear() {
        m_index.clear();
        m_used.clear();
    }

private:
    using Key = std::pair<QString, int>;
    struct Entry {
        Key key;
        BubbleRow row;
        bool dark;
        qreal scale;
        Geometry geometry;
    };
    // A linked list, because its iterators stay valid while other entries come, go or move; the
    // index stores such iterators.
    std::list<Entry> m_used;  // the most recently used first
    QHash<Key, std::list<Entry>::iterator> m_index;
};

Geometry geometryOf(const BubbleRow& row, int width) {
    return LaidOutRows::instance().geometry(row, width);
}

// Draws the outline clockwise from the top left. Qt counts arc angles anticlockwise from three
// o'clock, so each corner sweeps -90. The sharper bottom corner is on the right for own bubbles
// and on the left for others.
QPainterPath framePath(const QRectF& box, bool mine) {
    const qreal bottomRight = mine ? kTailRadius : kRadius;
    const qreal bottomLeft = mine ? kRadius : kTailRadius;
    QPainterPath path;
    path.moveTo(box.left() + kRadius, box.top());
    path.lineTo(box.right() - kRadius, box.top());
    path.arcTo(QRectF(box.right() - 2 * kRadius, box.top(), 2 * kRadius, 2 * kRadius), 90, -90);
    path.lineTo(box.right(), box.bottom() - bottomRight);
    path.arcTo(QRectF(box.right() - 2 * bottomRight, box.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight),
               0, -90);
    path.lineTo(box.left() + bottomLeft, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(box.left(), box.top() + kRadius);
    path.arcTo(QRectF(box.left(), box.top(), 2 * kRadius, 2 * kRadius), 180, -90);
    path.closeSubpath();
    return path;
}

// A frameless bubble gets a colour with zero alpha, which paintFooter tests to tell that there is
// no fill to read against.
QColor fillOf(const BubbleRow& row) {
    switch (row.fill) {
        case BubbleFill::None: return Qt::transparent;
        case BubbleFill::Ai: return AppColors::aiBubble();
        case BubbleFill::Mine: return AppColors::ownBubble(row.ownColour);
        case BubbleFill::Theirs: break;
    }
    return AppColors::surface();
}

void paintChip(QPainter& p, const Geometry& g, const BubbleRow& row) {
    const bool call = row.form == BubbleForm::CallLog;
    QPainterPath chip;
    chip.addRoundedRect(g.frame, kChipRadius, kChipRadius);
    p.fillPath(chip, call ? AppColors::surface() : AppColors::notice());
    if (call) {
        Icon icon = row.callVideo ? Icon::Videocam : Icon::Call;
        // A missed call replaces the plain icon, still keeping video and voice apart.
        if (row.callMissed) icon = row.callVideo ? Icon::MissedVideoCall : Icon::CallMissed;
        drawIcon(p, icon, 14, g.chipIcon, row.callMissed ? AppColors::danger() : AppColors::muted());
    }
    // Set after drawIcon, which leaves its own pen behind, and before the words, which are drawn
    // in the current pen.
    p.setPen(call ? AppColors::muted() : AppColors::noticeInk());
    g.chipWords->draw(p, g.chipText.topLeft());
    if (!g.chipCall.isNull()) {
        p.setFont(bold(AppFonts::bubbleSmall()));
        p.setPen(AppColors::primary());
        p.drawText(g.chipCall, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Call"));
    }
}

void paintPiece(QPainter& p, const QRectF& box, const BubblePiece& piece) {
    if (piece.kind == BubblePieceKind::Sticker) {
        // A built-in sticker is drawn here; a sticker picture is drawn over its place once it has come
        // (its detail says how the fetch went), a smiling face standing in meanwhile.
        if (StickerBook::isBuiltIn(piece.title)) {
            sticker_pictures::paintBuiltIn(p, box, piece.title);
        } else if (piece.detail != QLatin1String("ready")) {
            const Icon icon = piece.detail == QLatin1String("failed") ? Icon::BrokenImage : Icon::Mood;
            drawIcon(p, icon, 48, QRectF(box.center().x() - 24, box.center().y() - 24, 48, 48), AppColors::muted());
        }
        return;
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 10, 10);
    p.fillPath(shape, AppColors::ground());
    const QFont title = pieceTitleFont();
    const QRectF icon(box.left() + kPiecePad, box.top() + kPiecePad, 18, 18);
    drawIcon(p, pieceIcon(piece.kind), 18, icon, AppColors::primary());
    const qreal textLeft = icon.right() + 8;
    const qreal textWidth = box.right() - kPiecePad - textLeft;
    const QFontMetricsF titleMetrics(title);
    p.setFont(title);
    p.setPen(AppColors::ink());
    const QString heading = piece.title.isEmpty() ? pieceWord(piece.kind) : piece.title;
    // Newlines become spaces because the title has one line only, and it is cut with an ellipsis
    // at the box's padding. The detail below is treated alike.
    p.drawText(QRectF(textLeft, box.top() + kPiecePad, textWidth, lineHeight(title)), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(QString(heading).replace(u'\n', u' '), Qt::ElideRight, textWidth));
    const QFont small = AppFonts::bubbleSmall();
    p.setFont(small);
    p.setPen(AppColors::muted());
    const QString detail = piece.detail.isEmpty() ? pieceWord(piece.kind) : piece.detail;
    p.drawText(QRectF(textLeft, box.top() + kPiecePad + lineHeight(title) + kGap, textWidth, lineHeight(small)),
               Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(small).elidedText(QString(detail).replace(u'\n', u' '), Qt::ElideRight, textWidth));
}

void paintContact(QPainter& p, const Geometry& g, const BubbleContact& contact) {
    QPainterPath shape;
    shape.addRoundedRect(g.contact, 10, 10);
    p.fillPath(shape, AppColors::ground());
    const QRectF avatar(g.contact.left() + kContactPad, g.contact.top() + kContactPad, kContactAvatar, kContactAvatar);
    Avatar::paintShape(p, avatar, contact.initials, QColor::fromRgba(contact.colour), false);
    const qreal textLeft = avatar.right() + 10;
    const qreal textWidth = g.contact.right() - kContactPad - textLeft;
    const QFont name = AppFonts::strong();
    const QFont small = AppFonts::bubbleSmall();
    const qreal textHeight = lineHeight(name) + lineHeight(small);
    // Centres the two text lines against the avatar. Lines of 20 and 15 make 35, so the name
    // starts 1.5 below the avatar's top. Both lines count even when there is no username.
    const qreal top = avatar.top() + (kContactAvatar - textHeight) / 2;
    p.setFont(name);
    p.setPen(AppColors::ink());
    p.drawText(QRectF(textLeft, top, textWidth, lineHeight(name)), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(name).elidedText(contact.name, Qt::ElideRight, textWidth));
    if (!contact.username.isEmpty()) {
        p.setFont(small);
        p.setPen(AppColors::muted());
        p.drawText(QRectF(textLeft, top + lineHeight(name), textWidth, lineHeight(small)),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(small).elidedText(u'@' + contact.username, Qt::ElideRight, textWidth));
    }
    // Null when the contact has no message button, as bubbleGeometry then leaves it unset.
    if (!g.contactButton.isNull()) {
        const QRectF icon(g.contactButton.left() + 4, g.contactButton.center().y() - 8, 16, 16);
        drawIcon(p, Icon::ChatBubbleOutline, 16, icon, AppColors::primary());
        p.setFont(AppFonts::button());
        p.setPen(AppColors::primary());
        p.drawText(QRectF(icon.right() + 6, g.contactButton.top(), g.contactButton.right() - icon.right() - 6,
                          g.contactButton.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Message"));
    }
}

QColor fillOf(const BubbleRow& row);

void paintFooter(QPainter& p, const Geometry& g, const BubbleRow& row) {
    // The footer reads on whatever fill the bubble has, a picked own-bubble colour too.
    const QColor fill = fillOf(row);
    auto inkOf = [&](Ink ink) {
        // Only muted ink is adjusted, and only against an opaque fill. The other inks carry a
        // meaning by their colour and stay as they are.
        return ink == Ink::Muted && fill.alpha() == 255 ? AppColors::readableOn(colourOf(ink), fill) : colourOf(ink);
    };
    qreal x = g.footer.left();
    const qreal top = g.footer.top();
    p.save();
    // Cuts off items that run past a footer capped at the content limit, with 2 units of slack
    // above and below. The save and restore around it keep the clip from reaching the rest of the
    // bubble.
    p.setClipRect(g.footer.adjusted(0, -2, 0, 2));
    for (const FooterItem& item : *g.footerItems) {
        x += item.gapBefore;
        const QRectF box(x, top, item.width, kFooterHeight);
        switch (item.kind) {
            case FooterItem::IconItem: drawIcon(p, item.icon, item.iconSize, box, inkOf(item.ink)); break;
            case FooterItem::TextItem:
                p.setFont(item.font);
                p.setPen(inkOf(item.ink));
                p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, item.text);
                break;
            case FooterItem::RingsItem:
                // Centred by hand, because the rings are placed by their top left corner and not
                // by a box.
                ReceiptRings::paint(p, QPointF(x, top + (kFooterHeight - ReceiptRings::kHeight) / 2), row.footer.rings);
                break;
        }
        x += item.width;
    }
    p.restore();
}

// Paints from back to front: the fill and outline, the content from top to bottom, then the
// reactions, which overlap the frame's lower edge and so have to come last.
void paintBubble(QPainter& p, const Geometry& g, const BubbleRow& row, const BubbleState& state) {
    const QPainterPath frame = framePath(g.frame, row.mine);
    if (row.fill != BubbleFill::None) p.fillPath(frame, fillOf(row));
    // The wipe outline takes precedence, so a highlighted message that has it shows no highlight.
    // Both outlines are drawn for frameless bubbles too.
    if (row.footer.wipe) {
        p.strokePath(frame, QPen(kWipeColour, kWipeBorder));
    } else if (state.highlighted) {
        p.strokePath(frame, QPen(kAmber, kHighlightBorder));
    }
    if (!row.sender.isEmpty()) {
        const QFont font = AppFonts::bubbleSender();
        p.setFont(font);
        p.setPen(senderLineColour(row.senderColour, AppColors::dark()));
        p.drawText(g.sender, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(font).elidedText(row.sender, Qt::ElideRight, g.sender.width()));
    }
    if (row.forwarded) {
        const QRectF icon(g.forwarded.left(), g.forwarded.center().y() - 6.5, 13, 13);
        drawIcon(p, row.forwardedMany ? Icon::FastForward : Icon::Forward, 13, icon, AppColors::muted());
        const QFont font = italic(AppFonts::bubbleSmall());
        p.setFont(font);
        p.setPen(AppColors::muted());
        p.drawText(QRectF(icon.right() + 4, g.forwarded.top(), g.forwarded.right() - icon.right() - 4,
                          g.forwarded.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   row.forwardedMany ? QStringLiteral("Forwarded many times") : QStringLiteral("Forwarded"));
    }
    if (row.quote) {
        QPainterPath box;
        box.addRoundedRect(g.quote, 6, 6);
        QColor shade = AppColors::primary();
        shade.setAlphaF(0.08);
        p.fillPath(box, shade);
        p.save();
        // The bar is a plain rectangle; the clip gives its left corners the rounding of the quote
        // box.
        p.setClipPath(box);
        p.fillRect(QRectF(g.quote.left(), g.quote.top(), kQuoteBar, g.quote.height()), AppColors::primary());
        p.restore();
        const QFont title = bold(AppFonts::bubbleSmall());
        const qreal textLeft = g.quote.left() + kQuoteBar + kQuotePad;
        const qreal picture = row.quote->status ? StatusQuotePicture::kGap + StatusQuotePicture::kSide : 0;
        // Has to leave out the same picture room as the layout did, or the title would run under
        // the status picture.
        const qreal textWidth = g.quote.right() - kQuotePad - textLeft - picture;
        if (row.quote->status) {
            const qreal side = StatusQuotePicture::kSide;
            row.quote->status->paint(p, QRectF(g.quote.right() - kQuotePad - side,
                                               g.quote.top() + (g.quote.height() - side) / 2, side, side));
        }
        p.setFont(title);
        p.setPen(AppColors::primary());
        p.drawText(QRectF(textLeft, g.quote.top() + kQuotePad, textWidth, lineHeight(title)),
                   Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(title).elidedText(row.quote->title, Qt::ElideRight, textWidth));
        p.setPen(AppColors::muted());
        g.quoteText->draw(p, QPointF(textLeft, g.quote.top() + kQuotePad + lineHeight(title)));
    }
    // A link preview with its data is drawn as a card. Another piece that has a size is left blank
    // here, because a live element covers its place.
    for (int i = 0; i < row.pieces.size(); ++i) {
        if (row.pieces[i].kind == BubblePieceKind::LinkPreview && row.linkPreview)
            PreviewCardView::paint(p, g.pieces[i], *row.linkPreview);
        else if (row.pieces[i].size.isEmpty())
            paintPiece(p, g.pieces[i], row.pieces[i]);
    }
    if (row.contact) paintContact(p, g, *row.contact);
    if (g.bodyText) {
        p.setPen(row.noticeBody ? AppColors::muted() : AppColors::ink());
        g.bodyText->draw(p, g.body.topLeft());
    }
    if (g.richBody) g.richBody->draw(p, g.body.topLeft(), AppColors::ink());
    paintFooter(p, g, row);
    if (!g.reactions.isNull()) {
        QPainterPath chip;
        // Moved in by half a unit, so that the outline, 1 wide and centred on the path, stays
        // inside the rectangle.
        chip.addRoundedRect(g.reactions.adjusted(0.5, 0.5, -0.5, -0.5), kReactionRadius, kReactionRadius);
        p.fillPath(chip, AppColors::surface());
        p.strokePath(chip, QPen(AppColors::line(), 1));
        p.setPen(AppColors::ink());
        g.reactionText->draw(p, g.reactions.topLeft() + QPointF(kReactionPadX, kReactionPadY));
    }
}

}  // namespace

const QString BubblePainter::kOldSealTip = QStringLiteral(
    "Sent with older protection: one of their devices isn't on the newest yet. Still end-to-end encrypted.");

// Decides what a click or long press on a row does. Chips answer only a plain click, and only when
// they can be called; a pending bubble answers nothing.
BubbleAction bubbleActionFor(const BubbleRow& row, const BubbleState& state, BubbleInput input,
                             Qt::KeyboardModifiers modifiers) {
    if (row.form != BubbleForm::Bubble) {
        return input == BubbleInput::Click && row.form == BubbleForm::CallLog && row.callable ? BubbleAction::Call
                                                                                                 : BubbleAction::None;
    }
    if (row.pending) return BubbleAction::None;
    switch (input) {
        case BubbleInput::Click:
            // Checked before the failed state, so during selection a click on a failed own message
            // selects it and does not open its menu.
            if (state.selecting || modifiers.testFlag(Qt::ShiftModifier)) return BubbleAction::ToggleSelect;
            return row.mine && row.failed ? BubbleAction::FailedMenu : BubbleAction::None;
        case BubbleInput::LongPress: return BubbleAction::ToggleSelect;
        case BubbleInput::SecondaryClick:
            return state.selecting ? BubbleAction::ToggleSelect : BubbleAction::PointerMenu;
    }
    return BubbleAction::None;
}

bool hoverArrowShown(const BubbleRow& row, const BubbleState& state) {
    return row.form == BubbleForm::Bubble && !row.pending && !state.selecting;
}

// Uses the same form and pending tests as markShown, so a bubble that shows a check mark is one
// that can be selected.
bool bubbleSelectable(const BubbleRow& row) {
    return row.form == BubbleForm::Bubble && !row.pending;
}

QSize BubblePainter::sizeFor(const BubbleRow& row, int width) {
    // Rounded up, so a row 57.2 high gets 58 and its last part is not cut off.
    return {width, int(std::ceil(geometryOf(row, width).height))};
}

void BubblePainter::paint(QPainter* painter, const QRect& rect, const BubbleRow& row, const BubbleState& state) {
    // The geometry follows the width of rect, so it has to be the width given to sizeFor for the
    // painted row to fit its height.
    const Geometry g = geometryOf(row, rect.width());
    painter->save();
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter->translate(rect.topLeft());
    if (row.form == BubbleForm::Bubble) {
        if (markShown(row)) {
            // Centred in the gutter, (36 - 22) / 2 = 7 from the left edge, and level with the
            // middle of the frame. It stays at the left for own bubbles too.
            const QRectF mark((kMarkGutter - kMark) / 2, g.frame.center().y() - kMark / 2, kMark, kMark);
            paintCheckMark(*painter, mark, state.selected);
        }
        paintBubble(*painter, g, row, state);
    } else
        paintChip(*painter, g, row);
    painter->restore();
}

qreal BubblePainter::contentWidth(const BubbleRow& row, int width) {
    return contentLimit(row, width);
}

void BubblePainter::forgetLaidOutRows() {
    // Otherwise a row leaves the store only when a changed one replaces it or newer rows push it
    // out.
    LaidOutRows::instance().clear();
}

QRectF BubblePainter::frameRect(const BubbleRow& row, const QRect& rect) {
    return geometryOf(row, rect.width()).frame.translated(rect.topLeft());
}

QRectF BubblePainter::pieceRect(const BubbleRow& row, const QRect& rect, int piece) {
    const Geometry g = geometryOf(row, rect.width());
    // Chips have no piece rectangles, so any index on them ends here with a null rectangle, as
    // does -1.
    if (piece < 0 || piece >= g.pieces.size()) return {};
    return g.pieces[piece].translated(rect.topLeft());
}

QRectF BubblePainter::reactionChipRect(const BubbleRow& row, const QRect& rect) {
    const Geometry g = geometryOf(row, rect.width());
    return g.reactions.isNull() ? QRectF() : g.reactions.translated(rect.topLeft());
}

// Tests the parts from the most specific to the whole frame and returns the first that holds the
// point. Absent parts have null rectangles, which contain no point, so they need no check of their
// own.
BubbleHit BubblePainter::hitTest(const BubbleRow& row, const QRect& rect, const QPoint& point) {
    const Geometry g = geometryOf(row, rect.width());
    const QPointF at = QPointF(point - rect.topLeft());
    if (row.form == BubbleForm::CallLog && row.callable && g.frame.contains(at)) return {BubbleHitKind::CallChip};
    if (row.form != BubbleForm::Bubble) return {};
    // Comes before the frame test, because most of the chip can hang below the frame and would
    // otherwise count as a miss.
    if (g.reactions.contains(at)) return {BubbleHitKind::ReactionChip};
    if (!g.frame.contains(at)) return {};
    if (g.contactButton.contains(at)) return {BubbleHitKind::ContactMessage};
    for (int i = 0; i < g.pieces.size(); ++i)
        if (g.pieces[i].contains(at)) return {BubbleHitKind::Piece, i};
    if (g.oldSeal.contains(at)) return {BubbleHitKind::OldSeal};
    if (g.richBody && g.body.contains(at)) {
        // MessageBody knows only its own coordinates, so the point is moved to the body's top left
        // before it is asked.
        const QPointF inBody = at - g.body.topLeft();
        if (g.richBody->readMoreRect().contains(inBody)) return {BubbleHitKind::ReadMore};
        if (const QString link = g.richBody->linkAt(inBody); !link.isEmpty())
            return {BubbleHitKind::Link, -1, link};
    }
    return {BubbleHitKind::Frame};
}

QString BubblePainter::tooltipAt(const BubbleRow& row, const QRect& rect, const QPoint& point) {
    return hitTest(row, rect, point).kind == BubbleHitKind::OldSeal ? kOldSealTip : QString();
}

// The clock and an empty tail have no words; accessibleLabel leaves out an empty label.
QString BubblePainter::footerStateLabel(const BubbleRow& row) {
    switch (row.footer.tail) {
        case BubbleTail::NotSent: return QStringLiteral("Not sent");
        case BubbleTail::Rings: return ReceiptRings::labelFor(row.footer.rings);
        case BubbleTail::Clock:
        case BubbleTail::None: break;
    }
    return {};
}

// Reads the bubble out from top to bottom, joined with commas. A forwarded message "Hi", edited
// and stamped 10:05, becomes "Forwarded, Hi, Edited 10:05". Absent parts add nothing, so no
// doubled commas appear.
QString BubblePainter::accessibleLabel(const BubbleRow& row) {
    if (row.form == BubbleForm::CallLog && row.callable) return row.chipText + QStringLiteral(". Call again");
    if (row.form != BubbleForm::Bubble) return row.chipText;
    QStringList parts;
    if (!row.sender.isEmpty()) parts << row.sender;
    if (row.forwarded) parts << (row.forwardedMany ? QStringLiteral("Forwarded many times") : QStringLiteral("Forwarded"));
    if (row.quote) parts << row.quote->title + QStringLiteral(": ") + row.quote->text;
    for (const BubblePiece& piece : row.pieces)
        parts << (piece.title.isEmpty() ? pieceWord(piece.kind) : pieceWord(piece.kind) + QStringLiteral(": ") + piece.title);
    if (row.contact) {
        QString card = QStringLiteral("Contact: ") + row.contact->name;
        if (!row.contact->username.isEmpty()) card += QStringLiteral(", @") + row.contact->username;
        parts << card;
    }
    if (!row.body.isEmpty()) parts << row.body;
    if (row.footer.oldSeal) parts << QStringLiteral("Older protection");
    parts << (row.footer.edited ? QStringLiteral("Edited ") : QString()) + row.footer.time;
    if (const QString state = footerStateLabel(row); !state.isEmpty()) parts << state;
    if (!row.footer.readCount.isEmpty()) parts << row.footer.readCount;
    if (!row.reactionWords.isEmpty()) parts << row.reactionWords;
    return parts.join(QStringLiteral(", "));
}

// Offers the menu sheet for both tap and long press, and selecting only while selection mode is
// on. This differs from bubbleActionFor, where a long press toggles the selection.
BubbleAccessActions BubblePainter::accessibleActions(const BubbleRow& row, const BubbleState& state) {
    BubbleAccessActions actions;
    if (row.form == BubbleForm::CallLog && row.callable) actions.tap = {BubbleAction::Call, QStringLiteral("Call")};
    if (row.form != BubbleForm::Bubble || row.pending) return actions;
    const QString options = QStringLiteral("message options");
    if (state.selecting)
        actions.tap = {BubbleAction::ToggleSelect, state.selected ? QStringLiteral("unselect") : QStringLiteral("select")};
    else
        actions.tap = {BubbleAction::MenuSheet, options};
    actions.longPress = {BubbleAction::MenuSheet, options};
    return actions;
}

std::optional<bool> BubblePainter::accessibleSelected(const BubbleRow& row, const BubbleState& state) {
    // No value means that selection does not apply now, which is different from an unselected
    // bubble in selection mode.
    if (row.form != BubbleForm::Bubble || !state.selecting) return std::nullopt;
    return state.selected;
}

// Names the controls a row currently shows. Most keys end in the row's id to tell rows apart; the
// highlight and forwarded keys are the same for every row.
QStringList BubblePainter::controlKeys(const BubbleRow& row, const BubbleState& state) {
    QStringList keys;
    if (row.form == BubbleForm::CallLog) return {QStringLiteral("call-again-") + row.id};
    if (row.form != BubbleForm::Bubble) return keys;
    if (state.highlighted) keys << QStringLiteral("lit-message");
    if (row.forwarded) keys << QStringLiteral("fwd-label");
    for (const BubblePiece& piece : row.pieces)
        if (piece.kind == BubblePieceKind::ChannelLink) keys << QStringLiteral("chlink-") + row.id;
    if (row.footer.going) keys << QStringLiteral("going-") + row.id;
    if (row.footer.oldSeal) keys << QStringLiteral("old-seal-") + row.id;
    return keys;
}
