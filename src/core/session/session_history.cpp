// History to the user's own devices: the device history bundle, its sealed upload for one new device and
// its one-time import there; the plain-text export of a chat and the clearing of a chat on this device.
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/crypto/sealed.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/base/worker.h"
#include "core/session/history_cut.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr int kSendRounds = 5;
constexpr std::chrono::seconds kKeyWait{8};
constexpr qint64 kUploadLimit = 50'331'648;  // 48 MiB
constexpr std::chrono::seconds kDevicesReuse{30};
const QString kImportedMeta = QStringLiteral("history_imported");
// Rows of a device history whose chats this device did not know yet, kept until the chat list loads.
const QString kAsideMeta = QStringLiteral("history_aside");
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

// One chat's stored rows as the store gave them, with what the bundle needs of the chat.
struct ChatRows {
    qint64 chatId = 0;
    std::optional<qint64> me;
    Json local;
    std::vector<Json> rows;
};

// The device bundle's messages and locals, and the bundle encoded whole.
struct DeviceBundle {
    Json messages = Json::array();
    Json locals = Json::object();
    QByteArray bytes;
};

// The rows that travel, each chat's oldest first, and the whole encoding. Runs on a worker: it has only
// the values it was given.
DeviceBundle buildDeviceBundle(std::vector<ChatRows> chats) {
    DeviceBundle built;
    for (ChatRows& chat : chats) {
        for (Json& row : chat.rows) {
            if (json::flag(row, "pending") || json::flag(row, "failed") || Session::disappears(row)) continue;
            // The receiving device tells my rows by their sender, so a row of mine names me.
            const Json* from = json::find(row, "from");
            if (chat.me && json::flag(row, "mine") && (!from || from->is_null())) row["from"] = *chat.me;
            built.messages.push_back(std::move(row));
        }
        built.locals[QString::number(chat.chatId).toStdString()] =
            Json{{"pins", localOr(chat.local, "pins")}, {"pin_until", localOr(chat.local, "pin_until")},
                 {"locations", localOr(chat.local, "locations")}};
    }
    built.bytes = json::dump(encodeBundle(built.messages, built.locals, std::nullopt));
    return built;
}

// The bundle within maxBytes: all messages by time, the newest kept, cut down while it is too long.
// Runs on a worker like the building.
QByteArray cutDeviceBundle(const Json& messages, const Json& locals, qint64 maxBytes, QByteArray whole) {
    if (whole.size() <= maxBytes) return whole;
    std::vector<Json> sorted(messages.begin(), messages.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return json::string(a, "at") < json::string(b, "at");
    });
    const qint64 total = qint64(sorted.size());
    auto encode = [&](qint64 dropped) {
        Json newest = Json::array();
        for (qint64 i = dropped; i < total; ++i) newest.push_back(sorted[size_t(i)]);
        return json::dump(encodeBundle(newest, locals, dropped));
    };
    return cutToNewest(total, maxBytes, std::move(whole), encode).bytes;
}

SealedHistory sealBundle(const QByteArray& bundle, qint64 deviceId, const QString& identityKey) {
    QMap<qint64, QString> recipient;
    recipient.insert(deviceId, identityKey);
    return sealHistory(bundle, recipient);
}

// While a direct link is tried, the share of the progress between from and to grows with the time the
// wait may take, so the bar keeps moving.
class WaitProgress : public QObject {
public:
    WaitProgress(std::function<void(double)> report, double from, double to, std::chrono::milliseconds most)
        : report_(std::move(report)), from_(from), to_(to), most_(most), started_(Clock::now()) {
        connect(&tick_, &ClockTimer::timeout, this, [this] {
            const double spent = double(started_.msecsTo(Clock::now())) / double(most_.count());
            report_(from_ + (to_ - from_) * std::clamp(spent, 0.0, 1.0));
            tick_.start(kTick);
        });
        report_(from_);
        tick_.start(kTick);
    }

private:
    static constexpr std::chrono::milliseconds kTick{500};
    std::function<void(double)> report_;
    double from_;
    double to_;
    std::chrono::milliseconds most_;
    QDateTime started_;
    ClockTimer tick_;
};

