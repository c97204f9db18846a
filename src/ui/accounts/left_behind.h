// The chats left behind by a username change: one row at the head of the chat list that gathers them, and
// the page it opens, which lists them read-only and lets the user open or delete each.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/chat/models.h"
#include "ui/kit/controls.h"

class QVBoxLayout;
class Session;
class TextLabel;
class TopBar;

using OpenChat = std::function<void(qint64 chatId)>;

// The session's chats left behind, outside the hidden-chat vault, in list order.
QList<ChatInfo> leftBehindChats(const Session& session);
// "Before @" and the first old name the chats were left behind under, else the current username.
QString beforeName(const Session& session, const QList<ChatInfo>& chats);
// Asks, leaves the chat under the busy dialog, toasts, and closes the page once nothing is left.
QCoro::Task<void> deleteLeftBehind(QWidget* context, Session& session, ChatInfo chat);

class LeftBehindRow : public HoverRow {
    Q_OBJECT
public:
    LeftBehindRow(Session& session, QList<ChatInfo> chats, OpenChat open, QWidget* parent = nullptr);
    QString title() const;
    QString line() const;
    QSize sizeHint() const override;

private:
    QPointer<Session> m_session;
    OpenChat m_open;
    TextLabel* m_title;
    TextLabel* m_line;
};

class LeftBehindScreen : public QWidget {
    Q_OBJECT
public:
    LeftBehindScreen(Session& session, OpenChat open, QWidget* parent = nullptr);
    // The chats listed now.
    QList<ChatInfo> listed() const;

private:
    void redraw();

    QPointer<Session> m_session;
    OpenChat m_open;
    TopBar* m_bar;
    QVBoxLayout* m_rows;
};
