/*
 * Keeps WebSocket connections to devices and tells them when something changes for them, speaking
 * the centrifuge protocol in protobuf frames. A socket enters through accept, is registered by
 * onNewConnection and belongs to no device until a connect command brings a valid token. From then
 * on the listeners set on DevState push to the sockets of a device through publishTo, while
 * pingAll ends those that expired or stopped answering. All of this works on m_clients, where a
 * device id of 0 marks a socket that hasn't connected yet. Closing a socket erases its entry, so
 * no reference to a client may be used after that.
 */
#include "devserver/realtime_hub.h"

#include <QTcpSocket>
#include <QUuid>
#include <QWebSocket>

#include "centrifuge.pb.h"
#include "delimited.h"

namespace pb = centrifuge::protocol;

namespace dev {

namespace {

const QString kSubprotocol = QStringLiteral("centrifuge-protobuf");

// Disconnect codes and reply errors of the protocol.
constexpr int kConnectionExpired = 3005;
constexpr int kNoPong = 3012;
constexpr int kInvalidToken = 3500;
constexpr int kBadRequest = 3501;
// The codes above end the connection, while these travel in a reply and leave it open, so the
// client can try again.
constexpr unsigned kErrorUnauthorized = 101;
constexpr unsigned kErrorMethodNotFound = 104;
constexpr unsigned kErrorTokenExpired = 109;

// Device 7 gets "device:7". The connect reply subscribes the client to this name and publishTo
// pushes under it, so both must take it from here.
std::string channelOf(qint64 deviceId) {
    return "device:" + std::to_string(deviceId);
}

// The id has to be that of the command, because the client pairs replies with its commands by it.
pb::Reply errorReply(quint32 id, unsigned code, const char* message) {
    pb::Reply reply;
    reply.set_id(id);
    reply.mutable_error()->set_code(code);
    reply.mutable_error()->set_message(message);
    return reply;
}

}  // namespace

// Both listeners capture this, so the destructor has to take them back. The ping timer is only
// connected here; onNewConnection starts it.
RealtimeHub::RealtimeHub(DevState& state, QObject* parent)
    : QObject(parent),
      m_state(state),
      m_server(QStringLiteral("quilvaret-devserver"), QWebSocketServer::NonSecureMode) {
    m_server.setSupportedSubprotocols({kSubprotocol});
    connect(&m_server, &QWebSocketServer::newConnection, this, &RealtimeHub::onNewConnection);
    m_listener = m_state.addQueueListener([this](qint64 deviceId) { publishTo(deviceId); });
    m_state.setChannelListener([this](qint64 deviceId) { publishTo(deviceId, R"({"t":"channels"})"); });
    connect(&m_pingTimer, &QTimer::timeout, this, &RealtimeHub::pingAll);
}

// The state can outlive the hub, so its listeners must go first. The sockets are then cut off from
// the hub, so that one ending during the teardown doesn't run a handler that reaches for
// m_clients.
RealtimeHub::~RealtimeHub() {
    m_state.removeQueueListener(m_listener);
    m_state.setChannelListener(nullptr);
    for (const auto& entry : m_clients) entry.first->disconnect(this);
}

// Sockets that are open but haven't passed connect yet aren't counted. A device with two sockets
// counts twice.
int RealtimeHub::connectedCount() const {
    int count = 0;
    for (const auto& entry : m_clients) count += entry.second.deviceId != 0;
    return count;
}

// Needs a real device id: 0 would match a socket that hasn't connected yet.
bool RealtimeHub::isConnected(qint64 deviceId) const {
    for (const auto& entry : m_clients)
        if (entry.second.deviceId == deviceId) return true;
    return false;
}

void RealtimeHub::accept(QTcpSocket* socket, const httpd::HttpRequest& request) {
    // The hub owns a handed-over connection until it ends, so none outlives the server half-open.
    socket->setParent(this);
    if (!m_state.realtime().enabled || request.path != kRealtimePath) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    // The server reads the handshake from the socket itself, so the bytes of the request must
    // still be unread there. Once it succeeds the socket turns up in onNewConnection.
    m_server.handleConnection(socket);
}

void RealtimeHub::onNewConnection() {
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray& frame) { onFrame(socket, frame); });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket] { close(socket, kBadRequest, QStringLiteral("bad request")); });
        // Also runs for sockets that close() has already taken out of the map, where the erase
        // finds nothing. Deleting is put off because the socket is still sending this signal.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_clients.erase(socket);
            socket->deleteLater();
        });
        // Registered before the subprotocol is tested, so that close() finds the entry and removes
        // it. The other way round a refused socket would be added after its close.
        m_clients[socket] = Client{};
        if (socket->subprotocol() != kSubprotocol) close(socket, kBadRequest, QStringLiteral("bad request"));
    }
    const unsigned pingSeconds = m_state.realtime().pingSeconds;
    // The timer starts with the first socket and pingAll stops it once none is left. With
    // pingSeconds at 0 it never runs, and then expired connections aren't ended either, as pingAll
    // does both.
    if (pingSeconds > 0 && !m_pingTimer.isActive()) m_pingTimer.start(int(pingSeconds) * 1000);
}