// The blobs of a history for a direct link: the bundle, then each stored file its messages refer to (once),
// in their order, while the files taken stay within the budget; a file too large for what is left is passed
// over and later smaller ones are still taken.
QCoro::Task<QList<BlobItem>> historyBlobs(QPointer<Session> self, QByteArray bundle, Json messages) {
    QList<BlobItem> items;
    BlobItem history;
    history.what = QStringLiteral("history");
    history.data = [bundle] { return bytesNow(bundle); };
    items.append(std::move(history));
    qint64 left = kDirectFilesBudget;
    QSet<QString> taken;
    for (const Json& row : messages) {
        if (!self) co_return items;
        const std::optional<Json> media = json::optObject(row, "media");
        const std::optional<QString> mediaId = media ? json::optString(*media, "media_id") : std::nullopt;
        const std::optional<qint64> chatId = json::optInt(row, "chat_id");
        if (!mediaId || mediaId->isEmpty() || !chatId || taken.contains(*mediaId)) continue;
        taken.insert(*mediaId);
        // Only the size is kept here: the bytes are read again when their turn comes.
        const std::optional<QByteArray> stored = co_await self->store().fileFor(*mediaId, *chatId);
        if (!self) co_return items;
        if (!stored || stored->size() > left) continue;
        left -= stored->size();
        BlobItem file;
        file.what = QStringLiteral("file:") + *mediaId;
        file.meta = Json{{"chat", *chatId}};
        file.data = [self, id = *mediaId, chat = *chatId] {
            return self ? self->store().fileFor(id, chat) : noBytes();
        };
        items.append(std::move(file));
    }
    co_return items;
}

// Every stored row of every chat that may travel, read on this thread (the store is this thread's), chat
// by chat with a turn of the event loop in between.
QCoro::Task<std::vector<ChatRows>> historyRows(QPointer<Session> self, std::function<void(double)> progress) {
    std::vector<ChatRows> out;
    if (!self) co_return out;
    const std::vector<Json> chats = co_await self->store().chats();
    size_t done = 0;
    for (const Json& chat : chats) {
        if (done > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self) co_return out;
        ++done;
        const std::optional<qint64> chatId = json::optInt(chat, "id");
        if (!chatId) continue;
        const Json local = json::optObject(chat, "local").value_or(Json::object());
        const Json policy = json::optObject(chat, "policy").value_or(Json::object());
        if (json::flag(local, "vault") || wholeNumber(policy, "disappearing_seconds") > 0 ||
            wholeNumber(policy, "read_disappear_seconds") > 0)
            continue;
        std::vector<Json> rows = co_await self->store().messagesOf(*chatId, LocalStore::kAllRows);
        out.push_back(ChatRows{*chatId, myMemberOf(chat), local, std::move(rows)});
        if (progress) progress(double(done) / double(chats.size()));
    }
    co_return out;
}

constexpr double kDeviceFound = Session::kHistoryDeviceFound;
constexpr double kRowsRead = Session::kHistoryRowsRead;
constexpr double kBuilt = Session::kHistoryBuilt;
constexpr double kDirectTried = Session::kHistoryDirectTried;
constexpr double kSealed = Session::kHistorySealed;
constexpr double kUploaded = 0.95;

}  // namespace

bool Session::disappears(const Json& row) {
    if (row.is_object() && row.contains("expires")) return true;
    if (wholeNumber(row, "rd") >= 1) return true;
    const std::optional<Json> media = json::optObject(row, "media");
    return media && json::flag(*media, "once");
}

QCoro::Task<QByteArray> Session::historyBundle(std::optional<qint64> maxBytes) {
    QPointer<Session> self(this);
    // Tasks are made outside the co_await expressions: GCC 12 mishandles temporaries inside one.
    QCoro::Task<std::vector<ChatRows>> reading = historyRows(self, {});
    std::vector<ChatRows> chats = co_await std::move(reading);
    if (!self) co_return {};
    auto build = [chats = std::move(chats)]() mutable { return buildDeviceBundle(std::move(chats)); };
    DeviceBundle built = co_await worker::run(std::move(build));
    if (!maxBytes) co_return built.bytes;
    auto cut = [built = std::move(built), limit = *maxBytes]() mutable {
        return cutDeviceBundle(built.messages, built.locals, limit, std::move(built.bytes));
    };
    co_return co_await worker::run(std::move(cut));
}

