#include "core/session/p2p_host.h"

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
