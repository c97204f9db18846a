/*
 * Shows the queue of scheduled sends in three forms: a page of rows, a tile with a count and a
 * small clock for one chat. Each of them listens to the changed signal of the session's
 * ScheduledSends and reads the queue again from the start, so there is no second copy to keep in
 * step. The session is held in a QPointer, and one that is gone reads as an empty queue. On the
 * page, the test that hides a row's text is made again at the tap, before the menu from send_later
 * opens.
 */
#include "ui/chats/scheduled_list.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/chat/scheduled_sends.h"
#include "core/session/session.h"
#include "ui/chats/lines_text.h"
#include "ui/chats/send_later.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// None when the item has no whole number under "chat", or when the session finds no chat for that
// id. The type is tested before the value is read, so an oddly formed item is passed over.
std::optional<ChatInfo> chatOf(Session& session, const Json& item) {
    const Json* chat = json::find(item, "chat");
    if (!chat || !chat->is_number_integer()) return std::nullopt;
    return session.chatById(chat->get<qint64>());
}

// One row: a clock, the text (two lines) and "To <chat> · <time>".
class ItemRow : public HoverRow {
public:
    ItemRow(const QString& title, const QString& line, bool failed, QWidget* parent) : HoverRow(parent) {
        setObjectName(QStringLiteral("scheduled-row"));
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(14);
        ColorFn iconInk = failed ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted);
        row->addWidget(new IconView(failed ? Icon::ErrorOutline : Icon::Schedule, 22, iconInk, this), 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* titleText = new LinesText(title, AppFonts::body(), &AppColors::ink, 2, this);
        titleText->setObjectName(QStringLiteral("scheduled-row-title"));
        auto* lineText = new LinesText(line, AppFonts::small(), &AppColors::muted, 1, this);
        lineText->setObjectName(QStringLiteral("scheduled-row-line"));
        for (QWidget* text : {static_cast<QWidget*>(titleText), static_cast<QWidget*>(lineText)}) {
            // The texts let the mouse through, so that hovering and clicking over them reach the
            // row, which is the button.
            text->setAttribute(Qt::WA_TransparentForMouseEvents);
            column->addWidget(text);
        }
        row->addLayout(column, 1);
        setAccessibleName(title);
    }
    // The size comes from the layout inside, because the title takes one line or two depending on
    // the width. 400 is only the width assumed for the hint; heightForWidth answers for the real
    // one.
    QSize sizeHint() const override { return {400, layout()->heightForWidth(400)}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->heightForWidth(width); }
};

}  // namespace

// ---- The page ----

ScheduledMessagesScreen::ScheduledMessagesScreen(Session& session, QWidget* parent)
    : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("scheduled-messages"));
    m_column = barredPage(this, QStringLiteral("Scheduled messages")).column;
    connect(&session.scheduledSends(), &ScheduledSends::changed, this, &ScheduledMessagesScreen::rebuild);
    rebuild();
}

// Reads the chat's state at the time of the call. rowTitle uses the answer to replace the text and
// tapped uses it to hold back the menu, so a change to the rule reaches both.
bool ScheduledMessagesScreen::masked(Session& session, const Json& item) {
    const std::optional<ChatInfo> chat = chatOf(session, item);
    return chat && (chat->inVault() || chat->lockedHere());
}

QString ScheduledMessagesScreen::rowTitle(Session& session, const Json& item) {
    if (masked(session, item)) return QStringLiteral("A message in a locked chat");
    const Json* text = json::find(item, "text");
    return text ? json::text(*text) : QString();
}

// The name is replaced only for a chat in the vault; one that is just locked on this device keeps
// its name here, while rowTitle replaces the text for both. An item with no time gives, for
// example, "To a chat · waiting".
QString ScheduledMessagesScreen::rowLine(Session& session, const Json& item) {
    const std::optional<ChatInfo> chat = chatOf(session, item);
    QString name = QStringLiteral("a chat");
    if (chat) name = chat->inVault() ? QStringLiteral("a locked chat") : chat->name();
    return QStringLiteral("To ") + name + QStringLiteral(" · ") + send_later::itemTimeLabel(item, QStringLiteral("waiting"));
}