QCoro::Task<QMap<qint64, Json>> Session::myDevicesList(bool fresh) {
    if (!fresh && myDevices_ && myDevices_->first.secsTo(Clock::now()) < kDevicesReuse.count())
        co_return QMap<qint64, Json>(myDevices_->second);  // a copy: the task would move from the kept map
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

QCoro::Task<void> Session::sendHistoryTo(qint64 deviceId, std::function<void(double)> progress) {
    if (deviceId == account_.deviceId()) co_return;
    // The progress only ever grows.
    const std::function<void(double)> report = [progress, told = std::make_shared<double>(0)](double fraction) {
        if (!progress || fraction <= *told) return;
        *told = fraction;
        progress(fraction);
    };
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
        report(kDeviceFound);
        // Tasks are made outside the co_await expressions: GCC 12 mishandles temporaries inside one.
        std::function<void(double)> readProgress = [report](double fraction) {
            report(kDeviceFound + (kRowsRead - kDeviceFound) * fraction);
        };
        QCoro::Task<std::vector<ChatRows>> reading = historyRows(self, std::move(readProgress));
        std::vector<ChatRows> chats = co_await std::move(reading);
        if (!self || disposed_) co_return;
        report(kRowsRead);
        // Encoding and sealing take long for a large history: they run on a worker while the window goes on.
        auto build = [chats = std::move(chats)]() mutable { return buildDeviceBundle(std::move(chats)); };
        DeviceBundle built = co_await worker::run(std::move(build));
        if (!self || disposed_) co_return;
        report(kBuilt);
        // A direct link first: the bundle, then the stored files its messages refer to. Files travel only
        // this way; through the server the other device gets messages only.
        QCoro::Task<QList<BlobItem>> offering = historyBlobs(self, built.bytes, built.messages);
        QList<BlobItem> items = co_await std::move(offering);
        if (!self || disposed_) co_return;
        bool delivered = false;
        {
            const WaitProgress waiting(report, kBuilt, kDirectTried, P2PManager::kLinkWait);
            try {
                delivered = co_await p2p().pushBlobs(deviceId, std::move(items));
            } catch (const std::exception&) {
            }
        }
        if (!self || disposed_) co_return;
        if (delivered) {
            report(1);
            co_return;
        }
        report(kDirectTried);
        // Through the server the bundle is cut to the upload limit, then sealed for the one device.
        auto seal = [built = std::move(built), target = deviceId, key = *identityKey]() mutable {
            const QByteArray bundle = cutDeviceBundle(built.messages, built.locals, kUploadLimit, std::move(built.bytes));
            return sealBundle(bundle, target, key);
        };
        const SealedHistory sealed = co_await worker::run(std::move(seal));
        if (!self || disposed_) co_return;
        report(kSealed);
        const QString path = QStringLiteral("/devices/%1/history").arg(deviceId);
        Api::FormFields fields;
        fields.append({QStringLiteral("sealed_key"), sealed.envelope});
        Api::UploadOptions options;
        const qint64 total = std::max<qint64>(1, sealed.bytes.size());
        // The last step is the server's answer after the last byte.
        options.onProgress = [report, total](qint64 sent) {
            report(kSealed + (kUploaded - kSealed) * std::clamp(double(sent) / double(total), 0.0, 1.0));
        };
        try {
            QCoro::Task<Json> uploading = api_->upload(path, fields, sealed.bytes, std::move(options));
            co_await std::move(uploading);
        } catch (const ApiException& failure) {
            if (failure.status() != 409) throw;
        }
        report(1);
        co_return;
    }
}

