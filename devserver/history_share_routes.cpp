// Chat history one person shares with another. The giver creates the share (for people just added to a
// group, as a read-only copy, or with a group's hand-over, which makes the receiver its owner) and learns
// the receiver's devices; then uploads the bundle sealed to them. The receiver's devices hear
// "history_bundle", fetch the bundle and report taking it; the chat's members hear "history_shared" (for a
// copy only while the chat's "copy_notice" is on). A copy is given by those who may change the chat's
// settings, and by everyone while its "copy_allowed" is on.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

Json personIn(DevState& state, const Chat& chat, qint64 userId) {
    const ChatMember* member = chat.memberOf(userId);
    const User* user = state.user(userId);
    return Json{{"member_id", member ? Json(member->memberId) : Json()},
                {"display_name", user && !user->displayName.isEmpty() ? Json(user->displayName.toStdString()) : Json()},
                {"username", user ? Json(user->username.toStdString()) : Json()}};
}

void tellChat(DevState& state, const Chat& chat, const QString& type, const Json& payload) {
    ServerEvent event;
    event.type = type;
    event.chatId = chat.id;
    event.payload = payload;
    event.at = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (const ChatMember& member : chat.members) state.queueEventForUser(member.userId, event);
}

// A switch of the chat's policy: true, a number other than 0, or the text "true" or "1"; missing or null
// gives the fallback.
bool policyFlag(const Chat& chat, const char* key, bool fallback) {
    const auto found = chat.policy.find(key);
    if (found == chat.policy.end() || found->is_null()) return fallback;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0;
    if (found->is_string()) return *found == "true" || *found == "1";
    return fallback;
}

// Whether the user may change the chat's settings, as PATCH /chats/{id}/policy decides it.
bool mayChangePolicy(const Chat& chat, qint64 userId) {
    const ChatMember* member = chat.memberOf(userId);
    if (!member) return false;
    if (chat.type == QLatin1String("direct")) return true;
    return chat.runBy(userId) && (!chat.locked || member->role == QLatin1String("owner"));
}

// The share of the path's {id}, or null after answering 404.
DevState::HistoryShare* shareOf(Call& call) {
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    const auto found = ok ? call.state.historyShares.find(id) : call.state.historyShares.end();
    if (found == call.state.historyShares.end()) {
        call.fail(404, QStringLiteral("Share not found."));
        return nullptr;
    }
    return &found->second;
}

// POST /chats/{id}/history-shares {"to", "mode", "since"?, "title"?} → {"share": {"id"}, "devices"}.
void createShare(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const TextField to = textField(call.body, "to");
    const TextField mode = textField(call.body, "mode");
    const TextField title = textField(call.body, "title");
    Validation errors;
    if (!to.value) errors.add("to", QStringLiteral("Say who gets the history."));
    const QStringList modes{QStringLiteral("members"), QStringLiteral("copy"), QStringLiteral("handover")};
    if (!mode.value || !modes.contains(*mode.value))
        errors.add("mode", QStringLiteral("The mode must be members, copy or handover."));
    if (errors.hasErrors()) return errors.fail(call);
    // While "copy_allowed" is off, only those who may change the chat's settings give copies of it.
    if (*mode.value == QLatin1String("copy") && !policyFlag(*chat, "copy_allowed", false) &&
        !mayChangePolicy(*chat, call.user->id))
        return call.fail(403, QStringLiteral("Giving copies is turned off in this chat."));
    User* receiver = call.state.userByName(to.value->trimmed());
    if (!receiver) return call.fail(404, QStringLiteral("Nobody has that username."));
    if (receiver->id == call.user->id) return call.fail(422, QStringLiteral("That's you."));
    ChatMember* me = chat->memberOf(call.user->id);
    ChatMember* them = chat->memberOf(receiver->id);
    qint64 intoChat = chat->id;
    if (*mode.value == QLatin1String("copy")) {
        const QString copyTitle = title.value ? *title.value : chat->title;
        Chat& copy = call.state.addChat(QStringLiteral("group"), copyTitle, receiver->id, {});
        copy.copyOf = chat->id;
        copy.copyFrom = call.user->username;
        intoChat = copy.id;
    } else {
        if (chat->type != QLatin1String("group") || !them)
            return call.fail(422, QStringLiteral("They are not in this group."));
        if (*mode.value == QLatin1String("handover")) {
            if (me->role != QLatin1String("owner"))
                return call.fail(403, QStringLiteral("Only the owner can hand the group over."));
            them->role = QStringLiteral("owner");
            me->role = QStringLiteral("admin");
            chat->updatedAt = QDateTime::currentDateTimeUtc();
            tellChat(call.state, *chat, QStringLiteral("chat_changed"), Json::object());
        }
    }
    DevState::HistoryShare share;
    share.id = ++call.state.lastHistoryShareId;
    share.chatId = chat->id;
    share.intoChat = intoChat;
    share.fromUserId = call.user->id;
    share.toUserId = receiver->id;
    share.mode = *mode.value;
    call.state.historyShares[share.id] = share;
    Json devices = Json::array();
    for (Device* device : call.state.devicesOf(receiver->id))
        if (device->signedIn() && !device->identityKey.isEmpty())
            devices.push_back(Json{{"device_id", device->id}, {"identity_key", device->identityKey.toStdString()}});
    call.reply(200, Json{{"share", Json{{"id", share.id}}}, {"devices", devices}});
}

