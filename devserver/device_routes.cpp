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
    // Only the device that approved this one may put history up for it.
    const auto approval = call.state.historyApprovals.find(target->id);
    if (approval == call.state.historyApprovals.end() || !approval->second.approve ||
        approval->second.byDeviceId != call.device->id)
        return call.fail(403, QStringLiteral("This device was not approved to send history there."));
    if (call.state.histories.contains(target->id))
        return call.fail(409, QStringLiteral("A history already waits for this device."));
    call.state.histories[target->id] = DevState::DeviceHistory{file->data, sealedKey, call.device->id};
    ServerEvent event;
    event.type = QStringLiteral("history_ready");
    event.payload = Json{{"sealed_key", sealedKey.toStdString()}};
    call.state.queueEvent(target->id, event);
    call.reply(200, Json::object());
}

// POST /devices/{id}/history-approval {"approve": bool}: one of the account's other devices answers whether
// the newly signed-in device gets history; the first answer holds (a later one answers 409). Every device
// of the account hears "history_approved" or "history_denied" with the device and the one that answered.
void approveHistory(Call& call) {
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    Device* target = ok ? call.state.device(id) : nullptr;
    if (!target || target->userId != call.user->id || !target->signedIn())
        return call.fail(404, QStringLiteral("Device not found."));
    if (target->id == call.device->id)
        return call.fail(403, QStringLiteral("A device cannot approve its own history."));
    const Json& approve = call.body.contains("approve") ? call.body["approve"] : Json();
    if (!approve.is_boolean()) {
        Validation errors;
        errors.add("approve", QStringLiteral("Approve must be true or false."));
        return errors.fail(call);
    }
    if (call.state.historyApprovals.contains(target->id))
        return call.fail(409, QStringLiteral("This device's history was answered already."));
    call.state.historyApprovals[target->id] = DevState::HistoryApproval{call.device->id, approve.get<bool>()};
    ServerEvent event;
    event.type = approve.get<bool>() ? QStringLiteral("history_approved") : QStringLiteral("history_denied");
    event.payload = Json{{"device_id", target->id}, {"by_device_id", call.device->id}};
    for (Device* device : call.state.devicesOf(call.user->id))
        if (device->signedIn()) call.state.queueEvent(device->id, event);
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
    Chat* chat = nullptr;
    if (chatField.is_number_integer()) {
        chat = call.state.chat(chatField.get<qint64>());
        if (!chat || !chat->memberOf(call.user->id)) return call.fail(404, QStringLiteral("Chat not found."));
    }
    // In an anonymous chat both ends are known by the chat's own references, never by their device ids.
    const bool byRef = chat && chat->anonymous();
    const qint64 toId = to.get<qint64>();
    Device* target = byRef ? call.state.deviceByRef(*chat, toId) : call.state.device(toId);
    if (!target) return call.fail(404, QStringLiteral("Device not found."));
    const bool allowed = target->userId == call.user->id || (chat && chat->memberOf(target->userId));
    if (!allowed) return call.fail(403, QStringLiteral("You cannot signal this device."));
    const qint64 from = byRef ? call.state.deviceRefIn(*chat, call.device->id) : call.device->id;
    ServerEvent event;
    event.type = QStringLiteral("p2p");
    event.chatId = chat ? chat->id : 0;
    event.payload = Json{{"from_device_id", from}, {"c", ciphertext.value->toStdString()}};
    call.state.queueEvent(target->id, event);
    call.reply(200, Json::object());
}

// The transfer id of the path (the router decodes it).
QString transferOf(const Call& call) { return call.params.value(QStringLiteral("tid")); }

// POST /p2p/seeds {"transfer_id", "chat_id", "complete", "bytes"}: the caller's device holds the file of a
// chat the caller is a member of, whole or in part.
void postSeed(Call& call) {
    Validation errors;
    const TextField transfer = textField(call.body, "transfer_id");
    if (!transfer.value || transfer.value->isEmpty() || transfer.value->size() > 128)
        errors.add("transfer_id", QStringLiteral("The transfer id must be a text of 1 to 128 characters."));
    const Json& chatField = call.body.contains("chat_id") ? call.body["chat_id"] : Json();
    if (!chatField.is_number_integer()) errors.add("chat_id", QStringLiteral("The chat id must be a number."));
    const Json& complete = call.body.contains("complete") ? call.body["complete"] : Json();
    if (!complete.is_boolean()) errors.add("complete", QStringLiteral("Complete must be true or false."));
    const Json& bytes = call.body.contains("bytes") ? call.body["bytes"] : Json();
    if (!bytes.is_number_integer() || bytes.get<qint64>() < 0)
        errors.add("bytes", QStringLiteral("The size must be a whole number of bytes."));
    if (errors.hasErrors()) return errors.fail(call);
    Chat* chat = call.state.chat(chatField.get<qint64>());
    if (!chat || !chat->memberOf(call.user->id)) return call.fail(404, QStringLiteral("Chat not found."));
    DevState::Seed seed{call.device->id, call.user->id, chat->id, complete.get<bool>(), bytes.get<qint64>()};
    call.state.seeds[*transfer.value][call.device->id] = seed;
    call.reply(200, Json{{"transfer_id", transfer.value->toStdString()}, {"device_id", seed.deviceId},
                         {"complete", seed.complete}, {"bytes", seed.bytes}});
}

// GET /p2p/seeds/{tid}: the seeds of the transfer in chats the caller and the seed's owner are both
// members of; the caller's own device included.
void getSeeds(Call& call) {
    Json list = Json::array();
    const auto found = call.state.seeds.find(transferOf(call));
    if (found != call.state.seeds.end()) {
        for (const auto& [deviceId, seed] : found->second) {
            Chat* chat = call.state.chat(seed.chatId);
            if (!chat || !chat->memberOf(call.user->id) || !chat->memberOf(seed.userId)) continue;
            const bool online = call.state.deviceOnline && call.state.deviceOnline(deviceId);
            list.push_back(Json{{"device_id", deviceId}, {"user_id", seed.userId}, {"chat_id", seed.chatId},
                                {"complete", seed.complete}, {"bytes", seed.bytes}, {"online", online}});
        }
    }
    call.reply(200, Json{{"seeds", list}});
}

// DELETE /p2p/seeds/{tid}: the caller's device no longer seeds the transfer.
void deleteSeed(Call& call) {
    const auto found = call.state.seeds.find(transferOf(call));
    if (found != call.state.seeds.end()) {
        found->second.erase(call.device->id);
        if (found->second.empty()) call.state.seeds.erase(found);
    }
    call.reply(200, Json::object());
}

constexpr Route kDeviceRoutes[] = {
    {"POST", "/devices/{id}/history", Access::Authenticated, uploadHistory},
    {"POST", "/devices/{id}/history-approval", Access::Authenticated, approveHistory},
    {"GET", "/devices/current/history", Access::Authenticated, downloadHistory},
    {"DELETE", "/devices/current/history", Access::Authenticated, deleteHistory},
    {"POST", "/p2p/signal", Access::Authenticated, postSignal},
    {"POST", "/p2p/seeds", Access::Authenticated, postSeed},
    {"GET", "/p2p/seeds/{tid}", Access::Authenticated, getSeeds},
    {"DELETE", "/p2p/seeds/{tid}", Access::Authenticated, deleteSeed},
};

}  // namespace

void addDeviceRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kDeviceRoutes);
}

}  // namespace dev
