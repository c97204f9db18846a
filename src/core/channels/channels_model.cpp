/*
 * Keeps the account's channel list, the keys of its encrypted channels and the last post seen in
 * each, and makes the channel requests to the server. load() fills this state from the local
 * store; refresh() fetches the list, takes in keys sealed to this device, stores both and then
 * shares keys with the user's other devices. Records are built through info(), which opens
 * metadata with the keys held at that moment, so a new key must be in place before the list is
 * rebuilt. The coroutines hold a QPointer to the model and check it after a wait before touching
 * members.
 */
#include "core/channels/channels_model.h"

#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/channels/channel_key.h"
#include "core/crypto/sealed.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// The maps of a list under key; anything else in the list is left out.
QList<Json> mapsOf(const Json& answer, std::string_view key) {
    QList<Json> maps;
    const Json* list = json::find(answer, key);
    if (!list || !list->is_array()) return maps;
    for (const Json& item : *list)
        if (item.is_object()) maps.append(item);
    return maps;
}

Json listOf(const QList<Json>& maps) {
    Json list = Json::array();
    for (const Json& map : maps) list.push_back(map);
    return list;
}

// GCC 12 cannot brace-initialise JSON from literals inside a coroutine, so bodies are built here.
Json codeBody(const ChannelInfo& channel) {
    Json body = Json::object();
    body["code"] = channel.code();
    return body;
}

Json keyEnvelopeBody(const QString& envelope, const QList<qint64>& deviceIds) {
    Json ids = Json::array();
    for (qint64 id : deviceIds) ids.push_back(id);
    Json body = Json::object();
    body["envelope"] = envelope;
    body["device_ids"] = std::move(ids);
    return body;
}

Json keyPayload(const QByteArray& key) {
    Json payload = Json::object();
    payload["k"] = ChannelKey::encode(key);
    return payload;
}

// With a key, the name, description and website go into the sealed "meta" alone, and the body is
// returned before the plain fields. The listing, category and country are then left out as well,
// so the server is not told them.
Json createBody(const NewChannel& settings, const std::optional<QByteArray>& key) {
    Json body = Json::object();
    body["kind"] = settings.encrypted ? "encrypted" : "public";
    body["interaction"] = settings.interaction;
    body["comment_names"] = settings.commentNames;
    body["allow_forward"] = settings.allowForward;
    if (settings.adultsOnly) body["adults_only"] = true;
    if (key) {
        Json meta = Json::object();
        meta["name"] = settings.name;
        meta["description"] = settings.description;
        meta["website"] = settings.website;
        body["meta"] = ChannelKey::sealJson(*key, meta);
        return body;
    }
    body["name"] = settings.name;
    body["description"] = settings.description;
    body["listed"] = settings.listed;
    if (!settings.website.isEmpty()) body["website"] = settings.website;
    if (settings.category) body["category"] = *settings.category;
    if (settings.country) body["country"] = *settings.country;
    return body;
}

Json reportBody(const ChannelInfo& channel, const QString& reason) {
    Json body = Json::object();
    body["reason"] = reason;
    body["code"] = channel.code();
    return body;
}

// Negative when the clock has been set back since then, which makes a kept time look recent.
qint64 msSince(const QDateTime& then) {
    return then.msecsTo(Clock::now());
}

}  // namespace

// Both times start at the epoch, so the first unforced refresh is already past the gap and the
// device list counts as old.
ChannelsModel::ChannelsModel(Api& api, qint64 deviceId, LocalStore& store)
    : api_(api),
      store_(store),
      deviceId_(deviceId),
      lastRefresh_(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)),
      devicesAt_(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)) {}

QString ChannelsModel::server() const {
    return api_.base();
}

// Without a session the device id stands in. The prefix keeps it apart from an account id made of
// the same digits.
QString ChannelsModel::accountKey() const {
    if (session_) return session_->account().id();
    return QStringLiteral("device:%1").arg(deviceId_);
}

QString ChannelsModel::channelPath(const ChannelInfo& channel) {
    return QStringLiteral("/channels/%1").arg(channel.id());
}

// For a channel not followed, the code goes along with the request; for a followed one the query
// is empty and the path stays as it is.
QString ChannelsModel::codeQuery(const ChannelInfo& channel) {
    if (channel.following()) return QString();
    return Api::withQuery(QString(), {{QStringLiteral("code"), channel.code()}});
}

// ---- State ----

void ChannelsModel::notifyListeners() {
    if (!isDisposed()) emit changed();
}

void ChannelsModel::dispose() {
    SessionService::dispose();
    disconnect(this, &ChannelsModel::changed, nullptr, nullptr);
}