// POST /history-shares/{id}/bundle: the part "file" (the encrypted bundle) and the fields "sealed_key" and
// "count", from the giver, once.
void uploadBundle(Call& call) {
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    if (!parts) return call.fail(415, QStringLiteral("The body must be multipart/form-data."));
    DevState::HistoryShare* share = shareOf(call);
    if (!share) return;
    if (share->fromUserId != call.user->id) return call.fail(403, QStringLiteral("This is not your share."));
    const FormPart* file = nullptr;
    QString sealedKey;
    qint64 count = -1;
    for (const FormPart& part : *parts) {
        if (part.name == "file" && part.isFile)
            file = &part;
        else if (part.name == "sealed_key")
            sealedKey = QString::fromUtf8(part.data);
        else if (part.name == "count")
            count = QString::fromUtf8(part.data).toLongLong();
    }
    Validation errors;
    if (!file) errors.add("file", QStringLiteral("The file is missing."));
    if (sealedKey.isEmpty()) errors.add("sealed_key", QStringLiteral("The sealed key is missing."));
    if (count < 0) errors.add("count", QStringLiteral("The count must be a whole number."));
    if (errors.hasErrors()) return errors.fail(call);
    if (!share->bytes.isEmpty()) return call.fail(409, QStringLiteral("This share has its history already."));
    share->bytes = file->data;
    share->sealedKey = sealedKey;
    share->count = count;
    const User* giver = call.state.user(call.user->id);
    ServerEvent event;
    event.type = QStringLiteral("history_bundle");
    event.chatId = share->intoChat;
    event.payload = Json{{"share_id", share->id},
                         {"chat_id", share->intoChat},
                         {"sealed_key", sealedKey.toStdString()},
                         {"mode", share->mode.toStdString()},
                         {"from", Json{{"user_id", giver->id},
                                       {"username", giver->username.toStdString()},
                                       {"display_name", giver->displayName.isEmpty()
                                                            ? Json()
                                                            : Json(giver->displayName.toStdString())}}}};
    call.state.queueEventForUser(share->toUserId, event);
    Chat* chat = call.state.chat(share->chatId);
    // A chat may ask not to be told of copies given of it.
    const bool told = share->mode != QLatin1String("copy") || (chat && policyFlag(*chat, "copy_notice", true));
    if (chat && told)
        tellChat(call.state, *chat, QStringLiteral("history_shared"),
                 Json{{"share_id", share->id},
                      {"mode", share->mode.toStdString()},
                      {"at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()},
                      {"by", personIn(call.state, *chat, share->fromUserId)},
                      {"to", personIn(call.state, *chat, share->toUserId)}});
    call.reply(200, Json::object());
}

// GET /history-shares/{id}: the encrypted bundle, for the receiver.
void downloadBundle(Call& call) {
    DevState::HistoryShare* share = shareOf(call);
    if (!share) return;
    if (share->toUserId != call.user->id || share->bytes.isEmpty())
        return call.fail(404, QStringLiteral("Share not found."));
    call.responder.respond(200, share->bytes, "application/octet-stream");
}

// POST /history-shares/{id}/got: the receiver's device took the share. It stays for the receiver's other
// devices until each of them took it.
void gotBundle(Call& call) {
    DevState::HistoryShare* share = shareOf(call);
    if (!share) return;
    if (share->toUserId != call.user->id) return call.fail(404, QStringLiteral("Share not found."));
    share->takenBy.insert(call.device->id);
    bool everyone = true;
    for (Device* device : call.state.devicesOf(share->toUserId))
        if (device->signedIn() && !share->takenBy.contains(device->id)) everyone = false;
    if (everyone) call.state.historyShares.erase(share->id);
    call.reply(200, Json::object());
}

constexpr Route kHistoryShareRoutes[] = {
    {"POST", "/chats/{id}/history-shares", Access::Authenticated, createShare},
    {"POST", "/history-shares/{id}/bundle", Access::Authenticated, uploadBundle},
    {"GET", "/history-shares/{id}", Access::Authenticated, downloadBundle},
    {"POST", "/history-shares/{id}/got", Access::Authenticated, gotBundle},
};

}  // namespace

void addHistoryShareRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kHistoryShareRoutes);
}

}  // namespace dev