QCoro::Task<void> Session::importHistory(Json payload) {
    QPointer<Session> self(this);
    const std::optional<Json> imported = co_await store_.meta(kImportedMeta);
    if (!self) co_return;
    if (!(imported && *imported == Json(true))) {
        // The envelope proves nothing about its sender: only a bundle that this account approved one of its
        // own devices to send is taken. When the server names the sending device, it must be that one.
        bool approved = false;
        if (const Json* from = json::find(payload, "from_device_id"); from && !from->is_null()) {
            if (!from->is_number_integer()) co_return;
            const qint64 fromDevice = from->get<qint64>();
            const bool mine = co_await isMyOtherDevice(fromDevice);
            if (!self || !mine) co_return;
            approved = co_await historyTransfer().approvedFrom(fromDevice);
        } else {
            approved = co_await historyTransfer().approvedAtAll();
        }
        if (!self || !approved || !keys_) co_return;
        const std::optional<QString> envelope = json::optString(payload, "sealed_key");
        if (!envelope) co_return;
        const std::optional<Json> opened = Sealed::open(*envelope, account_.deviceId(), *keys_);
        const std::optional<QString> key = opened ? json::optString(*opened, "k") : std::nullopt;
        if (!key) co_return;
        const QByteArray sealed = co_await api_->download(kServerCopy);
        if (!self) co_return;
        auto decrypt = [sealed, key = *key] { return Sealed::decryptBytes(sealed, key); };
        QByteArray bundle = co_await worker::run(std::move(decrypt));
        if (!self) co_return;
        // Rows that could not be placed yet are kept on this device, so the server's copy may go.
        co_await importBundle(std::move(bundle));
        if (!self) co_return;
    }
    try {
        co_await api_->del(kServerCopy);
    } catch (const std::exception&) {
    }
}

QCoro::Task<Session::HistoryPlaced> Session::importBundle(QByteArray bytes) {
    QPointer<Session> self(this);
    auto parse = [bytes = std::move(bytes)] { return json::parse(bytes); };
    std::optional<Json> parsed = co_await worker::run(std::move(parse));
    if (!parsed || !parsed->is_object()) throw std::runtime_error("The history is not a JSON object.");
    if (!self) co_return {};
    Json rows = Json::array();
    if (const Json* messages = json::find(*parsed, "messages"); messages && messages->is_array())
        rows = std::move((*parsed)["messages"]);
    QCoro::Task<HistoryPlaced> placing = placeHistory(std::move(rows), wholeNumber(*parsed, "left_out"), true);
    co_return co_await std::move(placing);
}

QCoro::Task<void> Session::placeAsideHistory() {
    co_await placeHistory(Json::array(), 0, false);
}

