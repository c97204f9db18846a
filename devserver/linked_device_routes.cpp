// The account's linked devices: renaming one, signing one out, and what only that device still holds.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// The caller's own signed-in device named by the path, or null after answering 404.
Device* ownDevice(Call& call) {
    bool ok = false;
    const qint64 id = call.params.value("id").toLongLong(&ok);
    Device* device = ok ? call.state.device(id) : nullptr;
    if (!device || device->userId != call.user->id || !device->signedIn()) {
        call.fail(404, QStringLiteral("No such device."));
        return nullptr;
    }
    return device;
}

// PATCH /devices/{id} {"name"}: 1 to 60 characters.
void renameDevice(Call& call) {
    Device* device = ownDevice(call);
    if (!device) return;
    const TextField name = textField(call.body, "name");
    const QString trimmed = name.value.value_or(QString()).trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 60)
        return call.fail(422, QStringLiteral("Give the device a name of at most 60 characters."),
                         Json{{"name", {"Give the device a name of at most 60 characters."}}});
    device->name = trimmed;
    call.reply(200, Json::object());
}

// DELETE /devices/{id}: another device of the caller's stops working at once. A device signs itself out
// with POST /auth/logout instead.
void signOutDevice(Call& call) {
    Device* device = ownDevice(call);
    if (!device) return;
    if (device->id == call.device->id)
        return call.fail(422, QStringLiteral("Sign this device out from its own settings."));
    call.state.revokeToken(*device);
    call.reply(200, Json::object());
}

// GET /devices/{id}/holds: the panic recordings the device is still sending (the server has no whole
// copy yet) and the big files of which no other device has a whole copy.
void holds(Call& call) {
    Device* device = ownDevice(call);
    if (!device) return;
    Json recordings = Json::array();
    for (const auto& [id, recording] : call.state.panicRecordings) {
        if (recording.deviceId != device->id) continue;
        qint64 bytes = 0;
        for (const auto& [n, segment] : recording.segments) bytes += segment.bytes.size();
        const User* owner = call.state.user(recording.ownerId);
        Json item{{"would_be_lost", !recording.ended},
                  {"bytes", bytes},
                  {"mine", recording.ownerId == call.user->id}};
        if (owner && recording.ownerId != call.user->id) item["owner"] = owner->username.toStdString();
        recordings.push_back(item);
    }
    Json seeds = Json::array();
    for (const auto& [transfer, holders] : call.state.seeds) {
        const auto mine = holders.find(device->id);
        if (mine == holders.end() || !mine->second.complete) continue;
        bool elsewhere = false;
        for (const auto& [deviceId, seed] : holders)
            if (deviceId != device->id && seed.complete) elsewhere = true;
        seeds.push_back(Json{{"would_be_lost", !elsewhere}, {"bytes", mine->second.bytes}, {"chat_id", mine->second.chatId}});
    }
    call.reply(200, Json{{"panic_recordings", recordings}, {"p2p_seeds", seeds}});
}

constexpr Route kRoutes[] = {
    {"PATCH", "/devices/{id}", Access::Authenticated, renameDevice},
    {"DELETE", "/devices/{id}", Access::Authenticated, signOutDevice},
    {"GET", "/devices/{id}/holds", Access::Authenticated, holds},
};

}  // namespace

void addLinkedDeviceRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
