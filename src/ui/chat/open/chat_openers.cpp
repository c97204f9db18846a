/*
 * Fills the callback slots of a ChatScreen, its MessageActions and its ChatMenu, so that a tap
 * there runs one of the coroutines here. These share a pattern: check that the screen and session
 * still live, prepare the chat or call, build a page, push it and wait until it closes. Since the
 * screen can go away during a wait, they hold QPointers and test them again after it. For a group
 * call, groupCall asks whoToRing, which shows a RingSheet and turns its closing value into the
 * list of members to ring.
 */
#include "ui/chat/open/chat_openers.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/session/history_share.h"
#include "core/session/session.h"
#include "ui/channels/community_screen.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/wallpaper/wallpaper_screen.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chat/open/chat_calls.h"
#include "ui/chats/details/history_share_flows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/lock/lock_screen.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

qint64 idOf(const ChatInfo& chat) {
    return chat.id().value_or(0);
}

// A screen can be closed while its object still exists, so both are tested before anything is
// shown on it.
bool shown(const QPointer<ChatScreen>& screen) {
    return screen && !screen->closed();
}

}  // namespace

QList<qint64> othersToRing(const ChatInfo& chat) {
    QList<qint64> others;
    // Members without a member_id are left out; RingSheet filters the same way, so its rows match
    // this list.
    for (const Member& member : chat.members()) {
        if (member.you()) continue;
        if (const std::optional<qint64> id = json::optInt(member.map(), "member_id")) others << *id;
    }
    return others;
}

// ---- ChatOpeners ----

ChatOpeners::ChatOpeners(ChatScreen* screen) : QObject(screen), m_screen(screen) {
    setObjectName(QStringLiteral("chat-openers"));
    // The callbacks below are stored in other objects, so they capture a weak pointer and do
    // nothing once this object is gone.
    QPointer<ChatOpeners> self(this);
    screen->onCall = [self](const ChatInfo& chat, bool video) {
        if (self) runDetached(self->call(chat, video), "call");
    };
    screen->onGroupCall = [self](const ChatInfo& chat, bool video) {
        if (self) runDetached(self->groupCall(chat, video), "group call");
    };
    screen->onOpenCommunity = [self](const ChatInfo& chat) {
        if (self) runDetached(self->openCommunity(chat), "community");
    };
    screen->onOpenPerson = [self](QString username) -> QCoro::Task<void> {
        // The caller still needs a task to await, so it gets one that finishes at once. The inner
        // lambda captures nothing, so it does no harm that the closure dies before the task.
        if (!self) return []() -> QCoro::Task<void> { co_return; }();
        return self->openPerson(std::move(username));
    };
    if (MessageActions* actions = MessageActions::of(screen))
        actions->onOpenPerson = [self](QString username, Json quote) -> QCoro::Task<void> {
            if (!self) return []() -> QCoro::Task<void> { co_return; }();
            return self->openPerson(std::move(username), std::move(quote));
        };
    if (ChatMenu* menu = screen->chatMenu()) {
        menu->voiceRoom = [self](const ChatInfo& chat) {
            if (self) runDetached(self->groupCall(chat, false, true), "voice room");
        };
        menu->showCallLink = [self](const ChatInfo& chat) {
            if (!self || !self->m_screen || !chat.id() || !chat_calls::callLinkSheet) return;
            if (Session* session = self->m_screen->session()) chat_calls::callLinkSheet(self->m_screen, *session, *chat.id());
        };
        menu->canCopy = [](const ChatInfo& chat) { return HistoryShare::canCopy(chat); };
        menu->giveCopy = [self](const ChatInfo& chat) {
            if (!self || !self->m_screen) return;
            if (Session* session = self->m_screen->session())
                runDetached(history_flows::giveCopy(self->m_screen, *session, chat), "give a copy");
        };
        menu->pickWallpaper = [self](const ChatInfo& chat) {
            if (!self || !self->m_screen || !chat.id()) return;
            if (Session* session = self->m_screen->session())
                runDetached(pickWallpaper(self->m_screen, *session, *chat.id()), "wallpaper");
        };
    }
}

