/*
 * Keeps a WebSocket connection to a Centrifuge server alive and emits what the server publishes as
 * JSON. An attempt gets a token if needed, opens a socket and sends a connect command; the reply
 * starts the ping watchdog and the token refresh. Every way of losing the connection goes through
 * dropSocket and then either waits for a new attempt or settles in Disconnected. m_wanted decides
 * between the two, so it has to be set before closing. m_attempt numbers the attempts, so that
 * coroutines and timers left over from an earlier one notice it and stop.
 */
#include "core/net/realtime.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <algorithm>
#include <cmath>

#include "centrifuge.pb.h"
#include "delimited.h"

namespace pb = centrifuge::protocol;
using std::chrono::milliseconds;

namespace {

const QString kSubprotocol = QStringLiteral("centrifuge-protobuf");

// Reply error codes with a meaning of their own here.
constexpr unsigned kErrorTokenExpired = 109;

// Close codes of our own closes.
constexpr int kCloseNormal = 1000;
constexpr int kCloseProtocolError = 1002;

// Makes a scheduler that runs a function once after a delay and returns another function that
// cancels it. The timers are children of context and die with it.
RealtimeScheduler qtScheduler(QObject* context) {
    return [context](milliseconds delay, std::function<void()> fn) -> std::function<void()> {
        auto* timer = new QTimer(context);
        timer->setSingleShot(true);
        // The timer is marked for deletion before fn runs, because fn may delete the context and
        // the timer with it.
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
            timer->deleteLater();
            fn();
        });
        timer->start(delay);
        // The timer may have fired and been deleted long before the cancel function is called; the
        // guard makes the call do nothing then.
        return [guard = QPointer<QTimer>(timer)] {
            if (!guard) return;
            guard->stop();
            guard->deleteLater();
        };
    };
}

}  // namespace

RealtimeClient::RealtimeClient(RealtimeOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_scheduler(qtScheduler(this)) {}

// The state is left alone here, so no disconnected() signal goes out during destruction.
RealtimeClient::~RealtimeClient() {
    m_wanted = false;
    dropSocket(kCloseNormal, QStringLiteral("client closed"));
}

void RealtimeClient::setScheduler(RealtimeScheduler scheduler) {
    // Applies to delays started from now on; those already running keep the scheduler they were
    // started with.
    m_scheduler = std::move(scheduler);
}

// Codes 3500 to 3999 and 4500 to 4999 are final, every other one allows a new attempt: 3001 and
// 4200 do, 3501 and 4500 do not. It is used for close codes and for the codes in disconnect pushes
// alike.
bool RealtimeClient::reconnectAllowed(int closeCode) {
    return closeCode < 3500 || (closeCode >= 4000 && closeCode < 4500) || closeCode >= 5000;
}

// The delay is the minimum plus a random part whose range doubles with each step. With a minimum
// of 500 ms and a maximum of 20000, step 3 gives 500 to 4500 ms and step 6 gives 500 to 20000. The
// random part keeps many clients from returning at the same moment.
milliseconds RealtimeClient::reconnectDelay(int step) const {
    const double min = double(m_options.minReconnectDelay.count());
    const double max = double(m_options.maxReconnectDelay.count());
    // The step is clamped because it goes on counting for as long as attempts fail.
    const double spread = std::min(max, min * std::pow(2.0, std::clamp(step, 0, 30)));
    const double jitter = spread > 0 ? QRandomGenerator::global()->bounded(spread) : 0.0;
    return milliseconds(qint64(std::min(max, min + jitter)));
}

// --- Connecting -----------------------------------------------------------------------------------

void RealtimeClient::connectToServer() {
    // A second call while connected or waiting to reconnect does nothing. After a final refusal
    // m_wanted is false, so a call starts afresh.
    if (m_wanted) return;
    m_wanted = true;
    m_reconnectStep = 0;
    startAttempt();
}

void RealtimeClient::disconnectFromServer() {
    m_wanted = false;
    // Makes a token request that is still running outdated, so that its answer opens no socket.
    ++m_attempt;
    // dropSocket leaves this timer alone, so it is stopped here.
    m_reconnectTimer.stop();
    dropSocket(kCloseNormal, QStringLiteral("client closed"));
    setState(State::Disconnected);
}

void RealtimeClient::startAttempt() {
    // A listener of disconnected() may call disconnectFromServer before scheduleReconnect has set
    // its timer; that timer still fires and ends here.
    if (!m_wanted) return;
    ++m_attempt;
    setState(State::Connecting);
    if (m_refreshNeeded || m_options.token.isEmpty()) {
        refreshTokenThenOpen(m_attempt);
        return;
    }
    openSocket();
}

QCoro::Task<> RealtimeClient::refreshTokenThenOpen(quint64 attempt) {
    // The client may be deleted while the token is awaited, so self is tested before any member is
    // touched again.
    QPointer<RealtimeClient> self(this);
    QString token;
    if (m_options.refreshToken) {
        try {
            token = co_await m_options.refreshToken();
        } catch (...) {
            token.clear();  // retried after the next reconnect delay, below
        }
    }
    if (!self || attempt != m_attempt || !m_wanted) co_return;
    // A failed request, an empty answer and a missing refreshToken function all end up here and
    // are retried with growing delays.
    if (token.isEmpty()) {
        qWarning("realtime: could not get a connection token");
        scheduleReconnect();
        co_return;
    }
    m_options.token = token;
    // Cleared only once a new token is in hand, so a failed request leaves the next attempt asking
    // again.
    m_refreshNeeded = false;
    openSocket();
}

void RealtimeClient::openSocket() {
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    connect(socket, &QWebSocket::connected, this, &RealtimeClient::onSocketConnected);
    // The handlers carry their socket along so that a late signal from a replaced one can be told
    // apart.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onSocketClosed(socket); });
    // Acts on a connection that could not be made. If disconnected arrives for the same failure as
    // well, the second call finds m_socket already cleared and returns.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] {
        if (socket->state() == QAbstractSocket::UnconnectedState) onSocketClosed(socket);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray& frame) { onFrame(socket, frame); });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this] { closeAndReconnect(kCloseProtocolError, QStringLiteral("text frame")); });
    // Covers everything up to the reply to the connect command, since onConnected is what stops
    // it.
    timer(m_connectTimer, m_options.timeout, &RealtimeClient::onConnectTimeout);

    QWebSocketHandshakeOptions handshake;
    handshake.setSubprotocols({kSubprotocol});
    socket->open(QNetworkRequest(m_options.url), handshake);
}

