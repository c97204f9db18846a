// The full-screen page that rings for an incoming group call: the group, whether it is a video or a voice
// call, how many are in it already, and Decline and Join. It closes by itself once the engine stops
// ringing for the chat; Join hands over to the group call screen.
#pragma once

#include <QPointer>
#include <QWidget>

class GroupCallManager;
class QScrollArea;
class QVBoxLayout;
class Session;

class GroupRingScreen : public QWidget {
    Q_OBJECT
public:
    // The avatar is smaller below this height.
    static constexpr int kTallFrom = 480;

    GroupRingScreen(Session& session, GroupCallManager& calls, qint64 chatId, QWidget* parent = nullptr);
    ~GroupRingScreen() override;

    qint64 chatId() const { return m_chatId; }
    bool closed() const { return m_closed; }

    void join();
    void decline();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void changed();
    void rebuild();
    void pop();

    QPointer<Session> m_session;
    QPointer<GroupCallManager> m_calls;
    qint64 m_chatId;
    bool m_closed = false;
    int m_builtFor = -1;
    QScrollArea* m_scroll;
    QWidget* m_content = nullptr;
};
