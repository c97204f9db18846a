// A one-to-one call that rings while a group call runs: the banner on top of the group call screen that
// offers to answer it (which ends the group call) or to decline it.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

class CallManager;
class Session;

// The raised card: the call's icon, the caller's name over "Video call · Answer ends this call" (or
// "Voice call · …"), a red "Decline" and a green "Answer" button.
class CallWaitingCard : public QWidget {
    Q_OBJECT
public:
    CallWaitingCard(const QString& name, bool video, std::function<void()> answer, std::function<void()> decline,
                    QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shows the card while the session's one-to-one engine has an incoming call that waits behind the group
// call, and takes no space otherwise. The engine is looked up once, when the banner is first shown.
class CallWaitingBanner : public QWidget {
    Q_OBJECT
public:
    // `endOther` ends the call in progress (the group call screen leaves the group call).
    CallWaitingBanner(Session& session, std::function<QCoro::Task<void>()> endOther, QWidget* parent = nullptr);

    bool cardShown() const { return m_shown; }
    CallWaitingCard* card() const { return m_card; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void follow();
    void rebuild();

    QPointer<Session> m_session;
    std::function<QCoro::Task<void>()> m_endOther;
    QPointer<CallManager> m_one;
    bool m_lookedUp = false;
    bool m_shown = false;
    CallWaitingCard* m_card = nullptr;
};