void RealtimeClient::onSocketConnected() {
    // A server that did not accept the subprotocol would not understand the binary commands that
    // follow.
    if (m_socket->subprotocol() != kSubprotocol) {
        closeAndReconnect(kCloseProtocolError, QStringLiteral("subprotocol refused"));
        return;
    }
    pb::Command command;
    // The id has to be above 0, because handleReply takes a reply with id 0 for a push or a ping.
    command.set_id(nextCommandId());
    pb::ConnectRequest* request = command.mutable_connect();
    request->set_token(m_options.token.toStdString());
    request->set_name(m_options.name.toStdString());
    request->set_version(m_options.version.toStdString());
    expectReply(command.id(), Pending::Connect);
    sendCommand(centrifuge::delimitedFrame(command));
}

void RealtimeClient::onSocketClosed(QWebSocket* socket) {
    if (!m_socket || socket != m_socket) return;
    // Code and reason are read first, as dropSocket takes the socket away.
    const int code = int(m_socket->closeCode());
    const QString reason = m_socket->closeReason();
    dropSocket(code, reason);
    if (!reconnectAllowed(code)) m_wanted = false;
    if (m_wanted)
        scheduleReconnect();
    else
        setState(State::Disconnected);
}

void RealtimeClient::onConnected(const pb::Reply& reply) {
    m_connectTimer.stop();
    const pb::ConnectResult& result = reply.connect();
    // The next loss of connection starts again with the shortest delays.
    m_reconnectStep = 0;
    // The server gives seconds: 25 becomes 25000 ms. 0 means that it sends no pings, and the
    // watchdog stays off.
    m_pingInterval = milliseconds(qint64(result.ping()) * 1000);
    m_sendPong = result.pong();
    armPingWatchdog();
    scheduleTokenRefresh(result.expires(), result.ttl());
    // Comes last because it emits connected(), and a listener may close or delete the client;
    // nothing after it touches a member.
    setState(State::Connected);
}

// --- Frames ---------------------------------------------------------------------------------------

