// Messages of a chat: the devices a message must reach with their identity keys (per-chat references and
// per-chat keys in an anonymous chat), the per-chat device key, posting a ciphertext (queued as an inbox
// item for every other device of the chat's members, the sender's other devices included) and a
// message's delivery info. The server never looks inside a ciphertext.
#include <QDateTime>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// One device's entry of the chat's keys list, or nothing while it has no key the chat can use. In an
// anonymous chat a device is listed by its per-chat reference with its per-chat key, once it has sent one,
// and nothing ties it to its member.
std::optional<Json> keyEntry(DevState& state, Chat& chat, const ChatMember& member, const Device& device) {
    if (chat.anonymous()) {
        const auto chatKey = chat.chatDeviceKeys.find(device.id);
        if (chatKey == chat.chatDeviceKeys.end()) return std::nullopt;
        return Json{{"device_id", state.deviceRefIn(chat, device.id)},
                    {"identity_key", chatKey->second.toStdString()}};
    }
    if (device.identityKey.isEmpty()) return std::nullopt;
    return Json{{"device_id", device.id},
                {"identity_key", device.identityKey.toStdString()},
                {"member_id", member.memberId}};
}

// The devices of the chat's members that a message must reach, each under its key.
Json recipientDevices(DevState& state, Chat& chat) {
    Json devices = Json::array();
    for (const ChatMember& member : chat.members)
        for (const Device* device : state.devicesOf(member.userId))
            if (std::optional<Json> entry = keyEntry(state, chat, member, *device))
                devices.push_back(std::move(*entry));
    return devices;
}

// GET /chats/{id}/keys: every device of the chat's members with its key, and how the caller's device is
// known in the chat.
void chatKeys(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const auto packages = chat->chatKeyPackages.find(call.device->id);
    const qint64 packageCount =
        packages == chat->chatKeyPackages.end() ? 0 : static_cast<qint64>(packages->second.size());
    call.reply(200, Json{{"anonymous", chat->anonymous()},
                         {"my_chat_key", chat->chatDeviceKeys.contains(call.device->id)},
                         {"my_device_ref", call.state.deviceRefIn(*chat, call.device->id)},
                         {"my_chat_packages", packageCount},
                         {"devices", recipientDevices(call.state, *chat)}});
}

// PUT /chats/{id}/device-key {"identity_key": base64 of a 32-byte X25519 public key}: the device's key for
// this chat. Sending the key the device already has again is accepted; a different key is refused.
void putChatDeviceKey(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const std::optional<QString> key = textField(call.body, "identity_key").value;
    const auto decoded =
        key ? QByteArray::fromBase64Encoding(key->toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
            : QByteArray::FromBase64Result{};
    const auto known = chat->chatDeviceKeys.find(call.device->id);
    Validation errors;
    if (!key || !decoded || decoded.decoded.size() != 32)
        errors.add("identity_key", QStringLiteral("The identity key must be a base64 X25519 public key."));
    else if (known != chat->chatDeviceKeys.end() && known->second != *key)
        errors.add("identity_key", QStringLiteral("This device already has a key for this chat."));
    if (errors.hasErrors()) return errors.fail(call);
    chat->chatDeviceKeys[call.device->id] = *key;
    call.state.deviceRefIn(*chat, call.device->id);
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
    item.senderAdmin = sender.role == QLatin1String("owner") || sender.role == QLatin1String("admin");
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
    call.state.receipts[messageId] = MessageReceipts{chat->id, call.user->id, {}, {}};
    const ChatMember& sender = *chat->memberOf(call.user->id);
    const InboxItem item = messageItem(*chat, sender, messageId, *ciphertext.value);
    for (const ChatMember& member : chat->members)
        for (const Device* device : call.state.devicesOf(member.userId))
            if (device->id != call.device->id) call.state.queueItem(device->id, item);
    chat->updatedAt = QDateTime::currentDateTimeUtc();
    Json answer{{"message_id", messageId.toStdString()}, {"sent_ack", true}, {"repeat", false}};
    // A call wakes the people called; it says whether any of their devices can be reached.
    if (const auto wake = call.body.find("wake"); wake != call.body.end() && *wake == "call") {
        bool reachable = false;
        for (const ChatMember& member : chat->members)
            if (member.userId != call.user->id && !call.state.devicesOf(member.userId).empty()) reachable = true;
        answer["reachable"] = reachable;
    }
    call.reply(200, answer);
}

// GET /chats/{id}/messages/{mid}/info: how many members have the message and have read it, and when each
// did, in member order. A message id the chat never had is not found.
void messageInfo(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const auto posted = call.state.receipts.find(call.params.value(QStringLiteral("mid")));
    if (posted == call.state.receipts.end() || posted->second.chatId != chat->id)
        return call.fail(404, QStringLiteral("Not found."));
    const MessageReceipts& receipts = posted->second;
    Json people = Json::array();
    for (const ChatMember& member : chat->members) {
        const auto delivered = receipts.deliveredAt.find(member.userId);
        if (delivered == receipts.deliveredAt.end()) continue;
        Json person{{"member_id", member.memberId}, {"delivered_at", delivered->second.toStdString()}};
        if (const auto read = receipts.readAt.find(member.userId); read != receipts.readAt.end())
            person["read_at"] = read->second.toStdString();
        people.push_back(std::move(person));
    }
    call.reply(200, Json{{"read", static_cast<qint64>(receipts.readAt.size())},
                         {"delivered", static_cast<qint64>(receipts.deliveredAt.size())},
                         {"people", std::move(people)}});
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
