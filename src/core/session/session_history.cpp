// History to the user's own devices: the device history bundle, its sealed upload for one new device and
// its one-time import there; the plain-text export of a chat and the clearing of a chat on this device.
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/crypto/sealed.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr int kSendRounds = 5;
constexpr std::chrono::seconds kKeyWait{8};
constexpr qint64 kUploadLimit = 50'331'648;  // 48 MiB
constexpr std::chrono::seconds kDevicesReuse{30};
const QString kImportedMeta = QStringLiteral("history_imported");
// Shared history: entries looked at, the longest id taken and where a body is cut.
constexpr int kSharedLooked = 100;
constexpr qsizetype kSharedIdMax = 64;
constexpr qsizetype kSharedBodyMax = 4000;
const QString kServerCopy = QStringLiteral("/devices/current/history");
// The stored files that go along with a history over a direct link, at most this many bytes in all.
constexpr qint64 kDirectFilesBudget = 209'715'200;

QCoro::Task<std::optional<QByteArray>> bytesNow(QByteArray bytes) {
    co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> noBytes() {
    co_return std::nullopt;
}

qint64 wholeNumber(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    return value ? json::toInt(*value).value_or(0) : 0;
}

Json localOr(const Json& local, const char* key) {
    const Json* value = json::find(local, key);
    return value ? *value : Json();
}

// My member id in a chat record: the one this device noted, else the member the server marks as me.
std::optional<qint64> myMemberOf(const Json& chat) {
    const Json local = json::optObject(chat, "local").value_or(Json::object());
    if (const std::optional<qint64> noted = json::optInt(local, "my_member")) return noted;
    if (const Json* members = json::find(chat, "members"); members && members->is_array())
        for (const Json& member : *members)
            if (member.is_object() && json::flag(member, "you")) return json::optInt(member, "member_id");
    return std::nullopt;
}

Json encodeBundle(const Json& messages, const Json& locals, std::optional<qint64> leftOut) {
    Json bundle = Json::object();
    bundle["v"] = 1;
    bundle["messages"] = messages;
    bundle["locals"] = locals;
    if (leftOut) bundle["left_out"] = *leftOut;
    return bundle;
}

// The blobs of a history for a direct link: the bundle, then each stored file its messages refer to (once),
// in their order, while the files taken stay within the budget; a file too large for what is left is passed
// over and later smaller ones are still taken.
QCoro::Task<QList<BlobItem>> historyBlobs(QPointer<Session> self, QByteArray bundle) {
    QList<BlobItem> items;
    BlobItem history;
    history.what = QStringLiteral("history");
    history.data = [bundle] { return bytesNow(bundle); };
    items.append(std::move(history));
    const std::optional<Json> parsed = json::parse(bundle);
    const Json* messages = parsed ? json::find(*parsed, "messages") : nullptr;
    if (!messages || !messages->is_array()) co_return items;
    qint64 left = kDirectFilesBudget;
    QSet<QString> taken;
    for (const Json& row : *messages) {
        if (!self) co_return items;
        const std::optional<Json> media = json::optObject(row, "media");
        const std::optional<QString> mediaId = media ? json::optString(*media, "media_id") : std::nullopt;
        const std::optional<qint64> chatId = json::optInt(row, "chat_id");
        if (!mediaId || mediaId->isEmpty() || !chatId || taken.contains(*mediaId)) continue;
        taken.insert(*mediaId);
        // Only the size is kept here: the bytes are read again when their turn comes.
        const std::optional<QByteArray> stored = co_await self->store().file(*mediaId);
        if (!self) co_return items;
        if (!stored || stored->size() > left) continue;
        left -= stored->size();
        BlobItem file;
        file.what = QStringLiteral("file:") + *mediaId;
        file.meta = Json{{"chat", *chatId}};
        file.data = [self, id = *mediaId] { return self ? self->store().file(id) : noBytes(); };
        items.append(std::move(file));
    }
    co_return items;
}

}  // namespace

bool Session::disappears(const Json& row) {
    if (row.is_object() && row.contains("expires")) return true;
    if (wholeNumber(row, "rd") >= 1) return true;
    const std::optional<Json> media = json::optObject(row, "media");
    return media && json::flag(*media, "once");
}