void ScheduledMessagesScreen::rebuild() {
    if (m_body) {
        // The old body leaves the layout at once, or it would share the column with the new one
        // until the event loop deletes it.
        m_column->removeWidget(m_body);
        m_body->deleteLater();
        m_body = nullptr;
    }
    const QList<Json> items = m_session ? m_session->scheduledSends().inDueOrder() : QList<Json>();
    if (items.isEmpty()) {
        auto* none = new TextLabel(
            QStringLiteral("Nothing waiting to go.\n\nIn a chat, hold the Send button to send a message later."),
            AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("scheduled-none"));
        none->setAlignment(Qt::AlignCenter);
        none->setWordWrap(true);
        none->setContentsMargins(32, 0, 32, 0);
        m_body = none;
        m_column->addWidget(m_body, 1);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("scheduled-list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 8, 0, 24);
    rows->setSpacing(0);
    auto* note = new TextLabel(send_later::scheduledListClosedNote, AppFonts::small(), &AppColors::muted);
    note->setObjectName(QStringLiteral("scheduled-note"));
    note->setWordWrap(true);
    note->setContentsMargins(16, 4, 16, 10);
    rows->addWidget(note);
    for (const Json& item : items) {
        auto* row = new ItemRow(rowTitle(*m_session, item), rowLine(*m_session, item), ScheduledSends::failed(item), list);
        QPointer<ScheduledMessagesScreen> self(this);
        // The item is copied into the slot, since `items` ends with this function. The menu
        // therefore works on the item as it was when the row was built.
        connect(row, &QAbstractButton::clicked, this, [self, item] {
            if (self) self->tapped(item);
        });
        rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    m_body = new Narrow(scroll, Narrow::kPage);
    m_column->addWidget(m_body, 1);
}

void ScheduledMessagesScreen::tapped(const Json& item) {
    if (!m_session) return;
    // The rows are rebuilt only when the queue changes, so the chat's lock is read again here and
    // not remembered from the row.
    if (masked(*m_session, item)) {
        toast(this, QStringLiteral("Open the chat to see or change it."));
        return;
    }
    // The menu waits for the user; run detached, it goes on after this slot has returned.
    runDetached(send_later::scheduledMenu(this, *m_session, item), "scheduled sends");
}

// ---- The tile ----

ScheduledMessagesTile::ScheduledMessagesTile(Session& session, std::function<void()> onTap, QWidget* parent)
    : Tile(Icon::ScheduleSend, QStringLiteral("Scheduled messages"), QString(), parent), m_session(&session) {
    setObjectName(QStringLiteral("scheduled-tile"));
    // An empty function is allowed, and a tap then does nothing.
    connect(this, &QAbstractButton::clicked, this, [onTap] {
        if (onTap) onTap();
    });
    connect(&session.scheduledSends(), &ScheduledSends::changed, this, &ScheduledMessagesTile::refresh);
    refresh();
}

// The count picks the wording: 0 gives the hint on how to schedule, 1 the singular, and 5 gives "5
// messages waiting to go".
QString ScheduledMessagesTile::countLine(qsizetype count) {
    if (count == 0) return QStringLiteral("None waiting. Hold Send in a chat to send later.");
    if (count == 1) return QStringLiteral("1 message waiting to go");
    return QString::number(count) + QStringLiteral(" messages waiting to go");
}

void ScheduledMessagesTile::refresh() {
    const qsizetype count = m_session ? m_session->scheduledSends().items().size() : 0;
    set(Icon::ScheduleSend, QStringLiteral("Scheduled messages"), countLine(count));
}

// ---- The mark ----

ScheduledMark::ScheduledMark(Session& session, qint64 chatId, QWidget* parent)
    : IconView(Icon::Schedule, 16, &AppColors::muted, parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("scheduled-mark"));
    setAccessibleName(QStringLiteral("Message waiting to be sent"));
    connect(&session.scheduledSends(), &ScheduledSends::changed, this, &ScheduledMark::refresh);
    refresh();
}

void ScheduledMark::refresh() {
    bool waiting = false;
    if (m_session)
        for (const Json& item : m_session->scheduledSends().items()) {
            const Json* chat = json::find(item, "chat");
            // An item without a whole number under "chat" belongs to no chat here and lights no
            // clock.
            if (chat && chat->is_number_integer() && chat->get<qint64>() == m_chatId) waiting = true;
        }
    // Showing a widget that has no parent would open it as a window of its own, so that case is
    // left to the parent that takes it later. Hiding is done either way, and an explicitly hidden
    // child stays hidden when its parent is shown.
    if (parentWidget() || !waiting) setVisible(waiting);
}
