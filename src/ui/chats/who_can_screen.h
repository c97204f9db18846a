// "Last seen, photo and calls": who sees the user's last seen and online state and profile photo, who may
// add the user to groups, whether the user sends read receipts, and who can call. The page keeps no state
// of its own: it shows the session's user record and writes the server through the session.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/base/json.h"

class RadioTile;
class Session;
class SwitchTile;

class WhoCanScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Last seen, photo and calls";
    static constexpr const char* kReceiptsOn =
        "People see when you've read their messages. To change it for one person, open the chat > Chat privacy.";
    static constexpr const char* kReceiptsOff =
        "People don't see when you've read their messages. You still see when they read yours. To change it "
        "for one person, open the chat > Chat privacy.";

    explicit WhoCanScreen(Session& session, QWidget* parent = nullptr);

    // The values shown, read from the user record ("contacts" and on when absent).
    static QString lastSeen(const Session& session);
    static QString groupsFrom(const Session& session);
    static bool readReceipts(const Session& session);

    // What the rows and the switch do; each returns when the change is done or has failed.
    QCoro::Task<void> setLastSeen(QString value);
    QCoro::Task<void> setPhoto(QString value);
    QCoro::Task<void> setGroups(QString value);
    QCoro::Task<void> setReadReceipts(bool on);

    // Shows the session's values again.
    void redraw();

private:
    struct Choice {
        RadioTile* tile;
        QString setting;  // "last-seen", "photo" or "groups"
        QString value;
    };
    QCoro::Task<void> change(QString requestKey, QString recordKey, Json value);

    QPointer<Session> m_session;
    QList<Choice> m_choices;
    SwitchTile* m_receipts;
};

// The page, made for a page stack.
QWidget* makeWhoCanPage(Session& session);