QCoro::Task<QByteArray> Session::historyBundle(std::optional<qint64> maxBytes) {
    Json messages = Json::array();
    Json locals = Json::object();
    const std::vector<Json> chats = co_await store_.chats();
    for (const Json& chat : chats) {
        const std::optional<qint64> chatId = json::optInt(chat, "id");
        if (!chatId) continue;
        const Json local = json::optObject(chat, "local").value_or(Json::object());
        const Json policy = json::optObject(chat, "policy").value_or(Json::object());
        if (json::flag(local, "vault") || wholeNumber(policy, "disappearing_seconds") > 0 ||
            wholeNumber(policy, "read_disappear_seconds") > 0)
            continue;
        const std::vector<Json> rows = co_await store_.messagesOf(*chatId);
        const std::optional<qint64> me = myMemberOf(chat);
        for (const Json& row : rows) {
            if (json::flag(row, "pending") || json::flag(row, "failed") || disappears(row)) continue;
            // The receiving device tells my rows by their sender, so a row of mine names me.
            const Json* from = json::find(row, "from");
            if (me && json::flag(row, "mine") && (!from || from->is_null())) {
                Json named = row;
                named["from"] = *me;
                messages.push_back(std::move(named));
                continue;
            }
            messages.push_back(row);
        }
        locals[QString::number(*chatId).toStdString()] =
            Json{{"pins", localOr(local, "pins")}, {"pin_until", localOr(local, "pin_until")},
                 {"locations", localOr(local, "locations")}};
    }
    QByteArray bytes = json::dump(encodeBundle(messages, locals, std::nullopt));
    if (!maxBytes || bytes.size() <= *maxBytes) co_return bytes;

    std::vector<Json> sorted(messages.begin(), messages.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return json::string(a, "at") < json::string(b, "at");
    });
    const qint64 total = qint64(sorted.size());
    qint64 kept = total;
    qint64 length = bytes.size();
    while (length > *maxBytes && kept > 0) {
        kept = qint64(double(kept) * (double(*maxBytes) / double(length)) * 0.95);
        Json newest = Json::array();
        for (qint64 i = total - kept; i < total; ++i) newest.push_back(sorted[size_t(i)]);
        bytes = json::dump(encodeBundle(newest, locals, total - kept));
        length = bytes.size();
    }
    co_return bytes;
}

QCoro::Task<QMap<qint64, Json>> Session::myDevicesList(bool fresh) {
    if (!fresh && myDevices_ && myDevices_->first.secsTo(Clock::now()) < kDevicesReuse.count())
        co_return myDevices_->second;
    QPointer<Session> self(this);
    const Json answer = co_await api_->get(QStringLiteral("/devices"));
    if (!self) co_return {};
    QMap<qint64, Json> devices;
    const Json* list = json::find(answer, "devices");
    if (list && list->is_array()) {
        for (const Json& entry : *list) {
            const Json* id = json::find(entry, "id");
            if (!id || !id->is_number_integer()) continue;
            const qint64 deviceId = id->get<qint64>();
            if (deviceId == account_.deviceId()) continue;
            devices.insert(deviceId, entry);
        }
    }
    myDevices_ = std::make_pair(Clock::now(), devices);
    co_return devices;
}

QCoro::Task<bool> Session::isMyOtherDevice(qint64 deviceId) {
    const QMap<qint64, Json> devices = co_await myDevicesList(true);
    co_return devices.contains(deviceId);
}

