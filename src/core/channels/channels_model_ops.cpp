// What followers and admins do to a channel's posts (views, votes, reactions, private replies, edits,
// comments, notifications, unfollowing) and how the owner and admins change the channel itself
// (settings, picture, deletion, admins, the verified tick).
#include <QPointer>
#include <stdexcept>

#include "core/channels/channel_key.h"
#include "core/channels/channels_model.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"

namespace {

constexpr const char* kNoKey = "This device doesn't have the channel key.";
constexpr const char* kNoAdminDevices = "The admins have no devices that can receive replies right now.";

// Not a server failure: the text is what the user reads, never "can't reach the server".
std::runtime_error noKey() {
    return std::runtime_error(kNoKey);
}

// Callers append their own suffix such as "/vote" or "/comments". Both ids are numbers, so nothing
// needs escaping: channel 7 and post 42 give "/channels/7/posts/42".
QString postPath(const ChannelInfo& channel, const ChannelPost& post) {
    return QStringLiteral("/channels/%1/posts/%2").arg(channel.id()).arg(post.id());
}

// GCC 12 cannot build JSON from braced literals inside a coroutine, so every body is made here.
Json seenBody(const ChannelInfo& channel, const QList<qint64>& ids) {
    Json list = Json::array();
    for (qint64 id : ids) list.push_back(id);
    Json body = Json::object();
    body["ids"] = std::move(list);
    // A reader who does not follow the channel has to present its code. Here it travels in the
    // body, where codeQuery puts it in the query string.
    if (!channel.following()) body["code"] = channel.code();
    return body;
}

Json voteBody(const ChannelInfo& channel, const ChannelPost& post, const QList<int>& options) {
    Json list = Json::array();
    for (int option : options) list.push_back(option);
    Json body = Json::object();
    body["options"] = std::move(list);
    // The poll of an encrypted channel sits inside the sealed content, so the vote itself has to
    // say whether several options are allowed.
    if (channel.encrypted()) body["multi"] = post.pollMulti();
    return body;
}

// Also serves as the building block for larger bodies: replyPayload and replyBody start from one
// entry and add the post id.
Json oneEntry(const char* key, const Json& value) {
    Json body = Json::object();
    body[key] = value;
    return body;
}

// The sealed text of an edited post: the content it had (its file name, its poll) with the new text.
Json editBody(const ChannelInfo& channel, const ChannelPost& post, const QString& text,
              const std::optional<QByteArray>& key) {
    if (!channel.encrypted()) return oneEntry("body", Json(text));
    // Works on a copy of the opened content, so every entry other than "t" goes back into the
    // sealed text unchanged and the caller's post is not altered.
    Json content = post.opened() && post.opened()->is_object() ? *post.opened() : Json::object();
    content["t"] = text;
    // The key is read without a test, so an encrypted channel must come with one; editPost throws
    // before calling when it is missing.
    return oneEntry("ciphertext", Json(ChannelKey::sealJson(*key, content)));
}

Json commentBody(const ChannelInfo& channel, const QString& text, const std::optional<QByteArray>& key) {
    if (!channel.encrypted()) return oneEntry("body", Json(text));
    // Has the same precondition as editBody: comment() has already refused an encrypted channel
    // without a key.
    return oneEntry("ciphertext", Json(ChannelKey::sealJson(*key, oneEntry("t", Json(text)))));
}

// Device id to identity key of the admins' devices; a repeated device keeps its last key.
QMap<qint64, QString> adminDevices(const Json& answer) {
    QMap<qint64, QString> devices;
    const Json* keys = json::find(answer, "keys");
    // An answer without a "keys" array gives an empty map, which replyPrivately turns into the
    // message about admin devices.
    if (!keys || !keys->is_array()) return devices;
    for (const Json& item : *keys) {
        if (!item.is_object()) continue;
        const std::optional<qint64> id = json::optInt(item, "device_id");
        const std::optional<QString> key = json::optString(item, "identity_key");
        // An entry lacking its id or its key, or with an empty key, is skipped alone; the other
        // devices can still receive the reply.
        if (id && key && !key->isEmpty()) devices.insert(*id, *key);
    }
    return devices;
}

// The post id is sealed together with the text, and replyBody repeats it outside the envelope,
// where the server can read it. Without a post both leave it out, and the reply concerns the
// channel as a whole.
Json replyPayload(const QString& text, const std::optional<ChannelPost>& post) {
    Json payload = oneEntry("t", Json(text));
    if (post) payload["post"] = post->id();
    return payload;
}

Json replyBody(const QString& envelope, const std::optional<ChannelPost>& post) {
    Json body = oneEntry("envelope", Json(envelope));
    if (post) body["post_id"] = post->id();
    return body;
}

// The change body in its fixed key order; throws when a new meta has to be sealed without the key.
Json changeBody(const ChannelInfo& channel, const ChannelChanges& c, const std::optional<QByteArray>& key) {
    Json body = Json::object();
    // These tests ask whether a value was given, not whether it is true: listed = false still
    // writes "listed": false, while an unset one writes nothing.
    if (c.listed) body["listed"] = *c.listed;
    if (c.interaction) body["interaction"] = *c.interaction;
    if (c.commentNames) body["comment_names"] = *c.commentNames;
    if (c.allowForward) body["allow_forward"] = *c.allowForward;
    if (c.adultsOnly) body["adults_only"] = *c.adultsOnly;
    if (channel.encrypted()) {
        // Name, description and website are sealed as one unit, so changing one means sealing all
        // three again, with the other two taken from the channel's record. The key is needed only
        // here; a change of the interaction alone goes through without it.
        if (c.name || c.description || c.website) {
            if (!key) throw noKey();
            Json meta = Json::object();
            meta["name"] = c.name.value_or(channel.name());
            meta["description"] = c.description.value_or(channel.description());
            meta["website"] = c.website.value_or(channel.website());
            body["meta"] = ChannelKey::sealJson(*key, meta);
        }
        // An encrypted channel takes no listing, and returning here leaves out category and
        // country too. If one of those was the only change, the body ends up empty and update()
        // sends nothing.
        body.erase("listed");
        return body;
    }
    // A public channel sends each text as its own plain field. An empty string counts as a given
    // value and is sent.
    if (c.name) body["name"] = *c.name;
    if (c.description) body["description"] = *c.description;
    if (c.website) body["website"] = *c.website;
    if (c.category) body["category"] = *c.category;
    if (c.country) body["country"] = *c.country;
    return body;
}

QStringList adminNames(const Json& answer) {
    QStringList names;
    if (const Json* list = json::find(answer, "admins"); list && list->is_array())
        for (const Json& item : *list) names.append(json::text(item));
    return names;
}

}  // namespace

