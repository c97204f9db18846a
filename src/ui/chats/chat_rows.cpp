/*
 * Draws the rows of the chat list, namely chats, persons, threads and section headers, plus a
 * simpler tile, all positioned by hand instead of with Qt layouts. Constructors create the child
 * widgets from the chat data; resizeEvent(), through place() in ChatRow, then sets their geometry
 * from the right edge inwards, so that times, arrows and badges keep their size and names give
 * way. RowText is the shared one-line label that caches its measures and cuts what does not fit.
 * The lookOf() methods condense what a row shows, into a struct for ChatRow and into a string for
 * the person, thread and section rows.
 */
#include "ui/chats/chat_rows.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "core/base/count_text.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/safety/location_sharer.h"
#include "core/session/session.h"
#include "ui/kit/avatars.h"
#include "ui/kit/badges.h"
#include "ui/kit/bits.h"
#include "ui/kit/long_press.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kSide = 16;     // space at both ends of a row
constexpr int kTextGap = 12;  // between the avatar and the texts
// The marks' size and gap enter both the room kept free for them and their placing in
// ChatRow::place(), so each mark takes 14 + 4 = 18 px.
constexpr int kMarkSize = 14;
constexpr int kMarkGap = 4;
constexpr int kTimeGap = 6;

// A chat without an id becomes 0, which then appears in object names such as "chat-row-0".
qint64 idOf(const ChatInfo& chat) {
    return chat.id().value_or(0);
}

// Reads a text from the chat's local map; a missing entry reads as empty, so callers test for
// emptiness alone.
QString localText(const ChatInfo& chat, const char* key) {
    return json::optString(chat.local(), key).value_or(QString());
}

QColor withAlpha(QColor colour, qreal share) {
    // Scales the alpha the colour already has: an opaque colour with share 0.12 ends at 0.12, a
    // half-transparent one at 0.06.
    colour.setAlphaF(colour.alphaF() * share);
    return colour;
}

// The notes-to-self avatar: a rounded square in the primary colour with a white note.
class NotesSquare : public QWidget {
public:
    explicit NotesSquare(int size, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("chat-row-notes-avatar"));
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawRoundedRect(QRectF(rect()), 15, 15);
        // The glyph is half as large as the square, so it follows the size given to the
        // constructor.
        painter.setFont(AppIcons::font(width() * 0.5));
        painter.setPen(AppColors::onPrimary());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::StickyNote));
    }
};

// A filled dot with a ring of the card colour: the online mark on an avatar.
class OnlineDot : public QWidget {
public:
    explicit OnlineDot(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("chat-row-online"));
        setAccessibleName(QStringLiteral("Online"));
        setFixedSize(13, 13);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The full 13 px circle is painted first and the coloured one over it, 2 px in on each
        // side. That leaves a 9 px dot with a 2 px ring that sets it off from the avatar.
        painter.setBrush(AppColors::surface());
        painter.drawEllipse(QRectF(rect()));
        painter.setBrush(AppColors::online());
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
};

// The kind of a group on its avatar: a small circle in the card colour ringed in the page colour, with
// the icon in the primary colour.
class KindMark : public QWidget {
public:
    KindMark(Icon icon, QWidget* parent) : QWidget(parent), m_icon(icon) {
        setObjectName(QStringLiteral("chat-row-kind"));
        setFixedSize(20, 20);
    }
    Icon icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::ground(), 1.5));
        painter.setBrush(AppColors::surface());
        // The 1.5 px pen is centred on the outline, so the circle is drawn 0.75 px in; otherwise
        // the widget's edge would cut the ring.
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        painter.setFont(AppIcons::font(12));
        painter.setPen(AppColors::primary());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
    }

private:
    Icon m_icon;
};

// The first match wins: a call-link chat shows the call icon even if it also belongs to a
// community. Solo and direct chats and plain groups get no mark.
std::optional<Icon> kindIcon(const ChatInfo& chat) {
    if (chat.solo() || chat.isDirect()) return std::nullopt;
    if (chat.callLink()) return Icon::Call;
    if (chat.announce() || chat.communityId()) return Icon::Groups;
    if (chat.family()) return Icon::FamilyRestroom;
    return std::nullopt;
}

