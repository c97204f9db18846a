// Signing up and signing in: each creates a device with its own bearer token.
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "devserver/account_rules.h"
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Counted in UTF-16 units after trimming, so a character outside the basic plane takes two of the
// 64.
constexpr int kMaxDisplayNameLength = 64;
constexpr int kQrLifetimeSeconds = 300;
// Nonces must lie below 2^28 = 268435456. This is tighter than the nine digits the pattern in
// solves() lets through.
constexpr qint64 kNonceLimit = qint64(1) << 28;

// Names no one may take; asking for one is answered with free names close to it.
bool isReserved(const QString& username) {
    // Compared exactly and case-sensitively, so a caller has to pass the name in the form in which
    // accounts are stored.
    static const QStringList reserved{QStringLiteral("admin"), QStringLiteral("support"), QStringLiteral("root"),
                                      QStringLiteral("system"), QStringLiteral("quilvaret")};
    return reserved.contains(username);
}

// Tries three endings in a fixed order and drops those that are taken or reserved: "admin" gives
// "admin_1", "admin2" and "admin.me" while all are free. The list may come back shorter or empty.
Json suggestionsFor(DevState& state, const QString& username) {
    Json names = Json::array();
    for (const QString& suffix : {QStringLiteral("_1"), QStringLiteral("2"), QStringLiteral(".me")}) {
        const QString name = username + suffix;
        if (!state.nameTaken(name) && !isReserved(name)) names.push_back(name.toStdString());
    }
    return names;
}

