// Trusted contacts ("safe people"): the people a user chose to receive their panic alerts, asked for by
// the user and accepted by the person chosen; and safety check-ins, timers that alert those people when
// the user does not check in by the time they set.
#include <QTimer>
#include <algorithm>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

std::string statusOf(const DevState::TrustedContact& contact) {
    return contact.accepted ? "accepted" : "pending";
}

// GET /trusted-contacts: {"my_contacts": [...], "trusted_by": [...], "max", "location_turned_on": [...]}
void listContacts(Call& call) {
    Json mine = Json::array();
    Json turnedOn = Json::array();
    for (const DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id]) {
        const User* person = call.state.user(contact.userId);
        if (!person) continue;
        mine.push_back(Json{{"id", contact.id},
                            {"user_id", person->id},
                            {"username", person->username.toStdString()},
                            {"status", statusOf(contact)},
                            {"share_location", contact.shareLocation},
                            {"auto_alert", contact.autoAlert},
                            {"can_watch", contact.canWatch}});
        if (contact.locationUnseen && contact.accepted)
            turnedOn.push_back(Json{{"display_name", person->displayName.toStdString()},
                                    {"username", person->username.toStdString()}});
    }
    Json trustedBy = Json::array();
    for (const auto& [ownerId, contacts] : call.state.trustedContacts)
        for (const DevState::TrustedContact& contact : contacts)
            if (contact.userId == call.user->id)
                if (const User* owner = call.state.user(ownerId))
                    trustedBy.push_back(Json{{"id", contact.id},
                                             {"user_id", owner->id},
                                             {"username", owner->username.toStdString()},
                                             {"status", statusOf(contact)}});
    call.reply(200, Json{{"my_contacts", mine},
                         {"trusted_by", trustedBy},
                         {"max", call.state.maxTrustedContacts},
                         {"location_turned_on", turnedOn}});
}

bool flagOr(const Json& body, const char* key, bool fallback) {
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// POST /trusted-contacts {"username", "auto_alert"?, "share_location"?, "can_watch"?}: the person named
// hears "trusted_contact_request" and accepts or not.
void addContact(Call& call) {
    const std::optional<QString> name = textField(call.body, "username").value;
    const User* person = name ? call.state.userByName(name->trimmed().toLower()) : nullptr;
    if (!person) return call.fail(404, QStringLiteral("No one has that username."));
    if (person->id == call.user->id) return call.fail(422, QStringLiteral("You can't be your own safe person."));
    auto& mine = call.state.trustedContacts[call.user->id];
    for (const DevState::TrustedContact& contact : mine)
        if (contact.userId == person->id) return call.reply(200, Json{{"id", contact.id}});
    if (std::ssize(mine) >= call.state.maxTrustedContacts)
        return call.fail(422, QStringLiteral("You have as many trusted contacts as you can have."));
    DevState::TrustedContact contact{++call.state.lastTrustedContactId, person->id};
    contact.canWatch = flagOr(call.body, "can_watch", true);
    contact.autoAlert = flagOr(call.body, "auto_alert", true);
    contact.shareLocation = flagOr(call.body, "share_location", false);
    mine.push_back(contact);
    ServerEvent event;
    event.type = QStringLiteral("trusted_contact_request");
    event.payload = Json{{"id", contact.id}, {"from_username", call.user->username.toStdString()}};
    call.state.queueEventForUser(person->id, event);
    call.reply(200, Json{{"id", contact.id}});
}

// One of the caller's own trusted contacts named by the path's {id}; otherwise answers 404 and gives null.
DevState::TrustedContact* ownContact(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    for (DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id])
        if (contact.id == id) return &contact;
    call.fail(404, QStringLiteral("Not found."));
    return nullptr;
}

// PATCH /trusted-contacts/{id} {"share_location"}: whether that contact sees the live location.
void changeContact(Call& call) {
    DevState::TrustedContact* contact = ownContact(call);
    if (!contact) return;
    const bool share = flagOr(call.body, "share_location", contact->shareLocation);
    if (share && !contact->shareLocation) contact->locationUnseen = true;
    contact->shareLocation = share;
    call.reply(200, Json::object());
}

// POST /trusted-contacts/location-seen: the owner was told who now sees the location.
void locationSeen(Call& call) {
    for (DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id]) contact.locationUnseen = false;
    call.reply(200, Json::object());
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

// ---- Check-ins ----

Json checkinView(const DevState::Checkin& checkin) {
    Json view{{"id", checkin.id}, {"due_at", checkin.dueAt.toString(Qt::ISODate).toStdString()}, {"missed", checkin.missed}};
    if (checkin.message) view["message"] = checkin.message->toStdString();
    return view;
}

DevState::Checkin* activeCheckin(DevState& state, qint64 ownerId) {
    for (auto& [id, checkin] : state.checkins)
        if (checkin.ownerId == ownerId) return &checkin;
    return nullptr;
}

// The caller's check-in named by the path's {id}; otherwise answers 404 and gives null.
DevState::Checkin* ownCheckin(Call& call) {
    const auto found = call.state.checkins.find(call.params.value("id").toLongLong());
    if (found == call.state.checkins.end() || found->second.ownerId != call.user->id) {
        call.fail(404, QStringLiteral("Check-in not found."));
        return nullptr;
    }
    return &found->second;
}