bool someoneOnline(const ChatInfo& chat) {
    for (const Member& member : chat.members())
        if (!member.you() && member.online().value_or(false)) return true;
    return false;
}

bool scheduledFor(Session& session, qint64 chatId) {
    // Goes through the scheduled sends one by one. An entry without a "chat" number does not
    // match, not even for chat id 0.
    for (const Json& item : session.scheduledSends().items())
        if (json::optInt(item, "chat") == chatId) return true;
    return false;
}

// Makes one of the small state icons. It has no position yet; ChatRow::place() gives it one from
// its place in m_marks.
IconView* mark(Icon icon, ColorFn colour, const char* name, const QString& label, QWidget* parent) {
    auto* view = new IconView(icon, kMarkSize, std::move(colour), parent);
    view->setObjectName(QLatin1String(name));
    view->setAccessibleName(label);
    return view;
}

// Places a text at x on the given centre line, at most `room` wide.
void placeText(RowText* text, int x, int centreY, int room) {
    // Centres the text on the line: with a line height of 19 and centre 30 it starts at y 21.
    // Negative room becomes width 0, so in a very narrow row the text vanishes instead of getting
    // an invalid size.
    const int h = text->lineHeight();
    text->setGeometry(x, centreY - h / 2, qMax(0, room), h);
}

}  // namespace

// ---- RowText ----

RowText::RowText(const QString& text, const QFont& font, ColorFn colour, QWidget* parent)
    : QWidget(parent), m_text(QString(text).replace(u'\n', u' ')), m_colour(std::move(colour)) {
    // The font is set on the widget, because the measuring methods and paintEvent() read it back
    // from font(). Line breaks were turned into spaces above, since the label has a single line.
    setFont(font);
    setAccessibleName(m_text);
    // Lets presses through to the row, which then handles a tap on its text like one on its
    // background.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

int RowText::fullWidth() const {
    // Measured on first use and kept; -1 stands for not measured. The extra pixel is slack, so a
    // text given exactly this width is not cut.
    if (m_fullWidth < 0) m_fullWidth = QFontMetrics(font()).horizontalAdvance(m_text) + 1;
    return m_fullWidth;
}

int RowText::lineHeight() const {
    if (m_height < 0) m_height = QFontMetrics(font()).height();
    return m_height;
}

QSize RowText::sizeHint() const {
    return {fullWidth(), lineHeight()};
}

void RowText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // Both measures depend on the font, so they are dropped and taken again when next asked
        // for.
        m_fullWidth = -1;
        m_height = -1;
    }
    QWidget::changeEvent(event);
}

void RowText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // The colour is a function called at each paint, so a changed palette needs a repaint but no
    // new widget.
    painter.setPen(m_colour());
    // A text known to fit is drawn whole; any other is cut with an ellipsis where it does not fit.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     m_fullWidth >= 0 && m_fullWidth <= width()
                         ? m_text
                         : QFontMetrics(font()).elidedText(m_text, Qt::ElideRight, width()));
}

// ---- Texts of a chat row ----

bool countsUnread(const ChatInfo& chat) {
    // A mark set by hand counts even when no message is waiting.
    return chat.unread() >= 1 || chat.markedUnread();
}

// Picks the first that applies: the lock notice, the last text, a greeting for a direct chat, the
// number of members. The lock comes first so that the last message of a locked chat is not shown
// in the list.
QString previewOf(const ChatInfo& chat) {
    if (chat.lockedHere()) return QStringLiteral("Locked chat");
    if (const QString last = localText(chat, "last_text"); !last.isEmpty()) return last;
    if (chat.isDirect()) return QStringLiteral("Say hello");
    const std::optional<qint64> count = json::optInt(chat.row(), "member_count");
    // Without a count one member is assumed, giving "1 member"; 5 gives "5 members" and 0 gives "0
    // members".
    const qint64 members = count.value_or(1);
    return QString::number(members) + QStringLiteral(" member") +
           (count && members != 1 ? QStringLiteral("s") : QString());
}

