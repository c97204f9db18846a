// The channel content calls of the channels model: posts, publishing, comments, private replies, admins.
#include <QPointer>
#include <QUrl>
#include <stdexcept>

#include "core/channels/channel_key.h"
#include "core/channels/channels_model.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"

namespace {

constexpr const char* kNoKey = "This device doesn't have the channel key.";
// Converted with QString::fromLatin1 where it is used, so this text and the next must stay within
// Latin-1; a typographic apostrophe would come out garbled.
constexpr const char* kUnopenedComment = "Can't open this comment on this device.";
constexpr const char* kUnopenedReply = "This reply was sealed before this device joined.";

// A channel that isn't followed is asked for with its code as a further query entry. For a
// followed one without other entries options.query stays unset rather than being set to an empty
// list.
Api::GetOptions codeOption(const ChannelInfo& channel, Api::Query query = {}) {
    if (!channel.following()) query.append({QStringLiteral("code"), channel.code()});
    Api::GetOptions options;
    if (!query.isEmpty()) options.query = query;
    return options;
}

// A missing key or a value that is no list gives an empty list, and items that are no objects are
// dropped, so callers can read fields without checking the shape again.
QList<Json> mapsUnder(const Json& answer, std::string_view key) {
    QList<Json> maps;
    const Json* list = json::find(answer, key);
    if (list && list->is_array())
        for (const Json& item : *list)
            if (item.is_object()) maps.append(item);
    return maps;
}

Json stringList(const QStringList& texts) {
    Json list = Json::array();
    for (const QString& text : texts) list.push_back(text);
    return list;
}

// The request body of a new post; the sealed content for an encrypted channel.
Json postBody(const ChannelInfo& channel, const std::optional<QByteArray>& key,
              const std::optional<QDateTime>& publishAt, const QString& text, const NewPost& extra) {
    // The key is dereferenced below without a test, so for an encrypted channel the caller must
    // have made sure it is there.
    Json body = Json::object();
    body["kind"] = extra.kind;
    // Converted to UTC first so that the text doesn't depend on the device's time zone: 10:00 at
    // UTC+2 is sent as 08:00:00.000Z.
    if (publishAt) body["publish_at"] = publishAt->toUTC().toString(Qt::ISODateWithMs);
    const bool poll = extra.kind == QLatin1String("poll");
    const QStringList options = extra.pollOptions.value_or(QStringList());
    if (channel.encrypted()) {
        Json content = Json::object();
        content["t"] = text;
        if (extra.fileName) content["fn"] = *extra.fileName;
        if (poll) {
            Json sealedPoll = Json::object();
            sealedPoll["q"] = extra.pollQuestion.value_or(QString());
            sealedPoll["o"] = stringList(options);
            sealedPoll["multi"] = extra.pollMulti;
            content["poll"] = std::move(sealedPoll);
        }
        body["ciphertext"] = ChannelKey::sealJson(*key, content);
        // Only the number of options travels outside the ciphertext; the question and the option
        // texts are sealed in content.
        if (poll) body["poll_options"] = options.size();
        return body;
    }
    if (!text.isEmpty()) body["body"] = text;
    if (poll) {
        Json plainPoll = Json::object();
        plainPoll["question"] = extra.pollQuestion.value_or(QString());
        plainPoll["options"] = stringList(options);
        plainPoll["multi"] = extra.pollMulti;
        body["poll"] = std::move(plainPoll);
    }
    // Reached for plain channels only. An encrypted one has returned above with the name sealed as
    // "fn".
    if (extra.fileName) body["file_name"] = *extra.fileName;
    return body;
}

// The form fields of a multipart post: the body's entries that are neither maps nor lists, as text.
Api::FormFields formFields(const Json& body) {
    Api::FormFields fields;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (!it.value().is_object() && !it.value().is_array())
            fields.append({QString::fromStdString(it.key()), json::text(it.value())});
    return fields;
}

}  // namespace

// Without a ciphertext or a key the post is still built from its map, just with no opened content,
// so it keeps its place in the list.
ChannelPost ChannelsModel::post(const ChannelInfo& channel, const Json& map) const {
    const std::optional<QString> ciphertext = json::optString(map, "ciphertext");
    const std::optional<QByteArray> key = keyOf(channel.id());
    if (!ciphertext || !key) return ChannelPost(map, std::nullopt, channel.encrypted());
    return ChannelPost(map, ChannelKey::openJson(*key, ciphertext), channel.encrypted());
}

QCoro::Task<QList<ChannelPost>> ChannelsModel::posts(ChannelInfo channel, std::optional<qint64> before) {
    Api::Query query;
    if (before) query.append({QStringLiteral("before"), QString::number(*before)});
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(channelPath(channel) + QLatin1String("/posts"), codeOption(channel, query));
    // The model may be destroyed while the request runs. info, channels_ and post below all belong
    // to it, so the answer is then given up as an empty list.
    if (!self) co_return {};
    // The answer can bring a newer record of the channel. It replaces the listed one with the same
    // id, but only for a followed channel; the posts below are still built with the channel passed
    // in.
    const std::optional<Json> fresh = json::optObject(answer, "channel");
    if (fresh && !fresh->empty() && channel.following()) {
        const ChannelInfo record = info(*fresh);
        for (ChannelInfo& listed : channels_)
            if (listed.id() == record.id()) {
                listed = record;
                break;
            }
    }
    QList<ChannelPost> list;
    for (const Json& map : mapsUnder(answer, "posts")) list.append(post(channel, map));
    co_return list;
}