// ---- Posts and comments ----

QCoro::Task<void> ChannelsModel::sawPosts(ChannelInfo channel, QList<qint64> postIds) {
    // Creates an empty set on the channel's first report. The reference is used only before the
    // first co_await, so it cannot outlive the model.
    QSet<qint64>& reported = reportedViews_[channel.id()];
    QList<qint64> fresh;
    for (qint64 id : postIds)
        if (!reported.contains(id)) {
            // Marked before the request goes out, so a second call made while this one waits does
            // not send the same ids. Repeats within one call drop out too: 5, 5, 7 leaves 5 and 7.
            reported.insert(id);
            fresh.append(id);
        }
    const QString path = channelPath(channel) + QLatin1String("/posts/seen");
    QPointer<ChannelsModel> self(this);
    // With 120 fresh ids this sends 50, 50 and 20, as mid() stops at the end of the list. With
    // none, no request is made.
    for (qsizetype start = 0; start < fresh.size(); start += kSeenChunk) {
        const Json body = seenBody(channel, fresh.mid(start, kSeenChunk));
        try {
            co_await api_.post(path, body);
        } catch (const std::exception&) {
            // A view report that did not arrive is not sent again.
        }
        // The model may be destroyed while the request is awaited, and the next round would reach
        // api_ through it.
        if (!self) co_return;
    }
}