void RealtimeClient::onFrame(QWebSocket* socket, const QByteArray& frame) {
    if (socket != m_socket) return;
    // One frame can hold several replies, each with its length in front.
    const auto messages = centrifuge::splitFrame(std::string_view(frame.constData(), size_t(frame.size())));
    if (!messages) {
        closeAndReconnect(kCloseProtocolError, QStringLiteral("malformed frame"));
        return;
    }
    // Any well-formed frame counts as a sign of life, not just a ping.
    armPingWatchdog();
    QPointer<RealtimeClient> self(this);
    // If a listener starts another attempt, the remaining replies of this frame belong to the old
    // connection and are dropped.
    const quint64 attempt = m_attempt;
    for (std::string_view bytes : *messages) {
        pb::Reply reply;
        if (!reply.ParseFromArray(bytes.data(), int(bytes.size()))) {
            closeAndReconnect(kCloseProtocolError, QStringLiteral("malformed reply"));
            return;
        }
        // A listener may close or reconnect the client, or delete it, while a reply is handled.
        if (!handleReply(reply) || !self || attempt != m_attempt || !m_socket) return;
    }
}

bool RealtimeClient::handleReply(const pb::Reply& reply) {
    if (reply.id() > 0) return handleCommandReply(reply);
    if (reply.has_push()) {
        const pb::Push& push = reply.push();
        if (push.has_pub()) onPublication(push.pub().data());
        if (push.has_disconnect()) {
            const int code = int(push.disconnect().code());
            // Set before closing, because closeAndReconnect reads m_wanted to choose between a new
            // attempt and Disconnected. Returning false stops the rest of the frame.
            if (!reconnectAllowed(code)) m_wanted = false;
            closeAndReconnect(kCloseNormal, QString::fromStdString(push.disconnect().reason()));
            return false;
        }
        return true;
    }
    // An empty reply is the server's ping.
    if (m_sendPong) sendCommand(centrifuge::delimitedFrame(pb::Command()));
    return true;
}

bool RealtimeClient::handleCommandReply(const pb::Reply& reply) {
    const auto pending = m_pending.find(reply.id());
    if (pending == m_pending.end()) return true;  // an answer nobody waits for any more
    const Pending kind = pending->second;
    // Erased before it is handled, so a second reply with the same id is ignored.
    m_pending.erase(pending);
    if (kind == Pending::Refresh) m_commandTimer.stop();

    if (reply.has_error()) {
        // Code 109 leads to a new attempt with a fresh token, a code below 100 to one with the
        // same token, and code 101 without the temporary flag ends in Disconnected. A refused
        // refresh closes a working connection in the same way.
        const pb::Error& error = reply.error();
        const bool expired = error.code() == kErrorTokenExpired;
        if (expired) m_refreshNeeded = true;
        // Temporary failures and an expired token are worth another attempt; anything else is final.
        if (!(error.code() < 100 || error.temporary() || expired)) m_wanted = false;
        closeAndReconnect(kCloseNormal, QStringLiteral("command refused"));
        return false;
    }
    if (kind == Pending::Connect) {
        onConnected(reply);
    } else {
        scheduleTokenRefresh(reply.refresh().expires(), reply.refresh().ttl());
    }
    return true;
}

void RealtimeClient::onPublication(std::string_view data) {
    // Data that is not valid JSON still gives a signal, with an empty Json value.
    emit publication(json::parse(QByteArrayView(data.data(), qsizetype(data.size()))).value_or(Json()));
}

// --- Keeping the connection -----------------------------------------------------------------------

void RealtimeClient::armPingWatchdog() {
    // The interval is 0 until the connect reply arrives and again after dropSocket, so no watchdog
    // runs in between.
    if (m_pingInterval.count() == 0) return;
    // An interval of 25 s with 10 s of allowed delay gives the server 35 s from now.
    timer(m_pingTimer, m_pingInterval + m_options.maxServerPingDelay, &RealtimeClient::onPingMissing);
}

void RealtimeClient::onPingMissing() {
    closeAndReconnect(kCloseNormal, QStringLiteral("no ping"));
}

void RealtimeClient::onConnectTimeout() {
    closeAndReconnect(kCloseNormal, QStringLiteral("connect timeout"));
}

void RealtimeClient::onCommandTimeout() {
    closeAndReconnect(kCloseNormal, QStringLiteral("command timeout"));
}

void RealtimeClient::scheduleTokenRefresh(bool expires, unsigned ttlSeconds) {
    // The old timer goes even when the new answer says that nothing expires.
    m_refreshTimer.stop();
    if (!expires) return;
    // Refresh a little before the connection expires.
    const milliseconds delay(qint64(ttlSeconds) * 900);
    const quint64 attempt = m_attempt;
    m_refreshTimer.set(m_scheduler(delay, [self = QPointer<RealtimeClient>(this), attempt] {
        if (self && self->m_attempt == attempt) self->refreshTokenOnline(attempt);
    }));
}