QCoro::Task<void> Session::sendHistoryTo(qint64 deviceId) {
    if (deviceId == account_.deviceId()) co_return;
    QPointer<Session> self(this);
    for (int round = 0; round < kSendRounds; ++round) {
        const Json answer = co_await api_->get(QStringLiteral("/devices"));
        if (!self || disposed_) co_return;
        std::optional<Json> entry;
        if (const Json* list = json::find(answer, "devices"); list && list->is_array()) {
            for (const Json& item : *list) {
                const Json* id = json::find(item, "id");
                if (id && id->is_number_integer() && id->get<qint64>() == deviceId) {
                    entry = item;
                    break;
                }
            }
        }
        if (!entry) co_return;
        const std::optional<QString> identityKey = json::optString(*entry, "identity_key");
        if (!identityKey || identityKey->isEmpty()) {
            co_await sleepFor(kKeyWait);
            if (!self || disposed_) co_return;
            continue;
        }
        QByteArray bundle = co_await historyBundle(std::nullopt);
        if (!self || disposed_) co_return;
        // A direct link first: the bundle, then the stored files its messages refer to. Files travel only
        // this way; through the server the other device gets messages only.
        QList<BlobItem> items = co_await historyBlobs(self, bundle);
        if (!self || disposed_) co_return;
        bool delivered = false;
        try {
            delivered = co_await p2p().pushBlobs(deviceId, std::move(items));
        } catch (const std::exception&) {
        }
        if (!self || disposed_ || delivered) co_return;
        if (bundle.size() > kUploadLimit) {
            bundle = co_await historyBundle(kUploadLimit);
            if (!self || disposed_) co_return;
        }
        const auto [sealed, key] = Sealed::encryptBytes(bundle);
        QMap<qint64, QString> recipient;
        recipient.insert(deviceId, *identityKey);
        const QString envelope = Sealed::seal(Json{{"k", key.toStdString()}}, recipient);
        const QString path = QStringLiteral("/devices/%1/history").arg(deviceId);
        Api::FormFields fields;
        fields.append({QStringLiteral("sealed_key"), envelope});
        try {
            co_await api_->upload(path, fields, sealed);
        } catch (const ApiException& failure) {
            if (failure.status() != 409) throw;
        }
        co_return;
    }
}

