// What the native ringer tells the rest of the program: the moment the user answered (or opened) a ringing
// call from it, so that the window can show the call coming in above the app lock for a short while.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "core/base/json.h"

class CallRing : public QObject {
    Q_OBJECT
public:
    // How long after the answer the call counts as connecting.
    static constexpr qint64 kConnectingMs = 15'000;

    static CallRing& instance();

    // When the user answered from the ringer, or none.
    const std::optional<QDateTime>& answering() const { return m_answering; }
    void setAnswering(std::optional<QDateTime> at);
    // An answer less than 15 seconds old on the program's clock.
    bool connecting() const;

    // One request to the native ringer ("ring", "missed", ...) with its arguments. This desktop has no
    // native ringer, so the request is only recorded (the last 100 of them).
    void ask(const QString& method, const Json& arguments) {
        m_asked.append({method, arguments});
        if (m_asked.size() > 100) m_asked.removeFirst();
    }
    const QList<std::pair<QString, Json>>& asked() const { return m_asked; }
    // Asks the ringer to clear the chat's missed-call notice.
    void clearMissed(qint64 chatId) { ask(QStringLiteral("clearMissed"), Json{{"chat_id", chatId}}); }

    // A ringer action: "answer", "decline", "callback" or "message" for a chat, with the video flag and,
    // for another account's call, its account id.
    using ActionHandler =
        std::function<void(QString action, qint64 chatId, bool video, std::optional<QString> account)>;
    // Sets the handler of ringer actions and hands it those that came before, in order; none clears it.
    void setActionHandler(ActionHandler handler);
    // What the ringer reports; kept until a handler is set.
    void action(QString action, qint64 chatId, bool video, std::optional<QString> account);

signals:
    void answeringChanged();

private:
    CallRing() = default;
    std::optional<QDateTime> m_answering;
    QList<std::pair<QString, Json>> m_asked;
    ActionHandler m_handler;
    struct Waiting {
        QString action;
        qint64 chatId;
        bool video;
        std::optional<QString> account;
    };
    QList<Waiting> m_waiting;
};