ChatOpeners* ChatOpeners::of(const ChatScreen* screen) {
    // Searching direct children alone keeps the openers of a screen nested deeper in the widget
    // tree from being returned by mistake.
    return screen ? screen->findChild<ChatOpeners*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QCoro::Task<void> ChatOpeners::openPerson(QString username, std::optional<Json> quote) {
    QPointer<ChatOpeners> self(this);
    // A local copy of the pointer lives in the coroutine's frame, so it can still be tested after
    // a wait during which this object, and m_screen with it, was destroyed.
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    QPointer<Session> session = screen->session();
    if (!session || session->disposed()) co_return;
    if (username == session->account().username()) {
        toast(screen, QStringLiteral("That's you."));
        co_return;
    }
    std::optional<ChatInfo> found;
    for (const ChatInfo& chat : session->chats()) {
        // A request or a solo chat does not count as the person's chat, even when the username
        // would match; if nothing else matches, the session is asked to create one.
        if (chat.type() != u"direct" || chat.solo() || chat.isRequest()) continue;
        const std::optional<Json> other = chat.other();
        if (other && json::string(*other, "username") == username) {
            found = chat;
            break;
        }
    }
    if (!found) {
        // This lambda is itself a coroutine, and its captures live in the closure, not in the
        // coroutine's frame. Holding it in a named local keeps the closure in this frame across
        // the await below. The session is captured weakly and tested when the lambda runs.
        std::function<QCoro::Task<ChatInfo>()> create = [session, username]() -> QCoro::Task<ChatInfo> {
            if (!session) throw std::runtime_error("The session has ended.");
            return session->createChat(QStringLiteral("direct"), QStringList{username});
        };
        QCoro::Task<std::optional<ChatInfo>> creating = busy<ChatInfo>(screen, create);
        found = co_await std::move(creating);
        // An empty result means no chat came out of the busy step, so there is nothing to open.
        if (!found || !shown(screen) || !self) co_return;
    }
    const qint64 chatId = idOf(*found);
    if (found->lockedHere()) {
        bool open = false;
        // The member callback hides the global function of the same name, hence the "::" in the
        // second branch. With neither at hand, open stays false and the locked chat stays shut.
        if (unlockArea) {
            QCoro::Task<bool> asking = unlockArea(screen, QStringLiteral("locked_chats"), QStringLiteral("Unlock chat"));
            open = co_await std::move(asking);
        } else if (AppState* app = screen->app()) {
            QCoro::Task<bool> asking = ::unlockArea(screen, *app, QStringLiteral("locked_chats"), QStringLiteral("Unlock chat"));
            open = co_await std::move(asking);
        }
        if (!open || !self || !session) co_return;
    }
    // The quote is stored with its chat id before any page is built, and also when the target is
    // the chat already on screen, in which case the next line returns without pushing a second
    // page.
    if (quote) session->pendingQuote = std::make_pair(chatId, *quote);
    if (!shown(screen) || chatId == screen->chatId()) co_return;
    QWidget* page = nullptr;
    if (chatPage) {
        page = chatPage(chatId);
    } else if (AppState* app = screen->app()) {
        page = new ChatScreen(*app, chatId);
    } else {
        page = new ChatScreen(*session, chatId);
    }
    Navigator* navigator = Navigator::of(screen);
    // The page has no parent until it is pushed, so this path must delete it. Deleting a null page
    // does nothing.
    if (!navigator || !page) {
        delete page;
        co_return;
    }
    co_await navigator->pushForResult(page, QStringLiteral("chat"));
}

QCoro::Task<void> ChatOpeners::openCommunity(ChatInfo chat) {
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    // For an announce chat its own id serves as the community id; other chats name their community
    // in communityId. A chat with neither opens nothing.
    const std::optional<qint64> id = chat.announce() ? chat.id() : chat.communityId();
    if (!id) co_return;
    QWidget* page = nullptr;
    // Unlike openPerson, there is no fallback to the bare session: without the callback and the
    // application state, page stays null and nothing opens.
    if (communityScreen)
        page = communityScreen(*id);
    else if (AppState* app = screen->app())
        page = new CommunityScreen(*app, *id);
    Navigator* navigator = Navigator::of(screen);
    if (!page || !navigator) {
        delete page;
        co_return;
    }
    co_await navigator->pushForResult(page, QStringLiteral("community"));
}

QCoro::Task<void> ChatOpeners::call(ChatInfo chat, bool video) {
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    // A plain pointer is enough here, as the session is not used again once the coroutine has
    // begun to wait on the page.
    Session* session = screen->session();
    if (!session || session->disposed()) co_return;
    CallManager& engine = callsFor(*session);
    // The check must come before start: while a call runs, neither a second call nor a page is
    // opened.
    if (!engine.free()) co_return;
    engine.start(idOf(chat), video);
    QWidget* page = chat_calls::callPage(engine, chat.name());
    co_await chat_calls::showPage(screen, page, QStringLiteral("call"));
}

QCoro::Task<void> ChatOpeners::groupCall(ChatInfo chat, bool video, bool room) {
    QPointer<ChatOpeners> self(this);
    QPointer<ChatScreen> screen = m_screen;
    if (!shown(screen)) co_return;
    QPointer<Session> session = screen->session();
    if (!session || session->disposed()) co_return;
    const qint64 chatId = idOf(chat);
    // The engine is held weakly because whoToRing may wait on the user for any length of time, and
    // the engine is used again afterwards.
    QPointer<GroupCallManager> engine = &groupCallsFor(*session);
    if (chat_calls::busyElsewhere(*engine, chatId)) {
        toast(screen, QStringLiteral("Leave the other call first."));
        co_return;
    }
    // If the engine is not idle, it is on this chat's call already, because busyElsewhere returned
    // false. Starting and joining are then skipped and the call's page is just reopened.
    if (engine->idle()) {
        const std::optional<GroupCall> known = engine->knownCall(chatId);
        if (!known || known->devices.isEmpty()) {
            // Call-link chats and voice rooms start without asking whom to ring and pass true as
            // the last argument. A voice room also forces video off, whatever the video parameter
            // says.
            if (chat.callLink()) {
                runDetached(engine->start(chatId, video, std::nullopt, true), "group call");
            } else if (room) {
                runDetached(engine->start(chatId, false, std::nullopt, true), "group call");
            } else {
                // Three answers are possible. No value means cancelled, so no call starts. An
                // empty list leaves pass unset, which stands for everyone. Otherwise the ids go
                // through: with members 4, 7 and 9 offered and 4 and 9 ticked, pass holds 4 and 9.
                const std::optional<QList<qint64>> ring = co_await whoToRing(chat);
                if (!ring || !shown(screen) || !engine || !self) co_return;
                std::optional<QList<qint64>> pass;
                if (!ring->isEmpty()) pass = *ring;
                runDetached(engine->start(chatId, video, pass), "group call");
            }
        } else {
            runDetached(engine->join(*known), "group call");
        }
    }
    if (!shown(screen) || !engine || !session) co_return;
    QWidget* page = chat_calls::groupCallPage(*session, *engine, chatId);
    co_await chat_calls::showPage(screen, page, QStringLiteral("group-call"));
}

QCoro::Task<std::optional<QList<qint64>>> ChatOpeners::whoToRing(ChatInfo chat) {
    const QList<qint64> others = othersToRing(chat);
    // With two others or fewer the sheet is skipped and everyone is rung. A chat of me and two
    // others gives size 2 and an empty list; with three others the sheet appears.
    if (others.size() <= 2) co_return QList<qint64>();
    Navigator* root = m_screen ? Navigator::root(m_screen) : nullptr;
    // With no navigator to show the sheet on, the result is the same as a cancel, so groupCall
    // starts nothing.
    if (!root) co_return std::nullopt;
    auto* sheet = new RingSheet(chat);
    const QVariant answer = co_await root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("who-to-ring"));
    // An invalid variant means the sheet closed without an answer. An empty QVariantList still
    // makes a valid variant, so "ring everyone" passes this test and comes back as an empty list.
    if (!answer.isValid()) co_return std::nullopt;
    QList<qint64> picked;
    for (const QVariant& id : answer.toList()) picked << id.toLongLong();
    co_return picked;
}

