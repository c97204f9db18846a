// Changing the username: the profile row that shows the current name and whether it can be changed, and
// the page it opens, which walks through three steps: the new name with a live check, who comes along
// (every chat ticked, untick to leave behind), and a confirmation that shows what it means and makes the
// change with the password or another proof.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/accounts/username_change.h"
#include "core/chat/models.h"

class AppState;
class ChipRow;
class ClockTimer;
class FilledButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class Session;
class Spinner;
class TextField;
class TextLabel;
class Tile;
class TopBar;

class ChangeUsernameTile : public QWidget {
    Q_OBJECT
public:
    explicit ChangeUsernameTile(AppState& state, QWidget* parent = nullptr);

    Tile* tile() const { return m_tile; }
    const std::optional<UsernameCheck>& check() const { return m_check; }
    // Loads the check without a name, as when the row first shows.
    QCoro::Task<void> load();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void redraw();
    QCoro::Task<void> open();

    QPointer<AppState> m_state;
    Tile* m_tile;
    std::optional<UsernameCheck> m_check;
    std::optional<QString> m_error;
    bool m_loaded = false;
};

class ChangeUsernameScreen : public QWidget {
    Q_OBJECT
public:
    explicit ChangeUsernameScreen(AppState& state, QWidget* parent = nullptr);
    ~ChangeUsernameScreen() override;

    // 0 the name, 1 who comes along, 2 the confirmation.
    int step() const { return m_step; }
    // The name field's text without outer blanks and one leading "@", in lower case.
    QString newName() const;
    // A check is there for exactly the new name and says it is free.
    bool acceptable() const;
    // The chats offered, without notes to self, requests, hidden, copied, left-behind and gone chats,
    // by shown name.
    const QList<ChatInfo>& candidates() const { return m_chats; }
    // The chats unticked, in the order they were unticked.
    const QList<qint64>& leaveBehind() const { return m_leave; }
    bool busy() const { return m_busy; }
    // Back by the button or a key: one step back, or closing at the first step.
    void goBack();

    QCoro::Task<void> checkName();
    QCoro::Task<void> toConfirm();
    QCoro::Task<void> removeSafe(QString username);
    QCoro::Task<void> go();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void typed();
    void setStep(int step);
    void redraw();
    void buildKeep();
    void buildConfirm();
    void setTicked(qint64 chatId, bool ticked);
    void setBusy(bool busy);
    bool warnsOfGroups() const;
    Session* session() const;

    QPointer<AppState> m_state;
    int m_step = 0;
    TopBar* m_bar;
    QStackedWidget* m_steps;
    // Step 0.
    TextLabel* m_now;
    TextField* m_name;
    Spinner* m_checking;
    TextLabel* m_status;
    ChipRow* m_chips;
    FilledButton* m_nameNext;
    ClockTimer* m_timer;
    QString m_checkedName;
    std::optional<UsernameCheck> m_check;
    bool m_checkRunning = false;
    // Step 1.
    QList<ChatInfo> m_chats;
    QList<qint64> m_leave;
    QVBoxLayout* m_keepRows;
    FilledButton* m_keepNext;
    // Step 2.
    std::optional<RenameWarnings> m_warnings;
    bool m_keptAnyway = false;
    QWidget* m_confirmTop;
    QVBoxLayout* m_confirmTopLayout;
    TextField* m_password;
    TextLabel* m_pinNote;
    FilledButton* m_confirm;
    bool m_busy = false;
};
