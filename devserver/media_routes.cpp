// Media files: POST /media takes a multipart body with the chat id, the view-once mark and the sealed file,
// and answers its new id; GET /media/{id} gives the sealed bytes to a member of the file's chat. A status
// post's file ("status" = "1") has no chat: its uploader and the users of its audience may fetch it. An
// unknown id answers 404, a removed one (a view-once file every device acknowledged) 410.
#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// A status post's file: "audience" lists the user ids that may fetch it, "0" for nobody; without it the
// uploader's direct contacts may.
void uploadStatusMedia(Call& call, const FormPart* file, const std::optional<QByteArray>& audienceText) {
    if (!file) {
        Validation errors;
        errors.add("file", QStringLiteral("The file is missing."));
        return errors.fail(call);
    }
    if (file->data.size() > call.state.media.maxBytes)
        return call.fail(413, QStringLiteral("The file is too large."));
    MediaBlob blob;
    blob.bytes = file->data;
    blob.uploaderDeviceId = call.device->id;
    blob.statusOwner = call.user->id;
    if (audienceText) {
        QSet<qint64> ids;
        for (const QByteArray& item : audienceText->split(',')) {
            bool ok = false;
            const qint64 id = item.trimmed().toLongLong(&ok);
            if (!ok) return call.fail(422, QStringLiteral("The audience must list user ids."));
            if (id != 0) ids.insert(id);
        }
        blob.statusAudience = std::move(ids);
    }
    const QString id = call.state.media.add(std::move(blob));
    call.reply(200, Json{{"media_id", id.toStdString()}});
}

bool maySeeStatus(const DevState& state, const MediaBlob& blob, qint64 userId) {
    if (blob.statusOwner == userId) return true;
    if (blob.statusAudience) return blob.statusAudience->contains(userId);
    return shareDirectChat(state, blob.statusOwner, userId);
}

// POST /media: "chat_id" (a chat of the caller), "view_once" ("1" for view-once media) and the part "file".
void uploadMedia(Call& call) {
    const std::optional<std::vector<FormPart>> parts = formParts(call.request);
    if (!parts) return call.fail(415, QStringLiteral("The body must be multipart/form-data."));
    const FormPart* file = nullptr;
    QByteArray chatText, viewOnce, statusMark, audienceText;
    bool hasAudience = false;
    for (const FormPart& part : *parts) {
        if (part.name == "file" && part.isFile)
            file = &part;
        else if (part.name == "chat_id")
            chatText = part.data;
        else if (part.name == "view_once")
            viewOnce = part.data;
        else if (part.name == "status")
            statusMark = part.data;
        else if (part.name == "audience") {
            audienceText = part.data;
            hasAudience = true;
        }
    }
    if (statusMark == "1")
        return uploadStatusMedia(call, file, hasAudience ? std::optional(audienceText) : std::nullopt);
    Validation errors;
    bool ok = false;
    const qint64 chatId = chatText.toLongLong(&ok);
    if (!ok) errors.add("chat_id", QStringLiteral("The chat id must be a number."));
    if (!file) errors.add("file", QStringLiteral("The file is missing."));
    if (errors.hasErrors()) return errors.fail(call);
    if (file->data.size() > call.state.media.maxBytes)
        return call.fail(413, QStringLiteral("The file is too large."));
    Chat* chat = call.state.chat(chatId);
    if (!chat) return call.fail(404, QStringLiteral("Chat not found."));
    if (!chat->memberOf(call.user->id))
        return call.fail(403, QStringLiteral("You are not a member of this chat."));

    MediaBlob blob;
    blob.bytes = file->data;
    blob.chatId = chatId;
    blob.uploaderDeviceId = call.device->id;
    blob.viewOnce = viewOnce == "1";
    if (blob.viewOnce)
        for (const Device* device : call.state.chatDevices(*chat))
            if (device->id != call.device->id) blob.waitingDevices.insert(device->id);
    const QString id = call.state.media.add(std::move(blob));
    call.reply(200, Json{{"media_id", id.toStdString()}});
}

// GET /media/{id}: the sealed bytes.
void downloadMedia(Call& call) {
    const QString id = call.params.value(QStringLiteral("id"));
    if (call.state.media.gone(id)) return call.fail(410, QStringLiteral("This file is no longer available."));
    const MediaBlob* blob = call.state.media.find(id);
    if (blob && blob->statusOwner != 0) {
        if (!maySeeStatus(call.state, *blob, call.user->id)) return call.fail(404, QStringLiteral("File not found."));
        return call.responder.respond(200, blob->bytes, "application/octet-stream");
    }
    const Chat* chat = blob ? call.state.chat(blob->chatId) : nullptr;
    // A file of a chat the caller is not in is answered as unknown, so ids cannot be probed.
    if (!blob || !chat || !chat->memberOf(call.user->id))
        return call.fail(404, QStringLiteral("File not found."));
    call.responder.respond(200, blob->bytes, "application/octet-stream");
}

constexpr Route kRoutes[] = {
    {"POST", "/media", Access::Authenticated, uploadMedia},
    {"GET", "/media/{id}", Access::Authenticated, downloadMedia},
};

}  // namespace

void addMediaRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kRoutes);
}

}  // namespace dev