bool readMinutes(Call& call, const std::initializer_list<qint64>& allowed, qint64& minutes) {
    const auto found = call.body.find("minutes");
    if (found != call.body.end() && found->is_number_integer() &&
        std::find(allowed.begin(), allowed.end(), found->get<qint64>()) != allowed.end()) {
        minutes = found->get<qint64>();
        return true;
    }
    Validation errors;
    errors.add("minutes", QStringLiteral("Choose how long until you check in."));
    errors.fail(call);
    return false;
}

// GET /checkins: {"active": the running check-in or null}
void listCheckins(Call& call) {
    call.state.sweepCheckins();
    const DevState::Checkin* active = activeCheckin(call.state, call.user->id);
    call.reply(200, Json{{"active", active ? checkinView(*active) : Json()}});
}

// POST /checkins {"minutes", "message"?, "location"?}: a new check-in in place of the running one.
void startCheckin(Call& call) {
    qint64 minutes = 0;
    if (!readMinutes(call, {15, 30, 60, 120, 240, 480}, minutes)) return;
    const TextField message = textField(call.body, "message");
    const TextField location = textField(call.body, "location");
    if (message.wrongType || location.wrongType) {
        Validation errors;
        errors.add(message.wrongType ? "message" : "location", QStringLiteral("This must be a text."));
        return errors.fail(call);
    }
    std::erase_if(call.state.checkins, [&call](const auto& entry) { return entry.second.ownerId == call.user->id; });
    DevState::Checkin checkin{++call.state.lastCheckinId, call.user->id, call.state.checkinNow().addSecs(minutes * 60),
                              message.value, location.value};
    call.state.checkins.emplace(checkin.id, checkin);
    call.reply(200, Json{{"checkin", checkinView(checkin)}});
}

// POST /checkins/{id}/done: the user is safe; contacts already told of a missed check-in hear it too.
void checkIn(Call& call) {
    DevState::Checkin* checkin = ownCheckin(call);
    if (!checkin) return;
    if (checkin->missed) {
        ServerEvent event;
        event.type = QStringLiteral("checkin_ok");
        event.payload = Json{{"checkin_id", checkin->id}, {"username", call.user->username.toStdString()}};
        for (const DevState::TrustedContact& contact : call.state.trustedContacts[call.user->id])
            if (contact.accepted && contact.autoAlert) call.state.queueEventForUser(contact.userId, event);
    }
    call.state.checkins.erase(checkin->id);
    call.reply(200, Json::object());
}

// POST /checkins/{id}/extend {"minutes"}: later by that much, counted from the due time.
void extendCheckin(Call& call) {
    DevState::Checkin* checkin = ownCheckin(call);
    if (!checkin) return;
    qint64 minutes = 0;
    if (!readMinutes(call, {15, 30, 60}, minutes)) return;
    checkin->dueAt = std::max(checkin->dueAt, call.state.checkinNow()).addSecs(minutes * 60);
    checkin->missed = false;
    call.reply(200, Json{{"checkin", checkinView(*checkin)}});
}

// DELETE /checkins/{id}
void cancelCheckin(Call& call) {
    DevState::Checkin* checkin = ownCheckin(call);
    if (!checkin) return;
    call.state.checkins.erase(checkin->id);
    call.reply(200, Json::object());
}

// POST /dev/checkins/clock {"seconds"}: moves the check-in clock on and tells whoever a check-in that ran
// out concerns.
void moveCheckinClock(Call& call) {
    const auto seconds = call.body.find("seconds");
    if (seconds == call.body.end() || !seconds->is_number_integer())
        return call.fail(422, QStringLiteral("Say how many seconds."));
    call.state.checkinClockSkewSeconds += seconds->get<qint64>();
    call.state.sweepCheckins();
    call.reply(200, Json::object());
}

constexpr Route kRoutes[] = {
    {"GET", "/trusted-contacts", Access::Authenticated, listContacts},
    {"POST", "/trusted-contacts", Access::Authenticated, addContact},
    {"POST", "/trusted-contacts/location-seen", Access::Authenticated, locationSeen},
    {"PATCH", "/trusted-contacts/{id}", Access::Authenticated, changeContact},
    {"DELETE", "/trusted-contacts/{id}", Access::Authenticated, removeContact},
    {"POST", "/trusted-contacts/{id}/accept", Access::Authenticated, acceptContact},
    {"GET", "/checkins", Access::Authenticated, listCheckins},
    {"POST", "/checkins", Access::Authenticated, startCheckin},
    {"POST", "/checkins/{id}/done", Access::Authenticated, checkIn},
    {"POST", "/checkins/{id}/extend", Access::Authenticated, extendCheckin},
    {"DELETE", "/checkins/{id}", Access::Authenticated, cancelCheckin},
    {"POST", "/dev/checkins/clock", Access::Public, moveCheckinClock},
};

}  // namespace

void addTrustedContactRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
    // Check-ins run out on their own: a look every second tells the contacts of those that did.
    auto* sweep = new QTimer(state.timerContext());
    sweep->setInterval(1000);
    QObject::connect(sweep, &QTimer::timeout, state.timerContext(), [&state] { state.sweepCheckins(); });
    sweep->start();
}

}  // namespace dev
