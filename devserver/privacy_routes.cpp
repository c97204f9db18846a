// Who sees what of the user: last seen and online, who may add the user to groups and read receipts
// (PUT /me/privacy), and finding people by the phone numbers of an address book (POST /contacts/lookup).
#include <QSet>
#include <QStringList>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Counts the entries as sent, before duplicates and anything that isn't text are dropped. The
// messages in lookup spell out 500, so they have to change along with it.
constexpr qsizetype kMaxLookup = 500;

// PUT /me/privacy {"last_seen"?, "groups"?, "read_receipts"?}: each key given is set; nothing changes
// when any of them is wrong.
void setPrivacy(Call& call) {
    Validation errors;
    // Changes go into this copy, which replaces the user only once every key has passed. With
    // {"last_seen": "nobody", "groups": "x"} last_seen stays as it was too.
    User updated = *call.user;
    bool any = false;
    if (call.body.contains("last_seen")) {
        any = true;
        const std::optional<QString> value = textField(call.body, "last_seen").value;
        if (!value || !QStringList{"everyone", "contacts", "nobody"}.contains(*value))
            errors.add("last_seen", QStringLiteral("Choose everyone, contacts or nobody."));
        else
            updated.lastSeenVisibility = *value;
    }
    if (call.body.contains("groups")) {
        any = true;
        const std::optional<QString> value = textField(call.body, "groups").value;
        // There is no "nobody" here, unlike for last_seen.
        if (!value || !QStringList{"everyone", "contacts"}.contains(*value))
            errors.add("groups", QStringLiteral("Choose everyone or contacts."));
        else
            updated.groupsFrom = *value;
    }
    if (const auto receipts = call.body.find("read_receipts"); receipts != call.body.end()) {
        any = true;
        if (!receipts->is_boolean())
            errors.add("read_receipts", QStringLiteral("Choose on or off."));
        else
            updated.readReceipts = receipts->get<bool>();
    }
    // A body with none of the three keys is an error and not an empty success. It is filed under
    // last_seen, as errors need a field to stand under.
    if (!any) errors.add("last_seen", QStringLiteral("Say which setting to change."));
    if (errors.hasErrors()) return errors.fail(call);
    *call.user = updated;
    // The answer gives all three settings, including those not sent, and two go by other names
    // than in the request: last_seen comes back as last_seen_visibility and groups as groups_from.
    call.reply(200, Json{{"last_seen_visibility", updated.lastSeenVisibility.toStdString()},
                         {"groups_from", updated.groupsFrom.toStdString()},
                         {"read_receipts", updated.readReceipts}});
}

// POST /contacts/lookup {"phones": [international numbers, at most 500]}: the accounts that proved one
// of the numbers and let people find them by it.
void lookup(Call& call) {
    const auto phones = call.body.find("phones");
    if (phones == call.body.end() || !phones->is_array())
        return call.fail(422, QStringLiteral("Send a list of phone numbers."), Json{{"phones", {"Send a list of phone numbers."}}});
    if (qsizetype(phones->size()) > kMaxLookup)
        return call.fail(422, QStringLiteral("At most 500 numbers at a time."), Json{{"phones", {"At most 500 numbers at a time."}}});
    // Numbers are compared as exact text, so they must come as they are stored, "+447700900123"
    // without blanks. Entries that aren't strings are passed over without an error.
    QSet<QString> asked;
    for (const Json& phone : *phones)
        if (phone.is_string()) asked.insert(QString::fromStdString(phone.get<std::string>()));
    Json matches = Json::array();
    // Going through the proved numbers and not the asked ones lists an account at most once,
    // however often its number was sent. The asker's own account is left out.
    for (const auto& [userId, number] : call.state.phones.numbers) {
        if (userId == call.user->id || !asked.contains(number)) continue;
        const auto discoverable = call.state.phones.discoverable.find(userId);
        // An account that never chose has no entry and counts as not findable.
        if (discoverable == call.state.phones.discoverable.end() || !discoverable->second) continue;
        const User* user = call.state.user(userId);
        if (!user) continue;
        matches.push_back(Json{{"username", user->username.toStdString()},
                               {"phone", number.toStdString()},
                               {"display_name", user->displayName.isEmpty() ? Json() : Json(user->displayName.toStdString())}});
    }
    call.reply(200, Json{{"matches", matches}});
}

constexpr Route kPrivacyRoutes[] = {
    {"PUT", "/me/privacy", Access::Authenticated, setPrivacy},
    {"POST", "/contacts/lookup", Access::Authenticated, lookup},
};

}  // namespace

// A contact here is someone who shares a direct chat with the owner. A value other than these two
// hides the last seen time, and owners get no exception for themselves, unlike in seesAvatar.
bool seesLastSeen(const DevState& state, const User& owner, qint64 viewerId) {
    if (owner.lastSeenVisibility == QLatin1String("everyone")) return true;
    if (owner.lastSeenVisibility == QLatin1String("contacts")) return shareDirectChat(state, owner.id, viewerId);
    return false;
}

// Owners see their own picture whatever the setting. For others it follows the rule of
// seesLastSeen, with any unknown value hiding it.
bool seesAvatar(const DevState& state, const User& owner, qint64 viewerId) {
    if (owner.id == viewerId || owner.avatarVisibility == QLatin1String("everyone")) return true;
    if (owner.avatarVisibility == QLatin1String("contacts")) return shareDirectChat(state, owner.id, viewerId);
    return false;
}

void addPrivacyRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kPrivacyRoutes);
}

}  // namespace dev