// The result is twice as long as the byte count: 16 bytes give 32 characters. The bytes come from
// the operating system's random source, because puzzle challenges and sign-in ids must not be
// predictable from earlier ones.
QString randomHex(int bytes) {
    QByteArray raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// An unset display name goes out as null rather than as an empty string.
Json userSummary(const User& user) {
    return Json{{"id", user.id},
                {"username", user.username.toStdString()},
                {"display_name", user.displayName.isEmpty() ? Json() : Json(user.displayName.toStdString())}};
}

// The auth answer: the user, the new device and its token.
Json authAnswer(const User& user, const Device& device) {
    return Json{{"user", userSummary(user)}, {"device_id", device.id}, {"token", device.token.toStdString()}};
}

// The fallback name serves only when the body has no usable "device_name"; one made of blanks is
// trimmed to an empty name. Sign-up, login and recovery share this, while the QR flow calls
// addDevice with the names saved when it started.
Device& addCallerDevice(Call& call, const User& user) {
    const QString name = textField(call.body, "device_name").value.value_or(QStringLiteral("Unknown device"));
    const QString platform = textField(call.body, "platform").value.value_or(QString());
    return call.state.addDevice(user.id, name.trimmed(), platform.trimmed());
}

// Adds at most one error, from the first test that fails. The form is tested before the lookup, so
// nameTaken is asked only about well-formed names. Sign-up and the availability query both go
// through here and therefore reach the same verdict.
void checkUsername(const Call& call, const TextField& username, Validation& errors) {
    if (username.wrongType)
        errors.add("username", QStringLiteral("The username must be text."));
    else if (!username.value)
        errors.add("username", QStringLiteral("The username field is required."));
    else if (const std::optional<QString> problem = usernameFormProblem(*username.value))
        errors.add("username", *problem);
    else if (isReserved(*username.value))
        errors.add("username", QStringLiteral("That username is reserved."));
    else if (call.state.nameTaken(*username.value))
        errors.add("username", QStringLiteral("That username is taken."));
}

// A missing confirmation has no value and so differs from the password, which reports a mismatch.
// A password that isn't text is reported as missing.
void checkPassword(const TextField& password, const TextField& confirmation, Validation& errors) {
    if (password.wrongType || !password.value)
        errors.add("password", QStringLiteral("The password field is required."));
    else if (passwordTooShort(*password.value))
        errors.add("password",
                   QStringLiteral("The password must be at least %1 characters.").arg(kMinPasswordLength));
    else if (confirmation.value != password.value)
        errors.add("password", QStringLiteral("The password confirmation does not match."));
}

// A band of the wrong type passes the first test, then fails the second, since an empty optional
// equals neither text. After this adds no error, ageBand.value is certain to be set, and
// registerUser relies on that.
void checkAgeBand(const TextField& ageBand, Validation& errors) {
    if (!ageBand.value && !ageBand.wrongType)
        errors.add("age_band", QStringLiteral("The age band field is required."));
    else if (ageBand.value != QStringLiteral("13-17") && ageBand.value != QStringLiteral("18+"))
        errors.add("age_band", QStringLiteral("The age band must be \"13-17\" or \"18+\"."));
}

// The display name is optional. Its length is measured after trimming because registerUser stores
// the trimmed text: 64 letters with blanks around them pass.
void checkDisplayName(const TextField& displayName, Validation& errors) {
    if (displayName.wrongType)
        errors.add("display_name", QStringLiteral("The display name must be text."));
    else if (displayName.value && displayName.value->trimmed().size() > kMaxDisplayNameLength)
        errors.add(
            "display_name",
            QStringLiteral("The display name may be at most %1 characters.").arg(kMaxDisplayNameLength));
}

// True when sha256(challenge ":" nonce) starts with `bits` zero bits.
bool solves(const QString& challenge, const QString& nonce, int bits) {
    // Plain decimal without sign or leading zeros, so each number has a single spelling: "7"
    // passes, "007" and "+7" don't. Nine digits at most also keep toLongLong from overflowing.
    static const QRegularExpression decimal(QStringLiteral("^(0|[1-9][0-9]{0,8})$"));
    // A SHA-256 digest has 256 bits, so a larger demand is turned down here before the loop could
    // read past its 32 bytes.
    if (bits > 256 || !decimal.match(nonce).hasMatch() || nonce.toLongLong() >= kNonceLimit) return false;
    const QByteArray digest =
        QCryptographicHash::hash((challenge + QLatin1Char(':') + nonce).toUtf8(), QCryptographicHash::Sha256);
    // Walks the bits from the most significant one of the first byte. Bit 10 is in byte 1 and is
    // reached by shifting right by 5. A demand of 12 bits therefore means the digest starts with
    // 000 in hex.
    for (int bit = 0; bit < bits; ++bit)
        if ((static_cast<unsigned char>(digest[bit / 8]) >> (7 - bit % 8)) & 1) return false;
    return true;
}

// A sign-up must carry a solution of a puzzle handed out before; each challenge serves once.
void checkPuzzle(Call& call, Validation& errors) {
    // A setting of 0 or less switches the puzzle off, and sign-ups then need neither field.
    if (call.state.puzzleBits <= 0) return;
    const std::optional<QString> challenge = textField(call.body, "puzzle").value;
    const std::optional<QString> nonce = textField(call.body, "puzzle_nonce").value;
    // An unknown or spent challenge and a wrong nonce get the same message. The challenge must be
    // one this server still holds, so a client can't make up its own and solve it ahead of time.
    if (!challenge || !nonce || !call.state.puzzleChallenges.contains(*challenge) ||
        !solves(*challenge, *nonce, call.state.puzzleBits))
        return errors.add("puzzle", QStringLiteral("Please try signing up again."));
    // Spent only on success: after a wrong nonce the client may try the same challenge again.
    call.state.puzzleChallenges.remove(*challenge);
}

// GET /auth/puzzle
void puzzle(Call& call) {
    const QString challenge = randomHex(16);
    // With the puzzle off a challenge is still answered, along with the bits setting, but it isn't
    // remembered, so the set doesn't grow for nothing.
    if (call.state.puzzleBits > 0) call.state.puzzleChallenges.insert(challenge);
    call.reply(200, Json{{"challenge", challenge.toStdString()}, {"bits", call.state.puzzleBits}});
}

// POST /auth/register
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
    // A reserved name is answered at once with its own shape, which carries the suggestions.
    // Errors already gathered for other fields are left out of that answer.
    if (username.value && isReserved(*username.value)) {
        return call.reply(422, Json{{"message", "That username is reserved."},
                                    {"errors", {{"username", {"That username is reserved."}}}},
                                    {"reserved", true},
                                    {"suggestions", suggestionsFor(call.state, *username.value)}});
    }
    // A personal invite starts the new account in a chat with whoever sent it.
    const std::optional<QString> inviteCode = textField(call.body, "invite_code").value;
    // No code at all is fine, but a code that finds no invite stops the sign-up rather than being
    // ignored.
    DevState::PersonalInvite* invite = inviteCode ? call.state.personalInvite(inviteCode->trimmed()) : nullptr;
    if (inviteCode && !invite)
        errors.add("invite_code", QStringLiteral("That invite link was stopped or has run out."));
    // The puzzle comes last because passing it uses up the challenge. Checked earlier, a short
    // password would cost the client the work it had already done.
    if (!errors.hasErrors()) checkPuzzle(call, errors);
    if (errors.hasErrors()) return errors.fail(call);

    // The state keeps only a salted hash of the recovery key, so the plain text has to be held
    // here until it goes into the answer, the one time this account's owner is shown it.
    const QString recoveryKey = DevState::newRecoveryKey();
    User& user = call.state.addUser(*username.value);
    user.displayName = displayName.value.value_or(QString()).trimmed();
    user.email = textField(call.body, "email").value.value_or(QString()).trimmed();
    // Reading the username, age band and password without a test is valid here because their
    // checks would have added an error and ended the request above.
    user.ageBand = *ageBand.value;
    user.password = SaltedHash::of(*password.value);
    user.recoveryKey = SaltedHash::of(recoveryKey);

    const Device& device = addCallerDevice(call, user);
    if (invite) {
        // The use is counted even when the inviting account no longer exists; only the chat
        // depends on the owner being found.
        ++invite->uses;
        if (const User* owner = call.state.user(invite->ownerId)) {
            Chat& chat = call.state.addChat(QStringLiteral("direct"), QString(), owner->id, {user.id});
            chat.createdBy = owner->id;
        }
    }
    Json answer = authAnswer(user, device);
    answer["recovery_key"] = recoveryKey.toStdString();
    call.reply(201, answer);
}