// A locked chat reports no draft, for the same reason that previewOf() hides its last text. An
// empty draft counts as none.
std::optional<QString> draftOf(const ChatInfo& chat) {
    if (chat.lockedHere()) return std::nullopt;
    const QString draft = localText(chat, "draft");
    if (draft.isEmpty()) return std::nullopt;
    return draft;
}

// ---- ChatRow ----

ChatRowLook ChatRow::lookOf(Session& session, const ChatInfo& chat) {
    ChatRowLook look;
    const qint64 chatId = idOf(chat);
    look.unread = countsUnread(chat);

    // A direct chat with a title of its own is a thread with the person.
    look.name = chat.name();
    const QString title = chat.title().value_or(QString());
    // The row is then headed by the person, with the title behind it. If the chat's name already
    // equals the person's, there is nothing to tell apart and the title is left out.
    if (chat.isDirect() && !chat.solo() && !title.isEmpty() && chat.name() != chat.personName()) {
        look.name = chat.personName();
        look.threadTitle = title;
    }

    // Solo is tested before direct, so a solo chat gets the notes square even if it also reports
    // itself as direct.
    if (chat.solo()) {
        look.face = ChatRowLook::Face::Notes;
    } else if (chat.isDirect()) {
        look.face = ChatRowLook::Face::Person;
        if (const std::optional<Json> other = chat.other()) {
            look.pictureOf = json::optInt(*other, "user_id");
            // The person's id is looked for under "user_id" first and under "id" if that is
            // missing; with neither, pictureOf stays empty.
            if (!look.pictureOf) look.pictureOf = json::optInt(*other, "id");
            look.pictureVersion = json::optInt(*other, "avatar");
        }
    } else {
        look.face = ChatRowLook::Face::Group;
        look.pictureOf = chat.id();
        look.pictureVersion = chat.avatarVersion();
    }
    // Shown for direct chats only, where "someone" can be just the other person.
    look.online = chat.isDirect() && !chat.solo() && someoneOnline(chat);
    look.kind = kindIcon(chat);

    if (chat.lockedHere()) look.marks |= ChatRowLook::Locked;
    if (chat.wipeMark()) look.marks |= ChatRowLook::Wiped;
    if (chat.muted()) look.marks |= ChatRowLook::Muted;
    if (chat.pinned()) look.marks |= ChatRowLook::Pinned;
    if (scheduledFor(session, chatId)) look.marks |= ChatRowLook::Scheduled;
    // Asks for a sharer that may not exist; without one no location is being shared.
    if (const LocationSharer* sharer = sharerIfAny(session); sharer && sharer->isSharing(chatId))
        look.marks |= ChatRowLook::SharingLocation;
    look.time = timeLabel(chat.lastAt());

    look.draft = draftOf(chat);
    // A draft takes the place of the preview, and the constructor puts the "Draft: " label in
    // front of it.
    look.preview = look.draft ? *look.draft : previewOf(chat);
    // liveCallPill is a hook that may be unset, in which case no group row asks for a pill.
    look.callPill = !chat.isDirect() && !chat.solo() && liveCallPill;
    // A chat marked unread by hand has a count of 0 but still needs a visible badge, so it shows
    // 1; a count of 7 stays 7.
    if (look.unread) look.badge = qMax<qint64>(chat.unread(), 1);
    return look;
}

