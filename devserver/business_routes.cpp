// Business profiles: the owner's profile and catalogue (only for accounts the server counts as businesses),
// everyone's view of a business, the products' photos, and the developer's switch that makes an account
// a business.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The message in addItem spells this number out, so both have to change together.
constexpr int kMaxItems = 100;
// 2097152 bytes; a photo of exactly this size is accepted.
constexpr qsizetype kMaxPhoto = 2 * 1024 * 1024;

// The picture's bytes stay out of the JSON: "photo" only says whether there is one, and photo()
// serves it. The version rises with each upload, so a client can tell that its copy is old.
Json itemJson(const DevState::CatalogueEntry& item) {
    return Json{{"id", item.id},
                {"name", item.name.toStdString()},
                {"price", item.price.isEmpty() ? Json() : Json(item.price.toStdString())},
                {"description", item.description.isEmpty() ? Json() : Json(item.description.toStdString())},
                {"photo", !item.photo.isEmpty()},
                {"photo_version", item.photoVersion}};
}

Json profileJson(const User& user, const DevState::Business& business) {
    Json profile{{"user_id", user.id}, {"username", user.username.toStdString()}};
    const Json& saved = business.profile;
    // Only these keys leave the server, with null for those not saved. A field added in save() has
    // to be listed here too before anyone sees it. The profile may not be an object yet, when the
    // account was made a business but has saved nothing.
    for (const char* key : {"hours", "tz_offset", "address", "away_on", "away_message"})
        profile[key] = saved.is_object() && saved.contains(key) ? saved.at(key) : Json();
    // Turns the null of an unsaved profile into false, so clients can count on a boolean.
    if (!profile["away_on"].is_boolean()) profile["away_on"] = false;
    Json items = Json::array();
    for (const DevState::CatalogueEntry& item : business.items) items.push_back(itemJson(item));
    profile["items"] = std::move(items);
    return profile;
}

// The caller's business, or null after answering 403 for an account that is not one.
DevState::Business* ownBusiness(Call& call) {
    auto found = call.state.businesses.find(call.user->id);
    // An account switched off keeps its entry in the map, so finding one isn't enough. Every
    // handler that changes the profile or catalogue starts with this check.
    if (found == call.state.businesses.end() || !found->second.on) {
        call.fail(403, QStringLiteral("This account is not a business."));
        return nullptr;
    }
    return &found->second;
}

// Searches only the given business, so another owner's product gets the same 404 as one that
// doesn't exist. The pointer leads into the list of items; don't keep it across adding or deleting
// one.
DevState::CatalogueEntry* ownItem(Call& call, DevState::Business& business) {
    const qint64 id = call.params.value("id").toLongLong();
    for (DevState::CatalogueEntry& item : business.items)
        if (item.id == id) return &item;
    call.fail(404, QStringLiteral("No such product."));
    return nullptr;
}

// GET /me/business
void mine(Call& call) {
    // Asking is allowed for every account, so this looks the entry up itself instead of calling
    // ownBusiness, which would answer 403.
    auto found = call.state.businesses.find(call.user->id);
    const bool on = found != call.state.businesses.end() && found->second.on;
    // The entry is read only when on is true, which also proves that it was found.
    call.reply(200, Json{{"business", on}, {"profile", on ? profileJson(*call.user, found->second) : Json()}});
}

// GET /users/{id}/business
void ofUser(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    const User* user = call.state.user(id);
    auto found = call.state.businesses.find(id);
    // A business shows nothing to others until it has saved its profile or put up a product.
    if (!user || found == call.state.businesses.end() || !found->second.on ||
        (!found->second.profile.is_object() && found->second.items.empty()))
        return call.fail(404, QStringLiteral("No business profile."));
    call.reply(200, Json{{"profile", profileJson(*user, found->second)}});
}

// Needs exactly seven entries, each null or a pair of whole numbers with 0 <= open < close <=
// 1440. [540, 1020] passes; [1020, 540], [540, 540] and [0, 1441] don't.
bool validHours(const Json& hours) {
    if (!hours.is_array() || hours.size() != 7) return false;
    for (const Json& day : hours) {
        if (day.is_null()) continue;
        if (!day.is_array() || day.size() != 2 || !day[0].is_number_integer() || !day[1].is_number_integer()) return false;
        const qint64 open = day[0].get<qint64>();
        const qint64 close = day[1].get<qint64>();
        if (open < 0 || close > 1440 || close <= open) return false;
    }
    return true;
}