QCoro::Task<void> Session::importHistory(Json payload) {
    QPointer<Session> self(this);
    const std::optional<Json> imported = co_await store_.meta(kImportedMeta);
    if (!self) co_return;
    if (!(imported && *imported == Json(true))) {
        // The envelope proves nothing about its sender: only a bundle that one of this account's own
        // devices put up is taken.
        const Json* from = json::find(payload, "from_device_id");
        if (!from || !from->is_number_integer()) co_return;
        const qint64 fromDevice = from->get<qint64>();
        const bool mine = co_await isMyOtherDevice(fromDevice);
        if (!self || !mine || !keys_) co_return;
        // ... and only one that this account approved to send this device its history.
        const bool approved = co_await historyTransfer().approvedFrom(fromDevice);
        if (!self || !approved) co_return;
        const std::optional<QString> envelope = json::optString(payload, "sealed_key");
        if (!envelope) co_return;
        const std::optional<Json> opened = Sealed::open(*envelope, account_.deviceId(), *keys_);
        const std::optional<QString> key = opened ? json::optString(*opened, "k") : std::nullopt;
        if (!key) co_return;
        const QByteArray sealed = co_await api_->download(kServerCopy);
        if (!self) co_return;
        QByteArray bundle = Sealed::decryptBytes(sealed, *key);
        co_await importBundle(std::move(bundle));
        if (!self) co_return;
    }
    try {
        co_await api_->del(kServerCopy);
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> Session::importBundle(QByteArray bytes) {
    const std::optional<Json> parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("The history is not a JSON object.");
    QPointer<Session> self(this);
    const Json bundle = *parsed;
    // Rows are taken only for chats the server lists me in, and a row is mine only when its sender is my
    // member in that chat: the bundle's own "mine" is not taken on its word.
    try {
        co_await refreshChats();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    QMap<qint64, std::optional<qint64>> myMembers;
    for (const ChatInfo& chat : chats_)
        if (const std::optional<qint64> chatId = chat.id()) myMembers.insert(*chatId, myMemberOf(chat.row()));
    qint64 stored = 0;
    if (const Json* messages = json::find(bundle, "messages"); messages && messages->is_array()) {
        for (const Json& message : *messages) {
            if (!message.is_object()) continue;
            const std::optional<QString> id = json::optString(message, "id");
            const Json* chat = json::find(message, "chat_id");
            if (!id || !chat || !chat->is_number_integer() || !myMembers.contains(chat->get<qint64>())) continue;
            const bool known = co_await store_.hasMessage(*id);
            if (!self) co_return;
            if (known) continue;
            Json row = message;
            row.erase("read_sent");
            const std::optional<qint64> me = myMembers.value(chat->get<qint64>());
            const Json* from = json::find(row, "from");
            row["mine"] = me && from && json::toInt(*from) == me;
            co_await store_.putMessage(row);
            if (!self) co_return;
            ++stored;
            const std::optional<Json> manifest = json::optObject(row, "bf");
            if (json::string(row, "kind") == QLatin1String("bigfile") && manifest)
                p2p().onManifest(chat->get<qint64>(), *manifest);
        }
    }
    co_await store_.setMeta(kImportedMeta, Json(true));
    if (!self) co_return;
    historyTransfer().imported();
    try {
        co_await refreshChats();
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    const QList<ChatInfo> chats = chats_;
    for (const ChatInfo& chat : chats) {
        const std::optional<qint64> chatId = chat.id();
        if (!chatId) continue;
        const std::vector<Json> newest = co_await store_.messagesOf(*chatId, 1);
        if (!self) co_return;
        if (newest.empty() || chat.local().contains("last_text")) continue;
        const Json& row = newest.back();
        const QString kind = json::string(row, "kind", QStringLiteral("text"));
        Json values{{"last_text", listLine(chat, kind, row).toStdString()},
                    {"last_at", json::find(row, "at") ? row["at"] : Json()}};
        co_await store_.setLocal(*chatId, values);
        if (!self) co_return;
    }
    co_await loadCachedChats();
    if (!self) co_return;
    if (stored > 0) {
        const qint64 leftOut = wholeNumber(bundle, "left_out");
        QString notice = QStringLiteral("Your history arrived from your other device (%1 %2)")
                             .arg(stored)
                             .arg(stored == 1 ? QStringLiteral("message") : QStringLiteral("messages"));
        notice += leftOut < 1 ? QStringLiteral(".")
                              : QStringLiteral(". The oldest %1 were too many to send through the server: they "
                                               "are still on that device.")
                                    .arg(leftOut);
        notice_ = notice;
    }
    notifyChanged();
}

QCoro::Task<QString> Session::exportText(qint64 chatId) {
    if (const std::optional<QString> reason = exportBlocked(chatId)) throw std::runtime_error(reason->toStdString());
    const std::optional<ChatInfo> chat = chatById(chatId);
    QString text = QStringLiteral("Quilvaret chat export: ") + (chat ? chat->name() : QString::number(chatId)) +
                   QStringLiteral("\n\n");
    const QList<Msg> shown = co_await messages(chatId);
    for (const Msg& message : shown) {
        const Json& row = message.row();
        const QDateTime parsed = QDateTime::fromString(json::string(row, "at"), Qt::ISODateWithMs);
        const QDateTime local = parsed.isValid() ? parsed.toLocalTime() : Clock::now();
        QString time = local.toString(Qt::ISODate).left(16);
        if (const qsizetype t = time.indexOf(QLatin1Char('T')); t >= 0) time[t] = QLatin1Char(' ');
        QString sender = QStringLiteral("Member");
        if (message.mine()) {
            sender = QStringLiteral("You");
        } else if (chat) {
            const Json* from = json::find(row, "from");
            for (const Member& member : chat->members()) {
                const Json* memberId = json::find(member.map(), "member_id");
                if (from && memberId && !from->is_null() && json::toInt(*from) && json::toInt(*memberId) == json::toInt(*from)) {
                    sender = member.name();
                    break;
                }
            }
        }
        QString content = json::string(row, "body");
        if (const std::optional<Json> media = json::optObject(row, "media"))
            content = QStringLiteral("[") + json::string(row, "kind", QStringLiteral("text")) + QStringLiteral(": ") +
                      json::string(*media, "name") + QStringLiteral("] ") + content;
        text += time + QLatin1Char(' ') + sender + QStringLiteral(": ") + content + QLatin1Char('\n');
    }
    co_return text;
}

QCoro::Task<void> Session::clearChat(qint64 chatId) {
    QPointer<Session> self(this);
    co_await store_.deleteMessagesOf(chatId);
    if (!self) co_return;
    const Json cleared{{"last_text", nullptr}, {"pins", nullptr}, {"unread", nullptr}};
    co_await store_.setLocal(chatId, cleared);
    if (!self) co_return;
    co_await loadCallLog();
    if (!self) co_return;
    co_await loadCachedChats();
    if (!self) co_return;
    notifyChanged();
}

// ---- Shared history from a member of a group ----

QCoro::Task<void> Session::onSharedHistory(qint64 fromDevice, std::optional<qint64> chatId, Json body) {
    if (!chatId) co_return;
    QPointer<Session> self(this);
    if (!chatById(*chatId)) {
        try {
            co_await refreshChats();
        } catch (const std::exception&) {
        }
        if (!self) co_return;
    }
    const std::optional<ChatInfo> chat = chatById(*chatId);
    const Json* byField = json::find(body, "by");
    const std::optional<qint64> by = byField ? json::toInt(*byField) : std::nullopt;
    if (!chat || chat->inVault() || !by) co_return;
    const QString mark = QStringLiteral("hist.%1.%2").arg(*chatId).arg(*by);
    const std::optional<Json> taken = co_await store_.meta(mark);
    if (!self || (taken && *taken == Json(true))) co_return;

    // The envelope does not prove who shared: the chat's key list must name the sending device as the
    // device of that member.
    const Json keys = co_await api_->get(QStringLiteral("/chats/%1/keys").arg(*chatId));
    if (!self) co_return;
    bool sharerSent = false;
    if (const Json* devices = json::find(keys, "devices"); devices && devices->is_array()) {
        for (const Json& device : *devices) {
            if (!device.is_object()) continue;
            const Json* id = json::find(device, "device_id");
            if (!id || json::toInt(*id) != fromDevice) continue;
            const Json* member = json::find(device, "member_id");
            sharerSent = member && json::toInt(*member) == by;
            break;
        }
    }
    if (!sharerSent) co_return;
    co_await store_.setMeta(mark, Json(true));
    if (!self) co_return;

    qint64 stored = 0;
    QString earliest;
    if (const Json* messages = json::find(body, "msgs"); messages && messages->is_array()) {
        int looked = 0;
        for (const Json& entry : *messages) {
            if (++looked > kSharedLooked) break;
            const std::optional<QString> id = json::optString(entry, "id");
            const std::optional<QString> at = json::optString(entry, "at");
            const std::optional<QString> text = json::optString(entry, "b");
            if (!id || !at || !text || id->size() > kSharedIdMax) continue;
            if (!QDateTime::fromString(*at, Qt::ISODateWithMs).isValid()) continue;
            const bool known = co_await store_.hasMessage(*id);
            if (!self) co_return;
            if (known) continue;
            const Json* sender = json::find(entry, "f");
            const std::optional<qint64> senderId = sender ? json::toInt(*sender) : std::nullopt;
            Json row{{"id", *id},
                     {"chat_id", *chatId},
                     {"mine", false},
                     {"kind", "text"},
                     {"body", text->left(kSharedBodyMax)},
                     {"from", senderId ? Json(*senderId) : Json()},
                     {"at", *at},
                     {"status", 0},
                     {"read_sent", true},
                     {"shared_by", *by}};
            co_await store_.putMessage(std::move(row));
            if (!self) co_return;
            ++stored;
            if (earliest.isEmpty() || *at < earliest) earliest = *at;
        }
    }
    if (stored == 0) co_return;

    QString sharer = QStringLiteral("Someone in the group");
    for (const Member& member : chat->members()) {
        const Json* memberId = json::find(member.map(), "member_id");
        if (memberId && json::toInt(*memberId) == by) {
            sharer = member.name();
            break;
        }
    }
    const QString line = sharer + QStringLiteral(" shared the last ") + QString::number(stored) + u' ' +
                         (stored == 1 ? QStringLiteral("message") : QStringLiteral("messages")) +
                         QStringLiteral(" from before you joined.");
    const QDateTime first = QDateTime::fromString(earliest, Qt::ISODateWithMs).addMSecs(-1).toUTC();
    Json system{{"id", QStringLiteral("shared-%1-%2").arg(*chatId).arg(*by)},
                {"chat_id", *chatId},
                {"mine", false},
                {"kind", "system"},
                {"plain", true},
                {"body", line},
                {"at", first.toString(Qt::ISODateWithMs)},
                {"status", 0}};
    co_await store_.putMessage(std::move(system));
    if (!self) co_return;
    notifyChanged();
}
