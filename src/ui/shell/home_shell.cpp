/*
 * Shows the program's five tabs, with the chat list and an open chat side by side when there is
 * room and in a single column over a bottom bar when there is not. A resize runs relayout(), which
 * works out m_wideNow and calls place(); place() sets the geometry and makes or deletes the tab
 * screens and the chat pane. The shared state is m_tab and m_selected, the pane's chat:
 * selectTab() and select() change them and then call place(). An open chat lives in the pane or as
 * a navigator page, and grewNarrow() and grewWide() carry it across when the size passes the
 * limit. The work tied to the session waits for the first show, which makes HomeActions, and
 * session() is asked again at each use because it turns null once the state holds another session.
 */
#include "ui/shell/home_shell.h"

#include <QApplication>
#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/json.h"
#include "core/notify/chat_notification.h"
#include "core/notify/notifier.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session.h"
#include "ui/accounts/history_asks.h"
#include "ui/accounts/left_behind.h"
#include "ui/accounts/phone_alerts.h"
#include "ui/calls/call_recording_switch.h"
#include "ui/chat/chat_screen.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/chats/details/history_share_flows.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/chats/chat_menu.h"
#include "ui/chats/new_chat_screen.h"
#include "ui/chats/starred_screen.h"
#include "ui/media/media_hooks.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/safety/family.h"
#include "ui/settings/privacy_editor.h"
#include "ui/shell/message_banner.h"
#include "ui/shell/update_banner.h"
#include "ui/shell/root_pages.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

// The label is both the painted text and the accessible name; the key builds object names such as
// "home-tab-chats" and "home-screen-calls". Only Chats has a different icon when selected, so the
// other tabs show their selection by colour, the pill behind the icon and the bold label.
struct TabInfo {
    const char* label;
    const char* key;
    Icon icon;
    Icon selectedIcon;
};

// The five tabs in their order.
constexpr TabInfo kTabInfo[HomeShell::kTabs] = {
    {"Chats", "chats", Icon::ChatBubbleOutline, Icon::ChatBubble},
    {"Channels", "channels", Icon::Campaign, Icon::Campaign},
    {"Calls", "calls", Icon::Call, Icon::Call},
    {"AI", "ai", Icon::AutoAwesome, Icon::AutoAwesome},
    {"Settings", "settings", Icon::Settings, Icon::Settings},
};

// A chat screen until the chat screen comes: the chat's name; as a page it has a back arrow.
QWidget* plainChat(Session* session, qint64 chatId, bool embedded, std::function<void()> close) {
    // Without a session, or with a chat the session does not know, the name stays empty and the
    // page is still made, so the caller gets a widget in either case.
    const auto chat = session ? session->chatById(chatId) : std::nullopt;
    const QString name = chat ? chat->name() : QString();
    auto* page = new GroundPage;
    page->setObjectName(QStringLiteral("chat-%1").arg(chatId));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new TopBar(name, !embedded);
    // A chat's name is text from outside the program's own strings: as plain text, a name like
    // "<b>Ann</b>" shows its characters instead of being rendered as markup.
    bar->title()->setTextFormat(Qt::PlainText);
    QObject::connect(bar, &TopBar::back, page, [close] {
        if (close) close();
    });
    layout->addWidget(bar);
    layout->addStretch(1);
    // The open chat as the session knows it, for the notifications and the layout's move into the pane.
    if (session) {
        session->setOpenChat(chatId);
        QPointer<Session> guard(session);
        // The open chat is cleared only while it is still this page's. If another chat's screen
        // has already set its own id, the end of the older page must not wipe it. The session may
        // also be gone before the page, hence the guard.
        QObject::connect(page, &QObject::destroyed, [guard, chatId] {
            if (guard && !guard->disposed() && guard->openChatId() == chatId)
                guard->setOpenChat(std::nullopt);
        });
    }
    return page;
}

// The right-hand pane with no chat in it.
QWidget* emptyPane() {
    auto* title = new TextLabel(QStringLiteral("Pick a chat"), AppFonts::mediumTitle(),
                                [] { return AppColors::ink(); });
    title->setAlignment(Qt::AlignHCenter);
    auto* line = new TextLabel(QStringLiteral("Messages are End-to-End Encrypted."), AppFonts::small(),
                               [] { return AppColors::muted(); });
    line->setAlignment(Qt::AlignHCenter);
    QWidget* page =
        centredPage({new IconView(Icon::Lock, 48, [] { return AppColors::muted(); }), title, line}, {12, 4});
    page->setObjectName(QStringLiteral("home-empty-pane"));
    return page;
}

}  // namespace