// PUT /me/business {"tz_offset", "hours"?, "address", "away_on", "away_message"}; without "hours" the
// business shows none.
void save(Call& call) {
    DevState::Business* business = ownBusiness(call);
    if (!business) return;
    Validation errors;
    const Json& body = call.body;
    // An explicit null isn't an array and is refused; leaving the key out is the way to clear the
    // hours.
    if (body.contains("hours") && !validHours(body.at("hours")))
        errors.add("hours", QStringLiteral("Give seven days of opening hours."));
    const TextField address = textField(body, "address");
    const TextField away = textField(body, "away_message");
    if (address.wrongType || (address.value && address.value->size() > 300))
        errors.add("address", QStringLiteral("The address may be at most 300 characters."));
    if (away.wrongType || (away.value && away.value->size() > 500))
        errors.add("away_message", QStringLiteral("The away message may be at most 500 characters."));
    if (errors.hasErrors()) return errors.fail(call);
    // The profile is built anew instead of being merged with the saved one, so a field left out of
    // the request is reset: address and away message to null, the offset to 0 and away_on to
    // false.
    Json profile = Json::object();
    profile["hours"] = body.contains("hours") ? body.at("hours") : Json();
    profile["tz_offset"] = body.contains("tz_offset") && body.at("tz_offset").is_number_integer() ? body.at("tz_offset") : Json(0);
    profile["address"] = address.value ? Json(address.value->toStdString()) : Json();
    profile["away_on"] = body.contains("away_on") && body.at("away_on").is_boolean() && body.at("away_on").get<bool>();
    profile["away_message"] = away.value ? Json(away.value->toStdString()) : Json();
    // From now on the profile is an object, which is what makes ofUser show the business even
    // without products.
    business->profile = std::move(profile);
    call.reply(200, Json{{"profile", profileJson(*call.user, *business)}});
}

// The product's texts from the body, checked; false after answering 422.
bool readItem(Call& call, DevState::CatalogueEntry& item) {
    Validation errors;
    const TextField name = textField(call.body, "name");
    const TextField price = textField(call.body, "price");
    const TextField description = textField(call.body, "description");
    // Covers a missing name, one that isn't text and one of blanks only. The trimming is for this
    // test alone; the name is stored as it was typed.
    if (!name.value || name.value->trimmed().isEmpty()) errors.add("name", QStringLiteral("Give the product a name."));
    else if (name.value->size() > 80) errors.add("name", QStringLiteral("The name may be at most 80 characters."));
    if (price.wrongType || (price.value && price.value->size() > 30))
        errors.add("price", QStringLiteral("The price may be at most 30 characters."));
    if (description.wrongType || (description.value && description.value->size() > 500))
        errors.add("description", QStringLiteral("The description may be at most 500 characters."));
    // The item is written only after all checks have passed, so on failure the caller's entry is
    // unchanged. The 422 is already sent by then, and the caller just returns.
    if (errors.hasErrors()) {
        errors.fail(call);
        return false;
    }
    item.name = *name.value;
    // A price or description left out becomes empty, so changing a product without sending them
    // clears them.
    item.price = price.value.value_or(QString());
    item.description = description.value.value_or(QString());
    return true;
}

// POST /me/catalogue {"name", "price", "description"}
void addItem(Call& call) {
    DevState::Business* business = ownBusiness(call);
    if (!business) return;
    // Tested before the body is read, so a full catalogue gets this answer even when the product's
    // texts are wrong. The hundredth product is accepted, the next one refused.
    if (business->items.size() >= std::size_t(kMaxItems))
        return call.fail(422, QStringLiteral("Your catalogue is full (100). Delete one first."));
    DevState::CatalogueEntry item;
    if (!readItem(call, item)) return;
    // Numbered only once the texts are valid, so a refused request uses up no id. The counter is
    // shared by all businesses, and photo() depends on that: it looks a product up by id alone.
    item.id = ++call.state.lastCatalogueId;
    business->items.push_back(item);
    call.reply(200, Json{{"item", itemJson(item)}});
}

