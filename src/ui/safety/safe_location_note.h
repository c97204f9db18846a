// A note above the chats that tells the user, once, which trusted contacts will from now on see where the
// user is during a panic. The server lists them until the user says "OK"; the names live per session, not
// in the note, so a rebuilt chat list shows them again until then and asks the server at most once a run.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include "core/base/json.h"

class NoticeCard;
class QVBoxLayout;
class Session;
class TextLabel;

// What every note reads: per session, whether the server was asked this run and the names still to show.
class SafeLocationTable : public QObject {
    Q_OBJECT
public:
    static SafeLocationTable& instance();
    bool asked(const Session* session) const { return m_asked.contains(session); }
    void setAsked(Session* session, bool asked);
    QStringList names(const Session* session) const { return m_names.value(session); }
    void setNames(Session* session, QStringList names);

signals:
    void changed();

private:
    void track(Session* session);

    QSet<const Session*> m_asked;
    QHash<const Session*, QStringList> m_names;
    QSet<const Session*> m_tracked;
};

class SafeLocationNote : public QWidget {
    Q_OBJECT
public:
    explicit SafeLocationNote(Session& session, QWidget* parent = nullptr);

    // The names of the people in "location_turned_on": the display name trimmed, else "@" and the username.
    static QStringList namesFrom(const Json& list);
    // "Ann", "Ann and Bob", "Ann, Bob and Cy"; empty for no names.
    static QString joined(const QStringList& names);
    static QString text(const QStringList& names);

    bool showing() const;
    // Asks the server once per session and run; a failure lets the next note ask again.
    QCoro::Task<void> start();
    // Hides the note for good and tells the server; a failure lets the next note ask again.
    QCoro::Task<void> acknowledge();

signals:
    void checked();

private:
    void redraw();

    QPointer<Session> m_session;
    QVBoxLayout* m_outer;
    NoticeCard* m_card;
    TextLabel* m_text;
};
