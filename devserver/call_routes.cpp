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

constexpr Route kCallRoutes[] = {
    {"GET", "/calls/ice-servers", Access::Authenticated, iceServers},
};

}  // namespace

void addCallRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kCallRoutes);
}

}  // namespace dev
