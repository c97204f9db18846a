// Who receives my next status posts: the "Who sees my status" screen (my contacts, my contacts except the
// ticked people, or only the ticked people), the settings tile that sums the choice up and opens it, and
// the summary line. The screen saves only through "Done"; leaving it otherwise drops the changes.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "ui/kit/tiles.h"

class QVBoxLayout;
class RadioTile;
class Session;

// "My contacts", "My contacts except N" or "Only share with N person/people".
QString statusAudienceLabel(const Session& session);

class StatusAudienceScreen : public QWidget {
    Q_OBJECT
public:
    struct Person {
        qint64 id = 0;
        QString name;
    };

    explicit StatusAudienceScreen(Session& session, QWidget* parent = nullptr);

    QString mode() const { return m_mode; }
    const QSet<qint64>& except() const { return m_except; }
    const QSet<qint64>& only() const { return m_only; }
    bool changedByUser() const { return m_changed; }
    // The people that can be ticked, by name (one per person id, the first chat's name).
    QList<Person> people() const;

    void choose(const QString& mode);
    void toggle(qint64 personId);
    // Stores the audience and closes the screen.
    QCoro::Task<void> save();

signals:
    void saved();

private:
    QCoro::Task<void> refresh();
    void copyFromSession();
    void redraw();

    QPointer<Session> m_session;
    QString m_mode;
    QSet<qint64> m_except;
    QSet<qint64> m_only;
    bool m_changed = false;
    bool m_saving = false;
    QList<QPair<QString, RadioTile*>> m_modes;
    QVBoxLayout* m_people;
};

// The settings tile "Who sees my status" with the summary under it; it opens the screen.
class StatusAudienceTile : public Tile {
    Q_OBJECT
public:
    explicit StatusAudienceTile(Session& session, QWidget* parent = nullptr);

private:
    QCoro::Task<void> open();
    QPointer<Session> m_session;
};

// Opens the audience screen as a page; returns when it has gone.
QCoro::Task<void> showStatusAudience(QWidget* context, Session& session);

// Hands the screen and the tile to the status composer and the Privacy settings page.
void installStatusAudience();
