// Trusted contacts ("safe people"): the people a user chose to receive their panic alerts.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /trusted-contacts: {"my_contacts": [{"id", "user_id", "username"}]}
void listContacts(Call& call) {
    Json mine = Json::array();
    for (const DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id])
        if (const User* person = call.state.user(contact.userId))
            mine.push_back(Json{{"id", contact.id}, {"user_id", person->id}, {"username", person->username.toStdString()}});
    call.reply(200, Json{{"my_contacts", mine}});
}

// POST /trusted-contacts {"username", "can_watch"?}
void addContact(Call& call) {
    const std::optional<QString> name = textField(call.body, "username").value;
    const User* person = name ? call.state.userByName(name->trimmed().toLower()) : nullptr;
    if (!person) return call.fail(404, QStringLiteral("No one has that username."));
    if (person->id == call.user->id) return call.fail(422, QStringLiteral("You can't be your own safe person."));
    auto& mine = call.state.trustedContacts[call.user->id];
    for (const DevState::TrustedContact& contact : mine)
        if (contact.userId == person->id) return call.reply(200, Json{{"id", contact.id}});
    DevState::TrustedContact contact{++call.state.lastTrustedContactId, person->id};
    if (const Json* watch = call.body.contains("can_watch") ? &call.body["can_watch"] : nullptr; watch && watch->is_boolean())
        contact.canWatch = watch->get<bool>();
    mine.push_back(contact);
    call.reply(200, Json{{"id", mine.back().id}});
}

// POST /trusted-contacts/{id}/accept: the person chosen agrees; the one who chose them hears
// "trusted_contact_accepted" on every device.
void acceptContact(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    for (auto& [ownerId, contacts] : call.state.trustedContacts)
        for (DevState::TrustedContact& contact : contacts) {
            if (contact.id != id || contact.userId != call.user->id) continue;
            contact.accepted = true;
            ServerEvent event;
            event.type = QStringLiteral("trusted_contact_accepted");
            event.payload = Json{{"id", contact.id}, {"username", call.user->username.toStdString()}};
            call.state.queueEventForUser(ownerId, event);
            return call.reply(200, Json::object());
        }
    call.fail(404, QStringLiteral("Not found."));
}

// DELETE /trusted-contacts/{id}: only the caller's own entries.
void removeContact(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    auto& mine = call.state.trustedContacts[call.user->id];
    if (std::erase_if(mine, [id](const DevState::TrustedContact& contact) { return contact.id == id; }) == 0)
        return call.fail(404, QStringLiteral("Not found."));
    call.reply(200, Json::object());
}

constexpr Route kRoutes[] = {
    {"GET", "/trusted-contacts", Access::Authenticated, listContacts},
    {"POST", "/trusted-contacts", Access::Authenticated, addContact},
    {"DELETE", "/trusted-contacts/{id}", Access::Authenticated, removeContact},
    {"POST", "/trusted-contacts/{id}/accept", Access::Authenticated, acceptContact},
};

}  // namespace

void addTrustedContactRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
