// "Who can reach you": the contact PIN that strangers must give, a new contact link, and the people the user
// blocked with a way to unblock them. The server keeps and enforces all of it; the page shows the
// server's last answer and sets it.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"

class Notice;
class QVBoxLayout;
class SectionTitle;
class Session;
class SwitchTile;
class TextLabel;
class Tile;

class SafetyScreen : public QWidget {
    Q_OBJECT
public:
    explicit SafetyScreen(Session& session, QWidget* parent = nullptr);

    // GET "/blocks" then GET "/me"; the page takes both answers only when both came (and it is still
    // there). Any failure leaves what was shown.
    QCoro::Task<void> load();
    // The switch's actions, the new link and lifting a block; each returns when done.
    QCoro::Task<void> pinOn();
    QCoro::Task<void> pinOff();
    QCoro::Task<void> newLink();
    QCoro::Task<void> unblock(QString username);

    const QList<Json>& blocked() const { return m_blocked; }
    bool pinSet() const;

private:
    // Runs the change under the busy dialog with its done text, then loads again.
    QCoro::Task<void> changeThenLoad(std::function<QCoro::Task<void>()> action, QString done);
    void redraw();
    bool shown() const;

    QPointer<Session> m_session;
    QList<Json> m_blocked;
    std::optional<Json> m_user;
    Notice* m_under18;
    SwitchTile* m_pin;
    SectionTitle* m_blockedTitle;
    TextLabel* m_nobody;
    QVBoxLayout* m_blockedRows;
    QList<QWidget*> m_rowWidgets;
};