ChatRow::ChatRow(Session& session, const ChatInfo& chat, bool selected, QWidget* parent)
    : QWidget(parent), m_chatId(idOf(chat)), m_selected(selected) {
    setObjectName(QStringLiteral("chat-row-%1").arg(m_chatId));
    const ChatRowLook look = lookOf(session, chat);
    const bool unread = look.unread;

    // The avatar is created in each case, and place() relies on that: it moves m_avatar without a
    // test, unlike the optional children.
    switch (look.face) {
    case ChatRowLook::Face::Notes: m_avatar = new NotesSquare(kAvatar, this); break;
    case ChatRowLook::Face::Person:
        m_avatar = new PersonAvatar(session, look.name, look.pictureOf, look.pictureVersion, kAvatar, this);
        break;
    case ChatRowLook::Face::Group: m_avatar = new GroupAvatar(session, chat, kAvatar, this); break;
    }
    if (look.face != ChatRowLook::Face::Notes) m_avatar->setObjectName(QStringLiteral("chat-row-avatar"));
    if (look.online) m_dot = new OnlineDot(this);
    if (look.kind) m_kind = new KindMark(*look.kind, this);

    m_name = new RowText(look.name, AppFonts::font(16, QFont::Bold), &AppColors::ink, this);
    m_name->setObjectName(QStringLiteral("chat-row-name"));
    if (!look.threadTitle.isEmpty()) {
        m_thread =
            new RowText(QStringLiteral(" · ") + look.threadTitle, AppFonts::font(12), &AppColors::muted, this);
        m_thread->setObjectName(QStringLiteral("chat-row-thread"));
    }
    if (look.face == ChatRowLook::Face::Notes) {
        m_justYou = new RowText(QStringLiteral("just you"), AppFonts::font(11), &AppColors::muted, this);
        m_justYou->setObjectName(QStringLiteral("chat-row-just-you"));
    }
    // The marks are appended in the order they stand after the name, from left to right. A row
    // that is locked and pinned shows the lock first.
    if (look.marks & ChatRowLook::Locked)
        m_marks << mark(Icon::Lock, &AppColors::muted, "chat-row-mark-lock", "Locked", this);
    if (look.marks & ChatRowLook::Wiped)
        m_marks << mark(Icon::Fire, &AppColors::danger, "chat-row-mark-wipe", "Wiped on panic", this);
    if (look.marks & ChatRowLook::Muted)
        m_marks << mark(Icon::VolumeOff, &AppColors::muted, "chat-row-mark-muted", "Muted", this);
    if (look.marks & ChatRowLook::Pinned)
        m_marks << mark(Icon::PushPin, &AppColors::muted, "chat-row-mark-pinned", "Pinned", this);
    if (look.marks & ChatRowLook::Scheduled)
        m_marks << mark(Icon::Schedule, &AppColors::muted, "chat-row-mark-scheduled", "Message waiting to be sent",
                        this);
    if (look.marks & ChatRowLook::SharingLocation)
        m_marks << mark(Icon::LocationOn, &AppColors::online, "chat-row-mark-location", "Sharing live location",
                        this);
    m_time = new RowText(look.time, AppFonts::font(12),
                         unread ? ColorFn(&AppColors::accentInk) : ColorFn(&AppColors::muted), this);
    m_time->setObjectName(QStringLiteral("chat-row-time"));

    // Unread chats get a darker and heavier preview, and their time the accent colour.
    const ColorFn previewColour = unread ? ColorFn(&AppColors::ink) : ColorFn(&AppColors::muted);
    const QFont previewFont = AppFonts::font(14, unread ? QFont::DemiBold : QFont::Normal);
    if (look.draft) {
        m_draft = new RowText(QStringLiteral("Draft: "), AppFonts::font(14, QFont::DemiBold), &AppColors::danger,
                              this);
        m_draft->setObjectName(QStringLiteral("chat-row-draft"));
    }
    m_preview = new RowText(look.preview, previewFont, previewColour, this);
    m_preview->setObjectName(QStringLiteral("chat-row-preview"));
    if (look.callPill) {
        m_pill = liveCallPill(session, m_chatId);
        // The hook may return no widget, for instance when there is nothing to show; the row then
        // simply has no pill.
        if (m_pill) {
            m_pill->setParent(this);
            m_pill->setObjectName(QStringLiteral("chat-row-live-call"));
        }
    }
    if (look.badge >= 1) {
        m_badge = new UnreadBadge(look.badge, this);
        m_badge->setObjectName(QStringLiteral("chat-row-badge"));
    }
    setAccessibleName(look.name);
    resize(360, kHeight);
    // Placed at once, since resize() on a widget that is not shown yet only defers its resize
    // event. This must stay last: place() uses the children created above.
    place();
}

bool ChatRow::event(QEvent* event) {
    // The row has no QLayout, so Qt sends it a LayoutRequest when a visible child calls
    // updateGeometry(). Placing again lets a pill or badge that changed its size get the right
    // room.
    if (event->type() == QEvent::LayoutRequest) place();
    return QWidget::event(event);
}

