#include "core/session/p2p_host.h"

#include <QPointer>

#include "core/calls/calls.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr const char* kMetaKey = "p2p";

class SessionP2PHost : public P2PHost {
public:
    explicit SessionP2PHost(Session& session) : session_(session) {}

    QCoro::Task<void> announce(QString transferId, qint64 chatId, qint64 bytes, bool complete) override {
        Json body{{"transfer_id", transferId}, {"chat_id", chatId}, {"complete", complete}, {"bytes", bytes}};
        co_await session_.api().post(QStringLiteral("/p2p/seeds"), std::move(body));
    }

    QCoro::Task<void> saveState(Json state) override {
        co_await session_.store().setMeta(QString::fromLatin1(kMetaKey), std::move(state));
    }

    QCoro::Task<std::optional<Json>> loadState() override {
        std::optional<Json> state = co_await session_.store().meta(QString::fromLatin1(kMetaKey));
        if (!state || !state->is_object()) co_return std::nullopt;
        co_return state;
    }

private:
    Session& session_;
};

}  // namespace

std::unique_ptr<P2PHost> makeSessionP2PHost(Session& session) {
    return std::make_unique<SessionP2PHost>(session);
}

QCoro::Task<Json> Session::p2pIce() {
    if (iceServers_) co_return *iceServers_;
    QPointer<Session> self(this);
    Json answer;
    try {
        answer = co_await api_->get(QStringLiteral("/p2p/ice-servers"));
    } catch (const std::exception&) {
        co_return Json::array();
    }
    // Direct links never go through a relay: only entries whose every url is a STUN server remain.
    Json servers = Json::array();
    for (const Json& entry : calls::iceServersFrom(answer)) {
        bool stunOnly = true;
        for (const QString& url : calls::urlsOf(entry)) stunOnly = stunOnly && url.startsWith(QLatin1String("stun:"));
        if (stunOnly) servers.push_back(entry);
    }
    if (self && !self->disposed_) self->iceServers_ = servers;
    co_return servers;
}
