/*
 * Presents the chats kept from before a username change: a folder row, the page it opens, and the
 * deletion of a single chat. leftBehindChats picks them from the session, and the page and
 * deleteLeftBehind ask it afresh instead of keeping a list of their own. The page rebuilds its
 * rows whenever the session changes. Opening a chat closes the page and calls the OpenChat
 * callback handed from the row to the page; deleting one confirms, leaves the chat and closes the
 * page when the list is empty.
 */
#include "ui/accounts/left_behind.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/accounts/username_change.h"
#include "core/app/bug_log.h"
#include "core/session/session.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// A label to sit inside a clickable row: the mouse passes through to the row, and names are shown
// as typed, not read as markup. The minimum width of 1 lets the layout squeeze it below the width
// of its text.
TextLabel* oneLine(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setMinimumWidth(1);
    return label;
}

// A round badge holding the history icon.
class HistoryBadge : public QWidget {
public:
    explicit HistoryBadge(QWidget* parent) : QWidget(parent) {
        setFixedSize(50, 50);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::historyBadge());
        painter.drawEllipse(QRectF(rect()));
        painter.setFont(AppIcons::font(24));
        painter.setPen(AppColors::muted());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::History));
    }
};

// One left-behind chat on the page: the kind's icon, the name, the last line, and a delete button.
class LeftChatRow : public QAbstractButton {
public:
    // The icon lets the mouse through so that a click on it opens the chat, while the delete
    // button takes its own clicks and doesn't set off the row.
    LeftChatRow(const ChatInfo& chat, QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 4, 10);
        row->setSpacing(16);
        auto* icon = new IconView(chat.isDirect() ? Icon::PersonOutline : Icon::Group, 24, &AppColors::muted, this);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new ElidedLabel(chat.name(), AppFonts::font(15), &AppColors::ink, this));
        // A chat without a last line gets no second label, so the name alone is centred in the
        // row.
        const QString last = json::string(chat.local(), "last_text");
        if (!last.isEmpty()) texts->addWidget(new ElidedLabel(last, AppFonts::font(13), &AppColors::muted, this));
        row->addLayout(texts, 1);
        auto* remove = new GlyphButton(Icon::DeleteOutline, QStringLiteral("Delete"), 40, this);
        remove->setColour(&AppColors::muted);
        m_delete = remove;
        row->addWidget(m_delete, 0, Qt::AlignVCenter);
        setAccessibleName(chat.name());
    }
    QAbstractButton* deleteButton() const { return m_delete; }
    // The height policy is fixed, so this hint decides the row's height: at least 60, and more
    // when the texts need it.
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 60}); }

protected:
    void paintEvent(QPaintEvent*) override {
        // At rest the row paints nothing and the page shows through; the rounded tint is for hover
        // and press.
        if (!underMouse() && !isDown()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primarySoft());
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
    // The paint depends on underMouse, so entering and leaving must each ask for a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    QAbstractButton* m_delete;
};

// A function rather than a coroutine lambda: its arguments are copied into the coroutine, so they
// stay valid through the wait even if the calling closure is gone.
QCoro::Task<void> leaveChat(QPointer<Session> session, qint64 chatId) {
    if (session) co_await session->leave(chatId);
}

}  // namespace

// Chats in the vault are left out here, which keeps them out of the row, the page and the test for
// an empty list alike.
QList<ChatInfo> leftBehindChats(const Session& session) {
    QList<ChatInfo> chats;
    for (const ChatInfo& chat : session.chats())
        if (leftBehind(chat) && !chat.inVault()) chats.append(chat);
    return chats;
}

// Takes the first chat that records an old name: with "oldname" stored, the title is "Before
// @oldname", even if later chats carry another. When none does, or the list is empty, the
// account's current username stands in.
QString beforeName(const Session& session, const QList<ChatInfo>& chats) {
    for (const ChatInfo& chat : chats)
        if (const QString old = json::string(chat.row(), "left_behind_as"); !old.isEmpty())
            return QStringLiteral("Before @") + old;
    return QStringLiteral("Before @") + session.account().username();
}

// Runs from the question to the closing of the page. The page and the session are held by QPointer
// and tested after each of the two waits, since either may go while the user decides or the server
// answers.
QCoro::Task<void> deleteLeftBehind(QWidget* context, Session& session, ChatInfo chat) {
    QPointer<QWidget> page(context);
    QPointer<Session> guard(&session);
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete");
    options.danger = true;
    const bool yes = co_await confirm(context, QStringLiteral("Delete this chat?"),
                                      QStringLiteral("It goes from your devices. The others keep their copy, and still "
                                                     "see your old name."),
                                      options);
    if (!yes || !page || !guard) co_return;
    const qint64 chatId = chat.id().value_or(0);
    std::function<QCoro::Task<void>()> action = [guard, chatId] { return leaveChat(guard, chatId); };
    // When busy reports failure, the flow ends without the toast and the page stays open.
    const bool done = co_await busy(page.data(), std::move(action));
    if (!done || !page || !guard) co_return;
    toast(page, QStringLiteral("Chat deleted."));
    // The list is read from the session again, because the page would otherwise stay open with
    // nothing but its explanation. routeOf may find no route for this widget, and then nothing is
    // closed.
    if (leftBehindChats(*guard).isEmpty())
        if (Navigator* navigator = Navigator::of(page))
            if (Route* route = navigator->routeOf(page)) navigator->close(route, QVariant());
}

