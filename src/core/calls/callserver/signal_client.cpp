/*
 * Runs one signalling connection through a single life that cannot be restarted. connect opens the
 * socket and suspends on a Completer; onBinary completes it with the join message and from then on
 * passes messages to response, except pongs and a leave, which it handles itself. Two timers watch
 * the line: each ping arms the next one and, if it is not running yet, the pong timer, which ends
 * the connection unless an answer stops it. The ways out meet in end(), which sets m_ended, after
 * which sending and the handlers do nothing.
 */
#include "core/calls/callserver/signal_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <stdexcept>

#include "core/base/clock_timer.h"
#include "core/base/console.h"

namespace callserver {

namespace {

QByteArray encode(const signal::SignalRequest& request) {
    std::string bytes;
    request.SerializeToString(&bytes);
    return QByteArray::fromStdString(bytes);
}

}  // namespace

SignalClient::SignalClient(QObject* parent)
    : QObject(parent),
      m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)),
      m_pingTimer(new ClockTimer(this)),
      m_pongTimer(new ClockTimer(this)) {
    QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, this, &SignalClient::onBinary);
    QObject::connect(m_socket, &QWebSocket::disconnected, this, &SignalClient::onClosed);
    // A failed connection attempt shows up as an error with the socket unconnected. If a
    // disconnect is reported as well, the second onClosed finds m_ended set and returns.
    QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState) onClosed();
    });
    QObject::connect(m_pingTimer, &ClockTimer::timeout, this, &SignalClient::sendPing);
    QObject::connect(m_pongTimer, &ClockTimer::timeout, this, [this] {
        consoleLine("callserver", QStringLiteral("the server stopped answering pings"));
        end(true);
    });
}

// A join still pending fails here, so a coroutine waiting in connect gets an error instead of
// waiting on; no signal goes out of an object being destroyed.
SignalClient::~SignalClient() { end(false); }

QUrl SignalClient::joinUrl(const QString& url, const QString& token) {
    QUrl out(url.trimmed());
    const QString scheme = out.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
        out.setScheme(QStringLiteral("wss"));
    } else if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
        out.setScheme(QStringLiteral("ws"));
    } else {
        return {};
    }
    if (out.host().isEmpty()) return {};
    // Trailing slashes go first, so that "/" gives "/rtc" and "/base//" gives "/base/rtc" without
    // doubled slashes.
    QString path = out.path();
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    out.setPath(path + QStringLiteral("/rtc"));
    QUrlQuery query;
    // QUrlQuery leaves a "+" as it is, and form-style decoding reads that as a space, so the token
    // is percent-encoded beforehand: "a+b" goes in as "a%2Bb".
    query.addQueryItem(QStringLiteral("access_token"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    query.addQueryItem(QStringLiteral("auto_subscribe"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("protocol"), QString::number(kProtocolVersion));
    query.addQueryItem(QStringLiteral("sdk"), QStringLiteral("cpp"));
    const QString version = QCoreApplication::applicationVersion();
    query.addQueryItem(QStringLiteral("version"), version.isEmpty() ? QStringLiteral("1.0.0") : version);
    out.setQuery(query);
    out.setFragment({});
    return out;
}

QCoro::Task<signal::JoinResponse> SignalClient::connect(QString url, QString token, std::chrono::milliseconds limit) {
    const QUrl address = joinUrl(url, token);
    if (!address.isValid() || address.isEmpty()) throw std::runtime_error("The call server's address is not valid.");
    // m_join stays set after a failed or finished join, so one object serves one attempt; another
    // attempt needs a new SignalClient.
    if (m_join || m_ended) throw std::runtime_error("This connection was used already.");
    auto join = std::make_shared<Completer<signal::JoinResponse>>();
    m_join = join;
    // The timer shares ownership of the Completer and is not cancelled by a join that came in
    // time, so its late fail relies on the Completer keeping its first result. It fails only the
    // wait; closing the socket is left to close() or the destructor.
    QTimer::singleShot(limit, this, [join] { join->fail(std::runtime_error("The call server did not answer.")); });
    m_socket->open(address);
    // Only locals are used after this wait, because the object may be gone by the time the
    // coroutine resumes.
    signal::JoinResponse response = co_await *join;
    co_return response;
}

void SignalClient::onBinary(const QByteArray& bytes) {
    if (m_ended) return;
    signal::SignalResponse message;
    if (!message.ParseFromArray(bytes.constData(), int(bytes.size()))) {
        consoleLine("callserver", QStringLiteral("an unreadable message from the server was skipped"));
        return;
    }
    if (!m_joined) {
        if (message.message_case() == signal::SignalResponse::kLeave) {
            // Failed before end() runs, so the caller learns of the refusal rather than the
            // general "connection was closed" that end() gives a pending join.
            if (m_join) m_join->fail(std::runtime_error("The call server turned the join down."));
            end(false);
            return;
        }
        if (message.message_case() != signal::SignalResponse::kJoin) return;
        // Set before the join is completed: the resumed caller must find isConnected() true, and
        // an end() from there must not treat the join as pending.
        m_joined = true;
        startPings(message.join().ping_interval(), message.join().ping_timeout());
        // Resumes the joining coroutine, which may be gone along with this object afterwards.
        auto join = m_join;
        join->complete(message.join());
        return;
    }
    switch (message.message_case()) {
    case signal::SignalResponse::kPong:
    case signal::SignalResponse::kPongResp:
        m_pongTimer->stop();
        // A ping sent at 1000 and answered at 1045 gives 45. The wall clock may be set back in
        // between, so a negative difference counts as 0.
        if (m_lastPing > 0) m_roundTrip = std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - m_lastPing);
        return;
    case signal::SignalResponse::kLeave:
        end(true);
        return;
    default:
        break;
    }
    emit response(message);
}

void SignalClient::onClosed() {
    if (m_ended) return;
    if (!m_joined) {
        if (m_join) m_join->fail(std::runtime_error("The call server could not be reached."));
        end(false);
        return;
    }
    end(true);
}

// Without a positive interval no ping is sent, and so the pong timer never starts either. An
// interval of 10 with no timeout given allows 20 seconds for an answer.
void SignalClient::startPings(int intervalSeconds, int timeoutSeconds) {
    if (intervalSeconds <= 0) return;
    m_pingInterval = std::chrono::seconds(intervalSeconds);
    m_pingTimeout = std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 2 * intervalSeconds);
    m_pingTimer->start(m_pingInterval);
}