void ChatRow::resizeEvent(QResizeEvent*) {
    place();
}

// Sets the geometry of all children for the present width. It reads only sizes and cached
// measures, so it can run as often as needed.
void ChatRow::place() {
    const int w = width();
    const int top = (height() - kAvatar) / 2;
    m_avatar->move(kSide, top);
    // The avatar's lower right corner. The online dot reaches 1 px beyond it and the kind mark 3
    // px, so both overlap the avatar's edge.
    const QPoint corner(kSide + kAvatar, top + kAvatar);
    if (m_dot) m_dot->move(corner.x() - m_dot->width() + 1, corner.y() - m_dot->height() + 1);
    if (m_kind) m_kind->move(corner.x() + 3 - m_kind->width(), corner.y() + 3 - m_kind->height());

    const int x = kSide + kAvatar + kTextGap;
    const int right = w - kSide;
    const int line1 = top + 14;
    const int line2 = top + kAvatar - 13;

    // First line: the time keeps its width; the name takes what is left after the marks.
    const int timeWidth = m_time->fullWidth();
    placeText(m_time, right - timeWidth, line1, timeWidth);
    int extras = 0;
    if (m_thread) extras += qMin(m_thread->fullWidth(), 120);
    if (m_justYou) extras += m_justYou->fullWidth() + 4;
    const int marks = int(m_marks.size()) * (kMarkSize + kMarkGap);
    // The name gets what the fixed parts leave. At width 360 right is 344; with a time 40 px wide,
    // two marks and no extras the name may reach x = 344 - 40 - 6 - 36 - 4 = 258. If nothing is
    // left, its width is 0.
    const int nameRoom = qMax(0, right - timeWidth - kTimeGap - x - extras - marks - (marks ? 4 : 0));
    // A short name takes only its own width, so the thread title and the marks follow directly
    // behind it instead of standing at the far end.
    const int nameWidth = qMin(m_name->fullWidth(), nameRoom);
    placeText(m_name, x, line1, nameWidth);
    int cursor = x + nameWidth;
    if (m_thread) {
        // The same cap of 120 px as in the sum above; the two must match, or the marks would run
        // into the time.
        const int width = qMin(m_thread->fullWidth(), 120);
        placeText(m_thread, cursor, line1 + 1, width);
        cursor += width;
    }
    if (m_justYou) {
        placeText(m_justYou, cursor + 4, line1 + 1, m_justYou->fullWidth());
        cursor += m_justYou->fullWidth() + 4;
    }
    // This gap is the "marks ? 4 : 0" that was subtracted from the name's room.
    if (!m_marks.isEmpty()) cursor += 4;
    for (QWidget* icon : m_marks) {
        icon->setGeometry(cursor, line1 - kMarkSize / 2, kMarkSize, kMarkSize);
        cursor += kMarkSize + kMarkGap;
    }

    // Second line: the badge and the call pill sit at the end.
    int end = right;
    // The badge goes to the far right and the pill to its left. At width 360 a badge 20 px wide
    // covers 324 to 344 and moves the end to 316.
    if (m_badge) {
        const QSize size = m_badge->sizeHint();
        m_badge->setGeometry(end - size.width(), line2 - size.height() / 2, size.width(), size.height());
        end -= size.width() + 8;
    }
    if (m_pill) {
        const QSize size = m_pill->sizeHint();
        m_pill->setGeometry(end - size.width(), line2 - size.height() / 2, size.width(), size.height());
        end -= size.width() + 8;
    }
    int start = x;
    if (m_draft) {
        placeText(m_draft, start, line2, m_draft->fullWidth());
        start += m_draft->fullWidth();
    }
    // Gets the rest between the draft label and the badge or pill, and is elided there;
    // placeText() handles the case that nothing is left.
    placeText(m_preview, start, line2, end - start);
}

void ChatRow::paintEvent(QPaintEvent*) {
    // The children paint themselves, so only the background of a selected row is left to do.
    if (!m_selected) return;
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::primarySoft());
}

// ---- PersonRow ----

