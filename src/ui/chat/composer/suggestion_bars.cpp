/*
 * Offers emojis after ":" and members after "@" in a strip above the composer. refresh takes the
 * text before the caret, looks for a query in it and builds the matching strip, or keeps the
 * current one when the query is unchanged. A click works out an Edit from the text and caret of
 * that moment, and apply puts it into the field and refreshes again. The functions in the
 * suggestions namespace are plain text work without widgets; SuggestionBars owns one strip at a
 * time and is hidden without one.
 */
#include "ui/chat/composer/suggestion_bars.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/json.h"
#include "core/chat/emoji_names.h"
#include "core/chat/labels.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/kit/avatars.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace suggestions {

namespace {

constexpr qsizetype kMostMembers = 8;

// Without a selection the caret is the shared position, held within the text. With a selection or
// an invalid position the end of the text stands in for it.
int caretOf(const QString& text, int start, int end) {
    if (start >= 0 && end >= 0 && start == end) return std::clamp(start, 0, int(text.size()));
    return int(text.size());
}

}  // namespace

// Follows the same rule as caretOf. The two must agree: the query is found in this text, and the
// edit is later measured back from that caret.
QString beforeCaret(const QString& text, int start, int end) {
    if (start >= 0 && end >= 0 && start == end) return text.left(std::clamp(start, 0, int(text.size())));
    return text;
}

std::optional<QString> emojiQuery(const QString& before) {
    // The colon must open the text or follow whitespace, and at least two characters must reach up
    // to the caret. "see :sm" gives "sm", while ":s" and "10:30" give nothing.
    static const QRegularExpression shape(QStringLiteral("(^|\\s):([A-Za-z0-9_]{2,})$"));
    const QRegularExpressionMatch match = shape.match(before);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(2);
}

// Unlike an emoji query this one may be empty: a lone "@" already opens the list. An "@" inside a
// word, as in a mail address, does not count. Direct and solo chats have no mentions.
std::optional<QString> mentionQuery(const ChatInfo& chat, const QString& before) {
    if (chat.type() == u"direct" || chat.solo()) return std::nullopt;
    static const QRegularExpression shape(QStringLiteral("(^|\\s)@([A-Za-z0-9_.]*)$"));
    const QRegularExpressionMatch match = shape.match(before);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(2);
}

// The query must be the one that stands right before the caret, as its length plus one for the
// colon gives the start. In "hi :smi" with the caret at 7, from is 7 - 3 - 1 = 3. An emoji of two
// UTF-16 units and the space then put the caret at 3 + 3 = 6. Text after the caret is kept.
std::optional<Edit> pickEmoji(const QString& text, int start, int end, const QString& query, const QString& emoji) {
    const int caret = caretOf(text, start, end);
    const int from = caret - int(query.size()) - 1;
    if (from < 0) return std::nullopt;
    const QString inserted = emoji + u' ';
    return Edit{text.left(from) + inserted + text.mid(caret), from + int(inserted.size())};
}

std::optional<Edit> putMention(const QString& text, int start, int end, const QString& name) {
    const int caret = caretOf(text, start, end);
    // Caret 0 is handled apart because lastIndexOf takes -1 as the last character and would find
    // an "@" behind the caret. In "hey @an" with the caret at 7, the "@" is at 4; "anna" gives
    // "hey @anna " and the caret 4 + 6 = 10.
    const qsizetype at = caret > 0 ? text.lastIndexOf(u'@', caret - 1) : -1;
    if (at < 0) return std::nullopt;
    const QString inserted = u'@' + name + u' ';
    return Edit{text.left(at) + inserted + text.mid(caret), int(at + inserted.size())};
}

// Lists members whose username or display name begins with the query, ignoring case, in the chat's
// own order. The user and members without a username are left out, since a mention is written with
// the username.
MentionOffer mentionsFor(const ChatInfo& chat, const QString& query) {
    const QString wanted = query.toLower();
    MentionOffer offer;
    for (const Member& member : chat.members()) {
        if (member.you()) continue;
        const std::optional<QString> username = member.username();
        if (!username || username->isEmpty()) continue;
        const QString display = member.displayName().value_or(QString());
        if (!wanted.isEmpty() && !username->toLower().startsWith(wanted) && !display.toLower().startsWith(wanted))
            continue;
        // The limit is tested after the filters, so members who do not match use up none of the
        // eight places. Leaving the loop still lets the "everyone" offer be decided below.
        if (offer.members.size() >= kMostMembers) break;
        const QString label = display.isEmpty() ? u'@' + *username : display + QStringLiteral(" @") + *username;
        offer.members << MentionChoice{*username, member.name(), label};
    }
    const QString role = chat.myRole();
    // An empty query is a prefix of "everyone" as well, so an owner or admin gets this chip on a
    // bare "@" and on "@ev", but not on "@eva".
    offer.everyone = QStringLiteral("everyone").startsWith(wanted) && (role == u"owner" || role == u"admin");
    return offer;
}

}  // namespace suggestions

