// The devserver's real-time endpoint, GET /connection/websocket: the Centrifuge client protocol with
// protobuf frames ("centrifuge-protobuf"). A client connects with a token from GET /realtime/token; the
// connection is attached to its device's channel "device:<id>" on the server side, and gets a
// publication {"t":"sync"} whenever something is queued for that device, and {"t":"channels"} when a
// channel it follows or runs has news. The server pings every
// realtime().pingSeconds, expects pongs, and closes connections whose token ran out without a refresh.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QWebSocketServer>
#include <map>
#include <string>

#include "devserver/http_server.h"
#include "devserver/state.h"

class QTcpSocket;
class QWebSocket;

namespace centrifuge::protocol {
class Command;
}

namespace dev {

inline constexpr const char* kRealtimePath = "/connection/websocket";

class RealtimeHub : public QObject {
public:
    RealtimeHub(DevState& state, QObject* parent = nullptr);
    ~RealtimeHub() override;

    // Takes over a connection that asked for a WebSocket upgrade (the HTTP server's upgrade seam).
    void accept(QTcpSocket* socket, const httpd::HttpRequest& request);

    // Connections that completed the protocol's connect, for tests.
    int connectedCount() const;
    // Whether the device has a connection that completed the protocol's connect.
    bool isConnected(qint64 deviceId) const;

private:
    struct Client {
        qint64 deviceId = 0;  // 0 until the connect command was accepted
        QString id;
        QDateTime expiresAt;
        bool awaitingPong = false;
    };

    void onNewConnection();
    void onFrame(QWebSocket* socket, const QByteArray& frame);
    // Handles one command; false when the connection was closed.
    bool handleCommand(QWebSocket* socket, Client& client, const centrifuge::protocol::Command& command);
    bool handleConnect(QWebSocket* socket, Client& client, const centrifuge::protocol::Command& command);
    bool handleRefresh(QWebSocket* socket, Client& client, const centrifuge::protocol::Command& command);
    void publishTo(qint64 deviceId, const char* data = R"({"t":"sync"})");
    void pingAll();
    void close(QWebSocket* socket, int code, const QString& reason);
    static void send(QWebSocket* socket, const std::string& frame);

    DevState& m_state;
    QWebSocketServer m_server;
    std::map<QWebSocket*, Client> m_clients;
    QTimer m_pingTimer;
    int m_listener = 0;
};

}  // namespace dev