// One tab of the rail or the bar: its icon, marked when selected, over its label.
class TabButton : public QAbstractButton {
public:
    TabButton(int index, QWidget* parent) : QAbstractButton(parent), m_index(index) {
        setObjectName(QStringLiteral("home-tab-") + QLatin1String(kTabInfo[index].key));
        setAccessibleName(QLatin1String(kTabInfo[index].label));
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        // A tab takes no keyboard focus from a click or the Tab key, so the focus stays with
        // whatever had it.
        setFocusPolicy(Qt::NoFocus);
    }
    // Without labels the selected tab still shows its own, because paintEvent() draws a label when
    // either condition holds.
    void setShowLabel(bool show) {
        m_showLabel = show;
        update();
    }
    // A small dot on the icon (unread channels).
    void setDot(bool dot) {
        // The dot is a dynamic property and not a field. paintEvent() reads it back, and a
        // property that was never set reads as false, so a new button has no dot.
        setProperty("dot", dot);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const TabInfo& info = kTabInfo[m_index];
        const bool selected = isChecked();
        const bool label = m_showLabel || selected;
        const QFont font = AppFonts::font(12, selected ? QFont::Bold : QFont::Medium);
        // The 4 is the gap between pill and label. With no label the height is 0, which centres
        // the pill alone in the button.
        const int labelHeight = label ? QFontMetrics(font).height() + 4 : 0;
        // Pill and label are centred as one block. In a button 72 high with a font height of 16,
        // labelHeight is 20, the pill's top is (72 - 32 - 20) / 2 = 10 and its bottom 42, and the
        // label runs from 46 to 62. In a button 56 high without a label the pill's top is 12.
        const QRectF pill(width() / 2.0 - 28, (height() - 32 - labelHeight) / 2.0, 56, 32);
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primarySoft());
            painter.drawRoundedRect(pill, 16, 16);
        }
        painter.setFont(AppIcons::font(24));
        painter.setPen(selected ? AppColors::primary() : AppColors::muted());
        painter.drawText(pill, Qt::AlignCenter, AppIcons::glyph(selected ? info.selectedIcon : info.icon));
        if (property("dot").toBool()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::danger());
            // The 24 pixel icon reaches 12 to each side of the pill's centre and starts 4 below
            // the pill's top, so a dot from 8 to 16 right of the centre sits on its upper right
            // corner.
            painter.drawEllipse(QRectF(pill.center().x() + 8, pill.top() + 4, 8, 8));
        }
        if (!label) return;
        painter.setFont(font);
        painter.setPen(selected ? AppColors::ink() : AppColors::muted());
        painter.drawText(QRectF(0, pill.bottom() + 4, width(), labelHeight - 4),
                         Qt::AlignHCenter | Qt::AlignTop, QLatin1String(info.label));
    }

private:
    int m_index;
    bool m_showLabel = true;
};

namespace {

// The ground behind the tabs: the rail on the left, or the bar at the bottom.
class TabStrip : public QWidget {
public:
    // The buttons are returned through the array reference so that the shell can mark them, while
    // the strip keeps its own copy of the pointers for its layout. Neither array owns them: they
    // are children of the strip.
    TabStrip(bool vertical, std::array<TabButton*, HomeShell::kTabs>& buttons,
             std::function<void(int)> choose, QWidget* parent)
        : QWidget(parent), m_vertical(vertical) {
        setObjectName(vertical ? QStringLiteral("home-rail") : QStringLiteral("home-bar"));
        for (int i = 0; i < HomeShell::kTabs; ++i) {
            buttons[i] = new TabButton(i, this);
            connect(buttons[i], &QAbstractButton::clicked, this, [choose, i] { choose(i); });
        }
        m_buttons = buttons;
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        for (int i = 0; i < HomeShell::kTabs; ++i) {
            if (m_vertical) {
                // The tops are 12, 84, 156, 228 and 300: each button is 68 high and 4 pixels
                // separate it from the next.
                m_buttons[i]->setGeometry(0, 12 + i * 72, width(), 68);
            } else {
                // Whole-number division can leave pixels over, and the last button takes them. At
                // a width of 394 each of the first four is 78 wide, 312 together, and the last
                // gets 82.
                const int w = width() / HomeShell::kTabs;
                m_buttons[i]->setGeometry(i * w, 0, i == HomeShell::kTabs - 1 ? width() - i * w : w,
                                          height());
            }
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::surface());
    }

private:
    bool m_vertical;
    std::array<TabButton*, HomeShell::kTabs> m_buttons{};
};

}  // namespace

