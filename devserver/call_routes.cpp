// The servers that calls use to find each other: STUN for this side's public address, TURN to relay the
// media of calls that must not go direct.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /calls/ice-servers: {"ice_servers": [{"urls", "username"?, "credential"?}], "ttl": seconds}.
void iceServers(Call& call) {
    call.reply(200, Json{{"ice_servers", call.state.iceServers}, {"ttl", call.state.iceTtl}});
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
};

}  // namespace

void addCallRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kCallRoutes);
}

}  // namespace dev