void RealtimeHub::onFrame(QWebSocket* socket, const QByteArray& frame) {
    const auto messages = centrifuge::splitFrame(std::string_view(frame.constData(), size_t(frame.size())));
    if (!messages) return close(socket, kBadRequest, QStringLiteral("bad request"));
    for (std::string_view bytes : *messages) {
        // Looked up anew for each message, since handling the one before may have closed the
        // socket and erased its client.
        auto client = m_clients.find(socket);
        if (client == m_clients.end()) return;
        pb::Command command;
        if (!command.ParseFromArray(bytes.data(), int(bytes.size())))
            return close(socket, kBadRequest, QStringLiteral("bad request"));
        if (!handleCommand(socket, client->second, command)) return;
    }
}

// False means that the socket was closed and client no longer exists, so the caller must stop.
// True lets the rest of the frame go on, even after an error reply.
bool RealtimeHub::handleCommand(QWebSocket* socket, Client& client, const pb::Command& command) {
    if (client.deviceId == 0) {
        if (command.has_connect()) return handleConnect(socket, client, command);
        close(socket, kBadRequest, QStringLiteral("bad request"));
        return false;
    }
    if (command.id() == 0) {  // a pong (or a send, which nobody here listens to)
        client.awaitingPong = false;
        return true;
    }
    if (command.has_refresh()) return handleRefresh(socket, client, command);
    if (command.has_ping()) {
        pb::Reply reply;
        reply.set_id(command.id());
        reply.mutable_ping();
        send(socket, centrifuge::delimitedFrame(reply));
        return true;
    }
    // A second connect on a connected socket ends up here too: it gets the error and the
    // connection stays as it was.
    send(socket,
         centrifuge::delimitedFrame(errorReply(command.id(), kErrorMethodNotFound, "method not found")));
    return true;
}

bool RealtimeHub::handleConnect(QWebSocket* socket, Client& client, const pb::Command& command) {
    const auto check = m_state.checkRealtimeToken(QByteArray::fromStdString(command.connect().token()));
    if (!check.device) {
        close(socket, kInvalidToken, QStringLiteral("invalid token"));
        return false;
    }
    // An expired token doesn't close the socket. The device id stays 0, so the client can send
    // connect again with a fresh token.
    if (check.expired) {
        send(socket,
             centrifuge::delimitedFrame(errorReply(command.id(), kErrorTokenExpired, "token expired")));
        return true;
    }
    client.deviceId = check.device->id;
    client.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The same secondsLeft goes out as the ttl below, so the client knows by when to refresh
    // before pingAll ends the connection.
    client.expiresAt = QDateTime::currentDateTimeUtc().addSecs(check.secondsLeft);

    pb::Reply reply;
    reply.set_id(command.id());
    // The result already carries the subscription to the device's channel, so the client sends no
    // subscribe command, which would be answered with "method not found".
    pb::ConnectResult* result = reply.mutable_connect();
    result->set_client(client.id.toStdString());
    result->set_version("quilvaret-devserver");
    result->set_expires(true);
    result->set_ttl(unsigned(check.secondsLeft));
    result->set_ping(m_state.realtime().pingSeconds);
    result->set_pong(m_state.realtime().pingSeconds > 0);
    (*result->mutable_subs())[channelOf(client.deviceId)] = pb::SubscribeResult();
    send(socket, centrifuge::delimitedFrame(reply));
    return true;
}

