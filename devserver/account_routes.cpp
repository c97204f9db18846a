// The signed-in user's own account: the user record, its devices, and signing out.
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
                {"read_receipts", user.readReceipts},
                {"has_password", !user.passwordOff}};
    call.reply(200, Json{{"user", record}});
}

// GET /devices: the caller's devices with their identity keys (null until uploaded).
void devices(Call& call) {
    Json list = Json::array();
    for (const Device* device : call.state.devicesOf(call.user->id))
        list.push_back(Json{{"id", device->id},
                            {"identity_key", device->identityKey.isEmpty() ? Json() : Json(device->identityKey.toStdString())},
                            {"linked_at", device->createdAt.toString(Qt::ISODateWithMs).toStdString()}});
    call.reply(200, Json{{"devices", list}});
}

// POST /auth/logout: this device's token stops working.
void logout(Call& call) {
    call.state.revokeToken(*call.device);
    call.reply(200, Json::object());
}

constexpr Route kAccountRoutes[] = {
    {"GET", "/me", Access::Authenticated, me},
    {"GET", "/devices", Access::Authenticated, devices},
    {"POST", "/auth/logout", Access::Authenticated, logout},
};

}  // namespace

void addAccountRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAccountRoutes);
}

}  // namespace dev