std::optional<ChannelInfo> ChannelsModel::byId(qint64 channelId) const {
    for (const ChannelInfo& channel : channels_)
        if (channel.id() == channelId) return channel;
    return std::nullopt;
}

// Returns a copy, so the key stays usable across a wait even if the map changes.
std::optional<QByteArray> ChannelsModel::keyOf(qint64 channelId) const {
    const auto it = keys_.find(channelId);
    return it == keys_.end() ? std::nullopt : std::optional<QByteArray>(it->second);
}

// The record is first built without metadata to learn its kind and id. With no key, or one that
// does not open "meta", the result is a locked record rather than an error.
ChannelInfo ChannelsModel::info(const Json& map) const {
    ChannelInfo record(map);
    if (!record.encrypted()) return record;
    const std::optional<QByteArray> key = keyOf(record.id());
    if (!key) return record;
    return ChannelInfo(map, ChannelKey::openJson(*key, json::optString(map, "meta")));
}

// Post ids are compared as growing numbers: seen 40 and last 42 is unread, and after markSeen()
// both are 42. A channel without posts counts as 0 and so is not unread, even if nothing was noted
// as seen.
bool ChannelsModel::unread(const ChannelInfo& channel) const {
    const auto it = seen_.find(channel.id());
    const qint64 seen = it == seen_.end() ? 0 : it->second;
    return channel.lastPostId().value_or(0) > seen && !channel.muted();
}

int ChannelsModel::unreadCount() const {
    return int(std::count_if(channels_.begin(), channels_.end(),
                             // the Channels tab lists only the channels one follows, owned or not
                             [this](const ChannelInfo& channel) { return channel.following() && unread(channel); }));
}

// ---- Load and refresh ----

QCoro::Task<void> ChannelsModel::load() {
    // The model may be destroyed during any of the three reads below, so it is checked after each
    // one.
    QPointer<ChannelsModel> self(this);
    const std::optional<Json> storedKeys = co_await store_.meta(QString::fromLatin1(kKeysMeta));
    if (!self) co_return;
    const std::optional<Json> storedSeen = co_await store_.meta(QString::fromLatin1(kSeenMeta));
    if (!self) co_return;
    const std::optional<Json> storedList = co_await store_.meta(QString::fromLatin1(kCacheMeta));
    if (!self) co_return;

    if (storedKeys && storedKeys->is_object())
        for (auto it = storedKeys->begin(); it != storedKeys->end(); ++it) {
            bool ok = false;
            const qint64 id = QString::fromStdString(it.key()).toLongLong(&ok);
            const std::optional<QByteArray> key =
                it.value().is_string() ? ChannelKey::decode(json::text(it.value())) : std::nullopt;
            // An entry with a bad id or a key text that does not decode to 32 bytes is passed
            // over, and the rest still load.
            if (ok && key) keys_[id] = *key;
        }
    if (storedSeen && storedSeen->is_object())
        for (auto it = storedSeen->begin(); it != storedSeen->end(); ++it) {
            bool ok = false;
            const qint64 id = QString::fromStdString(it.key()).toLongLong(&ok);
            const std::optional<qint64> postId = json::toInt(it.value());
            if (ok && postId) seen_[id] = *postId;
        }
    // Built after the keys are in, because info() needs them to open the stored metadata.
    QList<ChannelInfo> list;
    if (storedList && storedList->is_array())
        for (const Json& map : *storedList)
            if (map.is_object()) list.append(info(map));
    channels_ = std::move(list);
    notifyListeners();
}

