// The program's life on the desktop, started once and kept until the end: it sets up the window channel,
// keeps the tray icon, its tooltip and the taskbar badge in step with the active session's unread total,
// gives the tray icon its menu, tells the server every 120 s that the user is present while the window is
// in front, brings the window forward when a call rings, and is the one orderly way out of the program.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/calls/call_status.h"
#include "core/chat/models.h"
#include "platform/tray_host.h"

class AppState;
class ClockTimer;
class Session;

class DesktopShell : public QObject {
    Q_OBJECT
public:
    static constexpr int kPresenceSeconds = 120;
    static constexpr int kRefreshMs = 300;
    static constexpr int kTrayRemovalMs = 2000;
    // The icon folder's name in the user's cache folder.
    static constexpr const char* kIconFolderName = "quilvaret-tray-1";

    // What the shell reads of the application state: the state and its sessions are change-notifying
    // objects (a `changed()` signal); the program passes its AppState's, tests their own.
    struct Source {
        QObject* state = nullptr;
        std::function<QObject*()> session;                   // the active session, or null
        std::function<QList<ChatInfo>(QObject*)> chats;      // a session's loaded chat list
        std::function<void(QObject*)> ping;                  // GET "/me" through a session, not awaited
    };

    // Once per process; later calls do nothing. The caller need not wait.
    static QCoro::Task<void> start(AppState& state);
    static QCoro::Task<void> start(Source source);
    // The one orderly way out: logs the reason, removes the tray icon (waiting at most 2 s) and asks the
    // runner to quit, also when the shell never started.
    static QCoro::Task<void> quit(QString reason = QStringLiteral("tray"));
    // The one-to-one call engine changed: a ringing call brings the window forward and, when the user was
    // away, raises the call notification; the end of the ringing takes it away. The session names the chat.
    static void callChanged(CallView call, Session* session);

    // The tray; none makes every tray step fail (and be printed).
    static void setTrayHost(std::shared_ptr<TrayHost> host);
    // The tray picture (PNG) the icons are drawn from.
    static void setTrayPicture(QByteArray png);
    // Where the icon files go; by default the user's cache folder with "quilvaret-tray-1".
    static void setIconFolder(QString folder);

    static DesktopShell* instance() { return instance_; }
    // The program runs from a Store package; read by the desktop settings.
    static bool storePackage() { return storePackage_; }

    // A tray menu item was chosen.
    static void onTrayMenuItemClick(const QString& key);

    bool quitting() const { return quitting_; }
    int lastShown() const { return lastShown_; }
    QObject* listened() const { return session_; }
    // The folder of the icon files and the pair (overlay icon path, tray icon path) of a count; the files
    // are drawn when missing.
    QString iconFolder();
    std::pair<QString, QString> icons(int n);

    // Back to a fresh process, without a shell, tray or picture; for tests.
    static void resetForTests();

private slots:
    void sessionChanged();
    void changed();

private:
    explicit DesktopShell(Source source);
    static QCoro::Task<void> refresh(QPointer<DesktopShell> shell);
    void trayEvent(TrayEvent event, const QString& key);
    void presencePing();

    Source source_;
    QPointer<QObject> session_;
    bool quitting_ = false;
    int lastShown_ = -1;
    ClockTimer* refreshTimer_;
    ClockTimer* presenceTimer_;
    QString iconFolder_;
    QImage base_;

    static inline DesktopShell* instance_ = nullptr;
    static inline bool storePackage_ = false;
    static inline std::shared_ptr<TrayHost> tray_;
    static inline QByteArray trayPicture_;
    static inline QString iconFolderOverride_;
    static inline std::optional<CallStatus> lastCall_;
};
