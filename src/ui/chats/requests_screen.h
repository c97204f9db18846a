// The page of message requests: chats that people the user has not chatted with started, waiting to be
// accepted in the chat itself. Tapping one leaves the page and opens the chat from the chat list.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class Session;
class QVBoxLayout;

class RequestsScreen : public QWidget {
    Q_OBJECT
public:
    RequestsScreen(Session& session, std::function<void(qint64 chatId)> openChat, QWidget* parent = nullptr);

private:
    void rebuild();
    void open(qint64 chatId);

    QPointer<Session> m_session;
    std::function<void(qint64)> m_openChat;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column;
};