// POST /auth/login. A wrong username and a wrong password get the same answer.
void login(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    const std::optional<QString> password = textField(call.body, "password").value;
    // The typed name is trimmed and lowercased before the lookup, so " Anna " finds "anna".
    User* user = username ? call.state.userByName(username->trimmed().toLower()) : nullptr;
    // The sign-in wipe code looks like any wrong password to whoever typed it, while every device of the
    // account is wiped.
    if (user && password && user->wipeCode && user->wipeCode->matches(*password)) {
        // Return right after the wipe without touching user again, since the account itself may be
        // deleted by it. Status and text must stay identical to the ordinary failure below, or the
        // answer would give the wipe away.
        call.state.wipeAccount(*user, user->wipeDeletesAccount);
        return call.fail(422, QStringLiteral("Wrong username or password."));
    }
    if (!user || !password || !user->password.matches(*password))
        return call.fail(422, QStringLiteral("Wrong username or password."));
    // Asked only once the password has matched, so a caller with a wrong one never sees this
    // refusal. When it returns true the answer has already been sent.
    if (call.refusedNewDevice(user->id)) return;
    const Device& device = addCallerDevice(call, *user);
    // Announced here and in the QR flow, where other devices may exist. A sign-up makes the
    // account's first device, and a recovery has just removed the earlier ones.
    call.state.announceLinkedDevice(device);
    call.reply(200, authAnswer(*user, device));
}

// POST /auth/recover: the words issued last sign the user's other devices out and are replaced.
void recover(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    const std::optional<QString> words = textField(call.body, "recovery_key").value;
    User* user = username ? call.state.userByName(username->trimmed().toLower()) : nullptr;
    if (!user || !words || !user->recoveryKey.matches(*words))
        return call.fail(422, QStringLiteral("Wrong username or recovery phrase."));
    // The old devices must go before the new one is added; the other way round the caller's own
    // device would be removed as well.
    call.state.removeDevicesOf(user->id);
    const QString fresh = DevState::newRecoveryKey();
    // From here on the words just used no longer match, so the answer has to carry the fresh ones
    // or the user would be left without a recovery phrase.
    user->recoveryKey = SaltedHash::of(fresh);
    const Device& device = addCallerDevice(call, *user);
    Json answer = authAnswer(*user, device);
    answer["recovery_key"] = fresh.toStdString();
    call.reply(200, answer);
}

// GET /auth/username-available?username=
void usernameAvailable(Call& call) {
    // Percent escapes are fully decoded before the checks, so "a%2Eb" is judged as "a.b". A
    // missing parameter comes back as an empty string.
    const QString username =
        QUrlQuery(QString::fromUtf8(call.request.query)).queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
    Validation errors;
    // An empty name is passed as absent, which gives the "required" message instead of a complaint
    // about its form.
    checkUsername(call, TextField{username.isEmpty() ? std::nullopt : std::optional(username), false}, errors);
    const bool reserved = isReserved(username);
    Json answer{{"available", !errors.hasErrors()}, {"reserved", reserved}, {"suggestions", Json::array()},
                {"message", nullptr}};
    if (reserved) answer["suggestions"] = suggestionsFor(call.state, username);
    if (reserved)
        answer["message"] = "That username is reserved.";
    else if (errors.hasErrors())
        answer["message"] = errors.first().toStdString();
    call.reply(200, answer);
}