HomeShell::HomeShell(AppState& state, HomeDuties duties, QWidget* parent)
    : QWidget(parent), m_state(state), m_duties(std::move(duties)) {
    setObjectName(QStringLiteral("home-shell"));
    // The default goes into m_duties itself, so the pane and the pages make their chat screens
    // through the same function and differ only in the embedded flag and in what close does.
    if (!m_duties.chatScreen)
        m_duties.chatScreen = [](AppState& app, qint64 chatId, bool embedded, std::function<void()> close) {
            QWidget* screen = ChatScreen::create(app, chatId, embedded, std::move(close));
            // The top bar's and the menu's "Chat info" open the chat's details page.
            connectChatInfo(qobject_cast<ChatScreen*>(screen), app);
            return screen;
        };
    // The background is filled from the shell's palette, which the Theme::follow handler in this
    // constructor sets.
    setAutoFillBackground(true);
    // The chat details' "Chat privacy" row opens the chat's privacy editor.
    installPrivacyEditor();
    // Its "Hand over group" row and the history after an add share the chat's history.
    history_flows::install();
    // Its "Media, links and docs" row opens the chat's media gallery.
    installMediaGallery();
    // A group's owner and admins see its "Call recording" switch.
    call_recording_switch::install();
    // And the "Family group" switch.
    family_switch::install();
    Theme::follow(this, [this] { setPalette(Theme::palette()); });
    // The session is remembered as the one this shell belongs to; session() compares the state's
    // against it later. The account id is copied now because HomeActions gets it at the first
    // show. It stays empty when there is no session.
    m_session = state.session();
    if (m_session) m_accountId = m_session->account().id();

    // A click toggles the button it lands on; the marks follow the shown tab, whatever the click or the
    // unlock gate after it decide.
    auto choose = [this](int tab) {
        markTab();
        runDetached(setTab(tab), "tab");
    };
    m_rail = new TabStrip(true, m_railButtons, choose, this);
    m_bar = new TabStrip(false, m_barButtons, choose, this);
    m_updateBanner = new UpdateBanner(state, this);
    connect(m_updateBanner, &UpdateBanner::shownChanged, this, [this] { place(); });
    m_railDivider = new Divider(this);
    m_listDivider = new Divider(this);
    m_chatList = makeChatList();
    // No geometry is set here. The first resize event does that through relayout(), which also
    // brings the tab screens or the chat pane into being.
    m_railButtons[m_tab]->setChecked(true);
    m_barButtons[m_tab]->setChecked(true);

    // The shortcuts work while the focus is inside the shell.
    auto shortcut = [this](const QKeySequence& keys, std::function<void()> run) {
        auto* item = new QShortcut(keys, this);
        item->setContext(Qt::WidgetWithChildrenShortcut);
        connect(item, &QShortcut::activated, this, run);
    };
    shortcut(QKeySequence(QStringLiteral("Ctrl+F")), [this] { findChat(); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+N")), [this] { runDetached(newChat(), "new chat"); });
    shortcut(QKeySequence(QStringLiteral("Ctrl+/")), [this] { showShortcuts(); });
    if (Session* current = session()) {
        connect(&current->channels(), &SessionService::changed, this, &HomeShell::showChannelsBadge);
        // Called once by hand, because changed() tells only of later changes and unread channels
        // may be there already.
        showChannelsBadge();
    }
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("home shortcuts"));
}

// The actions go first, while the shell they work on is still whole; deleting them is harmless
// when the shell was never shown and the pointer is null. The undo functions exist only if
// firstShow() ran with a session and the duties supplied them, so each is tested before it is
// called.
HomeShell::~HomeShell() {
    delete m_actions;
    if (m_undoSetUp) m_undoSetUp();
    if (m_stopBackupClock) m_stopBackupClock();
    // These handlers use m_actions, which is deleted by now, so no session signal may reach them
    // any more.
    for (const auto& connection : m_subscriptions) disconnect(connection);
    if (m_windowRoot) m_windowRoot->removeEventFilter(this);
}

// Callers must expect null, also after a co_await: the session can end or be replaced while the
// shell still stands.
Session* HomeShell::session() const {
    // The session the shell was made for, while it is still the state's.
    return m_session && m_state.session() == m_session ? m_session.data() : nullptr;
}

QWidget* HomeShell::makeChatList() {
    auto open = [this](qint64 chatId) { openPicked(chatId); };
    // Only the two-pane layout marks a chat in the list.
    auto marked = [this] { return m_wideNow ? m_selected : std::nullopt; };
    // A list supplied by the duties gets just the open function; the marking, the menus and the
    // search focus set up in makeChatListPane() belong to the shell's own pane.
    QWidget* list = m_duties.chatList ? m_duties.chatList(m_state, open) : makeChatListPane(marked);
    list->setParent(this);
    // Beside an open chat, the list's toasts stay over the list.
    setToastColumn(list);
    return list;
}

QWidget* HomeShell::makeChatListPane(std::function<std::optional<qint64>()> marked) {
    // Chats left behind by a username change stay out of the list: one row at its head leads to them.
    if (!ChatListPane::leftBehindRow)
        ChatListPane::leftBehindRow = [](Session& session, const QList<ChatInfo>& chats,
                                         std::function<void(qint64)> open) -> QWidget* {
            return new LeftBehindRow(session, chats, std::move(open));
        };
    auto* pane = new ChatListPane(m_state);
    pane->setObjectName(QStringLiteral("home-chat-list"));
    // The pane gets a function and not a value: m_selected changes without the pane being told,
    // and select() then merely repaints the list.
    pane->setSelected(std::move(marked));
    pane->setUnlockArea(m_duties.unlockArea);
    connect(pane, &ChatListPane::openChat, this,
            [this](qint64 chatId, const QString& messageId) { openPicked(chatId, messageId); });
    connect(pane, &ChatListPane::newChatWanted, this,
            [this](const QString& username) { runDetached(newChat(username), "new chat"); });
    // findChat() emits this signal, and the link to the search field is made here, so it holds for
    // this pane and not for a list the duties supply.
    connect(this, &HomeShell::searchFocusRequested, pane, &ChatListPane::findChat);
    // The row menu, the broadcast and the starred messages the list's menus ask for.
    QPointer<HomeShell> self(this);
    // The menu, the broadcast and the starred page run as detached tasks that can outlast the
    // click. The guards let a late callback, such as openHidden, do nothing once the shell or the
    // pane is gone.
    QPointer<QWidget> paneGuard(pane);
    connect(pane, &ChatListPane::chatMenuWanted, this, [self, paneGuard](qint64 chatId) {
        auto openHidden = [self, paneGuard] {
            if (self && paneGuard)
                runDetached(openVault(paneGuard, self->m_state, self->m_duties.unlockArea), "chat menu");
        };
        runDetached(chatMenu(paneGuard, QPointer<Session>(self->session()), chatId, openHidden), "chat menu");
    });
    connect(pane, &ChatListPane::broadcastWanted, this,
            [self, paneGuard] { runDetached(broadcast(paneGuard, QPointer<Session>(self->session())), "broadcast"); });
    connect(pane, &ChatListPane::starredWanted, this, [self] {
        Session* current = self->session();
        // The starred page takes the session by reference, so it cannot open without one.
        if (!current) return;
        auto open = [self](qint64 chatId) {
            if (self) self->openPicked(chatId);
        };
        runDetached(StarredScreen::open(self, *current, open), "starred");
    });
    return pane;
}

// Tries the callsTab duty for Calls, then the general tabScreen duty, then a placeholder page. A
// duty that returns null passes the choice on to the next. place() asks for every tab but Chats,
// which has the chat list instead.
QWidget* HomeShell::makeTabScreen(int tab) {
    QWidget* screen = nullptr;
    if (tab == Calls && m_duties.callsTab) {
        QPointer<HomeShell> self(this);
        screen = m_duties.callsTab(m_state, [self](qint64 chatId) {
            if (self) self->openPicked(chatId);
        });
    }
    if (!screen && m_duties.tabScreen) screen = m_duties.tabScreen(m_state, tab);
    if (!screen)
        screen = makePlaceholderPage(QLatin1String(kTabInfo[tab].label),
                                     QStringLiteral("home-screen-") + QLatin1String(kTabInfo[tab].key));
    // A widget given a parent this way stays hidden until it is shown, so a new screen does not
    // appear before place() has set its geometry and visibility.
    screen->setParent(this);
    return screen;
}

void HomeShell::showEvent(QShowEvent*) {
    if (m_shownOnce) return;
    // Set before the work starts, so a show event raised during firstShow() cannot start it twice.
    // Later shows, after the shell was hidden, must not register handlers or start timers again.
    m_shownOnce = true;
    firstShow();
}

// Runs the work on a later turn of the event loop, once the present event is done. If the shell is
// gone or hidden by then, the work is dropped and not put off.
void HomeShell::afterFrame(std::function<void()> work) {
    QPointer<HomeShell> self(this);
    QTimer::singleShot(0, this, [self, work = std::move(work)] {
        if (self && self->isVisible()) work();
    });
}

void HomeShell::firstShow() {
    // The shortcuts need the focus inside the shell, so it takes the focus at once for them to
    // work without a click first.
    setFocus();
    HomeActionHooks hooks = m_duties.actions;
    // The default is openChat(), the step that puts the chat on screen, and not openPicked(),
    // which itself hands the chat to HomeActions.
    if (!hooks.openChat) hooks.openChat = [this](qint64 chatId) { openChat(chatId); };
    if (!hooks.unlockArea) hooks.unlockArea = m_duties.unlockArea;
    // A recording that is starting counts: switching accounts would end the session that owns the recorder.
    if (!hooks.panicRecording)
        hooks.panicRecording = [](Session& session) {
            const PanicRecorder& recorder = session.panic();
            return recorder.recording() || recorder.starting();
        };
    // Made before any signal is connected, because the handlers below use m_actions without a
    // test.
    m_actions = new HomeActions(this, m_state, m_accountId, std::move(hooks));
    if (Session* now = session()) {
        // The connections are kept so that the destructor can cut them after it has deleted
        // m_actions.
        m_subscriptions << connect(now, &Session::banner, this, [this](qint64 chatId, const QString& line) {
            m_actions->banner(chatId, line);
        });
        m_subscriptions << connect(now, &Session::emergency, this, [this](const QString& text) {
            runDetached(m_actions->showEmergency(text), "emergency");
        });
        m_subscriptions << connect(now, &Session::withdrawn, this, [](qint64 chatId) {
            // Only a banner for this very chat goes; one that shows another chat stays.
            if (MessageBanner::chat() == chatId) MessageBanner::hide();
        });
        if (m_duties.setUp) m_undoSetUp = m_duties.setUp(this, m_state, *now);
        watchPhoneAlerts(this, *now);  // a child of the shell: it ends with it
        watchHistoryAsks(this, *now);  // likewise
        if (m_duties.contactCheck) m_duties.contactCheck(*now);
        m_backupTimer = new ClockTimer(this);
        connect(m_backupTimer, &ClockTimer::timeout, this, [this] {
            // The session is asked for when the timer fires, not captured now: after the delay it
            // may no longer be the state's.
            if (Session* current = session(); current && m_duties.backupIfDue) m_duties.backupIfDue(*current);
        });
        // This covers the first backup check, a while after the start. The later ones come from
        // runPeriodic().
        m_backupTimer->start(kBackupDelay);
        if (m_duties.startBackupClock) m_stopBackupClock = m_duties.startBackupClock(*now);
        afterFrame([this] {
            if (Session* current = session(); current && m_duties.afterFirstFrame)
                m_duties.afterFirstFrame(this, m_state, *current);
        });
        m_periodicTimer = new ClockTimer(this);
        connect(m_periodicTimer, &ClockTimer::timeout, this, &HomeShell::runPeriodic);
        m_periodicTimer->start(kPeriodic);
    }
    // Window-metric changes: a chat page that covers the shell moves into the pane when the window widens.
    if (Navigator* root = Navigator::root(this)) {
        m_windowRoot = root;
        // A hidden widget gets its resize event only when it is shown again, so a shell covered by
        // a page can miss the window growing. The root navigator's resizes tell of it in time.
        root->installEventFilter(this);
    }
    m_actions->install();
    if (m_duties.resumeChat)
        m_duties.resumeChat(this, m_state);
    else
        runDetached(m_actions->resumeChat(), "resume chat");
    // Sets the desktop's notifications up (once per program), without waiting.
    runDetached(Notifier::init(true), nullptr);
}

void HomeShell::runPeriodic() {
    // Started again before the session check, so a run that finds no session skips its work but
    // not the runs after it.
    m_periodicTimer->start(kPeriodic);
    Session* current = session();
    if (!current) return;
    if (m_duties.contactCheck) m_duties.contactCheck(*current);
    if (m_duties.backupIfDue) m_duties.backupIfDue(*current);
}

bool HomeShell::eventFilter(QObject* watched, QEvent* event) {
    // The resize is only observed: the event goes on to the base class and the root still handles
    // it.
    if (watched == m_windowRoot && event->type() == QEvent::Resize) windowMetrics();
    return QWidget::eventFilter(watched, event);
}

// Handles a window that widens while a chat is open as a page. It does nothing when the size is
// still narrow, when the last layout was already wide, or when the pane already has that chat.
void HomeShell::windowMetrics() {
    const QSize size = m_windowRoot->size();
    Session* current = session();
    if (size.width() < kWideMinWidth || size.height() < kWideMinHeight || m_wideAtLast || !current) return;
    const auto open = current->openChatId();
    if (!open || open == m_selected) return;
    // Set before the timer fires. Dragging a window edge sends many resizes, and with the flag set
    // neither this method nor relayout() queues the same move again.
    m_wideAtLast = true;
    const qint64 chatId = *open;
    QPointer<HomeShell> self(this);
    // Runs even while a chat page covers the shell: that is the case it exists for.
    QTimer::singleShot(0, this, [self, chatId] {
        if (self) self->grewWide(chatId);
    });
}

void HomeShell::resizeEvent(QResizeEvent*) {
    relayout();
}

// Compares the new size with the last layout and queues the chat's move between pane and page when
// the limit is crossed. The move itself comes later, but the geometry is set at once.
void HomeShell::relayout() {
    const bool wide = width() >= kWideMinWidth && height() >= kWideMinHeight;
    Session* current = session();
    // The first layout has nothing to move. On another tab the selection is simply kept, and the
    // pane comes back with it when the window is wide and Chats is shown again.
    if (m_laidOut && !wide && m_wideAtLast && m_selected && m_tab == Chats) {
        const qint64 chatId = *m_selected;
        QString typed;
        // Read now, because place() at the end of this method deletes the pane before the queued
        // grewNarrow() runs. While a message is being edited the field does not hold a draft, so
        // its text is not taken.
        if (auto* pane = qobject_cast<ChatScreen*>(m_chatPane.data()); pane && !pane->editing()) typed = pane->input();
        // Sheets and menus of the pane's chat (the attach sheet) close while their chat is still there,
        // rather than float over the list once the pane is gone. Pages and dialogs above stay.
        if (Navigator* navigator = Navigator::of(this)) {
            Route* route = navigator->routeOf(this);
            // Closes from the top down and stops at the first route that must stay. With a dialog
            // over the shell and a sheet over the dialog, the sheet closes and the dialog remains.
            while (route && navigator->top() != route && navigator->top()->isPopup() &&
                   navigator->top()->kind() != RouteKind::Dialog && navigator->canPop())
                navigator->pop();
        }
        afterFrame([this, chatId, typed] { runDetached(grewNarrow(chatId, typed), "layout"); });
    }
    if (wide && !m_wideAtLast && current) {
        const auto open = current->openChatId();
        // A chat that is open but not selected is one shown as a page; a chat already in the pane
        // needs no move.
        if (open && open != m_selected) {
            const qint64 chatId = *open;
            afterFrame([this, chatId] { grewWide(chatId); });
        }
    }
    // The flags change before place(), which lays out by m_wideNow, and before the queued moves,
    // which check it again when they run.
    m_laidOut = true;
    m_wideAtLast = wide;
    m_wideNow = wide;
    place();
}

QCoro::Task<void> HomeShell::grewNarrow(qint64 chatId, QString typed) {
    QPointer<HomeShell> self(this);
    // The window may have widened again, or another chat may have been picked, since this was
    // queued.
    if (m_wideNow || m_selected != chatId) co_return;
    Navigator* navigator = Navigator::of(this);
    Route* route = navigator ? navigator->routeOf(this) : nullptr;
    // Another page lies over the shell, so the chat is not pushed on top of it and the selection
    // stays as it is.
    if (route && !route->isCurrent()) co_return;
    // If m_selected kept the chat, the next widening would take it as already in the pane and
    // leave its page up.
    select(std::nullopt);
    QPointer<Session> now = session();
    if (!now || !now->chatById(chatId)) co_return;
    // The pane wrote its draft as it went, without waiting; the page reads the draft as it opens, so the
    // text is stored before the page is made.
    const QString draft = typed.trimmed();
    // Text of spaces alone stores nothing, and "  hi " is stored as "hi".
    if (!draft.isEmpty()) {
        Json values = Json::object();
        values["draft"] = draft.toStdString();
        co_await now->setChatLocal(chatId, std::move(values));
        // Everything is checked again after the wait: the shell or the session may have ended, the
        // window may have widened, or the chat may be gone.
        if (!self || !now || m_wideNow || !now->chatById(chatId)) co_return;
    }
    openChat(chatId);
}

void HomeShell::grewWide(qint64 chatId) {
    if (Navigator* navigator = Navigator::of(this)) {
        Route* route = navigator->routeOf(this);
        // When the shell is the current route there is no page to close and the chat goes straight
        // into the pane.
        if (navigator->canPop() && route && !route->isCurrent()) navigator->pop();
    }
    // In a wide layout on another tab, select() just notes the chat and selectTab() then builds
    // the pane; on Chats, select() has built it already.
    select(chatId);
    selectTab(Chats);
}

// Works from the size, m_wideNow, m_tab and m_selected alone, so whoever changes one of these
// calls it afterwards. Repeated calls without a change keep the screens that exist.
void HomeShell::place() {
    const int w = width();
    const int h = height();
    m_rail->setVisible(m_wideNow);
    m_railDivider->setVisible(m_wideNow);
    m_bar->setVisible(!m_wideNow);
    QRect area;
    if (m_wideNow) {
        m_rail->setGeometry(0, 0, kRailWidth, h);
        m_railDivider->setGeometry(kRailWidth, 0, 1, h);
        area = QRect(kRailWidth + 1, 0, w - kRailWidth - 1, h);
        // Only the selected tab's screen lives in this layout.
        for (int i = 1; i < kTabs; ++i)
            if (i != m_tab && m_screens[i]) delete m_screens[i].data();
    } else {
        // A low window gives up the labels to leave 16 more pixels to the content.
        const bool shortBar = h < kShortBarBelow;
        const int barHeight = shortBar ? 56 : 72;
        m_bar->setGeometry(0, h - barHeight, w, barHeight);
        for (TabButton* button : m_barButtons) button->setShowLabel(!shortBar);
        area = QRect(0, 0, w, h - barHeight);
        // Every screen lives, so each keeps its state across tab switches.
        for (int i = 1; i < kTabs; ++i)
            if (!m_screens[i]) m_screens[i] = makeTabScreen(i);
    }
    // The update banner sits at the bottom of the content, above the bar.
    if (m_updateBanner->isVisibleTo(this)) {
        // heightForWidth() is negative for a widget whose height does not depend on its width; the
        // size hint serves then.
        const int bannerHeight = m_updateBanner->heightForWidth(area.width()) > 0
                                     ? m_updateBanner->heightForWidth(area.width())
                                     : m_updateBanner->sizeHint().height();
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. With an area 700
        // high from 0 and a banner of 60, the banner starts at 699 + 1 - 60 = 640, and the area is
        // then cut to 640.
        m_updateBanner->setGeometry(area.left(), area.bottom() + 1 - bannerHeight, area.width(), bannerHeight);
        m_updateBanner->raise();
        area.setHeight(area.height() - bannerHeight);
    }
    // In the wide layout the screen of a tab is deleted when another tab is chosen, so the
    // selected one may have to be made anew.
    if (m_tab != Chats && !m_screens[m_tab]) m_screens[m_tab] = makeTabScreen(m_tab);
    // The loops over the screens start at 1 because tab 0 is Chats, which shows m_chatList.
    for (int i = 1; i < kTabs; ++i) {
        if (!m_screens[i]) continue;
        m_screens[i]->setGeometry(area);
        m_screens[i]->setVisible(i == m_tab);
    }

    const bool chats = m_tab == Chats;
    const bool pane = m_wideNow && chats;
    if (pane) {
        const int listWidth = w >= kLargeFrom ? kListWidthLarge : kListWidth;
        m_chatList->setGeometry(area.left(), 0, listWidth, area.height());
        m_listDivider->setGeometry(area.left() + listWidth, 0, 1, area.height());
        // select() deletes the old pane and leaves it to this line to make the next one, so the
        // pane is built when it is about to be shown.
        if (!m_chatPane) rebuildChatPane();
        // QRect::right() is one less than left plus width, which leaves the pixel for the divider.
        // With an area 900 wide and a list of 320, the pane starts 321 in and is 899 - 320 = 579
        // wide, ending exactly at 900.
        m_chatPane->setGeometry(area.left() + listWidth + 1, 0, area.right() - area.left() - listWidth,
                                area.height());
    } else {
        m_chatList->setGeometry(area);
    }
    m_chatList->setVisible(chats);
    m_listDivider->setVisible(pane);
    if (m_chatPane) m_chatPane->setVisible(pane);
    // On another tab of the wide layout the pane is only hidden, so it keeps its state until Chats
    // returns. In the narrow layout it is deleted, since the chat lives there as a page.
    if (m_chatPane && !pane && !m_wideNow) {
        delete m_chatPane.data();
    }
}

// Makes the selected chat's screen, or the empty pane when nothing is selected or the session does
// not know the chat. The caller sets geometry and visibility.
void HomeShell::rebuildChatPane() {
    if (m_chatPane) delete m_chatPane.data();
    Session* current = session();
    QWidget* pane = nullptr;
    if (m_selected && current && current->chatById(*m_selected)) {
        const qint64 chatId = *m_selected;
        QPointer<HomeShell> self(this);
        auto close = [self] {
            if (self) self->select(std::nullopt);
        };
        pane = m_duties.chatScreen ? m_duties.chatScreen(m_state, chatId, true, close)
                                   : plainChat(current, chatId, true, close);
        // Every chat screen in the pane gets the same form of name, whichever function made it, so
        // it can be found by its chat's id.
        pane->setObjectName(QStringLiteral("chat-%1").arg(chatId));
    } else {
        pane = emptyPane();
    }
    pane->setParent(this);
    setToastColumn(pane);
    m_chatPane = pane;
}

void HomeShell::select(std::optional<qint64> chatId) {
    // The banner of a chat has nothing left to say once that chat is open.
    if (chatId && MessageBanner::chat() == chatId) MessageBanner::hide();
    // Comes after the banner check, so picking the chat that is already selected still takes its
    // banner away.
    if (m_selected == chatId) return;
    m_selected = chatId;
    if (m_chatPane) delete m_chatPane.data();
    m_chatList->update();
    // update() on a parent does not promise a repaint of child widgets that paint themselves, so
    // each one is asked to, and the mark moves to the new row.
    for (QWidget* child : m_chatList->findChildren<QWidget*>()) child->update();
    place();
    // Sent after place(), so listeners find the new layout already standing.
    emit selectionChanged();
}

// Marks both strips, though one is hidden, so the right tab is marked whichever strip the next
// layout shows.
void HomeShell::markTab() {
    for (int i = 0; i < kTabs; ++i) {
        if (m_railButtons[i]) m_railButtons[i]->setChecked(i == m_tab);
        if (m_barButtons[i]) m_barButtons[i]->setChecked(i == m_tab);
    }
}

void HomeShell::selectTab(int tab) {
    // Even without a change the marks are set, as a click on the shown tab has just unchecked its
    // button.
    if (tab == m_tab) return markTab();
    m_tab = tab;
    markTab();
    // A focused widget that the change hides would pass the focus on as a Tab press does, so a control
    // of the new tab would show its keyboard ring unasked: the shell keeps the focus instead.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) setFocus(Qt::OtherFocusReason);
    place();
    emit tabChanged(tab);
}

QCoro::Task<void> HomeShell::setTab(int tab) {
    if (tab < 0 || tab >= kTabs) co_return;
    QPointer<HomeShell> self(this);
    // AI and Settings ask the gate each time, even when the tab is already shown. Without an
    // unlockArea duty they open directly, as the other tabs do.
    if ((tab == Ai || tab == Settings) && m_duties.unlockArea) {
        const bool ai = tab == Ai;
        const bool open = co_await m_duties.unlockArea(
            this, ai ? QStringLiteral("ai") : QStringLiteral("settings"),
            ai ? QStringLiteral("Unlock AI chats") : QStringLiteral("Unlock settings"));
        // The shell may be destroyed while the prompt waits. A refusal leaves the tab and its mark
        // as they were.
        if (!self || !open) co_return;
    }
    selectTab(tab);
}

// Shows the chat in one of three ways: in the pane when wide, on the page that already shows it,
// or on a new page. A message id asks the screen to jump to that message.
void HomeShell::openChat(qint64 chatId, const QString& messageId) {
    Session* current = session();
    // The chat's screen takes the message at its next load.
    if (current && !messageId.isEmpty()) current->pendingJump = std::make_pair(chatId, messageId);
    if (m_wideNow) {
        selectTab(Chats);
        // Noted before select(), which replaces the pane when the chat differs. A new screen takes
        // the message by itself at its first load; only one that was there before has to be told.
        const bool open = m_selected == chatId && m_chatPane;
        select(chatId);
        // A screen already showing the chat loads again to take the message.
        if (open && !messageId.isEmpty() && m_chatPane->metaObject()->indexOfMethod("takePendingJump()") >= 0)
            QMetaObject::invokeMethod(m_chatPane.data(), "takePendingJump");
        return;
    }
    // The chat already open as the newest page takes the message there; no second page opens.
    Navigator* navigator = Navigator::of(this);
    Route* top = navigator ? navigator->top() : nullptr;
    // Both conditions count: the session must name this chat as open and its page must be on top.
    // With another page above the chat, a new chat page opens.
    if (current && current->openChatId() == chatId && top && top->name() == QLatin1String("chat") && top->widget()) {
        if (!messageId.isEmpty() && top->widget()->metaObject()->indexOfMethod("takePendingJump()") >= 0)
            QMetaObject::invokeMethod(top->widget(), "takePendingJump");
        return;
    }
    openChatPage(chatId);
}

// Picks from the chat list, the calls tab and the starred messages come here and go on through
// HomeActions. Before the first show there is no m_actions, and the chat opens directly.
void HomeShell::openPicked(qint64 chatId, const QString& messageId) {
    Session* current = session();
    // The chat already on screen only takes the message; it passed its gate when it opened.
    if (!m_actions || (current && !messageId.isEmpty() && current->openChatId() == chatId)) {
        openChat(chatId, messageId);
        return;
    }
    // The chat's screen takes the message at its first load.
    if (current && !messageId.isEmpty()) current->pendingJump = std::make_pair(chatId, messageId);
    runDetached(m_actions->openChat(chatId, m_wideNow), "open chat");
}

void HomeShell::openChatPage(qint64 chatId) {
    if (MessageBanner::chat() == chatId) MessageBanner::hide();
    Navigator* navigator = Navigator::of(this);
    if (!navigator) return;
    // The page needs its close function before the route exists, and the route comes only from
    // pushing the page. The shared cell bridges this: it is empty while the page is made and
    // filled by the push.
    auto route = std::make_shared<QPointer<Route>>();
    auto close = [route] {
        // Closes this very route and not whatever is on top. A late or second call finds the
        // pointer null or the route inactive and does nothing.
        if (*route && (*route)->isActive()) (*route)->navigator()->close(*route, {});
    };
    QWidget* page = m_duties.chatScreen ? m_duties.chatScreen(m_state, chatId, false, close)
                                        : plainChat(session(), chatId, false, close);
    *route = navigator->push(page, QStringLiteral("chat"));
    QPointer<HomeShell> self(this);
    // The focus comes back to the shell when the page ends, so its shortcuts work again.
    connect(*route, &Route::finished, this, [self] {
        if (self) self->setFocus();
    });
}

// Returns true when nothing is left to undo here and the caller may go further back. On Settings
// in the wide layout with a chat selected, the first call goes to Chats, the second empties the
// pane and the third returns true.
bool HomeShell::back() {
    if (m_tab != Chats) {
        selectTab(Chats);
        return false;
    }
    if (m_wideNow && m_selected) {
        select(std::nullopt);
        return false;
    }
    return true;
}

void HomeShell::findChat() {
    if (m_state.appLocked()) return;
    selectTab(Chats);
    // The tab is switched first, so the list is showing when its search is asked for. The count
    // goes up with each request, so no two carry the same number.
    emit searchFocusRequested(++m_searchFocus);
}

// Without a session the dot is cleared. Both strips get it, so a change of layout needs no
// refresh.
void HomeShell::showChannelsBadge() {
    Session* current = session();
    const bool dot = current && current->channels().unreadCount() > 0;
    m_railButtons[Channels]->setDot(dot);
    m_barButtons[Channels]->setDot(dot);
}

QCoro::Task<void> HomeShell::newChat(QString startText) {
    Session* current = session();
    if (!current || m_state.appLocked()) co_return;
    selectTab(Chats);
    QPointer<HomeShell> self(this);
    std::optional<qint64> chatId;
    if (m_duties.newChat)
        chatId = co_await m_duties.newChat(this, m_state, *current);
    else
        chatId = co_await NewChatScreen::open(this, *current, startText);
    // No chat comes back when the choice was given up, and the shell may have been hidden or
    // destroyed meanwhile. In these cases nothing opens.
    if (!self || !chatId || !self->isVisible()) co_return;
    openChat(*chatId);
}

// The rows are text alone and bind no keys, so a shortcut changed in the constructor must be
// changed here too. The list is built on the first call, and the reference stays valid.
const QList<std::pair<QString, QString>>& HomeShell::shortcutRows() {
    static const QList<std::pair<QString, QString>> rows = {
        {QStringLiteral("Ctrl + N"), QStringLiteral("New chat")},
        {QStringLiteral("Ctrl + F"), QStringLiteral("Search (the chat list, or the chat that is open)")},
        {QStringLiteral("Enter"), QStringLiteral("Send")},
        {QStringLiteral("Shift + Enter"), QStringLiteral("New line")},
        {QStringLiteral("Ctrl + V"), QStringLiteral("Paste a picture or file")},
        {QStringLiteral("Esc"), QStringLiteral("Close search, cancel a reply, stop selecting")},
        {QStringLiteral("Ctrl + /"), QStringLiteral("This list")},
    };
    return rows;
}

void HomeShell::showShortcuts() {
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    for (const auto& [keys, text] : shortcutRows()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* chip = new Chip(keys);
        // One fixed width for all the chips makes the descriptions beside them start at the same
        // place.
        chip->setFixedWidth(112);
        chip->setFocusPolicy(Qt::NoFocus);
        // The chip serves as a picture of the keys: it takes neither clicks nor focus, so it does
        // not act as a button.
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chip);
        auto* label = new TextLabel(text, AppFonts::body(), [] { return AppColors::ink(); });
        label->setWordWrap(true);
        row->addWidget(label, 1);
        column->addLayout(row);
    }
    list->setMinimumWidth(480);
    runDetached(inform(this, QStringLiteral("Keyboard shortcuts"), list, QStringLiteral("home-shortcuts")),
                "shortcuts");
}
