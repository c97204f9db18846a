// The signed-in main screen: five tabs in one pane or two depending on the window size, the in-app
// message banner fed by the session, and the duties that run while a user is signed in. The screens of
// the tabs and the start-up work of other parts of the program come in through HomeDuties; until a
// screen is given, the chats tab shows the chat list pane and the others a title page.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "ui/shell/home_actions.h"

class AppState;
class UpdateBanner;
class ClockTimer;
class Session;
class TabButton;
class QAbstractButton;

// The work other parts of the program do for the shell; each is optional.
struct HomeDuties {
    // A tab's screen (tabs 1 to 4) given the state; a title page stands in when empty.
    std::function<QWidget*(AppState& state, int tab)> tabScreen;
    // The Calls tab, which opens chats through openChat; tabScreen serves when empty.
    std::function<QWidget*(AppState& state, std::function<void(qint64 chatId)> openChat)> callsTab;
    // A chat list in place of the chat list pane; it calls openChat.
    std::function<QWidget*(AppState& state, std::function<void(qint64 chatId)> openChat)> chatList;
    // The screen of one chat, embedded in the pane (embedded true) or as a page; close leaves it.
    std::function<QWidget*(AppState& state, qint64 chatId, bool embedded, std::function<void()> close)>
        chatScreen;
    // The new-chat screen as a page; answers the chat it closed with, if any.
    std::function<QCoro::Task<std::optional<qint64>>(QWidget* shell, AppState& state, Session& session)>
        newChat;
    // The unlock gate of a protected area ("ai", "settings") with the prompt's title.
    std::function<QCoro::Task<bool>(QWidget* context, QString area, QString title)> unlockArea;

    // At first show, with a session: the replay of kept actions and the phone-alert and history-ask
    // watchers (the shell's actions set the notification and ringer handlers). Answers what undoes them
    // when the shell goes.
    std::function<std::function<void()>(QWidget* shell, AppState& state, Session& session)> setUp;
    // The contact check, at first show and then every 6 hours; it checks only when due by its own rules.
    std::function<void(Session& session)> contactCheck;
    // The password auto-backup, 2 minutes after first show and then every 6 hours after the contact check.
    std::function<void(Session& session)> backupIfDue;
    // Starts the keyed backup clock; answers what stops it.
    std::function<std::function<void()>(Session& session)> startBackupClock;
    // Once after the first frame while the shell still shows: the restore offer and the public-computer
    // question.
    std::function<void(QWidget* shell, AppState& state, Session& session)> afterFirstFrame;
    // Reopens the chat saved for resumption; the shell's own actions do it when empty.
    std::function<void(QWidget* shell, AppState& state)> resumeChat;
    // The screens and services the shell's notification, call and emergency actions reach.
    HomeActionHooks actions;
};

class HomeShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideMinWidth = 700;
    static constexpr int kWideMinHeight = 480;
    static constexpr int kListWidth = 340;
    static constexpr int kListWidthLarge = 400;
    static constexpr int kLargeFrom = 1200;
    static constexpr int kRailWidth = 88;
    static constexpr int kShortBarBelow = 500;
    static constexpr std::chrono::milliseconds kBackupDelay{120'000};
    static constexpr std::chrono::milliseconds kPeriodic{21'600'000};

    enum Tab { Chats = 0, Channels = 1, Calls = 2, Ai = 3, Settings = 4 };
    static constexpr int kTabs = 5;

    HomeShell(AppState& state, HomeDuties duties = {}, QWidget* parent = nullptr);
    ~HomeShell() override;

    int tab() const { return m_tab; }
    std::optional<qint64> selectedChat() const { return m_selected; }
    bool wideNow() const { return m_wideNow; }
    int searchFocus() const { return m_searchFocus; }
    // The account whose session was active when the shell first looked; empty without one.
    QString accountId() const { return m_accountId; }

    // Selects a tab; the AI and Settings tabs first pass their unlock gate.
    QCoro::Task<void> setTab(int tab);
    // Opens a chat in the pane when two panes show, else as a page; with a message id the chat's screen
    // jumps to that message.
    void openChat(qint64 chatId, const QString& messageId = {});
    // A chat picked in the chat list: opened as every other way in opens one, through the lock gate of a
    // locked chat and with its missed-call notice cleared.
    void openPicked(qint64 chatId, const QString& messageId = {});
    // A back request: answers whether the shell may be left; otherwise it steps back inside itself.
    bool back();
    // Ctrl+F: the chat list's search, from any tab.
    void findChat();
    // Ctrl+N: the new-chat screen (with a username to start with, when given), then the chat it made.
    QCoro::Task<void> newChat(QString startText = {});
    // Ctrl+/: the dialog of the keyboard shortcuts.
    void showShortcuts();
    // The rows of that dialog: the keys and what they do.
    static const QList<std::pair<QString, QString>>& shortcutRows();
    // The handlers that notifications, the ringer and hand-offs reach; none before the first show.
    HomeActions* actions() const { return m_actions; }

signals:
    void tabChanged(int tab);
    void selectionChanged();
    void searchFocusRequested(int count);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Checks the shown tab's buttons on the rail and the bar, and only those.
    void markTab();
    Session* session() const;
    void firstShow();
    void relayout();
    void place();
    void selectTab(int tab);
    void select(std::optional<qint64> chatId);
    void openChatPage(qint64 chatId);
    void grewWide(qint64 chatId);
    // The window became too narrow for two panes: the chat of the pane goes on as a page, with what was
    // being typed in it.
    QCoro::Task<void> grewNarrow(qint64 chatId, QString typed);
    void windowMetrics();
    void runPeriodic();
    QWidget* makeTabScreen(int tab);
    QWidget* makeChatList();
    QWidget* makeChatListPane(std::function<std::optional<qint64>()> marked);
    void rebuildChatPane();
    void afterFrame(std::function<void()> work);
    void showChannelsBadge();

    AppState& m_state;
    UpdateBanner* m_updateBanner = nullptr;
    HomeDuties m_duties;
    QPointer<Session> m_session;
    QString m_accountId;
    int m_tab = Chats;
    std::optional<qint64> m_selected;
    bool m_wideNow = false;
    bool m_wideAtLast = false;
    bool m_laidOut = false;
    bool m_shownOnce = false;
    int m_searchFocus = 0;

    QWidget* m_rail;
    QWidget* m_railDivider;
    QWidget* m_bar;
    QWidget* m_listDivider;
    std::array<TabButton*, kTabs> m_railButtons{};
    std::array<TabButton*, kTabs> m_barButtons{};
    QPointer<QWidget> m_chatList;
    QPointer<QWidget> m_chatPane;
    std::array<QPointer<QWidget>, kTabs> m_screens{};
    QPointer<QWidget> m_windowRoot;

    ClockTimer* m_backupTimer = nullptr;
    ClockTimer* m_periodicTimer = nullptr;
    std::function<void()> m_undoSetUp;
    std::function<void()> m_stopBackupClock;
    QList<QMetaObject::Connection> m_subscriptions;
    HomeActions* m_actions = nullptr;
};