QCoro::Task<ChannelPost> ChannelsModel::vote(ChannelInfo channel, ChannelPost post, QList<int> options) {
    const Json body = voteBody(channel, post, options);
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.put(postPath(channel, post) + QLatin1String("/vote"), body);
    const Json updated = json::optObject(answer, "post").value_or(Json::object());
    // With the model gone there are no keys to open the content with, so the record is returned
    // over the server's map as it came.
    if (!self) co_return ChannelPost(updated);
    // The parameter named post hides the method, hence this->, which picks the overload that opens
    // the content with the channel's key.
    co_return this->post(channel, updated);
}

QCoro::Task<ChannelPost> ChannelsModel::react(ChannelInfo channel, ChannelPost post, std::optional<QString> emoji) {
    const QString path = postPath(channel, post) + QLatin1String("/reaction");
    QPointer<ChannelsModel> self(this);
    Json answer;
    // Setting and removing use different verbs on the same path, and both answers are read for the
    // updated post in the same way.
    if (emoji) {
        const Json body = oneEntry("emoji", Json(*emoji));
        answer = co_await api_.put(path, body);
    } else {
        answer = co_await api_.del(path);
    }
    const Json updated = json::optObject(answer, "post").value_or(Json::object());
    if (!self) co_return ChannelPost(updated);
    co_return this->post(channel, updated);
}

// The reply is sealed to the admins' devices and not with the channel key, which followers may
// hold too. This applies to public channels as well. The device list is fetched anew for each
// reply.
QCoro::Task<void> ChannelsModel::replyPrivately(ChannelInfo channel, QString text, std::optional<ChannelPost> post) {
    const Json keys = co_await api_.get(channelPath(channel) + QLatin1String("/admin-keys"));
    const QMap<qint64, QString> devices = adminDevices(keys);
    // Stops before sealing, since an envelope for no devices could be opened by nobody.
    if (devices.isEmpty()) throw std::runtime_error(kNoAdminDevices);
    const QString envelope = Sealed::seal(replyPayload(text, post), devices);
    const Json body = replyBody(envelope, post);
    co_await api_.post(channelPath(channel) + QLatin1String("/replies"), body);
}

QCoro::Task<void> ChannelsModel::editPost(ChannelInfo channel, ChannelPost post, QString text) {
    const std::optional<QByteArray> key = keyOf(channel.id());
    // Checked before anything is sent, and editBody relies on it. A public channel passes without
    // a key.
    if (channel.encrypted() && !key) throw noKey();
    const Json body = editBody(channel, post, text, key);
    co_await api_.patch(postPath(channel, post), body);
}

QCoro::Task<void> ChannelsModel::deletePost(ChannelInfo channel, ChannelPost post) {
    QPointer<ChannelsModel> self(this);
    co_await api_.del(postPath(channel, post));
    // Forced, because a plain refresh within 5 s of the last good one would do nothing and leave
    // the list as it was before the deletion. A failed delete throws above, so no refresh follows
    // it.
    if (self) co_await refresh(true);
}

// Returns nothing and does not refresh, so a caller showing the comments has to read them again to
// see the new one.
QCoro::Task<void> ChannelsModel::comment(ChannelInfo channel, ChannelPost post, QString text) {
    const std::optional<QByteArray> key = keyOf(channel.id());
    if (channel.encrypted() && !key) throw noKey();
    const Json body = commentBody(channel, text, key);
    co_await api_.post(postPath(channel, post) + QLatin1String("/comments"), body);
}

QCoro::Task<void> ChannelsModel::deleteComment(ChannelInfo channel, ChannelPost post, ChannelComment comment) {
    co_await api_.del(postPath(channel, post) + QStringLiteral("/comments/%1").arg(comment.id()));
}

QCoro::Task<void> ChannelsModel::setNotify(ChannelInfo channel, bool on) {
    const Json body = oneEntry("notify", Json(on));
    QPointer<ChannelsModel> self(this);
    co_await api_.patch(channelPath(channel) + QLatin1String("/prefs"), body);
    if (self) co_await refresh(true);
}

