// The signed-in user's own account.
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

constexpr Route kAccountRoutes[] = {
    {"GET", "/me", Access::Authenticated, me},
};

}  // namespace

void addAccountRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAccountRoutes);
}

}  // namespace dev