// POST /auth/qr: a new device asks to be signed in by one that already is.
void startQr(Call& call) {
    // The id travels in the link that another device opens, while the secret is returned only to
    // the device that asked. Knowing the id alone is therefore not enough to collect the sign-in
    // in pollQr.
    const QString id = randomHex(8);
    // Indexing creates the entry. Its status isn't set here: the later steps rely on a new
    // QrSignIn starting as "pending".
    QrSignIn& signIn = call.state.qrSignIns[id];
    signIn.secret = DevState::newToken();
    signIn.deviceName = textField(call.body, "device_name").value.value_or(QStringLiteral("Unknown device")).trimmed();
    signIn.platform = textField(call.body, "platform").value.value_or(QString()).trimmed();
    // A code made at 12:00:00 can be approved up to and including 12:05:00, since the later tests
    // ask whether the time is past this moment.
    signIn.expiresAt = QDateTime::currentDateTimeUtc().addSecs(kQrLifetimeSeconds);
    call.reply(201, Json{{"id", id.toStdString()},
                         {"secret", signIn.secret.toStdString()},
                         {"url", ("quilvaret://signin/" + id).toStdString()}});
}

// Null for an unknown id. Otherwise it points into the state, so changes to the status last
// between requests.
QrSignIn* qrSignIn(Call& call) {
    const auto it = call.state.qrSignIns.find(call.params.value(QStringLiteral("id")));
    return it == call.state.qrSignIns.end() ? nullptr : &it->second;
}

// GET /auth/qr/{id}: polled by the new device with "X-Signin-Secret". The approved answer carries the
// device's sign-in once; later polls say "used".
void pollQr(Call& call) {
    QrSignIn* signIn = qrSignIn(call);
    // A wrong secret is answered just like an unknown id, so the reply doesn't tell whether the id
    // exists.
    if (!signIn || call.request.header("x-signin-secret") != signIn->secret)
        return call.fail(404, QStringLiteral("Not found."));
    // Only a pending sign-in runs out. One approved in time can still be collected after the five
    // minutes.
    if (signIn->status == QStringLiteral("pending") && QDateTime::currentDateTimeUtc() > signIn->expiresAt)
        signIn->status = QStringLiteral("expired");
    if (signIn->status != QStringLiteral("approved"))
        return call.reply(200, Json{{"status", signIn->status.toStdString()}});
    const User* user = call.state.user(signIn->userId);
    // Marked before anything is created, so one approval can't produce a second device. It stays
    // used even when the steps below end without a device, and the client then has to start over.
    signIn->status = QStringLiteral("used");
    // The approving account may have gone since. The new device is told "declined", while the
    // stored status is "used".
    if (!user) return call.reply(200, Json{{"status", "declined"}});
    // decideQr asked the same before approving, but the account may have changed between the
    // approval and this poll.
    if (call.refusedNewDevice(user->id)) return;
    const Device& device = call.state.addDevice(user->id, signIn->deviceName, signIn->platform);
    call.state.announceLinkedDevice(device);
    Json answer{{"status", "approved"}};
    // Merges the user, device id and token in beside the status, so the client finds the same
    // fields as after a login.
    answer.update(authAnswer(*user, device));
    call.reply(200, answer);
}

// POST /auth/qr/{id}/approve and /decline: answered by a signed-in device of the user.
void decideQr(Call& call, bool approve) {
    QrSignIn* signIn = qrSignIn(call);
    if (!signIn) return call.fail(404, QStringLiteral("Not found."));
    // The time is tested as well as the status, because "expired" is written only when the new
    // device polls. A second decision on the same code is refused too, as the status has left
    // "pending".
    if (signIn->status != QStringLiteral("pending") || QDateTime::currentDateTimeUtc() > signIn->expiresAt)
        return call.fail(422, QStringLiteral("This sign-in code is no longer valid."));
    // Declining adds no device, so only an approval can be turned down here.
    if (approve && call.refusedNewDevice(call.user->id)) return;
    signIn->status = approve ? QStringLiteral("approved") : QStringLiteral("declined");
    // This is how pollQr learns whose account the new device joins.
    signIn->userId = call.user->id;
    call.reply(200, Json{{"status", signIn->status.toStdString()}});
}
void approveQr(Call& call) { decideQr(call, true); }
void declineQr(Call& call) { decideQr(call, false); }

// The deciding routes need a signed-in caller because decideQr takes the account from call.user.
// Polling is public since the new device has no token yet and shows its secret instead.
constexpr Route kAuthRoutes[] = {
    {"GET", "/auth/puzzle", Access::Public, puzzle},
    {"POST", "/auth/register", Access::Public, registerUser},
    {"POST", "/auth/login", Access::Public, login},
    {"POST", "/auth/recover", Access::Public, recover},
    {"GET", "/auth/username-available", Access::Public, usernameAvailable},
    {"POST", "/auth/qr", Access::Public, startQr},
    {"GET", "/auth/qr/{id}", Access::Public, pollQr},
    {"POST", "/auth/qr/{id}/approve", Access::Authenticated, approveQr},
    {"POST", "/auth/qr/{id}/decline", Access::Authenticated, declineQr},
};

}  // namespace

void addAuthRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAuthRoutes);
}

}  // namespace dev
