// What devices send one another: the sealed history a device uploads for another device of the same
// account (the receiver hears "history_ready" and fetches it once), and per-device signals, which reach
// the target device as a "p2p" event naming the sender.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The device of the path's {id} when it belongs to the caller's account and is not the caller's own
// device; otherwise answers and gives null.
Device* ownOtherDevice(Call& call) {
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    Device* device = ok ? call.state.device(id) : nullptr;
    if (!device) {
        call.fail(404, QStringLiteral("Device not found."));
        return nullptr;
    }
    if (device->userId != call.user->id || device->id == call.device->id) {
        call.fail(403, QStringLiteral("History goes only to your own other devices."));
        return nullptr;
    }
    return device;
}

// POST /devices/{id}/history: the part "file" (the sealed bundle) and the field "sealed_key". One history
// waits per device: a second upload while one waits answers 409.
void uploadHistory(Call& call) {
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    if (!parts) return call.fail(415, QStringLiteral("The body must be multipart/form-data."));
    Device* target = ownOtherDevice(call);
    if (!target) return;
    const FormPart* file = nullptr;
    QString sealedKey;
    for (const FormPart& part : *parts) {
        if (part.name == "file" && part.isFile)
            file = &part;
        else if (part.name == "sealed_key")
            sealedKey = QString::fromUtf8(part.data);
    }
    Validation errors;
    if (!file) errors.add("file", QStringLiteral("The file is missing."));
    if (sealedKey.isEmpty()) errors.add("sealed_key", QStringLiteral("The sealed key is missing."));
    if (errors.hasErrors()) return errors.fail(call);
    if (call.state.histories.contains(target->id))
        return call.fail(409, QStringLiteral("A history already waits for this device."));
    call.state.histories[target->id] = DevState::DeviceHistory{file->data, sealedKey, call.device->id};
    ServerEvent event;
    event.type = QStringLiteral("history_ready");
    event.payload = Json{{"sealed_key", sealedKey.toStdString()}, {"from_device_id", call.device->id}};
    call.state.queueEvent(target->id, event);
    call.reply(200, Json::object());
}

// GET /devices/current/history: the sealed bundle waiting for the caller's device.
void downloadHistory(Call& call) {
    const auto found = call.state.histories.find(call.device->id);
    if (found == call.state.histories.end()) return call.fail(404, QStringLiteral("No history waits."));
    call.responder.respond(200, found->second.bytes, "application/octet-stream");
}

// DELETE /devices/current/history
void deleteHistory(Call& call) {
    call.state.histories.erase(call.device->id);
    call.reply(200, Json::object());
}

// POST /p2p/signal {"to_device_id", "chat_id"?, "ciphertext"}: to a device of the caller's account, or
// with a chat to a device of one of the chat's members.
void postSignal(Call& call) {
    Validation errors;
    const Json& to = call.body.contains("to_device_id") ? call.body["to_device_id"] : Json();
    if (!to.is_number_integer()) errors.add("to_device_id", QStringLiteral("The device id must be a number."));
    const TextField ciphertext = textField(call.body, "ciphertext");
    if (!ciphertext.value) errors.add("ciphertext", QStringLiteral("The ciphertext is missing."));
    const Json& chatField = call.body.contains("chat_id") ? call.body["chat_id"] : Json();
    if (!chatField.is_null() && !chatField.is_number_integer())
        errors.add("chat_id", QStringLiteral("The chat id must be a number."));
    if (errors.hasErrors()) return errors.fail(call);
    Device* target = call.state.device(to.get<qint64>());
    if (!target) return call.fail(404, QStringLiteral("Device not found."));
    bool allowed = target->userId == call.user->id;
    qint64 chatId = 0;
    if (chatField.is_number_integer()) {
        chatId = chatField.get<qint64>();
        Chat* chat = call.state.chat(chatId);
        if (!chat || !chat->memberOf(call.user->id)) return call.fail(404, QStringLiteral("Chat not found."));
        allowed = allowed || chat->memberOf(target->userId);
    }
    if (!allowed) return call.fail(403, QStringLiteral("You cannot signal this device."));
    ServerEvent event;
    event.type = QStringLiteral("p2p");
    event.chatId = chatId;
    event.payload = Json{{"from_device_id", call.device->id}, {"c", ciphertext.value->toStdString()}};
    call.state.queueEvent(target->id, event);
    call.reply(200, Json::object());
}

constexpr Route kDeviceRoutes[] = {
    {"POST", "/devices/{id}/history", Access::Authenticated, uploadHistory},
    {"GET", "/devices/current/history", Access::Authenticated, downloadHistory},
    {"DELETE", "/devices/current/history", Access::Authenticated, deleteHistory},
    {"POST", "/p2p/signal", Access::Authenticated, postSignal},
};

}  // namespace

void addDeviceRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kDeviceRoutes);
}

}  // namespace dev
