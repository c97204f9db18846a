// The web push pieces of the screens: the offer to install the program as an app, at the top of the chat
// list, and the browser push tile of the notification settings. Both belong to a build in a web browser;
// on this desktop they stay hidden and take no space.
#pragma once

#include <QPointer>
#include <QWidget>

class Session;
class WebPushSync;

// "Install Quilvaret as an app?" with "Not now" and "Install", while the session's web push offers it.
class WebFirstRunCard : public QWidget {
    Q_OBJECT
public:
    explicit WebFirstRunCard(Session& session, QWidget* parent = nullptr);

private:
    void refresh();

    QPointer<WebPushSync> m_sync;
};

// The browser push switch of the notification settings: nothing to switch on this desktop.
class WebPushTile : public QWidget {
    Q_OBJECT
public:
    explicit WebPushTile(QWidget* parent = nullptr);
};
