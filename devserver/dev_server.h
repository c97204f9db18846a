// The devserver: the in-memory state, every routes table, the HTTP server and the real-time endpoint,
// on loopback only.
#pragma once

#include <QObject>

#include "devserver/http_server.h"
#include "devserver/realtime_hub.h"
#include "devserver/router.h"
#include "devserver/state.h"

namespace dev {

class DevServer : public QObject {
public:
    explicit DevServer(QObject* parent = nullptr);

    // Listens on 127.0.0.1; port 0 picks a free port. False with errorString() on failure.
    bool listen(quint16 port);
    quint16 port() const { return m_http.port(); }
    QString errorString() const { return m_http.errorString(); }
    DevState& state() { return m_state; }
    RealtimeHub& realtime() { return m_hub; }

private:
    void handle(const httpd::HttpRequest& request, const httpd::HttpResponder& responder);

    DevState m_state;
    httpd::Router m_router;
    httpd::HttpServer m_http;
    RealtimeHub m_hub;
};

}  // namespace dev
