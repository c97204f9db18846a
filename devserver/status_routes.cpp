// The status audience kept for each user: GET answers the last one put ("contacts" with empty lists until
// then), PUT replaces it.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

Json defaultAudience() {
    return Json{{"mode", "contacts"}, {"except", Json::array()}, {"only", Json::array()}};
}

// GET /me/status-audience
void statusAudience(Call& call) {
    const auto found = call.state.statusAudiences.find(call.user->id);
    call.reply(200, found == call.state.statusAudiences.end() ? defaultAudience() : found->second);
}

// A list of user ids, or nothing when the value is not one.
std::optional<Json> idList(const Json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) return Json::array();
    if (!found->is_array()) return std::nullopt;
    for (const Json& item : *found)
        if (!item.is_number_integer()) return std::nullopt;
    return *found;
}

// PUT /me/status-audience: {"mode": "contacts" | "except" | "only", "except": [ids], "only": [ids]}.
void putStatusAudience(Call& call) {
    const Json& body = call.body;
    const auto mode = body.find("mode");
    Validation errors;
    if (mode == body.end() || !mode->is_string() ||
        (*mode != "contacts" && *mode != "except" && *mode != "only"))
        errors.add("mode", QStringLiteral("The mode must be contacts, except or only."));
    const std::optional<Json> except = idList(body, "except");
    const std::optional<Json> only = idList(body, "only");
    if (!except) errors.add("except", QStringLiteral("The list must hold user ids."));
    if (!only) errors.add("only", QStringLiteral("The list must hold user ids."));
    if (errors.hasErrors()) return errors.fail(call);
    Json audience{{"mode", *mode}, {"except", *except}, {"only", *only}};
    call.state.statusAudiences[call.user->id] = audience;
    call.reply(200, audience);
}

constexpr Route kRoutes[] = {
    {"GET", "/me/status-audience", Access::Authenticated, statusAudience},
    {"PUT", "/me/status-audience", Access::Authenticated, putStatusAudience},
};

}  // namespace

bool shareDirectChat(const DevState& state, qint64 userA, qint64 userB) {
    for (const Chat* chat : state.chatsOf(userA))
        if (chat->type == QLatin1String("direct") && chat->memberOf(userB)) return true;
    return false;
}

void addStatusRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
