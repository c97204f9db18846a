// What leads out of the open chat: another person's direct chat (a shared contact's "Message" and a
// private reply), the community the chat belongs to, a one-to-one call, and the chat's group call
// (started, joined or reopened, asking whom to ring in a larger group). It lives as a child of its
// screen, is made by it, and gives the screen, its message actions and its menu these operations.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

class ChatScreen;
class Session;

class ChatOpeners : public QObject {
    Q_OBJECT
public:
    explicit ChatOpeners(ChatScreen* screen);

    static ChatOpeners* of(const ChatScreen* screen);

    // Opens the direct chat with the person (made when there is none), the quote waiting above its
    // composer; completes when that chat's page closes, or at once when nothing opens.
    QCoro::Task<void> openPerson(QString username, std::optional<Json> quote = std::nullopt);
    QCoro::Task<void> openCommunity(ChatInfo chat);
    QCoro::Task<void> call(ChatInfo chat, bool video);
    QCoro::Task<void> groupCall(ChatInfo chat, bool video, bool room = false);
    // Whom to ring: none when cancelled, an empty list for everyone, else the member ids picked.
    QCoro::Task<std::optional<QList<qint64>>> whoToRing(ChatInfo chat);

    // Screens of other parts of the program; each may stay unset.
    // The page of a community; unset, the community screen (with the application state at hand).
    std::function<QWidget*(qint64 communityId)> communityScreen;
    // Asks to unlock the locked chats; unset, the application's lock asks when the screen has one, and
    // without one a locked chat does not open.
    std::function<QCoro::Task<bool>(QWidget* context, QString area, QString title)> unlockArea;
    // The screen of another chat, as a page; unset, a ChatScreen of it.
    std::function<QWidget*(qint64 chatId)> chatPage;

private:
    QPointer<ChatScreen> m_screen;
};

// The ids of the chat's members other than me, in the members' order.
QList<qint64> othersToRing(const ChatInfo& chat);

// The "Who to ring" sheet's rows and buttons, for the others of a chat, all selected at first.
class RingSheet : public QWidget {
    Q_OBJECT
public:
    explicit RingSheet(const ChatInfo& chat, QWidget* parent = nullptr);
    QList<qint64> selected() const;
    // The left button's text ("None" or "All") and the ring button's ("Ring everyone" or "Ring 2").
    QString toggleText() const;
    QString ringText() const;
    bool ringEnabled() const;

private:
    void refresh();
    QList<std::pair<qint64, QWidget*>> m_rows;
    QWidget* m_toggle;
    QWidget* m_ring;
};
