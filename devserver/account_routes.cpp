// The signed-in user's own account: the user record and profile (name, about line, e-mail, picture), its
// devices, and signing out.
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
                {"about", user.about.isEmpty() ? Json() : Json(user.about.toStdString())},
                {"avatar", user.avatar.isEmpty() ? Json() : Json(user.avatarVersion)},
                {"avatar_visibility", user.avatarVisibility.toStdString()},
                {"read_receipts", user.readReceipts},
                {"last_seen_visibility", user.lastSeenVisibility.toStdString()},
                {"groups_from", user.groupsFrom.toStdString()},
                {"has_email", !user.email.isEmpty()},
                {"email_asked", user.emailAsked},
                {"has_password", !user.passwordOff}};
    record["has_phone"] = call.state.phones.numbers.contains(user.id);
    record["discoverable_by_phone"] = call.state.phones.discoverable[user.id];
    record["under_18"] = user.ageBand == QLatin1String("13-17");
    record["has_contact_pin"] = user.contactPin.has_value();
    if (user.admin) record["is_admin"] = true;
    call.reply(200, Json{{"user", record}});
}

// PATCH /me {"display_name", "about", "email", "email_asked"}: each key given is set; null clears a text.
void updateMe(Call& call) {
    Validation errors;
    const auto text = [&](const char* key, int max, QString& into) {
        const auto it = call.body.find(key);
        if (it == call.body.end()) return;
        if (it->is_null()) return into.clear();
        if (!it->is_string()) return errors.add(key, QStringLiteral("The %1 must be text.").arg(QLatin1String(key)));
        const QString value = QString::fromStdString(it->get<std::string>()).trimmed();
        if (value.size() > max)
            return errors.add(key, QStringLiteral("The %1 may be at most %2 characters.").arg(QLatin1String(key)).arg(max));
        into = value;
    };
    User updated = *call.user;
    text("display_name", 60, updated.displayName);
    text("about", 140, updated.about);
    if (const std::optional<QString> email = textField(call.body, "email").value) {
        if (!email->contains(u'@') || email->startsWith(u'@') || email->endsWith(u'@'))
            errors.add("email", QStringLiteral("That doesn't look like an email address."));
        else
            updated.email = *email;
    }
    if (const auto asked = call.body.find("email_asked"); asked != call.body.end() && asked->is_boolean())
        updated.emailAsked = asked->get<bool>();
    if (errors.hasErrors()) return errors.fail(call);
    *call.user = updated;
    me(call);
}

// POST /me/avatar (multipart, the file in "photo"): the new picture, at most 2 MiB; answers its version.
void setAvatar(Call& call) {
    constexpr qsizetype kMaxPhoto = 2 * 1024 * 1024;
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    const FormPart* photo = nullptr;
    if (parts)
        for (const FormPart& part : *parts)
            if (part.name == "photo" && part.isFile) photo = &part;
    if (!photo || photo->data.isEmpty())
        return call.fail(422, QStringLiteral("Pick a photo."), Json{{"photo", {"Pick a photo."}}});
    if (photo->data.size() > kMaxPhoto)
        return call.fail(413, QStringLiteral("The photo may be at most 2 MB."));
    call.user->avatar = photo->data;
    call.reply(200, Json{{"avatar", ++call.user->avatarVersion}});
}

// DELETE /me/avatar
void removeAvatar(Call& call) {
    call.user->avatar.clear();
    call.reply(200, Json::object());
}

// PUT /me/avatar/visibility {"visibility": "everyone", "contacts" or "nobody"}
void setAvatarVisibility(Call& call) {
    const std::optional<QString> value = textField(call.body, "visibility").value;
    if (!value || !QStringList{"everyone", "contacts", "nobody"}.contains(*value))
        return call.fail(422, QStringLiteral("Choose everyone, contacts or nobody."));
    call.user->avatarVisibility = *value;
    call.reply(200, Json::object());
}

// GET /users/{id}/avatar: the picture's bytes, for the people its owner shows it to ("contacts": those
// who share a direct chat with them).
void userAvatar(Call& call) {
    const User* user = call.state.user(call.params.value("id").toLongLong());
    if (!user || user->avatar.isEmpty()) return call.fail(404, QStringLiteral("No picture."));
    if (!seesAvatar(call.state, *user, call.user->id)) return call.fail(404, QStringLiteral("No picture."));
    call.responder.respond(200, user->avatar, "application/octet-stream");
}

// GET /devices: the caller's signed-in devices with their identity keys (null until uploaded), names,
// platforms and times, and the most devices an account may have.
void devices(Call& call) {
    Json list = Json::array();
    for (const Device* device : call.state.devicesOf(call.user->id)) {
        if (!device->signedIn()) continue;  // signed out
        list.push_back(Json{{"id", device->id},
                            {"identity_key", device->identityKey.isEmpty() ? Json() : Json(device->identityKey.toStdString())},
                            {"name", device->name.toStdString()},
                            {"platform", device->platform.toStdString()},
                            {"this_device", device->id == call.device->id},
                            {"linked_at", device->createdAt.toString(Qt::ISODateWithMs).toStdString()},
                            {"last_seen_at", device->lastSeenAt.isValid()
                                                 ? Json(device->lastSeenAt.toString(Qt::ISODateWithMs).toStdString())
                                                 : Json()}});
    }
    call.reply(200, Json{{"devices", list}, {"max_devices", kMaxLinkedDevices}});
}

// POST /auth/logout: this device's token stops working.
void logout(Call& call) {
    call.state.revokeToken(*call.device);
    call.reply(200, Json::object());
}

constexpr Route kAccountRoutes[] = {
    {"GET", "/me", Access::Authenticated, me},
    {"PATCH", "/me", Access::Authenticated, updateMe},
    {"POST", "/me/avatar", Access::Authenticated, setAvatar},
    {"DELETE", "/me/avatar", Access::Authenticated, removeAvatar},
    {"PUT", "/me/avatar/visibility", Access::Authenticated, setAvatarVisibility},
    {"GET", "/users/{id}/avatar", Access::Authenticated, userAvatar},
    {"GET", "/devices", Access::Authenticated, devices},
    {"POST", "/auth/logout", Access::Authenticated, logout},
};

}  // namespace

void addAccountRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kAccountRoutes);
}

}  // namespace dev