// ---- The row ----

LeftBehindRow::LeftBehindRow(Session& session, QList<ChatInfo> chats, OpenChat open, QWidget* parent)
    : HoverRow(parent), m_session(&session), m_open(std::move(open)) {
    setObjectName(QStringLiteral("left-behind-folder"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(14);
    row->addWidget(new HistoryBadge(this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = oneLine(beforeName(session, chats), AppFonts::font(15, QFont::Bold), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("left-behind-title"));
    // Gives "1 chat you left behind · read-only" or "3 chats you left behind · read-only". The
    // count is taken from the list passed in and isn't updated here afterwards.
    m_line = oneLine(QString::number(chats.size()) + u' ' + QLatin1String(chats.size() == 1 ? "chat" : "chats") +
                         QStringLiteral(" you left behind · read-only"),
                     AppFonts::font(13), &AppColors::muted, this);
    m_line->setObjectName(QStringLiteral("left-behind-line"));
    texts->addWidget(m_title);
    texts->addWidget(m_line);
    row->addLayout(texts, 1);
    auto* chevron = new IconView(Icon::ChevronRight, 22, &AppColors::muted, this);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    setAccessibleName(m_title->text());
    setAccessibleDescription(m_line->text());
    // The row may outlive the session, so the click tests the QPointer before making a page, whose
    // constructor needs a live Session. The page gets a copy of the callback.
    connect(this, &QAbstractButton::clicked, this, [this] {
        Navigator* navigator = Navigator::of(this);
        if (navigator && m_session)
            navigator->push(new LeftBehindScreen(*m_session, m_open), QStringLiteral("left-behind"));
    });
}

QString LeftBehindRow::title() const { return m_title->text(); }
QString LeftBehindRow::line() const { return m_line->text(); }
QSize LeftBehindRow::sizeHint() const { return layout()->sizeHint().expandedTo({240, 70}); }

// ---- The page ----

LeftBehindScreen::LeftBehindScreen(Session& session, OpenChat open, QWidget* parent)
    : QWidget(parent), m_session(&session), m_open(std::move(open)) {
    setObjectName(QStringLiteral("left-behind-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The title starts empty; redraw fills it in at the end of the constructor.
    m_bar = new TopBar(QString(), true, this);
    connect(m_bar, &TopBar::back, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
    });
    outer->addWidget(m_bar);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* explain = new TextLabel(QStringLiteral("You left these behind when you changed your username. Only you see "
                                                 "them. They still see your old name, and you can't write here."),
                                  AppFonts::body(), &AppColors::muted, column);
    explain->setWordWrap(true);
    explain->setTextFormat(Qt::PlainText);
    layout->addWidget(explain);
    auto* rows = new QWidget(column);
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    layout->addWidget(rows);
    outer->addWidget(scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 40, .sides = 16, .top = 8})), 1);
    // Connected with the page as context, so a session change after the page is gone doesn't reach
    // redraw.
    connect(&session, &Session::changed, this, [this] { redraw(); });
    redraw();
}

QList<ChatInfo> LeftBehindScreen::listed() const {
    return m_session ? leftBehindChats(*m_session) : QList<ChatInfo>();
}

// Throws away all rows and builds them anew, so no state may be kept in a row between session
// changes. Without a session, the page stays as last drawn.
void LeftBehindScreen::redraw() {
    if (!m_session) return;
    const QList<ChatInfo> chats = listed();
    m_bar->title()->setText(beforeName(*m_session, chats));
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // deleteLater, since a session change can arrive while a row's own click is still being
        // handled. The layout item isn't the widget's owner, so it is deleted separately.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const ChatInfo& chat : chats) {
        const qint64 id = chat.id().value_or(0);
        auto* row = new LeftChatRow(chat, this);
        row->setObjectName(QStringLiteral("left-behind-") + QString::number(id));
        static_cast<LeftChatRow*>(row)->deleteButton()->setObjectName(QStringLiteral("left-behind-delete-") +
                                                                      QString::number(id));
        // Captures the id rather than the row, which the next redraw replaces.
        connect(row, &QAbstractButton::clicked, this, [this, id] {
            // Copied before the close, because closing the route can destroy the page and m_open
            // with it. The chat is opened last, once the page is out of the way.
            const OpenChat open = m_open;
            if (Navigator* navigator = Navigator::of(this))
                if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
            if (open) open(id);
        });
        // Holds its own copy of the chat: the confirmation may stay up across a redraw that
        // deletes this row, and must still be about the chat that was clicked.
        connect(row->deleteButton(), &QAbstractButton::clicked, this, [this, chat] {
            if (m_session) BugLog::runUncaught(deleteLeftBehind(this, *m_session, chat));
        });
        m_rows->addWidget(row);
    }
}
