// MLS: the device's MLS switch, its key packages and the per-chat ones, handing packages out for a chat's
// devices, and each chat's commits. A commit is accepted only against the group's current epoch (else
// 409); an accepted one goes to the chat's other devices as an "mlsc:" inbox item, and its Welcome to the
// added devices as "mlsw:". Chat routes name devices as the chat knows them: by their per-chat references
// in an anonymous chat. The server never looks inside the MLS messages.
#include <QDateTime>
#include <QSet>
#include <QUrlQuery>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// A base64 text field; absent when missing or not base64 (then `bad` is set when it was given at all).
struct Base64Field {
    std::optional<QString> value;
    bool bad = false;
};

Base64Field base64Field(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return {std::nullopt, true};
    const QString text = QString::fromStdString(it->get<std::string>());
    if (!isBase64(text)) return {std::nullopt, true};
    return {text, false};
}

// The base64 texts of a list field; nothing when the field is not a list of base64 texts.
std::optional<std::vector<QString>> base64List(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return std::nullopt;
    std::vector<QString> texts;
    for (const Json& value : *it) {
        if (!value.is_string()) return std::nullopt;
        const QString text = QString::fromStdString(value.get<std::string>());
        if (!isBase64(text)) return std::nullopt;
        texts.push_back(text);
    }
    return texts;
}

// The integers of a list field; nothing when the field is present but not a list of integers.
std::optional<QList<qint64>> idList(const Json& body, const char* key) {
    QList<qint64> ids;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return ids;
    if (!it->is_array()) return std::nullopt;
    for (const Json& value : *it) {
        if (!value.is_number_integer()) return std::nullopt;
        ids.append(value.get<qint64>());
    }
    return ids;
}

// GET /devices/current/mls
void showMls(Call& call) {
    call.reply(200, Json{{"enabled", call.state.mlsEnabled}, {"mls", call.device->mlsOn}});
}

// PUT /devices/current/mls {"on": bool}
void switchMls(Call& call) {
    auto it = call.body.find("on");
    if (it == call.body.end() || !it->is_boolean()) {
        Validation errors;
        errors.add("on", QStringLiteral("The on field must be true or false."));
        return errors.fail(call);
    }
    call.device->mlsOn = it->get<bool>();
    call.reply(200, Json::object());
}

// GET /devices/current/key-packages
void countKeyPackages(Call& call) {
    call.reply(200, Json{{"unused", static_cast<qint64>(call.device->keyPackages.size())},
                         {"last_resort", !call.device->lastResortPackage.isEmpty()}});
}

// POST /devices/current/key-packages {"packages": [base64], "last_resort"?: base64}
void uploadKeyPackages(Call& call) {
    const std::optional<std::vector<QString>> packages = base64List(call.body, "packages");
    const Base64Field lastResort = base64Field(call.body, "last_resort");
    Validation errors;
    if (!packages)
        errors.add("packages", QStringLiteral("The packages must be a list of base64 key packages."));
    if (lastResort.bad) errors.add("last_resort", QStringLiteral("The last-resort package must be base64."));
    if (errors.hasErrors()) return errors.fail(call);
    for (const QString& package : *packages) call.device->keyPackages.push_back(package);
    if (lastResort.value) call.device->lastResortPackage = *lastResort.value;
    call.reply(200, Json::object());
}

// POST /chats/{id}/key-packages/mine {"packages": [base64]}
void uploadChatKeyPackages(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const std::optional<std::vector<QString>> packages = base64List(call.body, "packages");
    if (!packages) {
        Validation errors;
        errors.add("packages", QStringLiteral("The packages must be a list of base64 key packages."));
        return errors.fail(call);
    }
    std::vector<QString>& mine = chat->chatKeyPackages[call.device->id];
    mine.insert(mine.end(), packages->begin(), packages->end());
    call.reply(200, Json::object());
}

