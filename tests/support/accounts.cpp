/*
 * Registers a user by posting to /auth/register and waiting for the answer in a nested event loop,
 * so the caller gets a finished Account back.
 */
#include "support/accounts.h"

#include "core/net/api.h"
#include "support/await.h"

namespace test {

Account signUp(const QString& base, const QString& username, const QString& displayName) {
    Api api(base);
    Json body{{"username", username},
              {"password", "correct horse"},
              {"password_confirmation", "correct horse"}};
    if (!displayName.isEmpty()) body["display_name"] = displayName;
    body["age_band"] = "18+";
    body["device_name"] = "Linux PC";
    body["platform"] = "linux";
    const Json answer = await(api.post("/auth/register", std::move(body)));
    const Json& user = answer["user"];
    // Id, names, device id and token come from the server's answer, not from the arguments.
    return Account(api.base(), user["id"].get<qint64>(), json::text(user["username"]),
                   json::optString(user, "display_name"), answer["device_id"].get<qint64>(),
                   json::text(answer["token"]));
}

}  // namespace test