QCoro::Task<Session::HistoryPlaced> Session::placeHistory(Json rows, qint64 leftOut, bool refresh) {
    QPointer<Session> self(this);
    HistoryPlaced placed;
    // One placing at a time is enough: the chat list loading during this one starts none.
    struct Placing {
        QPointer<Session> session;
        explicit Placing(Session* s) : session(s) { session->placingHistory_ = true; }
        ~Placing() {
            if (session) session->placingHistory_ = false;
        }
    } placing(this);
    // Rows are taken only for chats the server lists me in, and a row is mine only when its sender is my
    // member in that chat: the bundle's own "mine" is not taken on its word. Without the list, the rows of
    // chats this device does not know yet wait for it.
    bool listed = true;
    if (refresh) {
        try {
            co_await refreshChats();
        } catch (const std::exception&) {
            listed = false;
        }
        if (!self) co_return placed;
    }
    const std::optional<Json> aside = co_await store_.meta(kAsideMeta);
    if (!self) co_return placed;
    qint64 placedBefore = 0;
    if (aside && aside->is_object()) {
        if (const Json* waiting = json::find(*aside, "messages"); waiting && waiting->is_array())
            for (const Json& row : *waiting) rows.push_back(row);
        leftOut = std::max(leftOut, wholeNumber(*aside, "left_out"));
        placedBefore = wholeNumber(*aside, "placed");
    }
    struct Target {
        std::optional<qint64> me;
        bool hidden = false;
    };
    QMap<qint64, Target> targets;
    for (const ChatInfo& chat : chats_)
        if (const std::optional<qint64> chatId = chat.id()) targets.insert(*chatId, {myMemberOf(chat.row()), chat.inVault()});
    Json keep = Json::array();
    QSet<QString> kept;
    // The newest time of the rows sealed into each hidden chat, for its list line.
    QMap<qint64, QString> newestHidden;
    for (Json& message : rows) {
        if (!message.is_object()) continue;
        const std::optional<QString> id = json::optString(message, "id");
        const Json* chat = json::find(message, "chat_id");
        if (!id || !chat || !chat->is_number_integer()) continue;
        const qint64 chatId = chat->get<qint64>();
        const auto target = targets.constFind(chatId);
        if (target == targets.constEnd()) {
            if (listed) {
                ++placed.dropped;
            } else if (!kept.contains(*id)) {
                kept.insert(*id);
                keep.push_back(std::move(message));
                ++placed.aside;
            }
            continue;
        }
        const bool known = co_await store_.hasMessage(*id);
        if (!self) co_return placed;
        if (known) continue;
        Json row = std::move(message);
        row.erase("read_sent");
        const Json* from = json::find(row, "from");
        row["mine"] = target->me && from && json::toInt(*from) == target->me;
        if (target->hidden) {
            // A chat hidden on this device keeps its rows in the vault, like every row it receives.
            if (!vaultPub_) {
                ++placed.dropped;
                continue;
            }
            const QString at = json::string(row, "at");
            if (at > newestHidden.value(chatId)) newestHidden.insert(chatId, at);
            co_await store_.putMessage(std::move(row), *vaultPub_);
            if (!self) co_return placed;
            ++placed.stored;
            continue;
        }
        co_await store_.putMessage(row);
        if (!self) co_return placed;
        ++placed.stored;
        const std::optional<Json> manifest = json::optObject(row, "bf");
        if (json::string(row, "kind") == QLatin1String("bigfile") && manifest) p2p().onManifest(chatId, *manifest);
    }
    if (placed.dropped > 0)
        consoleLine("history import", QStringLiteral("%1 %2 of chats no longer listed left out")
                                          .arg(placed.dropped)
                                          .arg(placed.dropped == 1 ? QStringLiteral("message")
                                                                   : QStringLiteral("messages")));
    const bool done = keep.empty();
    if (!done) {
        Json waiting{{"messages", std::move(keep)}, {"left_out", leftOut}, {"placed", placedBefore + placed.stored}};
        co_await store_.setMeta(kAsideMeta, std::move(waiting));
        if (!self) co_return placed;
        historyAside_ = true;
    } else {
        if (aside) {
            co_await store_.setMeta(kAsideMeta, Json());
            if (!self) co_return placed;
        }
        historyAside_ = false;
        co_await store_.setMeta(kImportedMeta, Json(true));
        if (!self) co_return placed;
        historyTransfer().imported();
    }

    const QList<ChatInfo> chats = chats_;
    for (const ChatInfo& chat : chats) {
        const std::optional<qint64> chatId = chat.id();
        if (!chatId || chat.local().contains("last_text")) continue;
        Json values;
        if (chat.inVault()) {
            // A hidden chat's line never shows its messages.
            const auto newest = newestHidden.constFind(*chatId);
            if (newest == newestHidden.constEnd()) continue;
            values = Json{{"last_text", "Hidden"}, {"last_at", newest->toStdString()}};
        } else {
            const std::vector<Json> newest = co_await store_.messagesOf(*chatId, 1);
            if (!self) co_return placed;
            if (newest.empty()) continue;
            const Json& row = newest.back();
            const QString kind = json::string(row, "kind", QStringLiteral("text"));
            values = Json{{"last_text", listLine(chat, kind, row).toStdString()},
                          {"last_at", json::find(row, "at") ? row["at"] : Json()}};
        }
        co_await store_.setLocal(*chatId, std::move(values));
        if (!self) co_return placed;
    }
    co_await loadCachedChats();
    if (!self) co_return placed;
    const qint64 total = placedBefore + placed.stored;
    if (done && total > 0) {
        QString notice = QStringLiteral("Your history arrived from your other device (%1 %2)")
                             .arg(total)
                             .arg(total == 1 ? QStringLiteral("message") : QStringLiteral("messages"));
        notice += leftOut < 1 ? QStringLiteral(".")
                              : QStringLiteral(". The oldest %1 were too many to send through the server: they "
                                               "are still on that device.")
                                    .arg(leftOut);
        notice_ = notice;
    }
    notifyChanged();
    co_return placed;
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
