/*
 * Puts the devserver together: it registers the route tables on one router, which share one state
 * object, and connects the HTTP server and the real-time hub to them. An ordinary request goes
 * through handle to a route and is saved before its answer leaves, while an upgrade request goes
 * to the hub. Without a state file, saving does nothing. With one, a listener on the device queues
 * also starts a zero-delay timer, so that events queued outside requests reach the file too.
 */
#include "devserver/dev_server.h"

#include <cstdio>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

DevServer::DevServer(QObject* parent)
    : QObject(parent),
      m_http(
          [this](httpd::HttpRequest request, httpd::HttpResponder responder) { handle(request, responder); },
          this),
      m_hub(m_state, this) {
    addAuthRoutes(m_router, m_state);
    addAccountRoutes(m_router, m_state);
    addChatRoutes(m_router, m_state);
    addSyncRoutes(m_router, m_state);
    addMlsRoutes(m_router, m_state);
    addMessageRoutes(m_router, m_state);
    addChannelRoutes(m_router, m_state);
    addReceiptRoutes(m_router, m_state);
    addActivityRoutes(m_router, m_state);
    addRequestRoutes(m_router, m_state);
    addBackupRoutes(m_router, m_state);
    addAccountChangeRoutes(m_router, m_state);
    addActionRoutes(m_router, m_state);
    addMediaRoutes(m_router, m_state);
    addStatusRoutes(m_router, m_state);
    addBugReportRoutes(m_router, m_state);
    addReleaseRoutes(m_router, m_state);
    addMapRoutes(m_router, m_state);
    addDeviceRoutes(m_router, m_state);
    addHistoryShareRoutes(m_router, m_state);
    addCallLinkRoutes(m_router, m_state);
    addCallRoutes(m_router, m_state);
    addAiRoutes(m_router, m_state);
    addBusinessRoutes(m_router, m_state);
    addGroupRoutes(m_router, m_state);
    addTrustedContactRoutes(m_router, m_state);
    addPhoneRoutes(m_router, m_state);
    addPanicRoutes(m_router, m_state);
    addPrivacyRoutes(m_router, m_state);
    addReachRoutes(m_router, m_state);
    addLinkedDeviceRoutes(m_router, m_state);
    addGifRoutes(m_router, m_state);
    addInviteRoutes(m_router, m_state);
    addAdminRoutes(m_router, m_state);
    addWipeCodeRoutes(m_router, m_state);
    // Lets routes ask whether a device is connected without knowing the hub; the seeds listing
    // fills its "online" field this way.
    m_state.deviceOnline = [this](qint64 deviceId) { return m_hub.isConnected(deviceId); };
    // Media uploads are the largest bodies: the biggest file with room for the multipart framing.
    httpd::HttpLimits limits = m_http.limits();
    // The maximum only ever raises the limit, so a larger default stays.
    limits.maxBodyBytes = std::max<qint64>(limits.maxBodyBytes, MediaStore::kMaxBytes + 64 * 1024);
    m_http.setLimits(limits);
    m_http.setUpgradeHandler([this](QTcpSocket* socket, const httpd::HttpRequest& request,
                                    const QByteArray&) { m_hub.accept(socket, request); });
    // Single shot with interval 0: many events queued in one turn of the event loop restart the
    // same timer and end in one save.
    m_saveSoon.setSingleShot(true);
    m_saveSoon.setInterval(0);
    connect(&m_saveSoon, &QTimer::timeout, this, &DevServer::saveState);
}

// The last save needs the store and the state, so it runs here, before the members are destroyed.
// The listener must go as well, because it starts m_saveSoon, which is destroyed before m_state.
// An id of 0 means that none was added.
DevServer::~DevServer() {
    saveState();
    if (m_queueListener != 0) m_state.removeQueueListener(m_queueListener);
}

bool DevServer::useStateFile(const QString& path, QString& error) {
    std::unique_ptr<StateStore> store = StateStore::open(path, error);
    if (!store || !store->load(m_state, error)) return false;
    // Kept only after a successful load, so after a failure saveState still does nothing and the
    // file is not overwritten.
    m_store = std::move(store);
    // Whatever is queued for a device outside a request (the check-in sweep, held sign-ins) is saved too.
    m_queueListener = m_state.addQueueListener([this](qint64) { m_saveSoon.start(); });
    saveState();
    return true;
}

// A failed save is only reported on stderr; the store stays, so the next call tries again.
void DevServer::saveState() {
    if (!m_store) return;
    QString error;
    if (!m_store->save(m_state, error))
        std::fprintf(stderr, "devserver: cannot save the state: %s\n", qPrintable(error));
}

bool DevServer::listen(quint16 port) {
    if (!m_http.listen(QHostAddress::LocalHost, port)) return false;
    // Built after listening, because with port 0 the real port is known only now.
    m_state.realtime().url = QStringLiteral("ws://127.0.0.1:%1%2").arg(m_http.port()).arg(kRealtimePath);
    return true;
}

void DevServer::handle(const httpd::HttpRequest& request, const httpd::HttpResponder& responder) {
    // A failure set for this path answers before the router, so no route runs and nothing is saved
    // here.
    if (const std::optional<int> status = m_state.takeFailure(request.path)) {
        responder.respond(*status, dumpJson({{"message", "The server is not available now."}}),
                          "application/json");
        return;
    }
    switch (m_router.dispatch(request, responder)) {
        case httpd::Router::Outcome::Handled:
            // Saved before the event loop gets to send the answer.
            saveState();
            return;
        case httpd::Router::Outcome::NoSuchPath:
            responder.respond(404, dumpJson({{"message", "Not found."}}), "application/json");
            return;
        case httpd::Router::Outcome::WrongMethod:
            responder.respond(405, dumpJson({{"message", "Method not allowed."}}), "application/json");
            return;
    }
}

}  // namespace dev
