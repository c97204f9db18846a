// The sign-in wipe code: typed at sign-in instead of the password, it wipes every device of the account
// and, when asked to, deletes the account (the sign-in route checks it). Setting one needs the account's
// proof.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr int kMinWipeCodeLength = 6;

Json status(const User& user) {
    return Json{{"has_wipe_code", user.wipeCode.has_value()}, {"deletes_account", user.wipeCode && user.wipeDeletesAccount}};
}

// GET /me/wipe
void wipeStatus(Call& call) {
    call.reply(200, status(*call.user));
}

// PUT /me/wipe-code {proof, "wipe_code", "deletes_account"}
void setWipeCode(Call& call) {
    if (!requireAccountProof(call)) return;
    const QString code = textField(call.body, "wipe_code").value.value_or(QString());
    Validation errors;
    if (code.size() < kMinWipeCodeLength)
        errors.add("wipe_code", QStringLiteral("The wipe code must be at least %1 characters.").arg(kMinWipeCodeLength));
    else if (!call.user->passwordOff && call.user->password.matches(code))
        errors.add("wipe_code", QStringLiteral("The wipe code must be different from your password."));
    if (errors.hasErrors()) return errors.fail(call);
    User& user = *call.user;
    user.wipeCode = SaltedHash::of(code);
    const auto deletes = call.body.find("deletes_account");
    user.wipeDeletesAccount = deletes != call.body.end() && deletes->is_boolean() && deletes->get<bool>();
    call.reply(200, status(user));
}

constexpr Route kWipeCodeRoutes[] = {
    {"GET", "/me/wipe", Access::Authenticated, wipeStatus},
    {"PUT", "/me/wipe-code", Access::Authenticated, setWipeCode},
};

}  // namespace

void addWipeCodeRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kWipeCodeRoutes);
}

}  // namespace dev
