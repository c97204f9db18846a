// What waits to be sent, across chats: the page of all scheduled messages, the settings tile that counts
// them and opens the page, and the small clock a chat's row shows while one of its messages waits.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/base/json.h"

#include "ui/kit/text.h"
#include "ui/kit/tiles.h"

class QVBoxLayout;
class Session;

// "Scheduled messages": one row per queued item of every chat, in the order of their times as stored.
class ScheduledMessagesScreen : public QWidget {
    Q_OBJECT
public:
    explicit ScheduledMessagesScreen(Session& session, QWidget* parent = nullptr);
    // The subtitle of an item's row and its title.
    static QString rowTitle(Session& session, const Json& item);
    static QString rowLine(Session& session, const Json& item);
    // Whether the item belongs to a chat in the vault or locked on this device.
    static bool masked(Session& session, const Json& item);

private:
    void rebuild();
    void tapped(const Json& item);

    QPointer<Session> m_session;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
};

// The settings row "Scheduled messages" with the number waiting; tapping runs the given action.
class ScheduledMessagesTile : public Tile {
    Q_OBJECT
public:
    ScheduledMessagesTile(Session& session, std::function<void()> onTap, QWidget* parent = nullptr);
    static QString countLine(qsizetype count);

private:
    void refresh();
    QPointer<Session> m_session;
};

// A small clock while any of the chat's messages waits to be sent; nothing (and no room) otherwise.
class ScheduledMark : public IconView {
    Q_OBJECT
public:
    ScheduledMark(Session& session, qint64 chatId, QWidget* parent = nullptr);

private:
    void refresh();
    QPointer<Session> m_session;
    qint64 m_chatId;
};