namespace {

// One emoji of the emoji bar, at 24 points.
class EmojiItem : public QAbstractButton {
public:
    EmojiItem(const QString& code, const QString& emoji, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("emoji-suggest-") + code);
        setText(emoji);
        setToolTip(u':' + code);
        setAccessibleName(u':' + code);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(AppColors::primarySoft());
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
        }
        p.setFont(AppFonts::withEmoji(AppFonts::font(24)));
        p.setPen(AppColors::ink());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    // The background depends on underMouse(), so entering and leaving each need a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};

// One chip of the mention bar: a small avatar (or the group icon for "@everyone") and the label.
class MentionItem : public QAbstractButton {
public:
    MentionItem(const QString& label, const QString& name, bool everyone, QWidget* parent)
        : QAbstractButton(parent), m_name(name), m_everyone(everyone) {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        // Avatar 22, gap 8 and 24 for the margins. A label 60 wide gives 114: paintEvent starts
        // the text at 6 + 22 + 8 = 36 and allows it 114 - 28 - 18 = 68, which leaves 10 free on
        // the right. A change to either sum has to be matched in the other.
        const int width = QFontMetrics(AppFonts::chip()).horizontalAdvance(label) + 22 + 8 + 24;
        setFixedSize(width, 34);
        Theme::follow(this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(AppColors::line(), 1));
        p.setBrush(underMouse() || isDown() ? AppColors::primarySoft() : AppColors::surface());
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        const QRectF avatar(6, (height() - 22) / 2.0, 22, 22);
        // The chip for everyone is made with an empty name, which is not used for initials or a
        // colour.
        if (m_everyone) {
            p.setFont(AppIcons::font(20));
            p.setPen(AppColors::primary());
            p.drawText(avatar, Qt::AlignCenter, AppIcons::glyph(Icon::Groups));
        } else {
            Avatar::paintShape(p, avatar, initialsOf(m_name), QColor::fromRgba(colourFor(m_name)), false);
        }
        p.setFont(AppFonts::chip());
        p.setPen(AppColors::ink());
        p.drawText(QRectF(avatar.right() + 8, 0, width() - avatar.right() - 18, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    QString m_name;
    bool m_everyone;
};

// A horizontally scrolling strip of the given height.
QScrollArea* stripOf(const QString& key, int height, QHBoxLayout** row) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setFixedHeight(height);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    *row = new QHBoxLayout(inner);
    (*row)->setContentsMargins(12, 0, 12, 0);
    (*row)->setSpacing(6);
    scroll->setWidget(inner);
    // QScrollArea::setWidget turns the background filling on, so it has to be switched off again
    // after the call.
    inner->setAutoFillBackground(false);
    return scroll;
}

}  // namespace

// The bar starts hidden and without a strip. Its layout must remain a QVBoxLayout, because show
// casts to that type.
SuggestionBars::SuggestionBars(ChatScreen* screen, QWidget* parent) : QWidget(parent), m_screen(screen) {
    setObjectName(QStringLiteral("suggestion-bars"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(0);
    hide();
    Theme::follow(this, [this] { update(); });
}

Composer* SuggestionBars::composer() const {
    return m_screen ? m_screen->writer() : nullptr;
}

// The order decides which bar wins: a quick-reply query first, then an emoji, then a mention. It
// also runs after each applied edit, and closes the strip when no query is left or the composer is
// hidden.
void SuggestionBars::refresh() {
    Composer* writer = composer();
    const std::optional<ChatInfo> chat = m_screen ? m_screen->chat() : std::nullopt;
    if (!writer || !chat || writer->isHidden()) {
        show(nullptr);
        return;
    }
    const QTextCursor cursor = writer->field()->textCursor();
    const QString text = writer->text();
    const QString before = suggestions::beforeCaret(text, cursor.selectionStart(), cursor.selectionEnd());
    // A quick-reply query has the composer's own bar, and no other.
    if (writer->quickQuery()) {
        show(nullptr);
        return;
    }
    if (const std::optional<QString> query = suggestions::emojiQuery(before)) {
        const QString key = QStringLiteral("emoji:") + *query;
        // The key alone is not enough: a query without results leaves its key behind but no strip,
        // and other paths close the strip without clearing the key. The prefix keeps ":ab" and
        // "@ab" apart.
        if (key == m_key && m_strip) return;
        m_key = key;
        show(emojiStrip(*query));
        return;
    }
    if (const std::optional<QString> query = suggestions::mentionQuery(*chat, before)) {
        const QString key = QStringLiteral("mention:") + *query;
        if (key == m_key && m_strip) return;
        m_key = key;
        show(mentionStrip(*chat, *query));
        return;
    }
    m_key.clear();
    show(nullptr);
}

// Swaps the strip, with null closing the bar. This method hides QWidget's show() by name, so
// visibility is set through setVisible.
void SuggestionBars::show(QWidget* strip) {
    if (m_strip) {
        m_strip->hide();
        // The call may come from a click on a button in this very strip, by way of apply and
        // refresh. Deleting it at once would destroy the button while its signal is still being
        // handled.
        m_strip->deleteLater();
    }
    m_strip = strip;
    if (strip) static_cast<QVBoxLayout*>(layout())->addWidget(strip);
    setVisible(strip != nullptr);
}

QWidget* SuggestionBars::emojiStrip(const QString& query) {
    const QList<emoji_names::Entry> found = emoji_names::emojiFor(query);
    // Null makes show close the bar instead of leaving an empty strip.
    if (found.isEmpty()) return nullptr;
    QHBoxLayout* row = nullptr;
    QScrollArea* strip = stripOf(QStringLiteral("emoji-suggestions"), 48, &row);
    QPointer<SuggestionBars> self(this);
    for (const emoji_names::Entry& entry : found) {
        auto* item = new EmojiItem(entry.code, entry.emoji, strip->widget());
        const QString emoji = entry.emoji;
        connect(item, &QAbstractButton::clicked, this, [self, query, emoji] {
            Composer* writer = self ? self->composer() : nullptr;
            if (!writer) return;
            // The text and caret are read at the click, not when the strip was built; only the
            // query and the emoji are kept from then.
            const QTextCursor cursor = writer->field()->textCursor();
            if (const std::optional<suggestions::Edit> edit = suggestions::pickEmoji(
                    writer->text(), cursor.selectionStart(), cursor.selectionEnd(), query, emoji))
                self->apply(*edit);
        });
        row->addWidget(item);
    }
    row->addStretch(1);
    return strip;
}

QWidget* SuggestionBars::mentionStrip(const ChatInfo& chat, const QString& query) {
    const suggestions::MentionOffer offer = suggestions::mentionsFor(chat, query);
    if (!offer.everyone && offer.members.isEmpty()) return nullptr;
    QHBoxLayout* row = nullptr;
    QScrollArea* strip = stripOf(QStringLiteral("mention-suggestions"), 44, &row);
    QPointer<SuggestionBars> self(this);
    const auto put = [self](const QString& name) {
        Composer* writer = self ? self->composer() : nullptr;
        if (!writer) return;
        const QTextCursor cursor = writer->field()->textCursor();
        if (const std::optional<suggestions::Edit> edit =
                suggestions::putMention(writer->text(), cursor.selectionStart(), cursor.selectionEnd(), name)) {
            self->apply(*edit);
            // The click may have moved the focus to the chip; it goes back so that typing can
            // continue after the mention.
            writer->field()->setFocus();
        }
    };
    if (offer.everyone) {
        auto* everyone = new MentionItem(QStringLiteral("@everyone"), QString(), true, strip->widget());
        everyone->setObjectName(QStringLiteral("mention-everyone"));
        // Goes through the same path as a member and writes "@everyone " with its trailing space.
        connect(everyone, &QAbstractButton::clicked, this, [put] { put(QStringLiteral("everyone")); });
        row->addWidget(everyone);
    }
    for (const suggestions::MentionChoice& choice : offer.members) {
        auto* item = new MentionItem(choice.label, choice.name, false, strip->widget());
        item->setObjectName(QStringLiteral("mention-@") + choice.username);
        // Copied for the closure because the offer, and the choice with it, ends with this
        // function.
        const QString username = choice.username;
        connect(item, &QAbstractButton::clicked, this, [put, username] { put(username); });
        row->addWidget(item);
    }
    row->addStretch(1);
    return strip;
}

// setProgramText does not report a user edit, so the bar is refreshed by hand. The space at the
// end of the inserted text means that neither an emoji nor a mention query matches at the new
// caret.
void SuggestionBars::apply(const suggestions::Edit& edit) {
    Composer* writer = composer();
    if (!writer) return;
    writer->field()->setProgramText(edit.text, edit.caret);
    refresh();
}