// Leaves keys_ alone, unlike deleteChannel, which drops the channel's key.
QCoro::Task<void> ChannelsModel::unfollow(ChannelInfo channel) {
    QPointer<ChannelsModel> self(this);
    co_await api_.del(channelPath(channel) + QLatin1String("/follow"));
    if (self) co_await refresh(true);
}

// ---- Administration ----

QCoro::Task<void> ChannelsModel::update(ChannelInfo channel, ChannelChanges changes) {
    const Json body = changeBody(channel, changes, keyOf(channel.id()));
    // Nothing to change means neither a request nor a refresh.
    if (body.empty()) co_return;
    QPointer<ChannelsModel> self(this);
    co_await api_.patch(channelPath(channel), body);
    if (self) co_await refresh(true);
}

QCoro::Task<void> ChannelsModel::setPhoto(ChannelInfo channel, QByteArray bytes, QString fileName) {
    Api::UploadOptions options;
    options.field = QStringLiteral("photo");
    options.filename = fileName;
    if (channel.encrypted()) {
        const std::optional<QByteArray> key = keyOf(channel.id());
        if (!key) throw noKey();
        bytes = ChannelKey::sealBytes(*key, bytes);
        // The file name is sent outside the sealed bytes, so a fixed one replaces the user's own.
        options.filename = QStringLiteral("photo.bin");
    }
    QPointer<ChannelsModel> self(this);
    co_await api_.upload(channelPath(channel) + QLatin1String("/photo"), Api::FormFields(), bytes, options);
    if (!self) co_return;
    // The closing colon keeps channels apart: "photo:12:" does not match an entry of channel 123.
    // The pictures are dropped before the refresh, so a later request for one cannot be answered
    // with the old copy from memory.
    const QString prefix = QStringLiteral("photo:%1:").arg(channel.id());
    // The loop header has no increment because erase() already returns the next entry; stepping an
    // erased iterator would be invalid.
    for (auto it = bytesCache_.begin(); it != bytesCache_.end();)
        it = it.key().startsWith(prefix) ? bytesCache_.erase(it) : std::next(it);
    co_await refresh(true);
}

QCoro::Task<void> ChannelsModel::deleteChannel(ChannelInfo channel) {
    QPointer<ChannelsModel> self(this);
    co_await api_.del(channelPath(channel));
    if (!self) co_return;
    // Reached only once the server has deleted the channel; a failed request throws first and the
    // key is kept.
    keys_.erase(channel.id());
    co_await saveKeys();
    // Tested a second time because saving the keys is another wait during which the model can go
    // away.
    if (self) co_await refresh(true);
}

QCoro::Task<QStringList> ChannelsModel::addAdmin(ChannelInfo channel, QString username) {
    const Json body = oneEntry("username", Json(username));
    const Json answer = co_await api_.post(channelPath(channel) + QLatin1String("/admins"), body);
    co_return adminNames(answer);
}

QCoro::Task<QStringList> ChannelsModel::removeAdmin(ChannelInfo channel, QString username) {
    // The name becomes part of the path here, so it passes through Api::segment; addAdmin carries
    // it in the body instead.
    const QString path = channelPath(channel) + QLatin1String("/admins/") + Api::segment(username);
    const Json answer = co_await api_.del(path);
    co_return adminNames(answer);
}

QCoro::Task<Json> ChannelsModel::verificationStatus(ChannelInfo channel) {
    co_return co_await api_.get(channelPath(channel) + QLatin1String("/verification"));
}

QCoro::Task<Json> ChannelsModel::requestVerification(ChannelInfo channel, Json form) {
    // The form is sent as the caller built it, and the server's answer is handed back without
    // being interpreted.
    co_return co_await api_.post(channelPath(channel) + QLatin1String("/verification"), form);
}

QCoro::Task<Json> ChannelsModel::confirmVerification(ChannelInfo channel, QString code) {
    // This is the code the caller passes for the verification, not the channel's own code that
    // seenBody sends under the same key.
    const Json body = oneEntry("code", Json(code));
    co_return co_await api_.post(channelPath(channel) + QLatin1String("/verification/confirm"), body);
}
