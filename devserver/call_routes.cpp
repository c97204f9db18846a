// The servers that calls use to find each other: STUN for this side's public address, TURN to relay the
// media of calls that must not go direct.
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

QString addressOf(const TurnRelay& turn) {
    const QString host = turn.host.contains(u':') ? u'[' + turn.host + u']' : turn.host;
    return host + u':' + QString::number(turn.port);
}

// The relay's STUN side, and its TURN side with a credential of the shared-secret kind the relay checks by
// itself: the username is the moment it expires (seconds since 1970) and the user's id, the credential the
// base64 HMAC-SHA1 of that username under the secret.
Json relayServers(const TurnRelay& turn, qint64 userId) {
    const QString address = addressOf(turn);
    const QString username =
        QStringLiteral("%1:%2").arg(QDateTime::currentSecsSinceEpoch() + turn.ttl).arg(userId);
    const QByteArray credential =
        QMessageAuthenticationCode::hash(username.toUtf8(), turn.secret, QCryptographicHash::Sha1).toBase64();
    const std::string stun = (QStringLiteral("stun:") + address).toStdString();
    const std::string relay =
        (QStringLiteral("turn:") + address + QStringLiteral("?transport=udp")).toStdString();
    Json servers = Json::array();
    servers.push_back(Json{{"urls", Json::array({stun})}});
    servers.push_back(Json{{"urls", Json::array({relay})},
                           {"username", username.toStdString()},
                           {"credential", credential.toStdString()}});
    return servers;
}

Json serversFor(const Call& call) {
    return call.state.turn ? relayServers(*call.state.turn, call.user->id) : call.state.iceServers;
}

// GET /calls/ice-servers: {"ice_servers": [{"urls", "username"?, "credential"?}], "ttl": seconds}.
void iceServers(Call& call) {
    const qint64 ttl = call.state.turn ? call.state.turn->ttl : call.state.iceTtl;
    call.reply(200, Json{{"ice_servers", serversFor(call)}, {"ttl", ttl}});
}

// GET /p2p/ice-servers: the STUN servers only, as {"ice_servers": [{"urls"}]}. Direct transfers never go
// through the relay, so they get no credentials for it.
void p2pIceServers(Call& call) {
    Json stun = Json::array();
    for (const Json& entry : serversFor(call)) {
        const auto urls = entry.find("urls");
        if (urls == entry.end()) continue;
        const Json list = urls->is_array() ? *urls : Json::array({*urls});
        bool onlyStun = !list.empty();
        for (const Json& url : list)
            onlyStun = onlyStun && url.is_string() && url.get<std::string>().starts_with("stun:");
        if (onlyStun) stun.push_back(Json{{"urls", list}});
    }
    call.reply(200, Json{{"ice_servers", std::move(stun)}});
}

// GET /calls/config: the group calls this server carries. It runs no room server, so group calls stay
// direct between the members and the client keeps its own limits.
void callConfig(Call& call) {
    call.reply(200, Json{{"livekit", false}});
}

// POST /chats/{id}/call-room: there is no room server to hand out, which the config says.
void callRoom(Call& call) {
    if (!memberChat(call)) return;
    call.fail(503, QStringLiteral("Group calls through the server aren't available here."));
}

constexpr Route kCallRoutes[] = {
    {"POST", "/chats/{id}/call-room", Access::Authenticated, callRoom},
    {"GET", "/calls/ice-servers", Access::Authenticated, iceServers},
    {"GET", "/calls/config", Access::Authenticated, callConfig},
    {"GET", "/p2p/ice-servers", Access::Authenticated, p2pIceServers},
};

}  // namespace

void addCallRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kCallRoutes);
}

}  // namespace dev
