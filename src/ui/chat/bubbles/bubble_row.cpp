/*
 * Turns one stored message, with its chat and list context, into a BubbleRow of ready-made labels,
 * pieces, colours and flags for painting. buildBubbleRow drives the work: call logs and system
 * notices return early as chips, while other kinds gather sender, quote, content, footer,
 * reactions and fill through the local helpers. The message's raw JSON is read through small
 * accessors that turn absent or null values into nothing, and the helpers then pick fallback
 * words. The exported helpers for width, colour and rings can also be called on their own. No
 * state is kept between calls except an empty chat that stands in when the context has none.
 */
#include "ui/chat/bubbles/bubble_row.h"

#include <algorithm>

#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "ui/chat/bubbles/reaction_words.h"
#include "ui/theme/app_colors.h"

namespace {

// The wide share applies only above this width, so a bubble narrows as the window crosses it: 840
// gives 655.2, while 841 gives about 378.
constexpr qreal kWideWindow = 840;
constexpr qreal kWideShare = 0.45;
constexpr qreal kNarrowShare = 0.78;
constexpr qreal kPaneShare = 0.8;

// The text of a value that is present and not null.
std::optional<QString> textOf(const Json& map, std::string_view key) {
    const Json* value = json::find(map, key);
    if (!value || value->is_null()) return std::nullopt;
    return json::text(*value);
}

// The text of a value, or nothing when it is absent, null or empty.
std::optional<QString> filledText(const Json& map, std::string_view key) {
    std::optional<QString> text = textOf(map, key);
    if (text && text->isEmpty()) return std::nullopt;
    return text;
}

std::optional<qint64> myMember(const ChatInfo& chat) {
    return json::optInt(chat.local(), "my_member");
}

// An AI message gets a line even when it is mine, but "asked by" is added only for other people's.
// A missing or empty label falls back to "✨ AI". Elsewhere the line is empty for my messages and
// in direct chats.
QString senderLine(const Msg& msg, const ChatInfo& chat) {
    if (msg.kind() == u"ai") {
        QString line = QStringLiteral("✨ ") + msg.label().value_or(QString());
        if (!msg.label() || msg.label()->isEmpty()) line = QStringLiteral("✨ AI");
        if (!msg.mine()) line += QStringLiteral(" · asked by ") + chat.memberName(msg.fromMember());
        return line;
    }
    if (msg.mine() || chat.type() == u"direct") return {};
    return chat.memberName(msg.fromMember());
}

// A present "in" decides the title before the quote's author is looked at: "status" has its own
// wording, and other text is appended as the place the private reply came from. "You" needs both
// member ids to be known and equal; otherwise the chat supplies the name.
BubbleQuote quoteOf(const Json& quote, const ChatInfo& chat) {
    BubbleQuote shown;
    const std::optional<QString> in = textOf(quote, "in");
    if (in && *in == u"status") {
        shown.title = QStringLiteral("Reply to a status");
    } else if (in) {
        shown.title = QStringLiteral("Replying privately · ") + *in;
    } else {
        const std::optional<qint64> from = json::optInt(quote, "from");
        const std::optional<qint64> me = myMember(chat);
        shown.title = from && me && *from == *me ? QStringLiteral("You") : chat.memberName(from);
    }
    shown.text = textOf(quote, "b").value_or(QString());
    shown.status = StatusQuotePicture::of(quote);
    return shown;
}

BubbleContact contactOf(const Json& contact, const QString& myUsername) {
    BubbleContact card;
    const std::optional<QString> username = filledText(contact, "u");
    // Empty strings count as missing here, so the name falls from "n" to the username and then to
    // "Contact". The initials and colour derive from that final name.
    card.name = filledText(contact, "n").value_or(username.value_or(QStringLiteral("Contact")));
    card.username = username.value_or(QString());
    card.initials = initialsOf(card.name);
    card.colour = colourFor(card.name);
    // No button on a card without a username, or on my own card.
    card.messageButton = !card.username.isEmpty() && card.username != myUsername;
    return card;
}

// The stand-in of a media piece: its file name (else its kind) and its size.
BubblePiece mediaPiece(const Msg& msg, const Json& media) {
    QString detail;
    if (const std::optional<qint64> size = json::optInt(media, "size"); size && *size > 0)
        detail = sizeLabel(*size);
    return {BubblePieceKind::Media, filledText(media, "name").value_or(msg.kind()), detail};
}

// The order of the appends is the order of the list. A sticker suppresses the media piece, but big
// file, poll and link pieces are tested independently and can follow it.
QList<BubblePiece> piecesOf(const Msg& msg, const BubbleContext& context) {
    QList<BubblePiece> pieces;
    const QString kind = msg.kind();
    if (kind == u"sticker")
        pieces << BubblePiece{BubblePieceKind::Sticker, msg.sticker().value_or(QString()), {}};
    else if (const std::optional<Json> media = msg.media())
        pieces << mediaPiece(msg, *media);
    if (kind == u"bigfile") {
        QString name;
        if (const Json* manifest = json::find(msg.row(), "bf")) name = json::string(*manifest, "name");
        pieces << BubblePiece{BubblePieceKind::BigFile, name.isEmpty() ? QStringLiteral("File") : name, {}};
    }
    if (const std::optional<Json> poll = msg.poll()) {
        const BubblePieceKind pieceKind = kind == u"event" ? BubblePieceKind::Event : BubblePieceKind::Poll;
        pieces << BubblePiece{pieceKind, textOf(*poll, "q").value_or(QString()), {}};
    }
    // The contact card comes next; it is the row's own (see BubbleRow::contact).
    const QString text = msg.undecryptable() ? QString() : msg.body();
    const Json* preview = json::find(msg.row(), "lp");
    const bool previewCard = preview && preview->is_object();
    // A channel link wins over a stored preview, so a message never gets both cards. Undecryptable
    // messages pass an empty text and so skip the callback, which is itself optional.
    const bool channelLink = context.hasChannelLink && !text.isEmpty() && context.hasChannelLink(text);
    if (channelLink)
        pieces << BubblePiece{BubblePieceKind::ChannelLink, text, {}};
    else if (previewCard)
        pieces << BubblePiece{BubblePieceKind::LinkPreview,
                              filledText(*preview, "t").value_or(textOf(*preview, "u").value_or(QString())),
                              filledText(*preview, "s").value_or(textOf(*preview, "d").value_or(QString()))};
    return pieces;
}

// The first line of the trimmed body with its first "📍 " taken out.
QString pinCardLabel(const QString& body) {
    // Trimming first keeps leading blank lines from becoming the label: "\n📍 Harbour\nmore" gives
    // "Harbour".
    QString line = body.trimmed().section(u'\n', 0, 0);
    const QString mark = QStringLiteral("📍 ");
    if (const qsizetype at = line.indexOf(mark); at >= 0) line.remove(at, mark.size());
    return line;
}

// Decides whether two neighbours join into one run. Chips never join, and both messages must be on
// the same side, from the same member when they are not mine, and on the same calendar date. The
// time gap does not count, so 23:59 and 00:01 stay apart.
bool sameRun(const Msg& a, const Msg& b) {
    const auto bubble = [](const Msg& m) { return m.kind() != u"system" && m.kind() != u"callog"; };
    if (!bubble(a) || !bubble(b) || a.mine() != b.mine()) return false;
    if (!a.mine() && a.fromMember() != b.fromMember()) return false;
    return a.at().date() == b.at().date();
}

BubbleFooter footerOf(const Msg& msg, const ChatInfo& chat) {
    BubbleFooter footer;
    footer.starred = msg.starred();
    footer.kept = msg.kept();
    footer.wipe = msg.wipeMark();
    const Json* readAt = json::find(msg.row(), "read_at");
    // Needs both a read time and an expiry; a message that expires but is still unread is not
    // marked.
    footer.going = readAt && !readAt->is_null() && msg.expires().has_value();
    footer.oldSeal = json::flag(msg.row(), "old_seal");
    footer.edited = msg.edited();
    footer.time = clockLabel(msg.at());
    if (msg.mine()) {
        // Pending is tested before failed, so a message carrying both shows the clock.
        if (json::flag(msg.row(), "pending")) {
            footer.tail = BubbleTail::Clock;
        } else if (msg.failed()) {
            footer.tail = BubbleTail::NotSent;
        } else {
            footer.tail = BubbleTail::Rings;
            footer.rings = ringCountFor(msg, chat);
        }
    }
    // My message's read count at tick level 4, out of the members it went to; a count that is not a
    // number, or one whose member count is not known yet, shows nothing (no "2/?").
    const std::optional<qint64> readCount = msg.readCount();
    const std::optional<qint64> members = msg.memberCount();
    if (msg.mine() && json::optInt(chat.row(), "tick_level") == 4 && readCount && members)
        footer.readCount = QString::number(*readCount) + u'/' + QString::number(*members);
    return footer;
}

}  // namespace