// One refresh runs at a time. An unforced call returns at once during a run or within the gap
// after the last success. A forced call during a run asks for one more pass and waits for the
// whole run, because the pass under way may have fetched the list before the caller's change.
// Three forced calls during the same pass share one extra pass.
QCoro::Task<void> ChannelsModel::refresh(bool force) {
    if (refreshing_) {
        if (!force || !refreshDone_) co_return;
        refreshAgain_ = true;
        // A copy, since the member is reset before the waiters are resumed.
        const Completer<void> running = *refreshDone_;
        co_await running;
        co_return;
    }
    if (!force && msSince(lastRefresh_) < kRefreshGapMs) co_return;
    refreshing_ = true;
    refreshDone_.emplace();
    // This copy lets the waiters be released at the end even if the model, and the member with it,
    // has gone.
    Completer<void> done = *refreshDone_;
    QPointer<ChannelsModel> self(this);
    std::exception_ptr failure;
    do {
        // Cleared before the pass, so a request that arrives while it runs is still seen by the
        // loop's condition.
        refreshAgain_ = false;
        try {
            co_await refreshPass();
        } catch (...) {
            failure = std::current_exception();
        }
        // The loop's condition reads members, so a destroyed model has to leave before it.
        if (!self) break;
    } while (refreshAgain_ && !failure && !isDisposed());
    // The state is reset before done.complete(): a waiter that resumes and calls refresh() then
    // starts a new run instead of joining one that is over.
    if (self) {
        refreshing_ = false;
        refreshDone_.reset();
    }
    // Waiters are released normally even after a failure; the exception goes to the caller that
    // ran the passes.
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ChannelsModel::refreshPass() {
    QPointer<ChannelsModel> self(this);
    Json answer;
    try {
        answer = co_await api_.get(QStringLiteral("/channels"));
    } catch (const ApiException&) {
        // The old list stays, and lastRefresh_ is left alone so that the next unforced call is not
        // held back by this attempt. Other exceptions go on to refresh().
        co_return;
    }
    if (!self) co_return;
    const QList<Json> maps = mapsOf(answer, "channels");
    // Keys sealed to this device's identity key.
    for (const Json& map : maps) {
        if (!deviceKeys_) break;
        const ChannelInfo channel(map);
        // A key already held is kept and its envelope is not opened again.
        if (!channel.encrypted() || keys_.count(channel.id())) continue;
        const std::optional<QString> envelope = json::optString(map, "key_envelope");
        if (!envelope) continue;
        // An envelope that does not open, or holds no valid key text, leaves the channel locked;
        // the next pass tries again.
        const std::optional<Json> opened = Sealed::open(*envelope, deviceId_, *deviceKeys_);
        if (!opened) continue;
        const std::optional<QString> keyText = json::optString(*opened, "k");
        if (const std::optional<QByteArray> key = keyText ? ChannelKey::decode(*keyText) : std::nullopt)
            keys_[channel.id()] = *key;
    }
    co_await saveKeys();
    if (!self) co_return;

    QList<ChannelInfo> list;
    // A second walk over the maps, after the keys above were taken in, so a channel whose key has
    // just arrived is opened in this same pass.
    for (const Json& map : maps) list.append(info(map));
    // Latest post first, comparing the times as text. A channel without a post has an empty text
    // and goes last, and the stable sort keeps the server's order among equals.
    std::stable_sort(list.begin(), list.end(), [](const ChannelInfo& a, const ChannelInfo& b) {
        return a.lastPostAt().value_or(QString()) > b.lastPostAt().value_or(QString());
    });
    channels_ = list;
    if (isDisposed()) co_return;
    // The server's maps are stored as they came, so sealed metadata stays sealed in this cache and
    // load() opens it again with the keys. They are in the server's order, not the sorted one.
    co_await store_.setMeta(QString::fromLatin1(kCacheMeta), listOf(maps));
    if (!self) co_return;
    // Set after the writes, so a pass that failed on the way does not start the gap.
    lastRefresh_ = Clock::now();
    notifyListeners();
    // Detached, so the refresh does not wait for the uploads.
    runDetached(shareKeysWithMyDevices(channels_), "channel key sharing");
}

// Writes the whole key map each time, under the channel ids as text. That is why load() has to run
// before a first save: saving from an empty map would replace the stored keys.
QCoro::Task<void> ChannelsModel::saveKeys() {
    if (isDisposed()) co_return;
    Json map = Json::object();
    for (const auto& [id, key] : keys_) map[QString::number(id).toStdString()] = ChannelKey::encode(key);
    co_await store_.setMeta(QString::fromLatin1(kKeysMeta), std::move(map));
}

// The mark moves forward only: with 42 noted, a record whose last post is 40 changes nothing.
// Listeners hear of a change once it has been stored.
QCoro::Task<void> ChannelsModel::markSeen(ChannelInfo channel) {
    const std::optional<qint64> last = channel.lastPostId();
    if (!last) co_return;
    const auto it = seen_.find(channel.id());
    if (it != seen_.end() && it->second >= *last) co_return;
    // A missing mark already reads as 0 in unread(), so storing 0 or less would add nothing.
    if (it == seen_.end() && *last <= 0) co_return;
    // Set before the wait, so unread() is right at once and a second call for the same post
    // returns early.
    seen_[channel.id()] = *last;
    Json map = Json::object();
    for (const auto& [id, postId] : seen_) map[QString::number(id).toStdString()] = postId;
    QPointer<ChannelsModel> self(this);
    co_await store_.setMeta(QString::fromLatin1(kSeenMeta), std::move(map));
    if (self) notifyListeners();
}

// ---- Key sharing with my other devices ----

QCoro::Task<QList<Json>> ChannelsModel::myDevices() {
    // A copy: the task would move from the kept list.
    if (devices_ && msSince(devicesAt_) <= kDevicesMaxAgeMs) co_return QList<Json>(*devices_);
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(QStringLiteral("/devices"));
    QList<Json> devices = mapsOf(answer, "devices");
    // The answer is returned even when the model has gone; just the keeping of it is skipped.
    if (self) {
        devices_ = devices;
        devicesAt_ = Clock::now();
    }
    co_return devices;
}

// Sends the keys held here to the user's devices that lack them. It takes the list by value
// because it runs detached while channels_ may be replaced. An error ends the round and is logged;
// a later refresh starts it again.
QCoro::Task<void> ChannelsModel::shareKeysWithMyDevices(QList<ChannelInfo> channels) {
    QPointer<ChannelsModel> self(this);
    try {
        QList<ChannelInfo> candidates;
        for (const ChannelInfo& channel : channels)
            if (channel.encrypted() && keys_.count(channel.id())) candidates.append(channel);
        if (candidates.isEmpty()) co_return;

        const QList<Json> devices = co_await myDevices();
        if (!self) co_return;
        QList<qint64> order;
        QMap<qint64, QString> recipients;
        for (const Json& device : devices) {
            const std::optional<qint64> id = json::optInt(device, "id");
            const QString key = json::string(device, "identity_key");
            // A device without an identity key cannot be sealed to. For a repeated id the first
            // entry counts, which keeps the id list and the recipients in step.
            if (!id || key.isEmpty() || recipients.contains(*id)) continue;
            order.append(*id);
            recipients.insert(*id, key);
        }
        if (recipients.isEmpty()) co_return;

        for (const ChannelInfo& channel : candidates) {
            const QList<qint64> holders = channel.keyDevices();
            // With devices 3 and 5, holders 3, 5 and 9 mean nothing is sent, while holder 3 alone
            // means a new envelope. Without this check the key would go out after each refresh.
            if (std::all_of(order.begin(), order.end(), [&](qint64 id) { return holders.contains(id); }))
                continue;
            const std::optional<QByteArray> key = keyOf(channel.id());
            if (!key) continue;
            // Sealed for the whole device list, not just for those that lack the key, and the ids
            // sent along name the same devices.
            const QString envelope = Sealed::seal(keyPayload(*key), recipients);
            co_await api_.put(channelPath(channel) + QLatin1String("/key"), keyEnvelopeBody(envelope, order));
            if (!self) co_return;
        }
    } catch (const std::exception& error) {
        consoleLine("channel key sharing", errorText(error));
    }
}

// ---- Pictures and files ----

QCoro::Task<std::optional<QByteArray>> ChannelsModel::photo(ChannelInfo channel) {
    const std::optional<qint64> version = channel.photo();
    if (!version) co_return std::nullopt;
    // The version is part of the key, so a changed picture is downloaded anew: "photo:12:3"
    // becomes "photo:12:4".
    const QString cacheKey = QStringLiteral("photo:%1:%2").arg(channel.id()).arg(*version);
    if (const auto it = bytesCache_.constFind(cacheKey); it != bytesCache_.constEnd()) co_return *it;
    QPointer<ChannelsModel> self(this);
    try {
        QByteArray bytes = co_await api_.download(channelPath(channel) + QLatin1String("/photo") + codeQuery(channel));
        if (!self) co_return std::nullopt;
        if (channel.encrypted()) {
            const std::optional<QByteArray> key = keyOf(channel.id());
            const std::optional<QByteArray> opened = key ? ChannelKey::openBytes(*key, bytes) : std::nullopt;
            // Nothing is cached when the picture does not open, so a later call can succeed once
            // the key has arrived.
            if (!opened) co_return std::nullopt;
            bytes = *opened;
        }
        bytesCache_.insert(cacheKey, bytes);
        co_return bytes;
    } catch (const std::exception&) {
        // A picture is optional on screen: a failed download gives nothing here, whereas file()
        // lets the error reach its caller.
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QByteArray>> ChannelsModel::file(ChannelInfo channel, ChannelPost post) {
    // Two bare numbers, so a file's entry cannot meet a picture's, which begins with "photo:".
    const QString cacheKey = QStringLiteral("%1:%2").arg(channel.id()).arg(post.id());
    if (const auto it = bytesCache_.constFind(cacheKey); it != bytesCache_.constEnd()) co_return *it;
    QPointer<ChannelsModel> self(this);
    QByteArray bytes = co_await api_.download(channelPath(channel) + QStringLiteral("/posts/%1/image").arg(post.id()) +
                                              codeQuery(channel));
    if (!self) co_return std::nullopt;
    if (channel.encrypted()) {
        const std::optional<QByteArray> key = keyOf(channel.id());
        const std::optional<QByteArray> opened = key ? ChannelKey::openBytes(*key, bytes) : std::nullopt;
        // No key and bytes that do not open look the same to the caller: nothing, with no
        // exception.
        if (!opened) co_return std::nullopt;
        bytes = *opened;
    }
    // The size is that of the opened bytes. A larger file is returned but not kept, so opening it
    // again downloads it again.
    if (bytes.size() < kFileCacheLimit) bytesCache_.insert(cacheKey, bytes);
    co_return bytes;
}

// ---- Follow, create, directory, preview, link, report ----

QCoro::Task<ChannelInfo> ChannelsModel::follow(ChannelInfo channel) {
    QPointer<ChannelsModel> self(this);
    co_await api_.post(channelPath(channel) + QLatin1String("/follow"), codeBody(channel));
    if (!self) co_return channel;
    // Forced, because the gap could otherwise leave the list without the channel just followed.
    co_await refresh(true);
    if (!self) co_return channel;
    // If the refreshed list lacks the channel, the caller gets back the record it passed in.
    co_return byId(channel.id()).value_or(channel);
}

QCoro::Task<ChannelInfo> ChannelsModel::create(NewChannel settings) {
    // Made before the request, since the name and description are sealed with it in the body.
    const std::optional<QByteArray> key = settings.encrypted ? std::optional(ChannelKey::generate()) : std::nullopt;
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.post(QStringLiteral("/channels"), createBody(settings, key));
    const Json made = json::optObject(answer, "channel").value_or(Json::object());
    if (!self) co_return ChannelInfo(made);
    const std::optional<qint64> id = json::optInt(made, "id");
    if (key && id) {
        // Kept and saved before the refresh: from here on this key is what opens the channel, and
        // the refresh needs it to show the name.
        keys_[*id] = *key;
        co_await saveKeys();
        if (!self) co_return ChannelInfo(made);
    }
    co_await refresh(true);
    if (!self) co_return ChannelInfo(made);
    if (id)
        if (std::optional<ChannelInfo> listed = byId(*id)) co_return *listed;
    // Reached when the answer had no id or the list does not hold the channel yet; info() still
    // opens the metadata with the new key.
    co_return info(made);
}

QCoro::Task<QList<ChannelInfo>> ChannelsModel::directory(std::optional<QString> category, QString query) {
    Api::Query params;
    if (!query.isEmpty()) params.append({QStringLiteral("q"), query});
    if (category) params.append({QStringLiteral("category"), *category});
    Api::GetOptions options;
    options.query = params;
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(QStringLiteral("/channels/directory"), options);
    QList<ChannelInfo> found;
    // Opening metadata needs the model's keys, so without the model the records stay plain.
    for (const Json& map : mapsOf(answer, "channels")) found.append(self ? info(map) : ChannelInfo(map));
    co_return found;
}

// Fetches a channel by its code and, if it is encrypted, tries the link's key first and then the
// one held. Without a key that opens the metadata the locked record is returned. A failed request
// throws to the caller.
QCoro::Task<ChannelInfo> ChannelsModel::preview(ChannelLink link) {
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(QLatin1String("/channels/by-code/") + Api::segment(link.code()));
    const Json map = json::optObject(answer, "channel").value_or(Json::object());
    const ChannelInfo plain(map);
    if (!self || !plain.encrypted()) co_return plain;
    std::optional<QByteArray> key = link.keyBytes();
    if (!key) key = keyOf(plain.id());
    if (!key) co_return plain;
    std::optional<Json> opened = ChannelKey::openJson(*key, json::optString(map, "meta"));
    if (!opened) co_return plain;
    // Stored after it has opened the metadata, so a link with a wrong key cannot replace a good
    // one.
    keys_[plain.id()] = *key;
    co_await saveKeys();
    co_return ChannelInfo(map, std::move(opened));
}

// For an encrypted channel whose key is held, the link carries that key, so whoever gets the link
// can open the channel's metadata. Without the key the link has the code alone.
QString ChannelsModel::link(const ChannelInfo& channel) const {
    return ChannelLink::build(api_.base(), channel.code(),
                              channel.encrypted() ? keyOf(channel.id()) : std::nullopt);
}

QCoro::Task<Json> ChannelsModel::report(ChannelInfo channel, QString reason) {
    // The code goes in the body, so a channel can be reported without following it.
    co_return co_await api_.post(channelPath(channel) + QLatin1String("/report"), reportBody(channel, reason));
}
