// A small HTTP/1.1 server over QTcpServer for the devserver and the tests' fake server.
//
// Each request goes to one handler together with an HttpResponder, a cheap handle that may answer at
// once, later (long poll, delays) or never. Requests on one connection are handled one at a time, in
// the order they arrive: the next request of a kept-alive connection is read only after the previous
// one was answered. Every response carries Content-Length (none for 1xx and 204).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace httpd {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;   // "GET", as sent
    QByteArray target;   // request target as sent: path and query, still percent-encoded
    QByteArray path;     // target up to '?', still percent-encoded
    QByteArray query;    // target after '?', "" when none
    QByteArray version;  // "HTTP/1.1" or "HTTP/1.0"
    HeaderList headers;  // in arrival order, names as sent
    QByteArray body;     // decoded from Content-Length or chunked framing
    QHostAddress peer;

    // The value of the first header with this name (names compare case-insensitively), "" when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // True when a comma-separated header (Connection, Upgrade, ...) lists this token, case-insensitively.
    bool headerHasToken(QByteArrayView name, QByteArrayView token) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // Content-Length is added by the server; any given here is ignored
    QByteArray body;

    static HttpResponse text(int status, QByteArray body,
                             QByteArray contentType = "text/plain; charset=utf-8");
};

// The standard reason phrase of a status code ("Not Found"), "Unknown" for codes without one.
QByteArray reasonPhrase(int status);

namespace detail {
class Connection;
struct PendingAnswer;
}  // namespace detail

// Answers one request. Copies share the same answer: the first respond() wins, later calls do nothing,
// and so does answering after the client went away or the server was destroyed.
class HttpResponder {
public:
    HttpResponder() = default;
    void respond(HttpResponse response) const;
    void respond(int status, QByteArray body = {}, QByteArray contentType = {}) const;
    // True while the request is unanswered and its client is still connected.
    bool isOpen() const;

private:
    friend class detail::Connection;
    explicit HttpResponder(std::shared_ptr<detail::PendingAnswer> pending) : m_pending(std::move(pending)) {}
    std::shared_ptr<detail::PendingAnswer> m_pending;
};

struct HttpLimits {
    qsizetype maxHeadBytes = 64 * 1024;      // request line and headers (and chunked trailers)
    qint64 maxBodyBytes = 64 * 1024 * 1024;  // decoded body
};

class HttpServer : public QObject {
public:
    using Handler = std::function<void(HttpRequest, HttpResponder)>;
    // Receives a connection whose request asks for "Upgrade: websocket". The socket is handed over
    // with that request still unread in it (rawRequest holds a copy of its head), so it can be passed
    // to QWebSocketServer::handleConnection. The receiver owns the socket from then on.
    using UpgradeHandler =
        std::function<void(QTcpSocket* socket, const HttpRequest& request, const QByteArray& rawRequest)>;

    explicit HttpServer(Handler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // Listens on address:port; port 0 picks a free port. False with errorString() on failure.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;
    QString errorString() const;

    void setLimits(HttpLimits limits) { m_limits = limits; }
    HttpLimits limits() const { return m_limits; }
    // Without an upgrade handler an upgrade request is served as an ordinary request.
    void setUpgradeHandler(UpgradeHandler handler) { m_upgradeHandler = std::move(handler); }
    // Serves HTTPS with this certificate and key instead of plain HTTP; called before listen.
    void useTls(const QSslConfiguration& configuration);

private:
    friend class detail::Connection;
    void acceptConnections();

    Handler m_handler;
    UpgradeHandler m_upgradeHandler;
    HttpLimits m_limits;
    std::unique_ptr<QTcpServer> m_tcp;
};

}  // namespace httpd
