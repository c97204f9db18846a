// Two tiles of the notification settings: the sound the program's notifications make, and the chats that
// make none, each of which can be unmuted from here.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/kit/tiles.h"

class AppState;
class ChatInfo;
class IconView;
class QVBoxLayout;
class Session;

// "Sound": the system's own sound plays; a chat's own sound is set from the chat. No action.
class SoundsTile : public Tile {
    Q_OBJECT
public:
    static constexpr const char* kLine = "The system's own sound plays. One chat's sound: open the chat, click its name.";
    explicit SoundsTile(QWidget* parent = nullptr);
};

// "Muted chats": how many chats of the active session make no sound; expanded, one row per chat with how
// long it stays muted and "Unmute". Rebuilt whenever the application state or its session changes.
class MutedChatsTile : public QWidget {
    Q_OBJECT
public:
    explicit MutedChatsTile(AppState& state, QWidget* parent = nullptr);

    // "None. …", "1 chat makes no sound" or "<n> chats make no sound".
    static QString subtitle(int count);
    // How long the chat stays muted, as of now (local time).
    static QString untilText(const ChatInfo& chat, const QDateTime& now);

    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    // The ids of the chats listed, in order.
    const QList<qint64>& listed() const { return m_listed; }
    Tile* header() const { return m_header; }
    void rebuild();

private:
    void follow(Session* session);

    QPointer<AppState> m_state;
    QPointer<Session> m_session;
    QMetaObject::Connection m_sessionLink;
    Tile* m_header;
    IconView* m_arrow;
    QWidget* m_body;
    QVBoxLayout* m_rows;
    bool m_expanded = false;
    QList<qint64> m_listed;
};
