#include "core/session/p2p_host.h"

#include <QPointer>
#include <QUrl>
#include <algorithm>

#include "core/calls/calls.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr const char* kMetaKey = "p2p";
const QString kHistoryBlob = QStringLiteral("history");
const QString kFileBlob = QStringLiteral("file:");
const QString kMediaBlob = QStringLiteral("media:");

}  // namespace

// The session's side of the manager: the server's seed records and signals, the local store's records,
// and the blobs that pass between this account's devices. It holds only the session.
class SessionP2PHost : public P2PHost {
public:
    explicit SessionP2PHost(Session& session) : session_(session) {}

    qint64 deviceId() const override { return session_.account().deviceId(); }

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

    QCoro::Task<void> signal(qint64 deviceId, std::optional<qint64> chatId, Json body) override {
        co_await session_.p2pSignal(deviceId, chatId, std::move(body));
    }

    QCoro::Task<QList<Json>> seeds(QString transferId) override {
        const Json answer = co_await session_.api().get(QStringLiteral("/p2p/seeds/") + pathPart(transferId));
        QList<Json> seeds;
        if (const Json* list = json::find(answer, "seeds"); list && list->is_array())
            for (const Json& seed : *list)
                if (seed.is_object()) seeds.append(seed);
        co_return seeds;
    }

    QCoro::Task<void> forgetSeed(QString transferId) override {
        co_await session_.api().del(QStringLiteral("/p2p/seeds/") + pathPart(transferId));
    }

    QCoro::Task<QList<qint64>> myOtherDevices() override {
        const QMap<qint64, Json> devices = co_await session_.myDevicesList(true);
        QList<std::pair<QString, qint64>> seen;
        for (auto it = devices.begin(); it != devices.end(); ++it)
            seen.append({json::string(it.value(), "last_seen_at"), it.key()});
        // The texts are ISO times, so the latest sorts last.
        std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QList<qint64> ids;
        for (const auto& [at, id] : seen) ids.append(id);
        co_return ids;
    }

    bool needsConsent(qint64 chatId) override {
        const std::optional<ChatInfo> chat = session_.chatById(chatId);
        if (!chat || chat->isRequest()) return true;
        if (const std::optional<Json> policy = chat->policy(); policy && json::flag(*policy, "anonymous_names"))
            return true;
        return chat->callLink();
    }

    // A history is taken only from one of my devices that this account approved to send it, and only once;
    // without knowing the sending device none is taken.
    QCoro::Task<bool> wantsBlob(QString name) override {
        Q_UNUSED(name);
        co_return false;
    }

    QCoro::Task<bool> wantsBlobFrom(qint64 device, QString name) override {
        if (name != kHistoryBlob) co_return false;
        QPointer<Session> self(&session_);
        const std::optional<Json> imported = co_await session_.store().meta(QStringLiteral("history_imported"));
        if (!self || (imported && *imported == Json(true))) co_return false;
        const bool approved = co_await session_.historyTransfer().approvedFrom(device);
        co_return self && approved;
    }

    QCoro::Task<void> gotBlobFrom(qint64 device, QString name, Json meta, QByteArray bytes) override {
        if (name == kHistoryBlob) {
            QPointer<Session> self(&session_);
            const bool wanted = co_await wantsBlobFrom(device, name);
            if (!self || !wanted) co_return;
            co_await session_.importBundle(std::move(bytes));
            co_return;
        }
        co_await gotBlob(std::move(name), std::move(meta), std::move(bytes));
    }

    QCoro::Task<void> gotBlob(QString name, Json meta, QByteArray bytes) override {
        if (!name.startsWith(kFileBlob)) co_return;
        const Json* chat = json::find(meta, "chat");
        if (!chat || !chat->is_number_integer()) co_return;
        const QString mediaId = name.mid(kFileBlob.size());
        if (mediaId.isEmpty()) co_return;
        QPointer<Session> self(&session_);
        std::optional<QByteArray> known;
        if (const std::optional<DeviceKeys>& vault = session_.vaultKeys())
            known = co_await session_.store().fileFor(mediaId, chat->get<qint64>(), *vault);
        else
            known = co_await session_.store().fileFor(mediaId, chat->get<qint64>());
        if (!self || known) co_return;
        co_await session_.keepFile(mediaId, chat->get<qint64>(), std::move(bytes));
    }

    QCoro::Task<std::optional<QByteArray>> blobFor(QString name) override {
        if (!name.startsWith(kMediaBlob)) co_return std::nullopt;
        const QString mediaId = name.mid(kMediaBlob.size());
        if (mediaId.isEmpty()) co_return std::nullopt;
        // The asker names no chat, so a file that came with someone's shared history is not handed out.
        std::optional<QByteArray> bytes;
        if (const std::optional<DeviceKeys>& vault = session_.vaultKeys())
            bytes = co_await session_.store().fileFor(mediaId, std::nullopt, *vault);
        else
            bytes = co_await session_.store().fileFor(mediaId, std::nullopt);
        co_return bytes;
    }

private:
    // A transfer id as one path segment: it comes from a manifest someone sent.
    static QString pathPart(const QString& transferId) {
        return Api::segment(transferId);
    }

    Session& session_;
};

std::unique_ptr<P2PHost> makeSessionP2PHost(Session& session) {
    return std::make_unique<SessionP2PHost>(session);
}

QCoro::Task<Json> Session::p2pIce() {
    if (iceServers_) co_return Json(*iceServers_);  // a copy: the task would move from the kept list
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
