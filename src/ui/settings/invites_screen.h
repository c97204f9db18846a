// "Invite friends": the user's personal invite links, which bring a new person into the service and start
// them in a chat with the user. The page lists the open links with how often each was used, makes a new
// one valid for 30 days, hands a link on (QR code, WhatsApp, sharing, the clipboard) and stops a link.
// The server makes, counts and expires the links.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/base/json.h"

class FilledButton;
class QAbstractButton;
class QVBoxLayout;
class Session;

class InvitesScreen : public QWidget {
    Q_OBJECT
public:
    explicit InvitesScreen(Session& session, QWidget* parent = nullptr);

    const QList<Json>& invites() const { return m_invites; }
    QAbstractButton* newButton() const;

    // What the page does; each returns when done or failed.
    QCoro::Task<void> load();
    QCoro::Task<void> create();
    QCoro::Task<void> stop(QString code);
    // The share sheet for a text and its link.
    QCoro::Task<void> share(QString text, QString link);

signals:
    void loaded();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void redraw();
    void placeNew();

    QPointer<Session> m_session;
    QVBoxLayout* m_rows;
    FilledButton* m_new;
    QList<Json> m_invites;
};