// ---- RingSheet ----

RingSheet::RingSheet(const ChatInfo& chat, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ring-sheet"));
    setProperty("sheetMaxWidth", 480);
    setProperty("sheetMaxHeight", 0.75);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 20, 0, 14);
    column->setSpacing(4);
    auto* title = new TextLabel(QStringLiteral("Who to ring"), AppFonts::font(17, QFont::Bold), &AppColors::ink, this);
    title->setContentsMargins(20, 0, 20, 0);
    column->addWidget(title);
    auto* line = new TextLabel(QStringLiteral("Everyone else can still join from the group."), AppFonts::body(),
                               &AppColors::muted, this);
    line->setContentsMargins(20, 0, 20, 8);
    line->setWordWrap(true);
    column->addWidget(line);

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(20, 0, 20, 0);
    rows->setSpacing(2);
    for (const Member& member : chat.members()) {
        if (member.you()) continue;
        const std::optional<qint64> id = json::optInt(member.map(), "member_id");
        if (!id) continue;
        auto* row = new CheckRow(member.name(), QString(), list);
        row->setObjectName(QStringLiteral("ring-%1").arg(*id));
        row->setChecked(true);
        // Connected after setChecked(true) on purpose of order: refresh uses m_toggle and m_ring,
        // which are not set until the end of the constructor.
        connect(row, &QAbstractButton::toggled, this, &RingSheet::refresh);
        rows->addWidget(row);
        // Rows are kept as QWidget pointers, so whatever is stored here must derive from
        // QAbstractButton; selected and the toggle handler cast back to it.
        m_rows << std::make_pair(*id, static_cast<QWidget*>(row));
    }
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(list);
    // This has to follow setWidget, which turns the widget's autoFillBackground on.
    list->setAutoFillBackground(false);  // the sheet shows through
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The list asks for its full height up to 320 pixels and scrolls beyond that: a hint of 200
    // gives 200, a hint of 900 gives 320.
    scroll->setMinimumHeight(std::min(list->sizeHint().height(), 320));
    column->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(12, 8, 20, 0);
    auto* toggle = new TextButton(QStringLiteral("None"), this);
    toggle->setObjectName(QStringLiteral("ring-toggle"));
    connect(toggle, &QAbstractButton::clicked, this, [this] {
        // The state is read before the loop, since setChecked changes it. With 2 of 5 rows ticked,
        // all is false and the click ticks every row; a second click then clears them.
        const bool all = selected().size() == m_rows.size();
        for (const auto& [id, row] : m_rows) static_cast<QAbstractButton*>(row)->setChecked(!all);
        refresh();
    });
    auto* ring = new FilledButton(QStringLiteral("Ring everyone"), false, this);
    ring->setObjectName(QStringLiteral("ring-go"));
    connect(ring, &QAbstractButton::clicked, this, [this] {
        // When all rows are ticked the list is left empty, the form whoToRing hands on as
        // "everyone". With 2 of 5 ticked it holds those two ids.
        QVariantList picked;
        if (selected().size() != m_rows.size())
            for (qint64 id : selected()) picked << QVariant::fromValue(id);
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, picked);
    });
    bottom->addWidget(toggle);
    bottom->addStretch(1);
    bottom->addWidget(ring);
    column->addLayout(bottom);
    // Both pointers must be set before refresh runs, as it writes to the two buttons.
    m_toggle = toggle;
    m_ring = ring;
    refresh();
}

