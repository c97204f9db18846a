/*
 * Answers two opposite questions about the account's password from one optional flag in the user
 * record.
 */
#include "core/accounts/account_proof.h"

#include "core/session/session.h"

namespace {

std::optional<bool> hasPassword(const Session& session) {
    const std::optional<Json>& user = session.user();
    if (!user) return std::nullopt;
    const Json* value = json::find(*user, "has_password");
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace

// An empty optional equals neither false nor true, so with an unknown state both functions return
// false.
bool passwordOff(const Session& session) { return hasPassword(session) == false; }

bool canSwitchPasswordOff(const Session& session) { return hasPassword(session) == true; }