QCoro::Task<> RealtimeClient::refreshTokenOnline(quint64 attempt) {
    QPointer<RealtimeClient> self(this);
    QString token;
    if (m_options.refreshToken) {
        try {
            token = co_await m_options.refreshToken();
        } catch (...) {
            token.clear();  // retried shortly, below
        }
    }
    // A connection lost in the meantime needs no refresh here; the next attempt sends its token in
    // the connect command.
    if (!self || attempt != m_attempt || m_state != State::Connected) co_return;
    if (token.isEmpty()) {
        // Try again shortly; the connection stays up until the server lets it expire.
        qWarning("realtime: could not refresh the connection token");
        // Step 0 gives between one and two minimum delays, and m_reconnectStep is left untouched
        // because the connection itself is fine.
        m_refreshTimer.set(m_scheduler(reconnectDelay(0), [self, attempt] {
            if (self && self->m_attempt == attempt) self->refreshTokenOnline(attempt);
        }));
        co_return;
    }
    // Kept for later attempts too, which would otherwise start with the old token.
    m_options.token = token;
    pb::Command command;
    command.set_id(nextCommandId());
    command.mutable_refresh()->set_token(token.toStdString());
    expectReply(command.id(), Pending::Refresh);
    // Without an answer in time the connection is closed and made anew.
    timer(m_commandTimer, m_options.timeout, &RealtimeClient::onCommandTimeout);
    sendCommand(centrifuge::delimitedFrame(command));
}

// --- Plumbing -------------------------------------------------------------------------------------

void RealtimeClient::sendCommand(const std::string& frame) {
    // Without a socket the command is dropped silently; the next connection starts with its own
    // connect command.
    if (m_socket) m_socket->sendBinaryMessage(QByteArray::fromStdString(frame));
}

void RealtimeClient::expectReply(quint32 id, Pending kind) {
    m_pending[id] = kind;
}

void RealtimeClient::closeAndReconnect(int code, const QString& reason) {
    dropSocket(code, reason);
    if (m_wanted)
        scheduleReconnect();
    else
        setState(State::Disconnected);
}

// Ends everything tied to the current connection but changes neither the state nor
// m_reconnectTimer; the callers decide what comes next. Calling it without a socket is harmless.
void RealtimeClient::dropSocket(int code, const QString& reason) {
    m_connectTimer.stop();
    m_commandTimer.stop();
    m_pingTimer.stop();
    m_refreshTimer.stop();
    m_pending.clear();
    m_pingInterval = milliseconds(0);
    m_sendPong = false;
    // m_socket is cleared before closing, so handlers that compare against it ignore anything the
    // old socket still reports.
    QWebSocket* socket = std::exchange(m_socket, nullptr);
    if (!socket) return;
    // Our own close must not come back through onSocketClosed and schedule a second reconnect.
    socket->disconnect(this);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Say goodbye properly, and let go of the socket once the server answered (or soon anyway).
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the context of this call, so nothing happens if it has already been
        // deleted.
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCode(code), reason);
    } else {
        // A socket that is still connecting has nobody to say goodbye to.
        socket->abort();
        socket->deleteLater();
    }
}

void RealtimeClient::scheduleReconnect() {
    // Refresh timers and token requests of the lost connection become outdated at once, not just
    // when the next attempt starts.
    ++m_attempt;
    setState(State::Connecting);
    // The step is raised after use, so the first retry uses step 0.
    timer(m_reconnectTimer, reconnectDelay(m_reconnectStep++), &RealtimeClient::startAttempt);
}

void RealtimeClient::setState(State state) {
    // The new state is stored before the signals go out, so a listener already sees it. Moves
    // between Connecting and Disconnected give no signal.
    const State old = std::exchange(m_state, state);
    if (old != State::Connected && state == State::Connected) emit connected();
    if (old == State::Connected && state != State::Connected) emit disconnected();
}

void RealtimeClient::timer(Timer& which, milliseconds delay, void (RealtimeClient::*slot)()) {
    // The scheduler may have been replaced by one that outlives the client, hence the guard before
    // the member is called.
    which.set(m_scheduler(delay, [self = QPointer<RealtimeClient>(this), slot] {
        if (self) (self.data()->*slot)();
    }));
}
