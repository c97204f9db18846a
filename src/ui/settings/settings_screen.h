// The settings tab: the hub (the signed-in account, hidden chats, the other accounts on this device and
// one row per settings section), the section pages it opens, and the pieces the pages share: the page
// frame, the rows that keep their widgets across rebuilds, and the choice sheet.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/theme/app_icons.h"

class AppState;
class Session;
class SettingsFollower;
class SettingsLayout;
class SettingsPage;
class TopBar;

// One row of a settings list: a key that is stable within its list, and how its widget is made. The
// widget is made again only when the version changes; otherwise it is kept (with whatever state it holds)
// and refresh, when given, brings it up to date.
struct SettingsRow {
    QString key;
    QString version;
    std::function<QWidget*()> make;
    std::function<void(QWidget*)> refresh;
};
using SettingsRows = QList<SettingsRow>;

// The rows of a section page, asked for afresh whenever the app state or the session changes.
using SettingsBuilder = std::function<SettingsRows(SettingsPage& page)>;

// Keeps the widgets of a list of rows from one build to the next.
class RowKeeper {
public:
    // The widgets of the rows in order; widgets of rows that went are deleted later.
    QList<QWidget*> apply(const SettingsRows& rows);
    // Drops every widget.
    void clear();

private:
    struct Kept {
        QString version;
        QPointer<QWidget> widget;
    };
    QHash<QString, Kept> m_kept;
};

// The screens that other parts of the program give the settings. A row whose screen is not given yet
// does not show.
struct SettingsHooks {
    static inline std::function<QWidget*(Session& session)> adminScreen;      // "Server status"
    static inline std::function<QWidget*(Session& session)> invitesScreen;    // "Invite friends"
    static inline std::function<QWidget*(Session& session)> backupScreen;     // "Chat backup"
    static inline std::function<QWidget*(AppState& state)> locksScreen;       // "App lock"
    static inline std::function<QWidget*(Session& session, AppState& state)> panicScreen;
    static inline std::function<QWidget*(AppState& state)> wipeScreen;        // "Panic wipe"
    static inline std::function<QWidget*(Session& session)> businessProfileTile;
    static inline std::function<QWidget*()> webInstallTile;
    static inline std::function<QWidget*(Session& session)> statusAudienceTile;  // who sees my status posts
};

// A section page: its title in the bar and, below, the builder's rows in one scrolling column at most
// 640 wide. It rebuilds on every change of the app state and, while there is one, of the session.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // hub is the settings hub that opened the page (steps after a dialog check it is still there).
    SettingsPage(AppState& state, const QString& title, SettingsBuilder builder, QWidget* hub = nullptr,
                 QWidget* parent = nullptr);

    AppState& state() const { return *m_state; }
    Session* session() const;
    QWidget* hub() const { return m_hub; }
    const QList<QWidget*>& rows() const { return m_rows; }
    // Builds the rows now (changes are otherwise gathered and built once per event-loop turn).
    void rebuild();

private:
    QPointer<AppState> m_state;
    SettingsBuilder m_builder;
    QPointer<QWidget> m_hub;
    QWidget* m_column;
    RowKeeper m_keeper;
    QList<QWidget*> m_rows;
    SettingsFollower* m_follower;
};

// One choice of the choice sheet.
struct SettingsChoice {
    QString value;
    QString label;
    Icon icon;
};

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(AppState& state, QWidget* parent = nullptr);

    AppState& state() const { return *m_state; }
    // The hub's rows as they are now (headings included), in order.
    const QList<QWidget*>& rows() const { return m_rows; }
    SettingsLayout* hubLayout() const { return m_layout; }
    void rebuild();

    // Pushes a screen as a page over the hub (or the page given as from).
    static void push(QWidget* from, QWidget* screen, const QString& name);
    // A section's row: keyed "settings-<id>", its icon, title, subtitle and a chevron; a tap opens the
    // section page with the builder.
    static SettingsRow section(AppState& state, QWidget* hub, const QString& id, Icon icon, const QString& title,
                               const QString& subtitle, SettingsBuilder builder);
    // The choice sheet: the title in bold, then a row per choice (keyed "pick-<value>", a check mark on
    // the current one). The value tapped, or none when the sheet was closed otherwise.
    static QCoro::Task<std::optional<QString>> pick(QWidget* context, QString title, QString current,
                                                    QList<SettingsChoice> choices);

    // The section pages' builders, in the hub's order (each page's rows come from its own file).
    static SettingsRows accountRows(SettingsPage& page);
    static SettingsRows safetyRows(SettingsPage& page);
    static SettingsRows helpRows(SettingsPage& page);
    static SettingsRows privacyRows(SettingsPage& page);
    static SettingsRows chatsRows(SettingsPage& page);
    static SettingsRows notificationsRows(SettingsPage& page);
    static SettingsRows storageRows(SettingsPage& page);

private:
    SettingsRows hubRows();

    QPointer<AppState> m_state;
    TopBar* m_bar;
    SettingsLayout* m_layout;
    RowKeeper m_keeper;
    QList<QWidget*> m_rows;
    SettingsFollower* m_follower;
};

// The hidden chats over the widget, through the app lock's gate while no vault is set up.
QCoro::Task<void> openHiddenChats(QPointer<QWidget> from, QPointer<AppState> state);

// Runs the sign-out of an account: asks first; when confirmed and the hub is still there, closes the pages
// above the first one when asked (popFirst), then signs out under the busy dialog on the hub.
QCoro::Task<void> confirmSignOut(QWidget* context, QPointer<QWidget> hub, AppState* state, QString accountId,
                                 QString username, bool popFirst);
