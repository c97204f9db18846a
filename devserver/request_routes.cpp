// Answers to chat requests, leaving a chat, blocks, the user look-up and the account's wipe request. A
// member who leaves is announced to the chat's owners and admins; a wipe on all devices reaches the
// user's other devices as a "wipe_chats" event.
#include <QUrlQuery>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Removes the caller from the chat; whether they were a member.
bool removeCaller(Chat& chat, qint64 userId) {
    // The size before and after tells whether anything was erased: three members becoming two
    // gives true, and an unknown user leaves the size alone and gives false.
    const auto before = chat.members.size();
    std::erase_if(chat.members, [userId](const ChatMember& member) { return member.userId == userId; });
    return chat.members.size() != before;
}

// POST /chats/{id}/accept
void accept(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    // memberChat has already required membership, so accepting adds nobody; it only takes the
    // caller out of requestFor.
    chat->requestFor.remove(call.user->id);
    call.reply(200, Json::object());
}

// POST /chats/{id}/decline: the caller is no longer in the chat.
void decline(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    // Unlike leave, this queues no event for anyone. Repeating the call ends in memberChat's 403,
    // as the caller is no longer a member.
    removeCaller(*chat, call.user->id);
    call.reply(200, Json::object());
}

// POST /chats/{id}/leave
void leave(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    // The chat is still read below for its id and members, so dropMember must leave the Chat
    // object in place. The member_left event goes to the owners and admins found in the list after
    // this call.
    call.state.dropMember(*chat, call.user->id, false);
    ServerEvent event;
    event.type = QStringLiteral("member_left");
    event.chatId = chat->id;
    event.payload = Json{{"who", call.user->username.toStdString()}};
    for (const ChatMember& member : chat->members)
        if (member.role == QLatin1String("owner") || member.role == QLatin1String("admin"))
            call.state.queueEventForUser(member.userId, event);
    call.reply(200, Json::object());
}

// POST /blocks {"username"}
void block(Call& call) {
    const std::optional<QString> username = textField(call.body, "username").value;
    // A missing, empty or non-text username ends up as null here too, and gets the same 404 as a
    // name nobody has.
    const User* other = username ? call.state.userByName(username->toLower()) : nullptr;
    if (!other) return call.fail(404, QStringLiteral("No one has that username."));
    if (other->id == call.user->id) return call.fail(422, QStringLiteral("You can't block yourself."));
    call.state.blocks[call.user->id].insert(other->id);
    call.reply(200, Json::object());
}

// GET /users/lookup?username=
void lookup(Call& call) {
    const QUrlQuery query(QString::fromLatin1(call.request.query));
    // FullyDecoded turns every percent-encoded character back into itself; the default form may
    // leave some of them encoded, and the name would then not match.
    const QString username = query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
    const User* user = call.state.userByName(username);
    if (!user) return call.fail(404, QStringLiteral("No one has that username."));
    // needs_pin asks mayStartChat with neither a PIN nor a link token, so true means the caller
    // must bring one of them. Someone with a contact PIN who shares no chat with the caller gives
    // true; looking up oneself gives false without asking.
    call.reply(200, Json{{"user",
                          {{"id", user->id},
                           {"username", user->username.toStdString()},
                           {"display_name", user->displayName.isEmpty() ? Json() : Json(user->displayName.toStdString())}}},
                         {"you", user->id == call.user->id},
                         {"needs_pin", user->id != call.user->id &&
                                           !mayStartChat(call.state, *user, call.user->id, std::nullopt, std::nullopt)}});
}

// POST /me/wipe {"scope": "all_devices" or "this_device", "chat_ids": [integers]}
void wipe(Call& call) {
    const std::optional<QString> scope = textField(call.body, "scope").value;
    const auto ids = call.body.find("chat_ids");
    Validation errors;
    // A missing scope holds no value and so differs from both texts. It is reported here, which is
    // why *scope can be read further down. Both fields are checked before answering, so one 422
    // can name both.
    if (scope != QStringLiteral("all_devices") && scope != QStringLiteral("this_device"))
        errors.add("scope", QStringLiteral("The scope must be all_devices or this_device."));
    if (ids == call.body.end() || !ids->is_array()) errors.add("chat_ids", QStringLiteral("The chat ids must be a list."));
    if (errors.hasErrors()) return errors.fail(call);
    // For this_device there is nothing to queue, and the call goes straight to the 200.
    if (*scope == QLatin1String("all_devices")) {
        // Keeps only integers that name a chat the caller is in; the rest are passed over
        // silently. With [7, "x", 9] and a caller who is only in chat 7, the event carries [7].
        // The event is queued even when the list ends up empty.
        Json mine = Json::array();
        for (const Json& id : *ids)
            if (id.is_number_integer())
                if (const Chat* chat = call.state.chat(id.get<qint64>()); chat && chat->memberOf(call.user->id))
                    mine.push_back(chat->id);
        ServerEvent event;
        event.type = QStringLiteral("wipe_chats");
        event.payload = Json{{"chat_ids", std::move(mine)}};
        // The calling device is left out by its id, so the event reaches only the user's other
        // devices.
        for (Device* device : call.state.devicesOf(call.user->id))
            if (device->id != call.device->id) call.state.queueEvent(device->id, event);
    }
    call.reply(200, Json::object());
}

constexpr Route kRequestRoutes[] = {
    {"POST", "/chats/{id}/accept", Access::Authenticated, accept},
    {"POST", "/chats/{id}/decline", Access::Authenticated, decline},
    {"POST", "/chats/{id}/leave", Access::Authenticated, leave},
    {"POST", "/blocks", Access::Authenticated, block},
    {"GET", "/users/lookup", Access::Authenticated, lookup},
    {"POST", "/me/wipe", Access::Authenticated, wipe},
};

}  // namespace

void addRequestRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRequestRoutes);
}

}  // namespace dev