PersonRow::PersonRow(Session& session, const QString& name, const ChatRefs& chats, bool expanded, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("person-row"));
    // The first chat is taken as the newest, so the order of the list decides whose picture data
    // the avatar uses. An empty list is allowed and gives an avatar from the name alone.
    const ChatInfo* newest = chats.isEmpty() ? nullptr : chats.first();
    m_avatar = PersonAvatar::of(session, name, newest ? newest->other() : std::nullopt, ChatRow::kAvatar, this);
    m_name = new RowText(name, AppFonts::font(16, QFont::Bold), &AppColors::ink, this);
    m_name->setObjectName(QStringLiteral("person-row-name"));
    m_count = new RowText(countText(chats.size(), QStringLiteral("thread"), QStringLiteral("threads")), AppFonts::font(14),
                          &AppColors::muted, this);
    m_count->setObjectName(QStringLiteral("person-row-count"));
    qint64 unread = 0;
    // Adds up the message counts, with a negative one taken as 0: counts 3, 0 and 2 give a badge
    // of 5. Chats marked unread by hand add nothing here, unlike in a single chat's row.
    for (const ChatInfo* chat : chats) unread += qMax<qint64>(chat->unread(), 0);
    if (unread >= 1) {
        m_badge = new UnreadBadge(unread, this);
        m_badge->setObjectName(QStringLiteral("person-row-badge"));
    }
    m_arrow = new IconView(expanded ? Icon::ExpandLess : Icon::ExpandMore, 24, &AppColors::muted, this);
    m_arrow->setObjectName(QStringLiteral("person-row-arrow"));
    setAccessibleName(name);
    resize(360, kHeight);
}

QString PersonRow::lookOf(const QString& name, const ChatRefs& chats, bool expanded) {
    // Repeats the choices of the constructor, the first chat and the unread sum, so the string
    // follows what is on screen. Something new shown by the row has to be added here as well.
    const ChatInfo* newest = chats.isEmpty() ? nullptr : chats.first();
    const std::optional<Json> other = newest ? newest->other() : std::nullopt;
    qint64 unread = 0;
    for (const ChatInfo* chat : chats) unread += qMax<qint64>(chat->unread(), 0);
    // The fields are joined with the control character 0x1F, so that neighbours do not run
    // together: 1 chat with 12 unread and 11 chats with 2 would otherwise both read "112".
    return QStringList{name, QString::number(chats.size()), QString::number(unread), QString(expanded ? u'+' : u'-'),
                       other ? QString::fromUtf8(json::dump(*other)) : QString()}
        .join(QChar(0x1F));
}

void PersonRow::resizeEvent(QResizeEvent*) {
    const int top = (height() - ChatRow::kAvatar) / 2;
    m_avatar->move(kSide, top);
    const int x = kSide + ChatRow::kAvatar + kTextGap;
    int end = width() - kSide;
    // At width 360 the 24 px arrow covers 320 to 344, and the next item ends at 312.
    m_arrow->move(end - 24, height() / 2 - 12);
    end -= 24 + 8;
    if (m_badge) {
        const QSize size = m_badge->sizeHint();
        m_badge->setGeometry(end - size.width(), height() / 2 - size.height() / 2, size.width(), size.height());
        end -= size.width() + 8;
    }
    // Name and count both stop before the badge, because it is centred in the height of the row
    // and would touch either line.
    placeText(m_name, x, top + 14, end - x);
    placeText(m_count, x, top + ChatRow::kAvatar - 13, end - x);
}

// ---- ThreadRow ----

ThreadRow::ThreadRow(const ChatInfo& chat, bool selected, QWidget* parent)
    : QWidget(parent), m_selected(selected), m_roleColour(AppColors::forRole(chat.myRole())) {
    setObjectName(QStringLiteral("thread-row-%1").arg(idOf(chat)));
    const QString title = chat.title().value_or(QString());
    // An untitled thread still needs something to read and to announce, hence the stand-by word
    // "Thread".
    m_title = new RowText(title.isEmpty() ? QStringLiteral("Thread") : title, AppFonts::font(15, QFont::Bold),
                          &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("thread-row-title"));
    m_time = new RowText(timeLabel(chat.lastAt()), AppFonts::font(12), &AppColors::muted, this);
    m_time->setObjectName(QStringLiteral("thread-row-time"));
    m_last = new RowText(localText(chat, "last_text"), AppFonts::font(13), &AppColors::muted, this);
    m_last->setObjectName(QStringLiteral("thread-row-last"));
    // Tests the count alone, so a hand-made mark brings no badge here.
    if (chat.unread() >= 1) {
        m_badge = new UnreadBadge(chat.unread(), this);
        m_badge->setObjectName(QStringLiteral("thread-row-badge"));
    }
    setAccessibleName(m_title->text());
    resize(360, kHeight);
}

