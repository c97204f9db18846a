// The bar at the head of the chat list on a newly signed-in device: it waits for one of the user's other
// devices to approve sending the chat history (and may stop waiting), or says that the other device said
// no. In any other state it takes no space.
#pragma once

#include <QPointer>
#include <QWidget>

class HistoryTransfer;
class Session;

class HistoryWaitBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWaitingText = "Waiting for one of your other devices to approve sending history";
    static constexpr const char* kDeniedText =
        "Your other device chose not to send its chat history here. New messages still arrive.";

    explicit HistoryWaitBar(Session& session, QWidget* parent = nullptr);

private:
    void redraw();

    QPointer<HistoryTransfer> m_transfer;
    QWidget* m_waiting;
    QWidget* m_denied;
};