void SignalClient::sendPing() {
    if (m_ended) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_lastPing = now;
    // Both forms: servers answer the one they know.
    signal::SignalRequest legacy;
    legacy.set_ping(now);
    send(legacy);
    signal::SignalRequest request;
    request.mutable_ping_req()->set_timestamp(now);
    send(request);
    // A running pong timer is left alone, otherwise each new ping would push the deadline away.
    // With interval 5 and timeout 12, an unanswered ping at second 5 ends the connection at 17,
    // despite the pings at 10 and 15.
    if (!m_pongTimer->isActive()) m_pongTimer->start(m_pingTimeout);
    m_pingTimer->start(m_pingInterval);
}

// Nothing is queued: a request made before the socket is connected or after the end is dropped
// without an error.
void SignalClient::send(const signal::SignalRequest& request) {
    if (m_ended || m_socket->state() != QAbstractSocket::ConnectedState) return;
    m_socket->sendBinaryMessage(encode(request));
}

void SignalClient::sendOffer(const QString& sdp) {
    signal::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(sdp.toStdString());
    send(request);
}

void SignalClient::sendAnswer(const QString& sdp) {
    signal::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    request.mutable_answer()->set_sdp(sdp.toStdString());
    send(request);
}

void SignalClient::sendTrickle(const QString& candidateInit, signal::SignalTarget target) {
    signal::SignalRequest request;
    request.mutable_trickle()->set_candidateinit(candidateInit.toStdString());
    request.mutable_trickle()->set_target(target);
    send(request);
}

void SignalClient::sendMute(const QString& trackSid, bool muted) {
    signal::SignalRequest request;
    request.mutable_mute()->set_sid(trackSid.toStdString());
    request.mutable_mute()->set_muted(muted);
    send(request);
}

void SignalClient::leave() {
    signal::SignalRequest request;
    request.mutable_leave()->set_reason(1);  // the client's own leaving
    request.mutable_leave()->set_action(signal::LeaveRequest::DISCONNECT);
    // Must come before end(), which sets m_ended and would make send drop the message.
    send(request);
    end(false);
}

void SignalClient::close() { end(false); }

void SignalClient::end(bool notify) {
    if (m_ended) return;
    // Set before the steps below, since failing the join or emitting can lead back into this
    // class; a nested call then returns at once.
    m_ended = true;
    m_pingTimer->stop();
    m_pongTimer->stop();
    // Keeps the socket's own signals, caused by the close or abort below, from reaching onClosed.
    m_socket->disconnect(this);
    // A closing handshake lets what was sent last (a leave) go out first.
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->close();
    } else {
        m_socket->abort();
    }
    if (m_join && !m_joined) m_join->fail(std::runtime_error("The call server's connection was closed."));
    if (notify) emit disconnected();
}

}  // namespace callserver
