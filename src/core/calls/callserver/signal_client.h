// The signalling connection of a call-server room: one WebSocket to "<server>/rtc" that carries binary
// protobuf messages both ways. It joins with the room's token, keeps the connection alive with the pings
// the server asks for and reports the end of the connection once.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>

#include "callserver_signal.pb.h"
#include "core/base/completer.h"

class ClockTimer;
class QWebSocket;

namespace callserver {

class SignalClient : public QObject {
    Q_OBJECT
public:
    // The protocol version this client speaks (the server leaves out what later versions added).
    static constexpr int kProtocolVersion = 12;

    explicit SignalClient(QObject* parent = nullptr);
    ~SignalClient() override;

    // The join address for a server address ("https://host" or "wss://host", with or without a path)
    // and a token: "<ws(s)://host/path>/rtc?access_token=<token>&auto_subscribe=1&protocol=<n>&sdk=cpp&
    // version=<v>".
    static QUrl joinUrl(const QString& url, const QString& token);

    // Opens the connection and waits for the server's JoinResponse; throws when the address is no
    // server address, the connection fails or closes, or no join comes within `limit`.
    QCoro::Task<signal::JoinResponse> connect(QString url, QString token,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool isConnected() const { return m_joined && !m_ended; }
    // The round trip of the last ping the server answered, in milliseconds; -1 before the first answer.
    qint64 roundTrip() const { return m_roundTrip; }

    // Sends one request; does nothing once the connection has ended.
    void send(const signal::SignalRequest& request);
    void sendOffer(const QString& sdp);
    void sendAnswer(const QString& sdp);
    // `candidateInit` is the JSON text of the candidate.
    void sendTrickle(const QString& candidateInit, signal::SignalTarget target);
    void sendMute(const QString& trackSid, bool muted);
    // Tells the server we leave and closes the connection; `disconnected` is not emitted then.
    void leave();
    // Closes the connection without a word and without `disconnected`.
    void close();

signals:
    // Every message of the server after the join, in order.
    void response(const callserver::signal::SignalResponse& message);
    // The server said goodbye, the connection closed or the server stopped answering pings; once.
    void disconnected();

private:
    void onBinary(const QByteArray& bytes);
    void onClosed();
    void sendPing();
    void startPings(int intervalSeconds, int timeoutSeconds);
    void end(bool notify);

    QWebSocket* m_socket = nullptr;
    ClockTimer* m_pingTimer = nullptr;
    ClockTimer* m_pongTimer = nullptr;
    std::chrono::milliseconds m_pingInterval{0};
    std::chrono::milliseconds m_pingTimeout{0};
    qint64 m_lastPing = 0;
    qint64 m_roundTrip = -1;
    bool m_joined = false;
    bool m_ended = false;
    std::shared_ptr<Completer<signal::JoinResponse>> m_join;
};

}  // namespace callserver
