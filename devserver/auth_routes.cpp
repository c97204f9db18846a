// Signing up and signing in: each creates a device with its own bearer token.
#include <QRegularExpression>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr int kMinPasswordLength = 8;
constexpr int kMaxDisplayNameLength = 64;

Json userSummary(const User& user) {
    return Json{{"id", user.id},
                {"username", user.username.toStdString()},
                {"display_name", user.displayName.isEmpty() ? Json() : Json(user.displayName.toStdString())}};
}

// The auth answer: the user, the new device and its token.
Json authAnswer(const User& user, const Device& device) {
    return Json{{"user", userSummary(user)}, {"device_id", device.id}, {"token", device.token.toStdString()}};
}

Device& addCallerDevice(Call& call, const User& user) {
    const QString name = textField(call.body, "device_name").value.value_or(QStringLiteral("Unknown device"));
    const QString platform = textField(call.body, "platform").value.value_or(QString());
    return call.state.addDevice(user.id, name.trimmed(), platform.trimmed());
}

void checkUsername(const Call& call, const TextField& username, Validation& errors) {
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9_.]{3,32}$"));
    if (username.wrongType)
        errors.add("username", QStringLiteral("The username must be text."));
    else if (!username.value)
        errors.add("username", QStringLiteral("The username field is required."));
    else if (!allowed.match(*username.value).hasMatch())
        errors.add("username", QStringLiteral("The username must be 3 to 32 characters: lower-case letters, "
                                              "digits, \"_\" and \".\"."));
    else if (call.state.userByName(*username.value))
        errors.add("username", QStringLiteral("That username is taken."));
}

void checkPassword(const TextField& password, const TextField& confirmation, Validation& errors) {
    if (password.wrongType || !password.value)
        errors.add("password", QStringLiteral("The password field is required."));
    else if (password.value->size() < kMinPasswordLength)
        errors.add("password",
                   QStringLiteral("The password must be at least %1 characters.").arg(kMinPasswordLength));
    else if (confirmation.value != password.value)
        errors.add("password", QStringLiteral("The password confirmation does not match."));
}

void checkAgeBand(const TextField& ageBand, Validation& errors) {
    if (!ageBand.value && !ageBand.wrongType)
        errors.add("age_band", QStringLiteral("The age band field is required."));
    else if (ageBand.value != QStringLiteral("13-17") && ageBand.value != QStringLiteral("18+"))
        errors.add("age_band", QStringLiteral("The age band must be \"13-17\" or \"18+\"."));
}

void checkDisplayName(const TextField& displayName, Validation& errors) {
    if (displayName.wrongType)
        errors.add("display_name", QStringLiteral("The display name must be text."));
    else if (displayName.value && displayName.value->trimmed().size() > kMaxDisplayNameLength)
        errors.add(
            "display_name",
            QStringLiteral("The display name may be at most %1 characters.").arg(kMaxDisplayNameLength));
}

// POST /auth/register. The sign-up puzzle fields are accepted and not checked yet.
void registerUser(Call& call) {
    const TextField username = textField(call.body, "username");
    const TextField password = textField(call.body, "password");
    const TextField displayName = textField(call.body, "display_name");
    const TextField ageBand = textField(call.body, "age_band");

    Validation errors;
    checkUsername(call, username, errors);
    checkPassword(password, textField(call.body, "password_confirmation"), errors);
    checkDisplayName(displayName, errors);
    checkAgeBand(ageBand, errors);
    if (errors.hasErrors()) return errors.fail(call);

    const QString recoveryKey = DevState::newRecoveryKey();
    User& user = call.state.addUser(*username.value);
    user.displayName = displayName.value.value_or(QString()).trimmed();
    user.email = textField(call.body, "email").value.value_or(QString()).trimmed();
    user.ageBand = *ageBand.value;
    user.password = SaltedHash::of(*password.value);
    user.recoveryKey = SaltedHash::of(recoveryKey);

    const Device& device = addCallerDevice(call, user);
    Json answer = authAnswer(user, device);
    answer["recovery_key"] = recoveryKey.toStdString();
    call.reply(201, answer);
}

// POST /auth/login. A wrong username and a wrong password get the same answer.
void login(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    const std::optional<QString> password = textField(call.body, "password").value;
    const User* user = username ? call.state.userByName(username->trimmed().toLower()) : nullptr;
    if (!user || !password || !user->password.matches(*password))
        return call.fail(422, QStringLiteral("Wrong username or password."));
    const Device& device = addCallerDevice(call, *user);
    call.reply(200, authAnswer(*user, device));
}

constexpr Route kAuthRoutes[] = {
    {"POST", "/auth/register", Access::Public, registerUser},
    {"POST", "/auth/login", Access::Public, login},
};

}  // namespace

void addAuthRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAuthRoutes);
}

}  // namespace dev
