// The real-time connection: a client of the Centrifuge client protocol (protobuf messages over a
// WebSocket with the subprotocol "centrifuge-protobuf", several varint-delimited messages per frame).
//
// The client connects with a token, keeps the connection alive (answers server pings, watches for
// missing ones), refreshes its token through the owner's callback and reconnects by itself with a
// growing, jittered delay. It subscribes to nothing: the server attaches the connection to its channels
// and every publication arrives on `publication`. All waiting goes through an injectable scheduler, so
// tests drive time without sleeping.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "core/base/json.h"

class QWebSocket;

namespace centrifuge::protocol {
class Reply;
}

// Runs `fn` once after `delay`; the returned function cancels it (harmless after it ran).
using RealtimeScheduler =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;

struct RealtimeOptions {
    QUrl url;       // ws:// or wss:// address of the real-time endpoint
    QString token;  // the first connection token; empty asks refreshToken before connecting
    // Answers a fresh connection token; called when the token expires or the server refuses it as
    // expired. A failure (exception or empty token) is retried after the next reconnect delay.
    std::function<QCoro::Task<QString>()> refreshToken;
    QString name = QStringLiteral("quilvaret");
    QString version;
    std::chrono::milliseconds timeout{10000};  // for the connect reply and every command's reply
    std::chrono::milliseconds minReconnectDelay{500};
    std::chrono::milliseconds maxReconnectDelay{20000};
    std::chrono::milliseconds maxServerPingDelay{10000};
};

class RealtimeClient : public QObject {
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected };

    explicit RealtimeClient(RealtimeOptions options, QObject* parent = nullptr);
    ~RealtimeClient() override;

    // Replaces the default scheduler (Qt timers); set it before connecting.
    void setScheduler(RealtimeScheduler scheduler);

    // Starts connecting; from now on the client reconnects by itself until disconnectFromServer or a
    // close code that forbids reconnecting.
    void connectToServer();
    // Closes the connection and stops reconnecting.
    void disconnectFromServer();

    State state() const { return m_state; }
    // The delay before reconnect attempt `step` (0 for the first): full jitter,
    // min + random(0, min(max, min * 2^step)), at most max.
    std::chrono::milliseconds reconnectDelay(int step) const;

    // Whether a WebSocket close code (or a server disconnect code) allows reconnecting.
    static bool reconnectAllowed(int closeCode);

signals:
    void connected();
    // Emitted once when a connection that had been established is lost or closed.
    void disconnected();
    // The data of a publication as JSON; null when it is not strict UTF-8 JSON.
    void publication(const Json& data);

private:
    enum class Pending { Connect, Refresh };
    // A one-shot timer of the scheduler, cancelled when replaced or destroyed.
    class Timer {
    public:
        void set(std::function<void()> cancel) {
            stop();
            m_cancel = std::move(cancel);
        }
        void stop() {
            if (m_cancel) std::exchange(m_cancel, nullptr)();
        }
        ~Timer() { stop(); }

    private:
        std::function<void()> m_cancel;
    };

    void startAttempt();
    QCoro::Task<> refreshTokenThenOpen(quint64 attempt);
    QCoro::Task<> refreshTokenOnline(quint64 attempt);
    void openSocket();
    void onSocketConnected();
    void onSocketClosed(QWebSocket* socket);
    void onFrame(QWebSocket* socket, const QByteArray& frame);
    // Handles one reply; false when the connection was closed meanwhile.
    bool handleReply(const centrifuge::protocol::Reply& reply);
    bool handleCommandReply(const centrifuge::protocol::Reply& reply);
    void onConnected(const centrifuge::protocol::Reply& reply);
    void onPublication(std::string_view data);
    void armPingWatchdog();
    void scheduleTokenRefresh(bool expires, unsigned ttlSeconds);
    void sendCommand(const std::string& frame);
    quint32 nextCommandId() { return ++m_lastCommandId; }
    void expectReply(quint32 id, Pending kind);
    // Drops the socket and plans the next attempt, unless the owner or a final refusal ended the wish
    // to be connected.
    void closeAndReconnect(int code, const QString& reason);
    // Closes the socket with this code and stops every timer of the connection.
    void dropSocket(int code, const QString& reason);
    void scheduleReconnect();
    void setState(State state);
    // Sets `which` to call `slot` after `delay`, cancelling what it held.
    void timer(Timer& which, std::chrono::milliseconds delay, void (RealtimeClient::*slot)());
    void onConnectTimeout();
    void onCommandTimeout();
    void onPingMissing();

    RealtimeOptions m_options;
    RealtimeScheduler m_scheduler;
    State m_state = State::Disconnected;
    bool m_wanted = false;         // the owner wants a connection
    bool m_refreshNeeded = false;  // get a new token before the next attempt
    quint64 m_attempt = 0;         // counts connection attempts; stale callbacks compare against it
    int m_reconnectStep = 0;
    QWebSocket* m_socket = nullptr;
    quint32 m_lastCommandId = 0;
    std::map<quint32, Pending> m_pending;
    std::chrono::milliseconds m_pingInterval{0};
    bool m_sendPong = false;
    Timer m_connectTimer;
    Timer m_commandTimer;
    Timer m_pingTimer;
    Timer m_reconnectTimer;
    Timer m_refreshTimer;
};
