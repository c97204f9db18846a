// Messages of a chat: the devices a message must reach with their identity keys, the per-chat device key,
// posting a ciphertext (queued as an inbox item for every other device of the chat's members, the
// sender's other devices included) and a message's delivery info. The server never looks inside a
// ciphertext.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// GET /chats/{id}/keys: every device of the chat's members that has uploaded its identity key.
void chatKeys(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    Json devices = Json::array();
    for (const ChatMember& member : chat->members)
        for (const Device* device : call.state.devicesOf(member.userId))
            if (!device->identityKey.isEmpty())
                devices.push_back(Json{{"device_id", device->id},
                                       {"identity_key", device->identityKey.toStdString()},
                                       {"member_id", member.memberId}});
    const auto packages = chat->chatKeyPackages.find(call.device->id);
    const qint64 packageCount =
        packages == chat->chatKeyPackages.end() ? 0 : static_cast<qint64>(packages->second.size());
    call.reply(200, Json{{"anonymous", false},
                         {"my_chat_key", chat->chatDeviceKeys.contains(call.device->id)},
                         {"my_device_ref", call.device->id},
                         {"my_chat_packages", packageCount},
                         {"devices", std::move(devices)}});
}

// PUT /chats/{id}/device-key {"identity_key": base64}
void putChatDeviceKey(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const TextField key = textField(call.body, "identity_key");
    if (!key.value || !isBase64(*key.value)) {
        Validation errors;
        errors.add("identity_key", QStringLiteral("The identity key must be base64."));
        return errors.fail(call);
    }
    chat->chatDeviceKeys[call.device->id] = *key.value;
    call.reply(200, Json::object());
}

InboxItem messageItem(const Chat& chat, const ChatMember& sender, const QString& messageId,
                      const QString& ciphertext) {
    InboxItem item;
    item.chatId = chat.id;
    item.messageId = messageId;
    item.ciphertext = ciphertext;
    item.senderMemberId = sender.memberId;
    item.sentAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    return item;
}

// POST /chats/{id}/messages {"ciphertext", "client_id", "wake"?}: a post repeated with the same client id
// is answered with the first message id and "repeat": true, and queued only once.
void postMessage(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const TextField ciphertext = textField(call.body, "ciphertext");
    const TextField clientId = textField(call.body, "client_id");
    Validation errors;
    if (!ciphertext.value) errors.add("ciphertext", QStringLiteral("The ciphertext is required."));
    if (clientId.wrongType) errors.add("client_id", QStringLiteral("The client id must be text."));
    if (errors.hasErrors()) return errors.fail(call);

    const QString clientKey =
        QStringLiteral("%1:%2").arg(call.device->id).arg(clientId.value.value_or(QString()));
    if (clientId.value) {
        if (auto known = chat->messageIdsByClient.constFind(clientKey);
            known != chat->messageIdsByClient.constEnd())
            return call.reply(
                200, Json{{"message_id", known->toStdString()}, {"sent_ack", true}, {"repeat", true}});
    }
    const QString messageId = QString::number(++call.state.lastMessageId);
    if (clientId.value) chat->messageIdsByClient.insert(clientKey, messageId);
    const ChatMember& sender = *chat->memberOf(call.user->id);
    const InboxItem item = messageItem(*chat, sender, messageId, *ciphertext.value);
    for (const ChatMember& member : chat->members)
        for (const Device* device : call.state.devicesOf(member.userId))
            if (device->id != call.device->id) call.state.queueItem(device->id, item);
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    call.reply(200, Json{{"message_id", messageId.toStdString()}, {"sent_ack", true}, {"repeat", false}});
}

// GET /chats/{id}/messages/{mid}/info: no receipts are kept here, so nobody has it yet.
void messageInfo(Call& call) {
    if (!memberChat(call)) return;
    call.reply(200, Json{{"read", 0}, {"delivered", 0}, {"people", Json::array()}});
}

constexpr Route kMessageRoutes[] = {
    {"GET", "/chats/{id}/keys", Access::Authenticated, chatKeys},
    {"PUT", "/chats/{id}/device-key", Access::Authenticated, putChatDeviceKey},
    {"POST", "/chats/{id}/messages", Access::Authenticated, postMessage},
    {"GET", "/chats/{id}/messages/{mid}/info", Access::Authenticated, messageInfo},
};

}  // namespace

void addMessageRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kMessageRoutes);
}

}  // namespace dev
