#include "devserver/dev_server.h"

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

DevServer::DevServer(QObject* parent)
    : QObject(parent),
      m_http(
          [this](httpd::HttpRequest request, httpd::HttpResponder responder) { handle(request, responder); },
          this) {
    addAuthRoutes(m_router, m_state);
    addAccountRoutes(m_router, m_state);
}

bool DevServer::listen(quint16 port) {
    return m_http.listen(QHostAddress::LocalHost, port);
}

void DevServer::handle(const httpd::HttpRequest& request, const httpd::HttpResponder& responder) {
    switch (m_router.dispatch(request, responder)) {
        case httpd::Router::Outcome::Handled:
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
