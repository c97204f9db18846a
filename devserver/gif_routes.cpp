// The GIF search the server offers its clients: which outside service, with which key and content filter.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /gifs/config
void gifsConfig(Call& call) {
    call.reply(200, call.state.gifsConfig);
}

constexpr Route kGifRoutes[] = {
    {"GET", "/gifs/config", Access::Authenticated, gifsConfig},
};

}  // namespace

void addGifRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kGifRoutes);
}

}  // namespace dev
