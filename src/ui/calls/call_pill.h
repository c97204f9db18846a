// The "Join" mark of a chat-list row while that chat has a live group call, and the settings row about
// calls on a locked phone (which this desktop never shows).
#pragma once

#include <QPointer>
#include <QWidget>

class GroupCallManager;
class Session;

// A green pill with the call's icon and "Join · " and the number of devices in the call; no space while
// the chat has no call with devices. It follows the engine and has no tap action of its own.
class LiveCallPill : public QWidget {
    Q_OBJECT
public:
    LiveCallPill(GroupCallManager& engine, qint64 chatId, QWidget* parent = nullptr);
    // The session's group-call engine (made on first use).
    LiveCallPill(Session& session, qint64 chatId, QWidget* parent = nullptr);

    // "Join · 3" while shown; empty otherwise.
    QString text() const { return m_text; }
    bool videoCall() const { return m_video; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    QPointer<GroupCallManager> m_engine;
    qint64 m_chatId;
    QString m_text;
    bool m_video = false;
};

// "Calls on a locked phone": shown only when a check says a call may not fill the locked screen. On this
// desktop the check never answers, so the row stays hidden.
class FullScreenCallsTile : public QWidget {
    Q_OBJECT
public:
    explicit FullScreenCallsTile(QWidget* parent = nullptr);
};
