// The bridge to a native ringer. This desktop has none: an incoming call shows as the call screen that the
// home shell opens and the notification that the desktop shell raises, so each request to the ringer is
// only recorded, with its arguments, by both call engines and the home shell. The ringer's actions (the
// user answered, declined, called back ...) go to the handler the home shell sets; and the moment the user
// answered from it lets the call show above the app lock for a while.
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
    // How old an incoming call may be and still ring.
    static constexpr qint64 kFreshMs = 60'000;

    static CallRing& instance();

    // When the user answered from the ringer, or none.
    const std::optional<QDateTime>& answering() const { return m_answering; }
    void setAnswering(std::optional<QDateTime> at);
    // An answer less than 15 seconds old on the program's clock.
    bool connecting() const;
    // True when the time is none or at most 60 s before now (compared in UTC).
    static bool fresh(const std::optional<QDateTime>& at);

    // One request to the native ringer ("ring", "missed", ...) with its arguments. This desktop has no
    // native ringer, so the request is only recorded (the last 100 of them).
    void ask(const QString& method, const Json& arguments) {
        m_asked.append({method, arguments});
        if (m_asked.size() > 100) m_asked.removeFirst();
    }
    const QList<std::pair<QString, Json>>& asked() const { return m_asked; }
    // An incoming call rings: "ring" with "chat", "name", "video" and "account" (null unless given).
    void ring(qint64 chatId, const QString& name, bool video, std::optional<QString> account = std::nullopt);
    // A call was missed (also a busy or stale one): "missed" with the same arguments.
    void missed(qint64 chatId, const QString& name, bool video, std::optional<QString> account = std::nullopt);
    // Ringing stops ("stop" with "missed").
    void stop(bool missed = false);
    // The call is over ("over").
    void over();
    // Asks the ringer to clear the chat's missed-call notice ("clearMissed" with "chat").
    void clearMissed(qint64 chatId) { ask(QStringLiteral("clearMissed"), Json{{"chat", chatId}}); }
    // Asks for the right to show calls over the lock screen ("askFullScreen").
    void askFullScreen() { ask(QStringLiteral("askFullScreen"), Json::object()); }
    // Attaches to the native ringer once; there is none to attach to on this desktop.
    void listen() { m_listening = true; }
    bool listening() const { return m_listening; }

    // A ringer action: "answer", "decline", "callback" or "message" for a chat, with the video flag and,
    // for another account's call, its account id.
    using ActionHandler =
        std::function<void(QString action, qint64 chatId, bool video, std::optional<QString> account)>;
    // Sets the handler of ringer actions and hands it those that came before, in order; none clears it.
    void setActionHandler(ActionHandler handler);
    // What the ringer reports; kept until a handler is set.
    void action(QString action, qint64 chatId, bool video, std::optional<QString> account);
    // Actions kept because no handler was set.
    int waiting() const { return static_cast<int>(m_waiting.size()); }

signals:
    void answeringChanged();
    void waitingChanged();

private:
    CallRing() = default;
    static Json callArguments(qint64 chatId, const QString& name, bool video, const std::optional<QString>& account);

    std::optional<QDateTime> m_answering;
    QList<std::pair<QString, Json>> m_asked;
    ActionHandler m_handler;
    bool m_listening = false;
    struct Waiting {
        QString action;
        qint64 chatId;
        bool video;
        std::optional<QString> account;
    };
    QList<Waiting> m_waiting;
};