qreal maxBubbleWidth(qreal windowWidth, std::optional<qreal> paneWidth) {
    // For example, a window of 1000 allows 450, and a pane of 500 then lowers that to 400.
    qreal width = windowWidth * (windowWidth > kWideWindow ? kWideShare : kNarrowShare);
    if (paneWidth) width = std::min(width, *paneWidth * kPaneShare);
    return std::max<qreal>(width, 0);
}

// Gives the stored choice when it is an integer from 1 to 6, and 0 for anything else. The type is
// checked before the value is read, so a string or fraction also gives 0.
int ownBubbleChoice(const ChatInfo& chat) {
    const Json* value = json::find(chat.local(), "bubble");
    if (!value || !value->is_number_integer()) return 0;
    const qint64 choice = value->get<qint64>();
    return choice >= 1 && choice <= 6 ? int(choice) : 0;
}

QColor myBubbleColour(const ChatInfo& chat) {
    return AppColors::ownBubble(ownBubbleChoice(chat));
}

int ringCountFor(const Msg& msg, const ChatInfo& chat) {
    if (!msg.mine() || json::flag(msg.row(), "pending")) return 0;
    const std::optional<qint64> level = json::optInt(chat.row(), "tick_level");
    // The chat's tick level caps the rings: absent or above 2 allows 3, and a negative one counts
    // as 0, which also keeps the clamp's bounds in order. With status 3, level 1 gives 1 ring and
    // level 4 gives 3.
    const qint64 highest = !level || *level > 2 ? 3 : std::max<qint64>(*level, 0);
    return int(std::clamp<qint64>(msg.status(), 0, highest));
}