QCoro::Task<ChannelPost> ChannelsModel::post(ChannelInfo channel, std::optional<QDateTime> publishAt, QString text,
                                             NewPost extra) {
    // Checked before anything is sent: postBody and sealBytes rely on the key being there. The
    // exception reaches whoever awaits the task.
    const std::optional<QByteArray> key = keyOf(channel.id());
    if (channel.encrypted() && !key) throw std::runtime_error(kNoKey);
    const Json body = postBody(channel, key, publishAt, text, extra);
    QPointer<ChannelsModel> self(this);
    const QString path = channelPath(channel) + QLatin1String("/posts");
    Json answer;
    if (extra.file) {
        Api::UploadOptions options;
        options.field = QStringLiteral("file");
        // The real name of a sealed file must not show in the upload, so a fixed one is sent and
        // the name goes only into the ciphertext.
        options.filename = channel.encrypted() ? QStringLiteral("file.bin") : extra.fileName.value_or(QStringLiteral("file"));
        const QByteArray bytes = channel.encrypted() ? ChannelKey::sealBytes(*key, *extra.file) : *extra.file;
        answer = co_await api_.upload(path, formFields(body), bytes, options);
    } else {
        answer = co_await api_.post(path, body);
    }
    // An answer without a "post" object still gives a post, built from an empty map.
    const Json made = json::optObject(answer, "post").value_or(Json::object());
    // Both awaits can outlive the model, so it is tested after each of them. When it is gone, the
    // post is returned from its map alone, with its ciphertext unopened.
    if (!self) co_return ChannelPost(made);
    co_await refresh(true);
    if (!self) co_return ChannelPost(made);
    // The two-argument overload, which looks the key up again and opens the ciphertext that came
    // back.
    co_return post(channel, made);
}

QCoro::Task<QList<ChannelComment>> ChannelsModel::comments(ChannelInfo channel, ChannelPost post) {
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(channelPath(channel) + QStringLiteral("/posts/%1/comments").arg(post.id()),
                                          codeOption(channel));
    // Unlike posts, this goes on without the model: with no key, sealed comments get the fixed
    // text while plain ones still show.
    const std::optional<QByteArray> key = self ? keyOf(channel.id()) : std::nullopt;
    QList<ChannelComment> list;
    for (const Json& map : mapsUnder(answer, "comments")) {
        QString text = json::string(map, "body");
        // In an encrypted channel every comment is sealed: a plain one is not shown either.
        if (const Json* sealed = json::find(map, "ciphertext"); channel.encrypted() || (sealed && !sealed->is_null())) {
            // A missing key, a ciphertext that is no string, a failed opening and a content
            // without "t" all end in the same fixed text below.
            const std::optional<Json> opened =
                key && sealed && sealed->is_string() ? ChannelKey::openJson(*key, json::text(*sealed)) : std::nullopt;
            const std::optional<QString> t = opened ? json::optString(*opened, "t") : std::nullopt;
            text = t.value_or(QString::fromLatin1(kUnopenedComment));
        }
        list.append(ChannelComment(map, text));
    }
    co_return list;
}

QCoro::Task<QList<Json>> ChannelsModel::replies(ChannelInfo channel) {
    QPointer<ChannelsModel> self(this);
    const Json answer = co_await api_.get(channelPath(channel) + QLatin1String("/replies"));
    // Left empty when the model is gone, which also keeps the loop from reading deviceId_ of a
    // destroyed object.
    const std::optional<DeviceKeys> keys = self ? deviceKeys_ : std::nullopt;
    QList<Json> list;
    for (const Json& map : mapsUnder(answer, "replies")) {
        const std::optional<QString> envelope = json::optString(map, "envelope");
        const std::optional<Json> opened =
            keys && envelope ? Sealed::open(*envelope, deviceId_, *keys) : std::nullopt;
        Json reply = Json::object();
        const Json* from = json::find(map, "from");
        const Json* at = json::find(map, "created_at");
        const Json* postId = json::find(map, "post_id");
        // Missing fields become JSON null, so a reply has all four keys whatever the answer left
        // out.
        reply["from"] = from ? *from : Json();
        reply["at"] = at ? *at : Json();
        reply["post_id"] = postId ? *postId : Json();
        reply["text"] = opened ? json::string(*opened, "t") : QString::fromLatin1(kUnopenedReply);
        list.append(std::move(reply));
    }
    co_return list;
}

QCoro::Task<QStringList> ChannelsModel::admins(ChannelInfo channel) {
    // Nothing of the model is used after this await, so there is no test that it still exists.
    const Json answer = co_await api_.get(channelPath(channel) + QLatin1String("/admins"));
    QStringList names;
    if (const Json* list = json::find(answer, "admins"); list && list->is_array())
        for (const Json& item : *list) names.append(json::text(item));
    co_return names;
}