QList<qint64> RingSheet::selected() const {
    QList<qint64> ids;
    for (const auto& [id, row] : m_rows)
        if (static_cast<QAbstractButton*>(row)->isChecked()) ids << id;
    return ids;
}

QString RingSheet::toggleText() const {
    // The cast relies on m_toggle being a QPushButton; replacing it with another kind of widget
    // would break this and refresh.
    return static_cast<QPushButton*>(m_toggle)->text();
}

QString RingSheet::ringText() const {
    return static_cast<QPushButton*>(m_ring)->text();
}

bool RingSheet::ringEnabled() const {
    return m_ring->isEnabled();
}

void RingSheet::refresh() {
    const qsizetype picked = selected().size();
    // With 5 rows, 5 ticked gives "None" and "Ring everyone", while 3 ticked gives "All" and "Ring
    // 3". With no rows at all, 0 equals 0, so the texts are those of the full state, but the ring
    // button is disabled.
    const bool all = picked == m_rows.size();
    static_cast<QPushButton*>(m_toggle)->setText(all ? QStringLiteral("None") : QStringLiteral("All"));
    static_cast<QPushButton*>(m_ring)->setText(all ? QStringLiteral("Ring everyone")
                                                   : QStringLiteral("Ring ") + QString::number(picked));
    // Ringing with nothing ticked has to stay impossible: the click would close the sheet with an
    // empty list, which whoToRing takes to mean everyone.
    m_ring->setEnabled(picked > 0);
}
