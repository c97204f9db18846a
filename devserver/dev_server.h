// The devserver: the state (in memory, or kept in a file as well), every routes table, the HTTP server and
// the real-time endpoint, on loopback only.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "devserver/http_server.h"
#include "devserver/realtime_hub.h"
#include "devserver/router.h"
#include "devserver/state.h"
#include "devserver/state_store.h"

namespace dev {

class DevServer : public QObject {
public:
    explicit DevServer(QObject* parent = nullptr);
    ~DevServer() override;

    // Keeps the state in the SQLite file at path from now on, starting from what the file holds (a missing
    // file starts empty). Call it before listen, on a server nobody used yet. False with the reason in
    // error when the file cannot be used.
    bool useStateFile(const QString& path, QString& error);
    // Writes what changed to the state file now (nothing without one). Each request is saved before its
    // answer goes out; changes made outside requests (timers) are saved on the next turn of the event loop.
    void saveState();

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
    std::unique_ptr<StateStore> m_store;
    QTimer m_saveSoon;
    int m_queueListener = 0;
};

}  // namespace dev