// Holds the texts, the raw unread count and the role, which decides the colour. The chat's id and
// the selected state are not part of it.
QString ThreadRow::lookOf(const ChatInfo& chat) {
    return QStringList{chat.title().value_or(QString()), timeLabel(chat.lastAt()), localText(chat, "last_text"),
                       QString::number(chat.unread()), chat.myRole()}
        .join(QChar(0x1F));
}

void ThreadRow::resizeEvent(QResizeEvent*) {
    // Mirrors the square in paintEvent(): side margin, indent, 34 px of square, then the gap. A
    // change of the 34 must be made in both places.
    const int x = kSide + kIndent + 34 + kTextGap;
    const int right = width() - kSide;
    const int line1 = height() / 2 - 10;
    const int line2 = height() / 2 + 11;
    const int timeWidth = m_time->fullWidth();
    placeText(m_time, right - timeWidth, line1, timeWidth);
    // The title ends 6 px before the time and is elided there, while the time keeps its full
    // width.
    placeText(m_title, x, line1, right - timeWidth - kTimeGap - x);
    int end = right;
    if (m_badge) {
        const QSize size = m_badge->sizeHint();
        m_badge->setGeometry(end - size.width(), line2 - size.height() / 2, size.width(), size.height());
        end -= size.width() + 8;
    }
    placeText(m_last, x, line2, end - x);
}

void ThreadRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The selection comes first, as the line and the square have to be painted over it.
    if (m_selected) painter.fillRect(rect(), AppColors::primarySoft());
    // The line that ties the threads to their person.
    painter.fillRect(QRect(kSide + kIndent - 14, 0, 3, height()), AppColors::line());
    const QRectF square(kSide + kIndent, (height() - 34) / 2.0, 34, 34);
    painter.setPen(Qt::NoPen);
    // The square is a 12 % tint of the role's colour, and the glyph on it has the same colour at
    // full strength.
    painter.setBrush(withAlpha(m_roleColour, 0.12));
    painter.drawRoundedRect(square, 10, 10);
    painter.setFont(AppIcons::font(18));
    painter.setPen(m_roleColour);
    painter.drawText(square, Qt::AlignCenter, AppIcons::glyph(Icon::ChatBubbleOutline));
}

// ---- ChatTypeHeader ----

Icon ChatTypeHeader::iconFor(const QString& name) {
    if (name == u"pin") return Icon::PushPin;
    if (name == u"person") return Icon::Person;
    if (name == u"people") return Icon::Groups;
    if (name == u"family") return Icon::FamilyRestroom;
    if (name == u"phone") return Icon::Call;
    if (name == u"note") return Icon::StickyNote;
    // An unknown name falls back to the group icon, so a new kind of section still gets a header.
    return Icon::Group;
}

ChatTypeHeader::ChatTypeHeader(const SectionHeader& section, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("section-") + section.key);
    m_icon = new IconView(iconFor(section.icon), 18, &AppColors::primary, this);
    m_icon->setObjectName(QStringLiteral("section-icon"));
    // The count behind the heading is the number of chats, as in "Family · 4"; unread messages go
    // into the badge.
    m_heading = new RowText(section.heading + QStringLiteral(" · ") + QString::number(section.chats.size()),
                            AppFonts::font(13.5, QFont::Bold), &AppColors::primaryInk, this);
    m_heading->setObjectName(QStringLiteral("section-heading"));
    qint64 unread = 0;
    // The same sum as in lookOf() below, with negative counts taken as 0; no badge appears when it
    // is 0.
    for (const ChatInfo* chat : section.chats) unread += qMax<qint64>(chat->unread(), 0);
    if (unread >= 1) {
        m_badge = new UnreadBadge(unread, this);
        m_badge->setObjectName(QStringLiteral("section-badge"));
    }
    m_arrow = new IconView(section.open ? Icon::ExpandLess : Icon::ExpandMore, 22, &AppColors::muted, this);
    m_arrow->setObjectName(QStringLiteral("section-arrow"));
    setAccessibleName(m_heading->text());
    resize(360, kHeight);
}

