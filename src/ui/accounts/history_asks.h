// A new sign-in of the same account, put to the user on every device already signed in: send it the chat
// history, don't, or remove the device because it wasn't the user. The questions come one at a time over
// the home shell. On the new device, the bar at the head of the chat list that says it waits for history
// (or that the other device said no) lives in history_wait_bar.h.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/session/history_transfer.h"

class Session;

// The answer of the ask dialog.
enum class HistoryChoice { yes, no, notMe };

// "Signed in today at 09:05. " or "Signed in on 03/11 at 18:20. " in local time; empty without a time.
QString historySignedInAt(const std::optional<QDateTime>& when, const QDateTime& now);

// The ask dialog; no choice when dismissed, or when the ask was answered meanwhile (it then closes itself).
QCoro::Task<std::optional<HistoryChoice>> showHistoryAsk(QWidget* context, HistoryTransfer& transfer, HistoryAsk ask);

// Shows the asks of the session's HistoryTransfer over the shell, strictly one flow at a time, each only
// when the shell is still shown at its turn. Deleting it (it is a child of the shell) ends the subscription.
class HistoryAskWatch : public QObject {
    Q_OBJECT
public:
    HistoryAskWatch(QWidget* shell, Session& session);
    int queued() const { return int(m_queue.size()); }

private:
    void take(const HistoryAsk& ask);
    bool shellShown() const;
    QCoro::Task<void> drain();
    QCoro::Task<void> ask(HistoryAsk ask);
    // Answers whether to go back to the ask.
    QCoro::Task<bool> notMe(HistoryAsk ask);

    QPointer<QWidget> m_shell;
    QPointer<Session> m_session;
    QPointer<HistoryTransfer> m_transfer;
    QList<HistoryAsk> m_queue;
    bool m_running = false;
};

HistoryAskWatch* watchHistoryAsks(QWidget* shell, Session& session);
