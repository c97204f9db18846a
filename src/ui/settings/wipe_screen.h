// "Panic wipe": wiping at once the chats and messages marked "wipe on panic", the app wipe code (typed at
// the app lock instead of the real code, it wipes the marked items or everything) and the sign-in wipe
// code that the server accepts instead of the password. The page stores the choices and the codes; the
// lock's check and the server act on them.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/base/json.h"

class AppState;
class QVBoxLayout;
class RedrawOnChange;
class Session;

class WipeScreen : public QWidget {
    Q_OBJECT
public:
    explicit WipeScreen(AppState& state, QWidget* parent = nullptr);

    // The line under "Only what I marked" for n marked chats.
    static QString markedLine(int chats);

    const std::optional<Json>& status() const { return m_status; }
    bool allDevices() const { return m_allDevices; }
    void redraw();

    // What the rows and the button do; each returns when done, refused or abandoned.
    QCoro::Task<void> load();
    QCoro::Task<void> wipeMarked();
    QCoro::Task<void> setAppWipe();
    QCoro::Task<void> removeAppWipe();
    QCoro::Task<void> setServerWipe();
    QCoro::Task<void> choose(QString field, QString value);

private:
    Session* session() const;

    QPointer<AppState> m_state;
    QVBoxLayout* m_rows;
    std::optional<Json> m_status;
    bool m_allDevices = false;
    RedrawOnChange* m_follow = nullptr;
};
