// The desktop's notification service behind one small interface: show a notification under our own id
// (showing one under an id already shown replaces it), remove one or all of ours, and hear the clicks on
// them. The program passes the freedesktop service (desktop_notifications.h); tests pass a recorder.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

struct NotificationButton {
    enum class Style { Plain, Positive, Destructive };
    QString label;
    // What a click on it hands back: the action, "|" and the notification's payload.
    QString argument;
    Style style = Style::Plain;
};

// Everything of one notification besides its title, body and payload.
struct NotificationDetails {
    // The group the notification belongs to, for desktops that sort or rank them that way.
    struct Category {
        QString id;
        QString name;
        QString description;
        enum class Importance { Default, High, Highest } importance = Importance::High;
    };
    Category category;
    QList<NotificationButton> buttons;
    // A text box for a typed reply, with its placeholder; what is typed comes back with the button whose
    // argument begins with "reply|".
    std::optional<QString> replyPlaceholder;
    // The sound: silent, or a sound of the desktop's sound theme, or (neither) the usual one.
    bool silent = false;
    std::optional<QString> soundName;
    // An incoming call: urgent, and it goes away on its own after the time-out.
    bool call = false;
    std::optional<int> timeoutMs;
    // The lines shown so far (only the newest line shows on this desktop).
    QStringList lines;
    int count = 1;
};

struct Notification {
    qint64 id = 0;
    QString title;
    QString body;
    NotificationDetails details;
    // Handed back by a click on the notification itself; none: such a click leads nowhere.
    std::optional<QString> payload;
};

class NotificationBackend {
public:
    // A click: the argument of the button, or the payload for a click on the notification itself, and the
    // typed reply when there is one.
    using ClickHandler = std::function<void(QString argument, std::optional<QString> input)>;

    virtual ~NotificationBackend() = default;
    // Who hears the clicks once the service is started.
    virtual void setClickHandler(ClickHandler onClick) = 0;
    // Reaches the service and starts hearing clicks. Throws std::runtime_error, whose text says why, when
    // there is no service.
    virtual QCoro::Task<void> start() = 0;
    // Throws std::runtime_error when the service refused it.
    virtual QCoro::Task<void> show(Notification notification) = 0;
    // Failures are swallowed: a notification that is gone already is fine.
    virtual QCoro::Task<void> remove(qint64 id) = 0;
    virtual QCoro::Task<void> removeAll() = 0;
};
