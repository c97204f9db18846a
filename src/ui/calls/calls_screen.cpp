/*
 * Builds the call history tab from the session's call log and acts on what its rows ask for. The
 * screen follows AppState for the current session and that session for changes; both routes end in
 * rebuild(), which compares a text key with the last one and replaces the widgets when they
 * differ. A row reads its record once, in its constructor, and then just emits signals that the
 * screen turns into opening a chat, calling back or deleting. The deletions are coroutines that
 * wait on dialogs, so they check the page after each wait and fetch the session again before
 * acting.
 */
#include "ui/calls/calls_screen.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "ui/calls/call_link.h"
#include "ui/calls/call_recording_ui.h"
#include "ui/calls/calls_host.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/chats/details/group_flows.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/long_press.h"
#include "ui/kit/menu.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kAvatar = 44;
// Lines up with the texts of a CallLogRow: its left margin 16, the avatar 44 and the spacing 12
// make 72. Change one of these and this has to follow.
constexpr int kDividerIndent = 72;

// A field that is missing reads as an empty string, so a record without "dir" is handled as
// incoming.
QString recordText(const Json& record, std::string_view key) {
    return json::optString(record, key).value_or(QString());
}

// A thin line that starts after the rows' avatars.
QWidget* indentedDivider() {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(kDividerIndent, 0, 0, 0);
    row->addWidget(new Divider);
    return box;
}

}  // namespace

// ---- CallLogRow ----

bool CallLogRow::missedRecord(const Json& record) {
    // An outgoing call that nobody answered doesn't count as missed, whatever its "missed" flag
    // says. For the others the flag or the opening words of the body decide, so this text has to
    // stay identical to the wording stored in the records.
    if (recordText(record, "dir") == u"out") return false;
    return json::flag(record, "missed") || recordText(record, "body").startsWith(QStringLiteral("Silenced call (not accepted yet)"));
}

// The record is read here once and not kept; a changed record gets a new row from
// CallsScreen::rebuild(). A chat that can't be found leaves m_known false and the name "Deleted
// chat", and the row still shows.
CallLogRow::CallLogRow(Session& session, const Json& record, QWidget* parent) : HoverRow(parent) {
    setObjectName(QStringLiteral("calls-row"));
    m_id = recordText(record, "id");
    const std::optional<qint64> chatId = json::optInt(record, "chat_id");
    const std::optional<ChatInfo> chat = chatId ? session.chatById(*chatId) : std::nullopt;
    m_known = chat.has_value();
    m_name = chat ? chat->name() : QStringLiteral("Deleted chat");
    m_missed = missedRecord(record);
    const bool video = json::flag(record, "video");
    const bool out = recordText(record, "dir") == u"out";

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(12);
    // Direct chats take the other person's avatar, while groups and deleted chats take one made
    // from the name. The casts give both branches the same type.
    QWidget* avatar = chat && chat->isDirect() ? static_cast<QWidget*>(PersonAvatar::of(session, m_name, chat->other(), kAvatar))
                                               : static_cast<QWidget*>(new Avatar(m_name, kAvatar, false));
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    ColorFn nameColour = m_missed ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::ink);
    auto* name = new ElidedLabel(m_name, AppFonts::withEmoji(AppFonts::font(15, QFont::Bold)), nameColour);
    name->setObjectName(QStringLiteral("calls-row-name"));
    top->addWidget(name, 1);
    const std::optional<QString> at = json::optString(record, "at");
    const QDateTime when = at ? QDateTime::fromString(*at, Qt::ISODateWithMs) : QDateTime();
    // A missing or unreadable time leaves out the label instead of showing a wrong one. The stored
    // time is turned into local time before it is put into words.
    if (when.isValid()) {
        auto* time = new TextLabel(whenLabel(when.toLocalTime()), AppFonts::font(12), &AppColors::muted);
        time->setObjectName(QStringLiteral("calls-row-when"));
        top->addWidget(time);
    }
    texts->addLayout(top);
    auto* second = new QHBoxLayout;
    second->setSpacing(4);
    // The direction is tested first, then missed: an outgoing record gets CallMade, an incoming
    // one CallMissed or CallReceived.
    const Icon arrow = out ? Icon::CallMade : m_missed ? Icon::CallMissed : Icon::CallReceived;
    auto* mark = new IconView(arrow, 16, m_missed ? ColorFn(&AppColors::danger) : ColorFn(&AppColors::muted));
    mark->setObjectName(QStringLiteral("calls-row-arrow"));
    second->addWidget(mark);
    auto* body = new ElidedLabel(recordText(record, "body"), AppFonts::font(13), &AppColors::muted);
    body->setObjectName(QStringLiteral("calls-row-body"));
    second->addWidget(body, 1);
    texts->addLayout(second);
    // The labels let the mouse through so that a press on them reaches the row, which handles the
    // click and the long press. The two lines are nested layouts, hence the inner loop. The call
    // button is added later, outside these texts, and keeps its own clicks.
    for (int i = 0; i < texts->count(); ++i)
        if (QLayout* line = texts->itemAt(i)->layout())
            for (int j = 0; j < line->count(); ++j)
                if (QWidget* part = line->itemAt(j)->widget()) part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addLayout(texts, 1);

    // Groups, solo chats and deleted chats get no button, and canCallBack() then answers false.
    // The button repeats the kind of the old call: a video record calls back with video.
    if (chat && chat->isDirect() && !chat->solo() && chatId) {
        auto* button = new GlyphButton(video ? Icon::Videocam : Icon::Phone,
                                       video ? QStringLiteral("Video call") : QStringLiteral("Voice call"));
        button->setObjectName(QStringLiteral("calls-row-call"));
        button->setToolTip(button->accessibleName());
        connect(button, &QAbstractButton::clicked, this, [this, id = *chatId, video] { emit callBack(id, video, m_name); });
        row->addWidget(button, 0, Qt::AlignVCenter);
        m_callBack = button;
    }
    setAccessibleName(m_name);
    setAccessibleDescription(recordText(record, "body"));
    // A row whose chat is gone has nothing to open, so its click stays unconnected; it can still
    // be deleted.
    if (m_known && chatId)
        connect(this, &QAbstractButton::clicked, this, [this, id = *chatId] { emit open(id); });
    new LongPress(this, [this] { emit askDelete(m_id, m_name); });
}