// The next package of a device for the chat: a per-chat one, else an ordinary one, else its last-resort
// one (which stays); empty when it has none. An anonymous chat hands out per-chat packages only: the
// ordinary ones name the device itself.
QString claimPackage(Chat& chat, Device& device) {
    std::vector<QString>& perChat = chat.chatKeyPackages[device.id];
    if (chat.anonymous()) {
        if (perChat.empty()) return {};
        QString package = perChat.front();
        perChat.erase(perChat.begin());
        return package;
    }
    std::vector<QString>& pool = perChat.empty() ? device.keyPackages : perChat;
    if (pool.empty()) return device.lastResortPackage;
    QString package = pool.front();
    pool.erase(pool.begin());
    return package;
}

// POST /chats/{id}/key-packages {"device_ids": [ids]}: one package for each asked device of the chat;
// a device without one is listed without "package", a device outside the chat not at all. Devices are
// named as the chat knows them: per-chat references in an anonymous chat.
void claimKeyPackages(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    const std::optional<QList<qint64>> asked = idList(call.body, "device_ids");
    if (!asked) {
        Validation errors;
        errors.add("device_ids", QStringLiteral("The device ids must be a list of numbers."));
        return errors.fail(call);
    }
    Json packages = Json::array();
    for (Device* device : call.state.chatDevices(*chat)) {
        const qint64 ref = call.state.deviceRefIn(*chat, device->id);
        if (!asked->contains(ref)) continue;
        Json entry{{"device_id", ref}};
        const QString package = claimPackage(*chat, *device);
        if (!package.isEmpty()) entry["package"] = package.toStdString();
        packages.push_back(std::move(entry));
    }
    call.reply(200, Json{{"packages", std::move(packages)}});
}

InboxItem mlsItem(const Chat& chat, const ChatMember& sender, const QString& ciphertext, const char* kind) {
    InboxItem item;
    item.chatId = chat.id;
    item.messageId = QStringLiteral("mls-%1-%2-%3").arg(chat.id).arg(chat.mlsEpoch).arg(QLatin1String(kind));
    item.ciphertext = ciphertext;
    item.senderMemberId = sender.memberId;
    item.sentAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    return item;
}

// Sends an accepted commit to the group's other devices (the removed ones included) and its Welcome to
// the chat's devices it adds, then notes the group's new devices.
void fanOut(Call& call, Chat& chat, const QString& commit, const std::optional<QString>& welcome,
            const QList<qint64>& added, const QList<qint64>& removed) {
    const ChatMember& sender = *chat.memberOf(call.user->id);
    for (Device* device : call.state.chatDevices(chat)) {
        if (added.contains(device->id)) {
            if (welcome)
                call.state.queueItem(device->id,
                                     mlsItem(chat, sender, QStringLiteral("mlsw:") + *welcome, "w"));
        } else if (device->id != call.device->id && chat.mlsDevices.contains(device->id)) {
            call.state.queueItem(device->id, mlsItem(chat, sender, QStringLiteral("mlsc:") + commit, "c"));
        }
    }
    // Devices of people no longer in the chat learn of their own removal too.
    for (qint64 id : removed) {
        const Device* device = call.state.device(id);
        if (device && !chat.memberOf(device->userId) && chat.mlsDevices.contains(id))
            call.state.queueItem(id, mlsItem(chat, sender, QStringLiteral("mlsc:") + commit, "c"));
    }
    chat.mlsDevices.insert(call.device->id);
    for (qint64 id : added) chat.mlsDevices.insert(id);
    for (qint64 id : removed) chat.mlsDevices.remove(id);
}

// The device ids of the chat's devices that the chat knows by these numbers; unknown numbers are dropped.
QList<qint64> deviceIdsOf(Call& call, Chat& chat, const QList<qint64>& refs) {
    QList<qint64> ids;
    for (qint64 ref : refs)
        if (const Device* device = call.state.deviceByRef(chat, ref)) ids.append(device->id);
    return ids;
}

