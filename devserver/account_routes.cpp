// The signed-in user's own account: the user record, the channels followed, and signing out.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /me
void me(Call& call) {
    const User& user = *call.user;
    Json record{{"id", user.id},
                {"username", user.username.toStdString()},
                {"display_name", user.displayName.isEmpty() ? Json() : Json(user.displayName.toStdString())},
                {"avatar", nullptr},
                {"avatar_visibility", user.avatarVisibility.toStdString()},
                {"read_receipts", user.readReceipts}};
    call.reply(200, Json{{"user", record}});
}

// GET /channels: the channels the account follows; this server hosts none.
void channels(Call& call) {
    call.reply(200, Json{{"channels", Json::array()}});
}

// POST /auth/logout: this device's token stops working.
void logout(Call& call) {
    call.state.revokeToken(*call.device);
    call.reply(200, Json::object());
}

constexpr Route kAccountRoutes[] = {
    {"GET", "/me", Access::Authenticated, me},
    {"GET", "/channels", Access::Authenticated, channels},
    {"POST", "/auth/logout", Access::Authenticated, logout},
};

}  // namespace

void addAccountRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAccountRoutes);
}

}  // namespace dev