QColor senderLineColour(quint32 nameColour, bool dark) {
    const QColor colour = QColor::fromRgba(nameColour);
    if (!dark) return colour;
    // Moves each channel 55% of the way to 255, so 100 becomes 185 and 255 stays put.
    const auto towardsWhite = [](int channel) { return qRound(channel + (255 - channel) * 0.55); };
    return QColor(towardsWhite(colour.red()), towardsWhite(colour.green()), towardsWhite(colour.blue()),
                  colour.alpha());
}

BubbleRow buildBubbleRow(const Msg& msg, const BubbleContext& context, const Msg* previous, const Msg* next) {
    // Static, because the reference below may point at it for the whole call.
    static const ChatInfo noChat{Json::object()};
    const ChatInfo& chat = context.chat ? *context.chat : noChat;
    BubbleRow row;
    row.id = textOf(msg.row(), "id").value_or(QString());
    row.mine = msg.mine();
    row.pending = json::flag(msg.row(), "pending");
    row.failed = msg.failed();
    row.maxWidth = maxBubbleWidth(context.windowWidth, context.paneWidth);
    const QString kind = msg.kind();

    if (kind == u"callog") {
        row.form = BubbleForm::CallLog;
        row.callMissed = json::flag(msg.row(), "missed");
        row.callVideo = json::flag(msg.row(), "video");
        // A call chip offers calling again only when the chat is neither a request nor solo.
        row.callable = !chat.isRequest() && !chat.solo();
        row.chipText = msg.body() + QStringLiteral(" · ") + clockLabel(msg.at());
        return row;
    }
    if (kind == u"system") {
        row.form = BubbleForm::System;
        if (json::flag(msg.row(), "plain"))
            row.chipText = msg.body();
        else
            row.chipText = (msg.mine() ? QStringLiteral("You") : chat.memberName(msg.fromMember())) + u' ' +
                           msg.body();
        return row;
    }

    row.form = BubbleForm::Bubble;
    row.sender = senderLine(msg, chat);
    // The colour comes from the whole line, including the AI mark and "asked by" text, not from
    // the member's name alone.
    row.senderColour = row.sender.isEmpty() ? 0 : colourFor(row.sender);
    row.forwarded = msg.forwarded();
    row.forwardedMany = msg.forwardedMany();
    if (const std::optional<Json> quote = msg.reply()) row.quote = quoteOf(*quote, chat);

    // A deleted message shows only the notice as its content: no pieces, contact or link preview
    // are filled in.
    if (msg.deleted()) {
        row.body = msg.adminDeleted() ? QStringLiteral("Deleted by an admin")
                                      : QStringLiteral("This message was deleted");
        row.noticeBody = true;
    } else {
        row.pieces = piecesOf(msg, context);
        if (const std::optional<Json> contact = msg.contact()) row.contact = contactOf(*contact, context.myUsername);
        const QString body = msg.body();
        // The pin card replaces the text, so the body stays empty and the place is not shown
        // twice. Only readable messages of kind "text" qualify.
        if (kind == u"text" && !msg.undecryptable() && context.isPin && context.isPin(body)) {
            row.pieces << BubblePiece{BubblePieceKind::Pin, pinCardLabel(body), {}};
        } else if (!body.isEmpty()) {
            row.body = body;
            row.noticeBody = msg.undecryptable();
        }
    }
    // Copies the preview data only if piecesOf chose that card, so a channel link leaves it unset.
    for (const BubblePiece& piece : row.pieces)
        if (piece.kind == BubblePieceKind::LinkPreview) row.linkPreview = json::optObject(msg.row(), "lp");
    row.bodyOpen = context.opened && context.opened(row.id);
    row.footer = footerOf(msg, chat);

    const OrderedMap<QString> reactions = msg.reactions();
    row.reactions = reactionSummary(reactions);
    if (!row.reactions.isEmpty()) {
        std::optional<QString> mine;
        // My reaction is looked up under my member id first and then under the key "me", which
        // also covers a chat where my id is unknown.
        if (const std::optional<qint64> me = myMember(chat)) mine = reactions.value(QString::number(*me));
        if (!mine) mine = reactions.value(QStringLiteral("me"));
        row.reactionWords = reactionWords(reactions, mine);
    }

    // Sticker and AI fills are chosen before the side, so they look the same whoever sent them.
    if (kind == u"sticker")
        row.fill = BubbleFill::None;
    else if (kind == u"ai")
        row.fill = BubbleFill::Ai;
    else
        row.fill = msg.mine() ? BubbleFill::Mine : BubbleFill::Theirs;
    row.ownColour = ownBubbleChoice(chat);
    // A null neighbour, as at either end of the list, never joins.
    row.joinsPrevious = previous && sameRun(*previous, msg);
    row.joinsNext = next && sameRun(msg, *next);
    return row;
}
