// What the home shell does for the rest of the program: opening a chat that a notification, the ringer, a
// queued hand-off or a restart names; replying, marking read, muting, blocking and reporting from a
// notification; answering and returning calls; the "Someone needs help" dialog; the choice between the
// in-app banner and a desktop notification for each new line; the incoming-call screens; and the busy
// check an account switch consults. One HomeActions lives with each home shell, from its first show.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class AppState;
class CallManager;
class GroupCallManager;
class Session;
class QWidget;

// The screens and services the actions reach in other parts of the program; each is optional, and a
// plain stand-in (or nothing) serves until it is given.
struct HomeActionHooks {
    // Opens the chat the shell's way: in the pane when two panes show, else as a page.
    std::function<void(qint64 chatId)> openChat;
    // The unlock gate of a protected area with the prompt's title.
    std::function<QCoro::Task<bool>(QWidget* context, QString area, QString title)> unlockArea;
    // The full-screen one-to-one call page, given the engine and the title.
    std::function<QWidget*(CallManager& engine, QString title)> callScreen;
    // The full-screen group call page and the incoming group call page, given the chat.
    std::function<QWidget*(Session& session, GroupCallManager& engine, qint64 chatId)> groupCallScreen;
    std::function<QWidget*(Session& session, GroupCallManager& engine, qint64 chatId)> groupRingScreen;
    // The panic and safety page, and the page that follows another person's panic recording.
    std::function<QWidget*(Session& session, AppState& state)> panicScreen;
    std::function<QWidget*(Session& session, QString username, std::optional<QString> recordingId)>
        panicWatchList;
    // Whether this device's panic recording runs.
    std::function<bool(Session& session)> panicRecording;
    // The system's alert sound with a heavy haptic pulse (the desktop has no haptics).
    std::function<void()> alertSound;
    // Brings the program's window to the front.
    std::function<void()> showWindow;
    // Tells the desktop shell the call's state (the tray's call entry); DesktopShell::callChanged when empty.
    std::function<void(CallManager& engine)> callChanged;
};

class HomeActions : public QObject {
    Q_OBJECT
public:
    static constexpr int kChatRounds = 20;
    static constexpr std::chrono::milliseconds kChatRound{500};
    static constexpr int kAnswerRounds = 30;
    static constexpr std::chrono::milliseconds kReportPause{400};
    static constexpr std::chrono::milliseconds kCallbackPause{100};
    static constexpr qint64 kEmergencyAgainSecs = 600;
    static constexpr qint64 kMuteSecs = 28'800;

    // Lives as long as the shell (its parent); `account` is the shell's own account (empty without one).
    HomeActions(QWidget* shell, AppState& state, QString account, HomeActionHooks hooks);
    ~HomeActions() override;

    // Registers the notification, request, call and ringer handlers and the busy check; the shell's
    // destruction clears each that is still this one's.
    void install();

    // Opens the chat in the pane or as a page; awaits the page when it opened one.
    QCoro::Task<void> openChat(qint64 chatId, bool inPane);
    QCoro::Task<void> openFromNotification(qint64 chatId);
    // A reply (trimmed, not empty) or, without text, a mark-as-read from a chat's notification.
    QCoro::Task<void> notificationAction(qint64 chatId, std::optional<QString> text);
    // "mute", "block" or "report" from a message request's notification.
    QCoro::Task<void> requestAction(QString action, qint64 chatId);
    // "answer", "decline", "callback" or "message" for a chat's call.
    QCoro::Task<void> callAction(QString action, qint64 chatId, bool video, std::optional<QString> account);
    // Opens the chat and shows the alert kept for this shell's account.
    QCoro::Task<void> pending();
    QCoro::Task<void> showEmergency(QString text);
    // A new line of a chat: the in-app banner while in front and unlocked, else a desktop notification.
    void banner(qint64 chatId, const QString& line);
    void ring();
    void groupRing();
    bool busyHere() const;
    QCoro::Task<void> resumeChat();

    // Waits up to 20 rounds of 500 ms for the session's list to hold the chat; with `whileShown` the wait
    // also ends when the shell goes.
    QCoro::Task<std::optional<ChatInfo>> waitForChat(qint64 chatId, bool whileShown);

    bool ringScreenOpen() const { return m_ringOpen; }
    bool groupRingScreenOpen() const { return m_groupRingOpen; }
    bool emergencyOpen() const { return m_emergencyOpen; }

    // The "Someone needs help" dialog's text for an emergency text; the account is named when more than
    // one is signed in.
    static QString emergencyText(const QString& text, const std::optional<QString>& accountLabel,
                                 const std::optional<QString>& username);
    // The toast after a report, by reason.
    static QString reportDoneText(const QString& reason);

private:
    Session* session() const;
    bool shown() const { return !m_shell.isNull(); }
    bool wideNow() const;
    void watchEngines();
    QCoro::Task<void> pendingAfterFrame(std::optional<qint64> chatId, std::optional<QString> alert);
    QCoro::Task<void> openRingScreen(QString title);
    QCoro::Task<void> openGroupRingScreen(qint64 chatId);
    QCoro::Task<void> reportRequest(ChatInfo chat, std::optional<QString> username);
    QCoro::Task<void> pushPage(QWidget* page, QString name);

    QPointer<QWidget> m_shell;
    AppState& m_state;
    QString m_account;
    HomeActionHooks m_hooks;
    QPointer<Session> m_session;
    bool m_installed = false;
    bool m_ringOpen = false;
    bool m_groupRingOpen = false;
    bool m_emergencyOpen = false;
    QHash<QString, QDateTime> m_emergencyTimes;
    QList<QMetaObject::Connection> m_engineLinks;
};