void CallLogRow::contextMenuEvent(QContextMenuEvent* event) {
    // Accepting the event keeps it from going on to the parent widgets. The same signal as for the
    // long press follows.
    event->accept();
    emit askDelete(m_id, m_name);
}

// ---- CallsScreen ----

CallsScreen::CallsScreen(AppState& state, OpenChat openChat, QWidget* parent)
    : QWidget(parent), m_state(state), m_openChat(std::move(openChat)) {
    setObjectName(QStringLiteral("calls-tab"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    connect(&state, &AppState::changed, this, &CallsScreen::follow);
    follow();
}

// A session that is disposed but not yet destroyed counts as none, so callers need just the null
// check.
Session* CallsScreen::session() const {
    return m_session && !m_session->disposed() ? m_session.data() : nullptr;
}

void CallsScreen::follow() {
    Session* now = m_state.session();
    if (now != m_session.data()) {
        // The old session's signal is cut before the new one is connected, so that a session no
        // longer on show can't trigger rebuilds. Before the first session the connection is empty
        // and disconnecting it does nothing.
        disconnect(m_watch);
        m_session = now;
        if (now) m_watch = connect(now, &Session::changed, this, &CallsScreen::rebuild);
        // The key of a session begins with "S", so it can't equal a cleared key: a new session is
        // drawn even when its log reads the same as the last one's.
        m_key.clear();
    }
    rebuild();
}

QList<CallLogRow*> CallsScreen::rows() const {
    return m_body ? m_body->findChildren<CallLogRow*>() : QList<CallLogRow*>();
}

void CallsScreen::rebuild() {
    Session* current = session();
    // What the tab shows: rebuilt only when it changed, as the session changes with every message.
    QList<Json> shown;
    QString key = current ? QStringLiteral("S") : QString();
    if (current) {
        for (const Json& record : current->callLog()) {
            const std::optional<qint64> chatId = json::optInt(record, "chat_id");
            const std::optional<ChatInfo> chat = chatId ? current->chatById(*chatId) : std::nullopt;
            // Calls of chats in the vault stay out of both the list and the key.
            if (chat && chat->inVault()) continue;
            shown << record;
            // The chat's name is part of the key since it isn't in the lookup-free record text:
            // renaming a chat redraws its rows. A deleted chat adds the character U+0001 instead
            // of a name, so deleting one redraws too.
            key += QString::fromStdString(record.dump()) + (chat ? chat->name() : QStringLiteral("\x01"));
        }
    }
    if (key == m_key && m_bar) return;
    m_key = key;
    // Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
    // here. The member pointers into the old widgets are cleared right after, as they would
    // dangle.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_bar = nullptr;
    m_more = nullptr;
    m_body = nullptr;
    if (!current) {
        m_bar = nullptr;
        m_column->addStretch(1);
        m_key.clear();
        return;
    }
    m_bar = new TopBar(QStringLiteral("Calls"), false);
    m_bar->setObjectName(QStringLiteral("calls-tab-bar"));
    if (!shown.isEmpty()) {
        auto* more = new GlyphButton(Icon::MoreVert, QStringLiteral("More"));
        more->setObjectName(QStringLiteral("calls-tab-more"));
        more->setToolTip(QStringLiteral("More"));
        QPointer<CallsScreen> self(this);
        openMenuOnClick(
            more,
            [] {
                return QList<MenuItem>{{QStringLiteral("clear"), QStringLiteral("Clear call history"), Icon::DeleteOutline,
                                        QStringLiteral("calls-tab-clear"), false}};
            },
            QStringLiteral("calls-menu"), QStringLiteral("calls-tab-menu"), this, [self](const QString& picked) {
                if (self && picked == u"clear") runDetached(self->clearHistory(), "calls");
            });
        m_bar->addAction(more);
        m_more = more;
    }
    m_column->addWidget(m_bar);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("calls-tab-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 8, 0, 16);
    column->setSpacing(0);
    QPointer<CallsScreen> self(this);
    // m_openChat is looked up at the time of the tap, so a later setOpenChat() also reaches tiles
    // and rows that already stand.
    column->addWidget(new CallLinkTile(m_state, [self](qint64 chatId) {
        if (self && self->m_openChat) self->m_openChat(chatId);
    }));
    column->addWidget(new Divider);
    // The kept recordings' entry: nothing shows while none are kept.
    column->addWidget(new CallRecordingsTile(m_state, &CallRecordings::of(*current)));
    if (shown.isEmpty())
        column->addWidget(new EmptyState(Icon::Call, QStringLiteral("No calls yet."), QStringLiteral("calls-tab-empty"),
                                         QStringLiteral("Open a chat and click the call button.\nCalls are End-to-End Encrypted.")));
    for (int i = 0; i < shown.size(); ++i) {
        // Dividers go between rows: three records make two dividers.
        if (i > 0) column->addWidget(indentedDivider());
        auto* row = new CallLogRow(*current, shown[i]);
        connect(row, &CallLogRow::open, this, [self](qint64 chatId) {
            if (self && self->m_openChat) self->m_openChat(chatId);
        });
        connect(row, &CallLogRow::callBack, this, [self](qint64 chatId, bool video, const QString& name) {
            if (self) self->callBack(chatId, video, name);
        });
        connect(row, &CallLogRow::askDelete, this, [self](const QString& id, const QString& name) {
            if (self) runDetached(self->deleteRecord(id, name), "calls");
        });
        column->addWidget(row);
    }
    column->addStretch(1);
    // rows() searches below this widget, so it has to contain the list.
    m_body = new Narrow(list, Narrow::kPage);
    scroll->setWidget(m_body);
    m_column->addWidget(scroll, 1);
}

QCoro::Task<void> CallsScreen::clearHistory() {
    QPointer<CallsScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Clear");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Clear call history?"),
                                      QStringLiteral("Every call record goes from this device only."), options);
    // The page may have been closed while the question was open; self has to be tested before any
    // member is touched.
    if (!yes || !self) co_return;
    QPointer<Session> session = self->session();
    if (!session) co_return;
    std::function<QCoro::Task<void>()> clear = [session]() -> QCoro::Task<void> {
        if (session) co_await session->clearCallHistory();
    };
    quick(this, clear);
}

// Asks twice: first a sheet with the Delete entry, then a confirmation. The id and the name are
// taken by value because a rebuild can delete the row that sent them while the coroutine waits.
QCoro::Task<void> CallsScreen::deleteRecord(QString id, QString name) {
    QPointer<CallsScreen> self(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("calls-row-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 16, 0, 12);
    column->setSpacing(4);
    auto* title = new ElidedLabel(name, AppFonts::withEmoji(AppFonts::font(16, QFont::Bold)), &AppColors::ink);
    title->setObjectName(QStringLiteral("calls-row-sheet-name"));
    title->setContentsMargins(20, 0, 20, 6);
    column->addWidget(title);
    auto* remove = new MenuRow(Icon::DeleteOutline, QStringLiteral("Delete"), QString(), true);
    remove->setObjectName(QStringLiteral("calls-row-delete"));
    connect(remove, &QAbstractButton::clicked, content, [content] { closeSheetOf(content, true); });
    column->addWidget(remove);
    const QVariant picked = co_await group_flows::showSheet(this, content, QStringLiteral("calls-row-sheet"));
    // The Delete entry closes the sheet with true. An empty answer converts to false and ends the
    // task here.
    if (!picked.toBool() || !self) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Delete this call record?"),
                                      QStringLiteral("It goes from this device only."), options);
    if (!yes || !self) co_return;
    QPointer<Session> session = self->session();
    if (!session) co_return;
    std::function<QCoro::Task<void>()> drop = [session, id]() -> QCoro::Task<void> {
        if (session) co_await session->deleteCallRecord(id);
    };
    quick(this, drop);
}

void CallsScreen::callBack(qint64 chatId, bool video, const QString& name) {
    Session* current = session();
    if (!current) return;
    CallManager& engine = callsFor(*current);
    // A call in progress is left alone: unless the engine is idle or its last call has ended, the
    // tap does nothing.
    if (engine.status() != CallStatus::idle && engine.status() != CallStatus::ended) return;
    engine.start(chatId, video);
    runDetached(chat_calls::showPage(this, calls_host::callScreen(engine, name), QStringLiteral("call")), "call");
}

void CallsScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::ground());
}