bool RealtimeHub::handleRefresh(QWebSocket* socket, Client& client, const pb::Command& command) {
    const auto check = m_state.checkRealtimeToken(QByteArray::fromStdString(command.refresh().token()));
    // A refresh may only prolong the device that connected: a valid token of another device is
    // refused. After any refusal the old expiry still stands.
    if (!check.device || check.device->id != client.deviceId) {
        send(socket,
             centrifuge::delimitedFrame(errorReply(command.id(), kErrorUnauthorized, "unauthorized")));
        return true;
    }
    if (check.expired) {
        send(socket,
             centrifuge::delimitedFrame(errorReply(command.id(), kErrorTokenExpired, "token expired")));
        return true;
    }
    client.expiresAt = QDateTime::currentDateTimeUtc().addSecs(check.secondsLeft);
    pb::Reply reply;
    reply.set_id(command.id());
    pb::RefreshResult* result = reply.mutable_refresh();
    result->set_client(client.id.toStdString());
    result->set_version("quilvaret-devserver");
    result->set_expires(true);
    result->set_ttl(unsigned(check.secondsLeft));
    send(socket, centrifuge::delimitedFrame(reply));
    return true;
}

// The frame is built once and goes to each socket of the device; without one nothing is sent. It
// carries no id, which sets a push apart from a reply to a command.
void RealtimeHub::publishTo(qint64 deviceId, const char* data) {
    pb::Reply reply;
    pb::Push* push = reply.mutable_push();
    push->set_channel(channelOf(deviceId));
    push->mutable_pub()->set_data(data);
    const std::string frame = centrifuge::delimitedFrame(reply);
    for (const auto& [socket, client] : m_clients)
        if (client.deviceId == deviceId) send(socket, frame);
}

void RealtimeHub::pingAll() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::string ping = centrifuge::delimitedFrame(pb::Reply());
    // Sockets to end are gathered first, because close() erases from m_clients and would upset the
    // loop running over it.
    std::vector<std::pair<QWebSocket*, int>> closing;
    for (auto& [socket, client] : m_clients) {
        if (client.deviceId == 0) continue;
        if (client.expiresAt <= now)
            closing.emplace_back(socket, kConnectionExpired);
        else if (client.awaitingPong)
            closing.emplace_back(socket, kNoPong);
        else {
            // Cleared by the pong in handleCommand. With pings every 25 seconds, a client that
            // doesn't answer the one at 25 is closed at 50. Expiry is also noticed only on a tick,
            // so up to 25 seconds late.
            client.awaitingPong = true;
            send(socket, ping);
        }
    }
    for (const auto& [socket, code] : closing)
        close(socket, code,
              code == kNoPong ? QStringLiteral("no pong") : QStringLiteral("connection expired"));
    if (m_clients.empty()) m_pingTimer.stop();
}

// The entry goes at once, so the device stops counting as connected before the closing handshake
// is over. The disconnected handler deletes the socket later.
void RealtimeHub::close(QWebSocket* socket, int code, const QString& reason) {
    m_clients.erase(socket);
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void RealtimeHub::send(QWebSocket* socket, const std::string& frame) {
    socket->sendBinaryMessage(QByteArray::fromStdString(frame));
}

}  // namespace dev