// PUT /me/catalogue/{id}
void changeItem(Call& call) {
    DevState::Business* business = ownBusiness(call);
    if (!business) return;
    DevState::CatalogueEntry* item = ownItem(call, *business);
    if (!item) return;
    // Starts from a copy so that the id, photo and photo version, which readItem doesn't set,
    // survive the change.
    DevState::CatalogueEntry changed = *item;
    if (!readItem(call, changed)) return;
    *item = changed;
    call.reply(200, Json{{"item", itemJson(*item)}});
}

// DELETE /me/catalogue/{id}
void deleteItem(Call& call) {
    DevState::Business* business = ownBusiness(call);
    if (!business) return;
    DevState::CatalogueEntry* item = ownItem(call, *business);
    if (!item) return;
    // Copied first because item points into the list that is about to shift. Comparing with
    // item->id during the erase could read an entry that has already been moved.
    const qint64 id = item->id;
    std::erase_if(business->items, [id](const DevState::CatalogueEntry& entry) { return entry.id == id; });
    call.reply(200, Json::object());
}

// POST /me/catalogue/{id}/photo (multipart, the file in "photo"), at most 2 MiB
void setPhoto(Call& call) {
    DevState::Business* business = ownBusiness(call);
    if (!business) return;
    DevState::CatalogueEntry* item = ownItem(call, *business);
    if (!item) return;
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    // This points into parts, so parts has to live until the bytes are copied below. When several
    // files are named "photo", the last one counts.
    const FormPart* photo = nullptr;
    if (parts)
        for (const FormPart& part : *parts)
            if (part.name == "photo" && part.isFile) photo = &part;
    // A body that isn't multipart, a missing file and an empty file all end here.
    if (!photo || photo->data.isEmpty()) return call.fail(422, QStringLiteral("Pick a photo."));
    if (photo->data.size() > kMaxPhoto) return call.fail(413, QStringLiteral("Pick a photo under 2 MB."));
    item->photo = photo->data;
    // Raised only after an accepted upload, so a refused one leaves both the old photo and its
    // version in place.
    ++item->photoVersion;
    call.reply(200, Json{{"item", itemJson(*item)}});
}

// GET /catalogue/{id}/photo?v=
void photo(Call& call) {
    const qint64 id = call.params.value("id").toLongLong();
    // Goes through every business, since the address names only the product. Products of an
    // account that is switched off are passed over, and so are those without a picture; both give
    // the 404.
    for (const auto& [userId, business] : call.state.businesses)
        for (const DevState::CatalogueEntry& item : business.items)
            if (item.id == id && business.on && !item.photo.isEmpty())
                return call.responder.respond(200, item.photo, "application/octet-stream");
    call.fail(404, QStringLiteral("No photo."));
}

// POST /dev/business {"username", "on"}: the developer's switch for an account's business status.
void devSwitch(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    User* user = username ? call.state.userByName(*username) : nullptr;
    if (!user) return call.fail(404, QStringLiteral("No such user."));
    const bool on = !call.body.contains("on") || (call.body.at("on").is_boolean() && call.body.at("on").get<bool>());
    // Indexing creates the entry the first time. Switching off changes only the flag, so the
    // profile and catalogue are there again when the account is switched back on.
    call.state.businesses[user->id].on = on;
    call.reply(200, Json{{"business", on}});
}

constexpr Route kBusinessRoutes[] = {
    {"GET", "/me/business", Access::Authenticated, mine},
    {"PUT", "/me/business", Access::Authenticated, save},
    {"GET", "/users/{id}/business", Access::Authenticated, ofUser},
    {"POST", "/me/catalogue", Access::Authenticated, addItem},
    {"PUT", "/me/catalogue/{id}", Access::Authenticated, changeItem},
    {"DELETE", "/me/catalogue/{id}", Access::Authenticated, deleteItem},
    {"POST", "/me/catalogue/{id}/photo", Access::Authenticated, setPhoto},
    {"GET", "/catalogue/{id}/photo", Access::Authenticated, photo},
    {"POST", "/dev/business", Access::Public, devSwitch},
};

}  // namespace

void addBusinessRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kBusinessRoutes);
}

}  // namespace dev