QString ChatTypeHeader::lookOf(const SectionHeader& section) {
    qint64 unread = 0;
    for (const ChatInfo* chat : section.chats) unread += qMax<qint64>(chat->unread(), 0);
    // The open state is included as '+' or '-', since it turns the arrow. The 0x1F between the
    // fields keeps adjacent numbers apart.
    return QStringList{section.key, section.icon, section.heading, QString::number(section.chats.size()),
                       QString::number(unread), QString(section.open ? u'+' : u'-')}
        .join(QChar(0x1F));
}

void ChatTypeHeader::resizeEvent(QResizeEvent*) {
    const int centre = height() / 2;
    m_icon->move(kSide, centre - 9);
    int end = width() - kSide;
    // Icon and arrow are moved up by half their sizes, 18 and 22, to sit on the centre line. At
    // width 360 the arrow starts at 322 and the badge may end at 314.
    m_arrow->move(end - 22, centre - 11);
    end -= 22 + 8;
    if (m_badge) {
        const QSize size = m_badge->sizeHint();
        m_badge->setGeometry(end - size.width(), centre - size.height() / 2, size.width(), size.height());
        end -= size.width() + 8;
    }
    // The heading starts at 16 + 18 + 10 = 44 px, just behind the icon.
    const int x = kSide + 18 + 10;
    placeText(m_heading, x, centre, end - x);
}

// ---- ChatTile ----

ChatTile::ChatTile(const ChatInfo& chat, std::function<void()> onTap, std::function<void()> onLongPress,
                   QWidget* parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("chat-tile-%1").arg(idOf(chat)));
    setCursor(Qt::PointingHandCursor);
    // The height is fixed and the width expands, so a layout can stretch the tile sideways only.
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_avatar = new Avatar(chat.name(), 44, !chat.isDirect(), this);
    m_name = new RowText(chat.name(), AppFonts::font(15, QFont::Bold), &AppColors::ink, this);
    m_name->setObjectName(QStringLiteral("chat-tile-name"));
    m_last = new RowText(localText(chat, "last_text"), AppFonts::font(13.5), &AppColors::muted, this);
    m_last->setObjectName(QStringLiteral("chat-tile-last"));
    m_time = new RowText(timeLabel(chat.lastAt()), AppFonts::font(12), &AppColors::muted, this);
    m_time->setObjectName(QStringLiteral("chat-tile-time"));
    setAccessibleName(chat.name());
    // The recogniser is made only when there is a handler; without one the tile reacts to taps
    // alone.
    if (onLongPress) new LongPress(this, std::move(onLongPress));
}

void ChatTile::resizeEvent(QResizeEvent*) {
    const int top = (height() - 44) / 2;
    m_avatar->move(kSide, top);
    const int x = kSide + 44 + kTextGap;
    const int right = width() - kSide;
    const int timeWidth = m_time->fullWidth();
    // The time is placed first at its full width, and the name on the same line takes the rest.
    // The last text has its line to itself and may use the whole width.
    placeText(m_time, right - timeWidth, top + 12, timeWidth);
    placeText(m_name, x, top + 12, right - timeWidth - kTimeGap - x);
    placeText(m_last, x, top + 44 - 11, right - x);
}

void ChatTile::paintEvent(QPaintEvent*) {
    // Hover is kept in a flag, so enter and leave each have to ask for a repaint.
    if (!m_hover) return;
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::line());
}

void ChatTile::mouseReleaseEvent(QMouseEvent* event) {
    // Qt sends the release to the widget where the press began, even if the pointer has left it.
    // The test against rect() therefore lets a user slide off the tile to cancel; other buttons
    // and a missing handler do nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) m_onTap();
}

void ChatTile::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void ChatTile::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}
