// A scripted REST server for unit tests, on 127.0.0.1 with a free port. Each test sets the answers it
// needs per route and then checks the exact requests that arrived (method, path, headers, body).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <optional>
#include <functional>
#include <memory>

#include "core/base/json.h"

namespace httpd {
class HttpServer;
struct HttpRequest;
class HttpResponder;
}  // namespace httpd

namespace test {

// One multipart/form-data part.
struct Part {
    QByteArray name, filename, contentType, data;
};

struct Request {
    QByteArray method;                     // "GET"
    QString path;                          // decoded path without the query, e.g. "/api/v1/me"
    QString query;                         // raw query text without '?', "" when none
    QByteArray rawTarget;                  // request target exactly as sent
    QMap<QByteArray, QByteArray> headers;  // names lower-cased; repeated headers joined with ", "
    QByteArray body;

    QByteArray header(const QByteArray& name) const;  // case-insensitive, "" when absent
    bool hasHeader(const QByteArray& name) const;
    Json json() const;          // body parsed as JSON; null when empty or invalid
    QList<Part> parts() const;  // multipart/form-data parts, in order; empty when not multipart
};

struct Reply {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;  // extra response headers
    int delayMs = 0;                               // answer after this delay
    bool never = false;                            // never answer (connection held open)

    static Reply json(const Json& body, int status = 200);  // Content-Type: application/json
    static Reply raw(QByteArray body, int status = 200, QByteArray contentType = "application/octet-stream");
    static Reply empty(int status = 200);  // no body, no content type
    static Reply hang();                   // never answers
};

class FakeServer : public QObject {
public:
    explicit FakeServer(QObject* parent = nullptr);  // listens on 127.0.0.1, free port
    // Serves HTTPS with the certificate and key of `tls` (plain HTTP without).
    explicit FakeServer(std::optional<QSslConfiguration> tls, QObject* parent = nullptr);
    ~FakeServer() override;

    quint16 port() const;
    QString base() const;  // "http://127.0.0.1:<port>" ("https://" when serving TLS)

    // Route by method and exact path (no query). A later `on` for the same route replaces it.
    void on(const QByteArray& method, const QString& path, Reply reply);
    void on(const QByteArray& method, const QString& path, std::function<Reply(const Request&)> handler);
    // Replies used in turn for consecutive requests to the route; the last one repeats.
    void onSequence(const QByteArray& method, const QString& path, QList<Reply> replies);

    // All, in arrival order. A reference, so `const auto& r = server.requests()[0]` stays valid.
    const QList<Request>& requests() const;
    QList<Request> requests(const QByteArray& method, const QString& path) const;
    int count(const QByteArray& method, const QString& path) const;
    void reset();  // forget routes and recorded requests

private:
    struct Route {
        std::function<Reply(const Request&)> handler;  // set for `on` with a handler
        QList<Reply> replies;                          // otherwise: used in turn, the last repeats
        qsizetype next = 0;
    };
    using RouteKey = QPair<QByteArray, QString>;

    void handle(const httpd::HttpRequest& request, const httpd::HttpResponder& responder);
    Reply replyFor(const Request& request);
    void send(const Reply& reply, const httpd::HttpResponder& responder);

    std::unique_ptr<httpd::HttpServer> m_http;
    bool m_tls = false;
    QMap<RouteKey, Route> m_routes;
    QList<Request> m_requests;
};

// Spins the event loop until pred() is true or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

}  // namespace test
