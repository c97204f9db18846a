// Changes to the signed-in account: the password, new recovery words or switching the password off with
// them, deleting the account or keeping one set to be deleted, and changing the username (at most once every
// 30 days) with the chats left behind, which keep the old name.
#include <QRegularExpression>
#include <QUrlQuery>

#include "devserver/account_rules.h"
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

constexpr int kDaysBetweenChanges = 30;

QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

std::optional<QDateTime> nextChangeAt(const User& user) {
    if (!user.usernameChangedAt.isValid()) return std::nullopt;
    const QDateTime next = user.usernameChangedAt.addDays(kDaysBetweenChanges);
    if (next <= QDateTime::currentDateTimeUtc()) return std::nullopt;
    return next;
}

std::optional<QString> unusable(DevState& state, const QString& name) {
    if (const std::optional<QString> problem = usernameFormProblem(name)) return problem;
    if (state.nameTaken(name)) return QStringLiteral("That username is taken.");
    return std::nullopt;
}

// POST /me/recovery-phrase/confirm {"recovery_key"}: the right words switch the password off.
void confirmWords(Call& call) {
    const std::optional<QString> words = textField(call.body, "recovery_key").value;
    if (!words || !call.user->recoveryKey.matches(words->trimmed()))
        return call.fail(422, QStringLiteral("Those aren't your 12 recovery words."));
    call.user->passwordOff = true;
    call.reply(200, Json{{"user", {{"has_password", false}}}});
}

// DELETE /me/deletion: the account is kept; every device of it hears "account_kept".
void keepAccount(Call& call) {
    call.user->deleteOn = QDateTime();
    ServerEvent event;
    event.type = QStringLiteral("account_kept");
    call.state.queueEventForUser(call.user->id, event);
    call.reply(200, Json::object());
}

// GET /me/username/check: without a name, whether a change is allowed now; with "username", whether that
// name is free; with "drop_chats[i]", what leaving those chats behind means.
void checkUsername(Call& call) {
    const QUrlQuery query(QString::fromUtf8(call.request.query));
    QList<qint64> dropped;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
        if (key.startsWith(QLatin1String("drop_chats["))) dropped.append(value.toLongLong());
    if (!dropped.isEmpty()) {
        Json kept = Json::array();
        for (const Chat* chat : call.state.chatsOf(call.user->id)) {
            if (dropped.contains(chat->id) || chat->type != QLatin1String("group")) continue;
            for (const Chat* left : call.state.chatsOf(call.user->id)) {
                if (!dropped.contains(left->id)) continue;
                for (const ChatMember& member : left->members) {
                    if (member.userId == call.user->id) continue;
                    const bool inKept = std::any_of(chat->members.begin(), chat->members.end(),
                                                    [&](const ChatMember& m) { return m.userId == member.userId; });
                    const User* person = call.state.user(member.userId);
                    if (inKept && person)
                        kept.push_back(Json{{"chat_ids", {chat->id}}, {"username", person->username.toStdString()}});
                }
            }
        }
        Json safe = Json::array();
        for (const DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id])
            if (const User* person = call.state.user(contact.userId)) safe.push_back(person->username.toStdString());
        return call.reply(200, Json{{"warnings", {{"in_kept_groups", kept}, {"safe_people", safe}}}});
    }
    const QString name = query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
    if (name.isEmpty()) {
        const std::optional<QDateTime> next = nextChangeAt(*call.user);
        return call.reply(200, Json{{"can_change", !next},
                                    {"next_change_at", next ? Json(iso(*next).toStdString()) : Json()}});
    }
    const std::optional<QString> problem = unusable(call.state, name);
    Json answer{{"available", !problem}};
    if (problem) {
        answer["message"] = problem->toStdString();
        answer["suggestions"] = Json::array({(name + QStringLiteral("_1")).toStdString()});
    }
    call.reply(200, answer);
}

// POST /me/username {"username", "drop_chats", proof}: the new name, the chats left behind; the user's
// devices hear "username_changed", the members of the kept chats "member_renamed".
void changeUsername(Call& call) {
    if (!requireAccountProof(call)) return;
    if (nextChangeAt(*call.user))
        return call.fail(422, QStringLiteral("You can change your username once every 30 days."));
    const QString name = textField(call.body, "username").value.value_or(QString()).trimmed().toLower();
    if (const std::optional<QString> problem = unusable(call.state, name))
        return call.fail(422, *problem, Json{{"username", {problem->toStdString()}}});
    QList<qint64> dropped;
    if (const auto ids = call.body.find("drop_chats"); ids != call.body.end() && ids->is_array())
        for (const Json& id : *ids)
            if (id.is_number_integer()) dropped.append(id.get<qint64>());
    User& user = *call.user;
    const QString old = user.username;
    call.state.renameUser(user, name);
    user.usernameChangedAt = QDateTime::currentDateTimeUtc();
    Json left = Json::array();
    for (const Chat* chat : call.state.chatsOf(user.id)) {
        if (dropped.contains(chat->id)) {
            left.push_back(chat->id);
            // Already left behind under an older name: the others go on seeing that one.
            if (Chat* kept = call.state.chat(chat->id)) kept->leftBehind.try_emplace(user.id, old);
            continue;
        }
        if (chat->leftBehind.contains(user.id)) continue;
        const auto me = std::find_if(chat->members.begin(), chat->members.end(),
                                     [&](const ChatMember& m) { return m.userId == user.id; });
        if (me == chat->members.end()) continue;
        ServerEvent renamed;
        renamed.type = QStringLiteral("member_renamed");
        renamed.chatId = chat->id;
        renamed.payload = Json{{"member_id", me->memberId},
                               {"username", name.toStdString()},
                               {"old_username", old.toStdString()}};
        for (const ChatMember& member : chat->members)
            if (member.userId != user.id) call.state.queueEventForUser(member.userId, renamed);
    }
    ServerEvent changed;
    changed.type = QStringLiteral("username_changed");
    changed.payload = Json{{"username", name.toStdString()}, {"left_behind", left}};
    call.state.queueEventForUser(user.id, changed);
    call.reply(200, Json{{"username", name.toStdString()}, {"left_behind", left}});
}