// The devices a commit removes: the chat's devices by these numbers, and the devices of people no longer
// in the chat that its group still holds.
QList<qint64> removedIdsOf(Call& call, Chat& chat, const QList<qint64>& refs) {
    QList<qint64> ids;
    for (qint64 ref : refs) {
        if (const Device* device = call.state.deviceByRef(chat, ref)) {
            ids.append(device->id);
        } else if (!chat.anonymous()) {
            if (chat.mlsDevices.contains(ref)) ids.append(ref);
        } else {
            for (const auto& [deviceId, known] : chat.chatRefs)
                if (known == ref && chat.mlsDevices.contains(deviceId)) ids.append(deviceId);
        }
    }
    return ids;
}

// POST /chats/{id}/mls/commit {"epoch", "commit", "welcome"?, "add_device_ids"?, "remove_device_ids"?};
// the devices are named as the chat knows them.
void postCommit(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    auto epoch = call.body.find("epoch");
    const Base64Field commit = base64Field(call.body, "commit");
    const Base64Field welcome = base64Field(call.body, "welcome");
    const std::optional<QList<qint64>> added = idList(call.body, "add_device_ids");
    const std::optional<QList<qint64>> removed = idList(call.body, "remove_device_ids");
    Validation errors;
    if (epoch == call.body.end() || !epoch->is_number_integer())
        errors.add("epoch", QStringLiteral("The epoch must be a number."));
    if (!commit.value) errors.add("commit", QStringLiteral("The commit must be base64."));
    if (welcome.bad || (added && !added->isEmpty() && !welcome.value))
        errors.add("welcome", QStringLiteral("An addition needs a base64 Welcome."));
    if (!added) errors.add("add_device_ids", QStringLiteral("The device ids must be a list of numbers."));
    if (!removed)
        errors.add("remove_device_ids", QStringLiteral("The device ids must be a list of numbers."));
    if (errors.hasErrors()) return errors.fail(call);
    if (epoch->get<qint64>() != chat->mlsEpoch)
        return call.fail(409, QStringLiteral("The group has moved to another epoch."));
    chat->mlsCommits.push_back(*commit.value);
    ++chat->mlsEpoch;
    fanOut(call, *chat, *commit.value, welcome.value, deviceIdsOf(call, *chat, *added),
           removedIdsOf(call, *chat, *removed));
    call.reply(200, Json::object());
}

// GET /chats/{id}/mls/commits?from=<epoch>: the accepted commits from that epoch on, in order.
void listCommits(Call& call) {
    Chat* chat = memberChat(call);
    if (!chat) return;
    bool ok = false;
    const qint64 from = QUrlQuery(QString::fromLatin1(call.request.query))
                            .queryItemValue(QStringLiteral("from"))
                            .toLongLong(&ok);
    if (!ok || from < 0) {
        Validation errors;
        errors.add("from", QStringLiteral("The from epoch must be a number."));
        return errors.fail(call);
    }
    Json commits = Json::array();
    for (auto i = static_cast<size_t>(from); i < chat->mlsCommits.size(); ++i)
        commits.push_back(Json{{"commit", chat->mlsCommits[i].toStdString()}});
    call.reply(200, Json{{"commits", std::move(commits)}});
}

constexpr Route kMlsRoutes[] = {
    {"GET", "/devices/current/mls", Access::Authenticated, showMls},
    {"PUT", "/devices/current/mls", Access::Authenticated, switchMls},
    {"GET", "/devices/current/key-packages", Access::Authenticated, countKeyPackages},
    {"POST", "/devices/current/key-packages", Access::Authenticated, uploadKeyPackages},
    {"POST", "/chats/{id}/key-packages/mine", Access::Authenticated, uploadChatKeyPackages},
    {"POST", "/chats/{id}/key-packages", Access::Authenticated, claimKeyPackages},
    {"POST", "/chats/{id}/mls/commit", Access::Authenticated, postCommit},
    {"GET", "/chats/{id}/mls/commits", Access::Authenticated, listCommits},
};

}  // namespace

void addMlsRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kMlsRoutes);
}

}  // namespace dev