// PUT /me/password {"current_password", "password", "password_confirmation", "sign_out_others"}
void changePassword(Call& call) {
    const User& user = *call.user;
    Validation errors;
    const std::optional<QString> current = textField(call.body, "current_password").value;
    if (user.passwordOff || !current || !user.password.matches(*current))
        errors.add("current_password", QStringLiteral("That isn't your current password."));
    const QString password = textField(call.body, "password").value.value_or(QString());
    if (passwordTooShort(password))
        errors.add("password", QStringLiteral("The new password must be at least %1 characters.").arg(kMinPasswordLength));
    else if (textField(call.body, "password_confirmation").value.value_or(QString()) != password)
        errors.add("password", QStringLiteral("The two new passwords don't match."));
    if (errors.hasErrors()) return errors.fail(call);
    call.user->password = SaltedHash::of(password);
    if (const auto others = call.body.find("sign_out_others"); others != call.body.end() && *others == true)
        for (Device* device : call.state.devicesOf(user.id))
            if (device->id != call.device->id) call.state.revokeToken(*device);
    call.reply(200, Json::object());
}

// POST /me/recovery-phrase {proof}: new recovery words; the old ones stop working.
void newRecoveryPhrase(Call& call) {
    if (!requireAccountProof(call)) return;
    const QString words = DevState::newRecoveryKey();
    call.user->recoveryKey = SaltedHash::of(words);
    call.reply(200, Json{{"recovery_key", words.toStdString()}});
}

// DELETE /me {proof, "confirm": "DELETE"}: the account is set to be deleted in 30 days, the calling device
// is signed out, and the other devices hear "account_deleting".
void deleteAccount(Call& call) {
    if (textField(call.body, "confirm").value != QStringLiteral("DELETE"))
        return call.fail(422, QStringLiteral("Type DELETE to confirm."), Json{{"confirm", {"Type DELETE to confirm."}}});
    if (!requireAccountProof(call)) return;
    call.user->deleteOn = QDateTime::currentDateTimeUtc().addDays(30);
    ServerEvent event;
    event.type = QStringLiteral("account_deleting");
    event.payload = Json{{"delete_on", iso(call.user->deleteOn).toStdString()}};
    for (Device* device : call.state.devicesOf(call.user->id))
        if (device->id != call.device->id) call.state.queueEvent(device->id, event);
    const Json answer{{"delete_on", iso(call.user->deleteOn).toStdString()}};
    call.state.revokeToken(*call.device);
    call.reply(200, answer);
}

constexpr Route kAccountChangeRoutes[] = {
    {"POST", "/me/recovery-phrase/confirm", Access::Authenticated, confirmWords},
    {"DELETE", "/me/deletion", Access::Authenticated, keepAccount},
    {"GET", "/me/username/check", Access::Authenticated, checkUsername},
    {"POST", "/me/username", Access::Authenticated, changeUsername},
    {"PUT", "/me/password", Access::Authenticated, changePassword},
    {"POST", "/me/recovery-phrase", Access::Authenticated, newRecoveryPhrase},
    {"DELETE", "/me", Access::Authenticated, deleteAccount},
};

}  // namespace

// The proof a risky change needs: the password, or the recovery words once the password is off. An empty
// proof is refused: this server cannot check a code that only the device knows.
bool accountProven(const Call& call) {
    const User& user = *call.user;
    if (const std::optional<QString> password = textField(call.body, "password").value)
        return !user.passwordOff && user.password.matches(*password);
    if (const std::optional<QString> words = textField(call.body, "recovery_key").value)
        return user.recoveryKey.matches(words->trimmed());
    return false;
}

bool requireAccountProof(Call& call) {
    if (accountProven(call)) return true;
    call.fail(422, QStringLiteral("Wrong password or recovery phrase."),
              Json{{call.body.contains("recovery_key") ? "recovery_key" : "password", {"That isn't right."}}});
    return false;
}

void addAccountChangeRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAccountChangeRoutes);
}

}  // namespace dev
