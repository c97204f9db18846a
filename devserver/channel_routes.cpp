// Channels: the list a user follows or runs, creating, the directory, looking a channel up by its link
// code, following and unfollowing, reporting, notification choices, the channel key envelopes of each
// user's devices, posts with their files, views, votes, reactions, edits and deletion, comments, private
// replies, and the owner's and admins' changes: settings, picture, deletion, admins and the verified tick. A channel's content is open to its followers and admins
// and to whoever shows its link code; publishing needs an admin, commenting a follower. Encrypted
// channels take sealed texts and sealed bytes only.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <algorithm>

#include "devserver/rest.h"
#include "devserver/routes.h"

namespace dev {

namespace {

// Caps one answer of listPosts. The client reaches older posts by sending the smallest id it has
// as "before".
constexpr int kPageSize = 30;
// These lists are the accepted values of their fields. A field of the wrong type comes out of
// textOr as "", which is in none of them, so a single contains() check refuses unknown and
// mistyped values alike.
const QStringList kPostKinds{"text", "photo", "video", "file", "poll"};
const QStringList kInteractions{"reactions", "replies", "comments"};
const QStringList kCommentNames{"usernames", "nicknames"};

// Converts to UTC first, so the text ends in "Z" and times from different sources can be compared
// by the client.
QString iso(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// A missing key and a key without a value both come back as an empty string. The callers rely on
// that: an empty "code" opens nothing, an empty "before" doesn't parse as a number and an empty
// filter in the directory matches everything.
QString queryValue(const Call& call, const char* name) {
    return QUrlQuery(QString::fromLatin1(call.request.query))
        .queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// Only the JSON value true; anything else, a missing key included, is false.
bool isTrue(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// True only for the JSON value false. Negating it gives a setting that is on by default:
// createChannel stores allow_forward as true when the key is missing, null or of another type. Not
// the opposite of isTrue, since a missing key makes both return false.
bool isFalse(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && !it->get<bool>();
}

// A text field of a body, the fallback when it is absent; another type reads as "" so that it fails the
// caller's check.
QString textOr(const Json& body, const char* key, const QString& fallback) {
    // The type check comes before the fallback. Otherwise a number sent as "interaction" would
    // quietly become the default "reactions" instead of failing the caller's list check.
    const TextField field = textField(body, key);
    if (field.wrongType) return QString();
    return field.value.value_or(fallback);
}

// A post without a publish time is out at once. Nothing flips a flag when a scheduled time
// arrives: the clock is read on each call, so a post due at 12:00 is hidden at 11:59 and visible
// from 12:00 on without any further step.
bool published(const ChannelPost& post) {
    return !post.publishAt.isValid() || post.publishAt <= QDateTime::currentDateTimeUtc();
}

// ---- Channel and post maps as one user sees them ----

const ChannelPost* latestPost(const Channel& channel) {
    // addPost appends, so walking from the back meets the newest post first. Scheduled posts are
    // skipped: with posts 10, 11 and 12, where 12 is still waiting, the answer is 11, and it
    // becomes 12 once its time has come.
    for (auto it = channel.posts.rbegin(); it != channel.posts.rend(); ++it)
        if (published(*it)) return &*it;
    // Reached when the channel has no posts or only scheduled ones; channelMap then leaves out
    // both last_post fields.
    return nullptr;
}

// The result belongs to one viewer: role, following, notify and the key envelope are that user's
// own, so a map built for one user must not be sent to another. It performs no access check, which
// is the caller's task. The link code is included, and a user who isn't a follower yet hands it
// back to follow the channel.
Json channelMap(const Channel& channel, qint64 viewerId) {
    Json map = Json::object();
    map["id"] = channel.id;
    map["kind"] = channel.kind.toStdString();
    map["code"] = channel.code.toStdString();
    const Json& s = channel.settings;
    // The server can't read an encrypted channel's name or description, so "meta" carries them as
    // one sealed text. The plain fields exist for public channels only, and the optional ones
    // appear only when they were set.
    if (channel.kind == QLatin1String("encrypted")) {
        map["meta"] = s.value("meta", "");
    } else {
        for (const char* key : {"name", "description", "website", "category", "country"})
            if (s.contains(key)) map[key] = s[key];
        map["listed"] = s.value("listed", false);
    }
    for (const char* key : {"interaction", "comment_names", "allow_forward", "adults_only"})
        if (s.contains(key)) map[key] = s[key];
    const QString role = channel.roleOf(viewerId);
    // Null tells the client that the viewer is neither the owner nor an admin. This is separate
    // from "following", since an admin may have stopped following.
    map["role"] = role.isEmpty() ? Json() : Json(role.toStdString());
    map["following"] = channel.followers.contains(viewerId);
    map["notify"] = channel.notified.contains(viewerId);
    map["muted"] = false;
    map["followers"] = channel.followers.size();
    // The version doubles as the sign that a picture exists: the key is missing at 0, and each
    // upload raises the number, so a client can tell that its copy is old.
    if (channel.photoVersion > 0) map["photo"] = channel.photoVersion;
    if (channel.verified) map["verified"] = true;
    if (const ChannelPost* last = latestPost(channel)) {
        map["last_post_id"] = last->id;
        map["last_post_at"] = iso(last->createdAt).toStdString();
    }
    // The viewer gets their own envelope only. "key_devices" is sent even when it is empty, so a
    // client can compare it with its device list and see which devices the key hasn't been sealed
    // to yet; "key_envelope" is missing until putKey has stored one.
    if (channel.kind == QLatin1String("encrypted")) {
        Json devices = Json::array();
        const auto envelope = channel.envelopes.find(viewerId);
        if (envelope != channel.envelopes.end()) {
            map["key_envelope"] = envelope->second.envelope.toStdString();
            for (qint64 id : envelope->second.deviceIds) devices.push_back(id);
        }
        map["key_devices"] = devices;
    }
    return map;
}

// Builds one post as the viewer sees it, with totals for everybody and the viewer's own vote and
// reaction. Voters and reacting users are never named. It doesn't check whether the post is
// published, so callers must filter scheduled posts before they get here.
Json postMap(const Channel& channel, const ChannelPost& post, qint64 viewerId) {
    Json map = Json::object();
    map["id"] = post.id;
    map["kind"] = post.kind.toStdString();
    map["created_at"] = iso(post.createdAt).toStdString();
    if (!post.ciphertext.isEmpty()) map["ciphertext"] = post.ciphertext.toStdString();
    if (!post.body.isEmpty()) map["body"] = post.body.toStdString();
    if (post.kind == QLatin1String("poll")) {
        // Works on a copy, so the counts added below never end up in the stored poll.
        Json poll = post.poll.is_object() ? post.poll : Json::object();
        // In an encrypted channel "options" is a number, because the texts are sealed inside the
        // ciphertext. In a public channel it stays the array of option texts from the stored poll.
        if (channel.kind == QLatin1String("encrypted")) poll["options"] = post.pollOptions;
        Json votes = Json::object();
        for (const auto& [voter, options] : post.votes)
            for (qint64 option : options) {
                // A key that is looked up for the first time is created as null, hence the number
                // test before adding. With user 7 choosing options 0 and 2 and user 8 choosing 2,
                // the result is {"0": 1, "2": 2} with 2 voters. Options without votes have no
                // entry, and in a poll with several choices the counts may add up to more than
                // "voters".
                Json& count = votes[std::to_string(option)];
                count = count.is_number() ? count.get<qint64>() + 1 : 1;
            }
        poll["votes"] = std::move(votes);
        poll["voters"] = post.votes.size();
        const auto mine = post.votes.find(viewerId);
        poll["mine"] = mine == post.votes.end() ? Json::array() : Json(mine->second);
        map["poll"] = std::move(poll);
    }
    if (post.hasFile) {
        // Only a flag, a size and perhaps a name go into the map; the bytes are fetched through
        // postFile. Photos are marked with "image", files of the other kinds with "file".
        map[post.kind == QLatin1String("photo") ? "image" : "file"] = true;
        map["file_bytes"] = post.file.size();
        if (!post.fileName.isEmpty()) map["file_name"] = post.fileName.toStdString();
    }
    map["comments"] = post.comments.size();
    Json reactions = Json::object();
    for (const auto& [user, emoji] : post.reactions) {
        // The same counting as for votes, but each user has one reaction, so these counts add up
        // to the number of users who reacted.
        Json& count = reactions[emoji.toStdString()];
        count = count.is_number() ? count.get<qint64>() + 1 : 1;
    }
    map["reactions"] = std::move(reactions);
    const auto reaction = post.reactions.find(viewerId);
    if (reaction != post.reactions.end()) map["my_reaction"] = reaction->second.toStdString();
    map["views"] = post.viewers.size();
    if (post.editedAt.isValid()) map["edited_at"] = iso(post.editedAt).toStdString();
    // Reaches admins only: listPosts drops unpublished posts for others, and the other handlers
    // that may return one require an admin.
    if (!published(post)) map["scheduled"] = true;
    return map;
}

// ---- Access ----

enum class Need { Code, Follower, Admin };

// The channel of the path's {id} when the caller may do what `need` names; otherwise answers and gives
// null. With `code`, a caller who is neither a follower nor an admin gets in by the channel's link code.
Channel* channelFor(Call& call, Need need, const QString& code = QString()) {
    // An id that isn't a number leaves ok false and gets the same 404 as an id that no channel
    // has.
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("id")).toLongLong(&ok);
    Channel* channel = ok ? call.state.channel(id) : nullptr;
    if (!channel) {
        call.fail(404, QStringLiteral("Channel not found."));
        return nullptr;
    }
    const qint64 me = call.user->id;
    // Admins count as followers throughout, even when they aren't in the followers set, so an
    // admin who has unfollowed can still read, comment and vote.
    const bool admin = !channel->roleOf(me).isEmpty();
    const bool follower = admin || channel->followers.contains(me);
    // Code is the weakest need: followers and admins pass without a code, others must send the
    // matching one. An empty code is refused before the comparison, so a request without a code
    // can't match. Admin ignores both the code and following.
    const bool allowed = need == Need::Admin      ? admin
                         : need == Need::Follower ? follower
                                                  : follower || (!code.isEmpty() && code == channel->code);
    if (!allowed) {
        call.fail(403, need == Need::Admin      ? QStringLiteral("Only the channel's admins can do that.")
                       : need == Need::Follower ? QStringLiteral("Follow the channel first.")
                                                : QStringLiteral("This channel needs its link."));
        return nullptr;
    }
    return channel;
}

// Finds the post of the path's {post} or answers 404 and gives null, so callers just return on
// null. Without adminView a scheduled post looks exactly like a missing one, which keeps its
// existence hidden. The pointer leads into the channel's own list and must not be used after that
// post is erased.
ChannelPost* postOf(Call& call, Channel& channel, bool adminView) {
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("post")).toLongLong(&ok);
    for (ChannelPost& post : channel.posts)
        if (ok && post.id == id && (adminView || published(post))) return &post;
    call.fail(404, QStringLiteral("Post not found."));
    return nullptr;
}

// ---- Routes ----

// GET /channels
void listChannels(Call& call) {
    Json list = Json::array();
    // The role is tested as well as the followers set, so an owner or admin who doesn't follow the
    // channel still finds it in the list.
    for (const Channel* channel : call.state.allChannels())
        if (channel->followers.contains(call.user->id) || !channel->roleOf(call.user->id).isEmpty())
            list.push_back(channelMap(*channel, call.user->id));
    call.reply(200, Json{{"channels", list}});
}

// POST /channels
void createChannel(Call& call) {
    const Json& body = call.body;
    Validation v;
    // With an empty fallback a missing kind fails the check below, so the client has to choose.
    // The kind decides which settings are read, and updateChannel offers no way to change it
    // later.
    const QString kind = textOr(body, "kind", QString());
    if (kind != QLatin1String("public") && kind != QLatin1String("encrypted"))
        v.add("kind", QStringLiteral("The kind must be public or encrypted."));
    // Left out, these two become "reactions" and "nicknames". With "reactions" both addComment and
    // addReply refuse, so a channel takes comments or private replies only when its owner asks for
    // that.
    const QString interaction = textOr(body, "interaction", QStringLiteral("reactions"));
    if (!kInteractions.contains(interaction)) v.add("interaction", QStringLiteral("Unknown interaction."));
    const QString commentNames = textOr(body, "comment_names", QStringLiteral("nicknames"));
    if (!kCommentNames.contains(commentNames)) v.add("comment_names", QStringLiteral("Unknown comment names."));
    Json settings = Json::object();
    // Each kind reads its own fields only. An unknown kind enters neither branch, so its sender
    // gets the error about the kind without further ones about fields that may not apply.
    if (kind == QLatin1String("encrypted")) {
        const TextField meta = textField(body, "meta");
        if (!meta.value || !isBase64(*meta.value)) v.add("meta", QStringLiteral("Encrypted channels need sealed metadata."));
        else settings["meta"] = meta.value->toStdString();
    } else if (kind == QLatin1String("public")) {
        const TextField name = textField(body, "name");
        // The length is measured before trimming: 99 letters with a space on each side make 101
        // characters and are refused. What is stored is the trimmed name.
        if (!name.value || name.value->trimmed().isEmpty() || name.value->size() > 100)
            v.add("name", QStringLiteral("The name is required (at most 100 characters)."));
        else settings["name"] = name.value->trimmed().toStdString();
        settings["description"] = textField(body, "description").value.value_or(QString()).toStdString();
        if (const auto website = textField(body, "website").value) settings["website"] = website->toStdString();
        if (const auto category = textField(body, "category").value) settings["category"] = category->toStdString();
        if (const auto country = textField(body, "country").value) {
            // Static, so the pattern is built once. "DE" passes, while "de" and "DEU" don't.
            static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
            if (!twoLetters.match(*country).hasMatch()) v.add("country", QStringLiteral("The country is two capital letters."));
            else settings["country"] = country->toStdString();
        }
        settings["listed"] = isTrue(body, "listed");
    }
    // All errors are collected before this point and the channel is added after it, so a refused
    // request leaves no half-made channel behind.
    if (v.hasErrors()) return v.fail(call);
    settings["interaction"] = interaction.toStdString();
    settings["comment_names"] = commentNames.toStdString();
    // Forwarding is allowed unless the body says false, while adults_only is stored only when it
    // is true; a missing key therefore means that it is off.
    settings["allow_forward"] = !isFalse(body, "allow_forward");
    if (isTrue(body, "adults_only")) settings["adults_only"] = true;
    Channel& channel = call.state.addChannel(kind, call.user->id);
    channel.settings = std::move(settings);
    call.reply(201, Json{{"channel", channelMap(channel, call.user->id)}});
}

// GET /channels/directory?q=&category=
void directory(Call& call) {
    // Trimmed so that a search of spaces alone counts as no search and lists everything.
    const QString query = queryValue(call, "q").trimmed();
    const QString category = queryValue(call, "category");
    Json list = Json::array();
    for (const Channel* channel : call.state.allChannels()) {
        const Json& s = channel->settings;
        // Only public channels that chose to be listed are shown. Encrypted ones have no readable
        // name to search in and never get the "listed" setting.
        if (channel->kind != QLatin1String("public") || s.value("listed", false) != true) continue;
        if (!category.isEmpty() && QString::fromStdString(s.value("category", "")) != category) continue;
        // Name and description are searched as one text, ignoring case. A search can match across
        // the join: "news daily" finds a channel named "City News" whose description starts with
        // "Daily". The category, by contrast, must match exactly.
        const QString text = QString::fromStdString(s.value("name", "") + " " + s.value("description", ""));
        if (!query.isEmpty() && !text.contains(query, Qt::CaseInsensitive)) continue;
        list.push_back(channelMap(*channel, call.user->id));
    }
    call.reply(200, Json{{"channels", list}});
}

// GET /channels/by-code/{code}
void byCode(Call& call) {
    // Knowing the code is all it takes to see the channel, so there is no channelFor check. The
    // lookup changes nothing; the user becomes a follower only through follow.
    const Channel* channel = call.state.channelByCode(call.params.value(QStringLiteral("code")));
    if (!channel) return call.fail(404, QStringLiteral("Channel not found."));
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}});
}

// POST /channels/{id}/follow {"code"}
void follow(Call& call) {
    // Need::Code lets a newcomer in by the link, while those who already follow need no code.
    // Following again leaves the set as it is and gives the same answer.
    Channel* channel = channelFor(call, Need::Code, textField(call.body, "code").value.value_or(QString()));
    if (!channel) return;
    channel->followers.insert(call.user->id);
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}});
}

// POST /channels/{id}/report {"reason", "code"}
void report(Call& call) {
    if (!channelFor(call, Need::Code, textField(call.body, "code").value.value_or(QString()))) return;
    call.reply(200, Json{{"reported", true}});
}

// PUT /channels/{id}/key {"envelope", "device_ids"}: the channel key sealed to the caller's own devices.
void putKey(Call& call) {
    // A follower is enough, because the envelope is stored under the caller's own id and
    // channelMap gives it back to that user only.
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    if (channel->kind != QLatin1String("encrypted"))
        return call.fail(422, QStringLiteral("Only encrypted channels have a key."));
    Validation v;
    const TextField envelope = textField(call.body, "envelope");
    if (!envelope.value) v.add("envelope", QStringLiteral("The envelope is required."));
    std::vector<qint64> ids;
    const Json* list = call.body.contains("device_ids") ? &call.body["device_ids"] : nullptr;
    if (!list || !list->is_array() || list->empty()) {
        v.add("device_ids", QStringLiteral("The device ids are required."));
    } else {
        for (const Json& item : *list) {
            // The integer test comes first, since reading another JSON type as a number throws. An
            // unknown device and somebody else's device get the same error, and the loop stops at
            // the first bad one, so the error is added once.
            const Device* device = item.is_number_integer() ? call.state.device(item.get<qint64>()) : nullptr;
            if (!device || device->userId != call.user->id) {
                v.add("device_ids", QStringLiteral("Keys go only to your own devices."));
                break;
            }
            ids.push_back(device->id);
        }
    }
    if (v.hasErrors()) return v.fail(call);
    // Reached only without errors, so the envelope has a value here. The new envelope and its
    // device list replace the old ones as a whole: after a list of 4 and 5, sending only 6 leaves
    // just 6, so a client must name all devices that the envelope covers.
    channel->envelopes[call.user->id] = ChannelKeyEnvelope{*envelope.value, std::move(ids)};
    call.reply(200, Json::object());
}

// GET /channels/{id}/photo
void photo(Call& call) {
    const Channel* channel = channelFor(call, Need::Code, queryValue(call, "code"));
    if (!channel) return;
    if (channel->photoVersion == 0) return call.fail(404, QStringLiteral("This channel has no picture."));
    // Sends the stored bytes instead of JSON. The content type is generic because the server keeps
    // no type for the picture, and in an encrypted channel the bytes are sealed.
    call.responder.respond(200, channel->photo, "application/octet-stream");
}

// GET /channels/{id}/posts?before=&code=: newest first, a page at a time.
void listPosts(Call& call) {
    const Channel* channel = channelFor(call, Need::Code, queryValue(call, "code"));
    if (!channel) return;
    const bool admin = !channel->roleOf(call.user->id).isEmpty();
    bool hasBefore = false;
    // "before" is a post id and is itself excluded. With posts 1 to 45, the first page holds 45
    // down to 16, and before=16 then gives 15 down to 1. A missing or unreadable value starts at
    // the newest post.
    const qint64 before = queryValue(call, "before").toLongLong(&hasBefore);
    Json posts = Json::array();
    // The limit counts the posts that were added, not those looked at, so scheduled posts hidden
    // from a follower don't make the page shorter.
    for (auto it = channel->posts.rbegin(); it != channel->posts.rend() && int(posts.size()) < kPageSize; ++it) {
        if (hasBefore && it->id >= before) continue;
        if (admin || published(*it)) posts.push_back(postMap(*channel, *it, call.user->id));
    }
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}, {"posts", posts}});
}

// POST /channels/{id}/posts: JSON, or multipart with the file in "file".
void addPost(Call& call) {
    Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    const bool sealed = channel->kind == QLatin1String("encrypted");
    // A copy, because a multipart request replaces it with an object built from the form's fields.
    // After that both forms of request go through the same checks.
    Json body = call.body;
    ChannelPost post;
    if (const auto parts = formParts(call.request)) {
        body = Json::object();
        for (const FormPart& part : *parts) {
            if (part.isFile && part.name == "file") {
                post.hasFile = true;
                post.file = part.data;
                // The plain file name would reveal something about a sealed file, so it is dropped
                // here; a "file_name" field is refused further down for the same reason.
                if (!sealed) post.fileName = QString::fromUtf8(part.filename);
            } else if (!part.isFile) {
                // Form fields arrive as text whatever they mean. That is why poll_options is
                // accepted below both as a number and as a string.
                body[part.name.toStdString()] = part.data.toStdString();
            }
        }
    }
    Validation v;
    post.kind = textOr(body, "kind", QStringLiteral("text"));
    if (!kPostKinds.contains(post.kind)) v.add("kind", QStringLiteral("Unknown post kind."));
    // Without this field the post is out at once, and a time in the past has the same effect. A
    // text that isn't a time must be refused here, because an invalid publishAt means "already
    // published" to published().
    if (const TextField at = textField(body, "publish_at"); at.value) {
        post.publishAt = QDateTime::fromString(*at.value, Qt::ISODateWithMs);
        if (!post.publishAt.isValid()) v.add("publish_at", QStringLiteral("The publish time is not a time."));
    }
    const TextField ciphertext = textField(body, "ciphertext");
    const TextField text = textField(body, "body");
    if (sealed) {
        // Checks the form of the text only, as the server has no key to open it. The next check
        // refuses plain fields sent along with it, so that readable content isn't accepted into an
        // encrypted channel by mistake.
        if (!ciphertext.value || !isBase64(*ciphertext.value))
            v.add("ciphertext", QStringLiteral("Encrypted channels take sealed posts only."));
        if (text.value || body.contains("poll") || body.contains("file_name"))
            v.add("body", QStringLiteral("Encrypted channels take sealed posts only."));
        post.ciphertext = ciphertext.value.value_or(QString());
        if (post.kind == QLatin1String("poll")) {
            // The server can't count sealed options, so the client states how many there are; vote
            // needs the number to refuse choices out of range. The number 5 and the form text "5"
            // both give 5, while "abc" or a missing field gives 0 and fails the check.
            const Json count = body.value("poll_options", Json());
            post.pollOptions = count.is_number_integer() ? count.get<qint64>()
                               : count.is_string()       ? QString::fromStdString(count.get<std::string>()).toLongLong()
                                                         : 0;
            if (post.pollOptions < 2 || post.pollOptions > 12)
                v.add("poll_options", QStringLiteral("A poll has 2 to 12 options."));
        }
    } else {
        if (ciphertext.value) v.add("ciphertext", QStringLiteral("Public channels take plain posts."));
        post.body = text.value.value_or(QString());
        // A "file_name" field takes precedence over the name that came with the uploaded part.
        if (const TextField name = textField(body, "file_name"); name.value) post.fileName = *name.value;
        if (post.kind == QLatin1String("poll")) {
            const Json poll = body.value("poll", Json());
            // The order matters: value() throws on anything but an object, and the [] lookups on
            // this const value need keys that exist. Each test therefore guards the ones after it.
            const bool good = poll.is_object() && poll.value("question", Json()).is_string() &&
                              poll.value("options", Json()).is_array() && poll["options"].size() >= 2 &&
                              poll["options"].size() <= 12;
            if (!good) v.add("poll", QStringLiteral("A poll has a question and 2 to 12 options."));
            else post.poll = Json{{"question", poll["question"]}, {"options", poll["options"]},
                                  {"multi", isTrue(poll, "multi")}};
            post.pollOptions = good ? qint64(poll["options"].size()) : 0;
        } else if (post.body.isEmpty() && !post.hasFile) {
            v.add("body", QStringLiteral("The post is empty."));
        }
    }
    // The id is taken only after this check, so refused posts don't use up ids.
    if (v.hasErrors()) return v.fail(call);
    post.id = call.state.nextChannelPostId();
    post.authorId = call.user->id;
    post.createdAt = QDateTime::currentDateTimeUtc();
    // The post is moved into the list and its old variable must not be read afterwards, so the
    // answer and the announcement use back().
    channel->posts.push_back(std::move(post));
    call.reply(201, Json{{"post", postMap(*channel, channel->posts.back(), call.user->id)}});
    // A scheduled post isn't announced, since that would tell followers about something they can't
    // see yet.
    if (published(channel->posts.back())) call.state.announceChannel(*channel);
}

// GET /channels/{id}/posts/{post}/image?code=
void postFile(Call& call) {
    Channel* channel = channelFor(call, Need::Code, queryValue(call, "code"));
    if (!channel) return;
    // The file of a scheduled post is open to admins only; others get the 404 of a missing post.
    const ChannelPost* post = postOf(call, *channel, !channel->roleOf(call.user->id).isEmpty());
    if (!post) return;
    if (!post->hasFile) return call.fail(404, QStringLiteral("This post has no file."));
    call.responder.respond(200, post->file, "application/octet-stream");
}

// GET /channels/{id}/posts/{post}/comments?code=
void listComments(Call& call) {
    Channel* channel = channelFor(call, Need::Code, queryValue(call, "code"));
    if (!channel) return;
    const bool admin = !channel->roleOf(call.user->id).isEmpty();
    const ChannelPost* post = postOf(call, *channel, admin);
    if (!post) return;
    Json list = Json::array();
    // While the channel shows nicknames nobody learns a commenter's account, not even the admins; the
    // channel's own comments carry no person's name at all.
    const bool usernames = channel->settings.value("comment_names", "nicknames") == "usernames";
    for (const ChannelComment& comment : post->comments) {
        Json map = Json::object();
        map["id"] = comment.id;
        const User* author = call.state.user(comment.authorId);
        // The role is looked up now and not stored with the comment. If a follower becomes an
        // admin, their earlier comments turn into the channel's own, and they become personal
        // again when the role ends. A comment whose account no longer exists also gets an empty
        // author, but from_channel tells the two apart.
        const bool fromChannel = !channel->roleOf(comment.authorId).isEmpty();
        if (fromChannel || !author) map["author"] = "";
        else if (usernames) map["author"] = author->username.toStdString();
        else map["author"] = channel->nicknameOf(comment.authorId).toStdString();
        map["from_channel"] = fromChannel;
        map["created_at"] = iso(comment.createdAt).toStdString();
        if (!comment.ciphertext.isEmpty()) map["ciphertext"] = comment.ciphertext.toStdString();
        else map["body"] = comment.body.toStdString();
        // Follows the rule that deleteComment applies, so the client can show the button just
        // where the request would be allowed. Change both together.
        map["can_delete"] = admin || comment.authorId == call.user->id;
        list.push_back(std::move(map));
    }
    call.reply(200, Json{{"comments", list}});
}

// POST /channels/{id}/posts/{post}/comments {"body"} or {"ciphertext"}
void addComment(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    // False even for admins, so nobody can comment on a post before it is out.
    ChannelPost* post = postOf(call, *channel, false);
    if (!post) return;
    // A channel has one interaction at a time, so "replies" turns comments off just as "reactions"
    // does. Comments made before such a change stay stored and readable.
    if (channel->settings.value("interaction", "reactions") != "comments")
        return call.fail(403, QStringLiteral("Comments are off in this channel."));
    ChannelComment comment;
    if (channel->kind == QLatin1String("encrypted")) {
        const TextField sealed = textField(call.body, "ciphertext");
        // A plain "body" next to the sealed text is refused instead of ignored, so the sender
        // learns that readable text left the device.
        if (!sealed.value || !isBase64(*sealed.value) || call.body.contains("body"))
            return call.fail(422, QStringLiteral("Encrypted channels take sealed comments only."));
        comment.ciphertext = *sealed.value;
    } else {
        const TextField text = textField(call.body, "body");
        // Trimming serves the emptiness test only; the comment is stored with its spaces and line
        // breaks as sent.
        if (!text.value || text.value->trimmed().isEmpty())
            return call.fail(422, QStringLiteral("The comment is empty."));
        comment.body = *text.value;
    }
    comment.id = call.state.nextChannelCommentId();
    comment.authorId = call.user->id;
    comment.createdAt = QDateTime::currentDateTimeUtc();
    post->comments.push_back(std::move(comment));
    call.reply(201, Json{{"comment", Json{{"id", post->comments.back().id}}}});
}

// GET /channels/{id}/replies: the private replies sealed to the admins' devices.
void listReplies(Call& call) {
    const Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    Json list = Json::array();
    for (const Json& reply : channel->replies) list.push_back(reply);
    call.reply(200, Json{{"replies", list}});
}

// GET /channels/{id}/admins
void listAdmins(Call& call) {
    const Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    Json names = Json::array();
    // The owner comes first, then the admins by ascending id. A set has no fixed order, so without
    // sorting the list could change between two equal requests. Ids without an account are
    // skipped.
    QList<qint64> ids{channel->ownerId};
    QList<qint64> others = channel->admins.values();
    std::sort(others.begin(), others.end());
    ids += others;
    for (qint64 id : ids)
        if (const User* user = call.state.user(id)) names.push_back(user->username.toStdString());
    call.reply(200, Json{{"admins", names}});
}

// ---- Followers' post operations ----

// POST /channels/{id}/posts/seen {"ids", "code"}: counts each viewer once per post.
void sawPosts(Call& call) {
    Channel* channel = channelFor(call, Need::Code, textField(call.body, "code").value.value_or(QString()));
    if (!channel) return;
    const Json ids = call.body.value("ids", Json());
    // Bounds the nested loop below, which goes through all posts for each id. 50 ids pass, 51 are
    // refused, and so is a missing list.
    if (!ids.is_array() || ids.size() > 50)
        return call.fail(422, QStringLiteral("Send at most 50 post ids."));
    for (const Json& id : ids)
        for (ChannelPost& post : channel->posts)
            if (id.is_number_integer() && post.id == id.get<qint64>() && published(post))
                post.viewers.insert(call.user->id);
    call.reply(200, Json::object());
}

// PUT /channels/{id}/posts/{post}/vote {"options", "multi"}: the full choice after the change.
void vote(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    ChannelPost* post = postOf(call, *channel, false);
    if (!post) return;
    if (post->kind != QLatin1String("poll")) return call.fail(422, QStringLiteral("This post is not a poll."));
    const Json options = call.body.value("options", Json());
    // Whether several choices are allowed is sealed inside an encrypted poll, so the server has to
    // take the voter's word for it. For a public poll the stored setting decides and the field in
    // the request is ignored.
    const bool multi = channel->kind == QLatin1String("encrypted") ? isTrue(call.body, "multi")
                                                                    : isTrue(post->poll, "multi");
    std::vector<qint64> chosen;
    bool good = options.is_array() && (multi || options.size() <= 1);
    for (const Json& option : good ? options : Json::array()) {
        // Options are numbered from 0. With three options, [0, 2] passes in a poll with several
        // choices, [3] is out of range and [1, 1] is refused, because a repeated option would be
        // counted twice in postMap.
        if (!option.is_number_integer() || option.get<qint64>() < 0 || option.get<qint64>() >= post->pollOptions ||
            std::find(chosen.begin(), chosen.end(), option.get<qint64>()) != chosen.end()) {
            good = false;
            break;
        }
        chosen.push_back(option.get<qint64>());
    }
    if (!good) return call.fail(422, QStringLiteral("Pick options of this poll."));
    // An empty list takes the vote back. Erasing the entry, rather than storing an empty one,
    // keeps the user out of the "voters" count. A new choice replaces the earlier one completely.
    if (chosen.empty()) post->votes.erase(call.user->id);
    else post->votes[call.user->id] = std::move(chosen);
    call.reply(200, Json{{"post", postMap(*channel, *post, call.user->id)}});
}

// PUT /channels/{id}/posts/{post}/reaction {"emoji"}
void react(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    ChannelPost* post = postOf(call, *channel, false);
    if (!post) return;
    const TextField emoji = textField(call.body, "emoji");
    // The size counts UTF-16 units, not visible signs. A simple emoji often takes 2, and a family
    // of four joined into one sign takes 4 × 2 + 3 = 11, so 16 leaves room for such combinations.
    if (!emoji.value || emoji.value->isEmpty() || emoji.value->size() > 16)
        return call.fail(422, QStringLiteral("Pick an emoji."));
    // Keyed by user, so a second reaction replaces the first.
    post->reactions[call.user->id] = *emoji.value;
    call.reply(200, Json{{"post", postMap(*channel, *post, call.user->id)}});
}

// DELETE /channels/{id}/posts/{post}/reaction
void unreact(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    ChannelPost* post = postOf(call, *channel, false);
    if (!post) return;
    // Without a reaction this does nothing and the answer is still the post, so the request can be
    // repeated.
    post->reactions.erase(call.user->id);
    call.reply(200, Json{{"post", postMap(*channel, *post, call.user->id)}});
}

// GET /channels/{id}/admin-keys: the devices of the owner and the admins that can open a private reply.
void adminKeys(Call& call) {
    const Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    // The owner isn't in the admins set and is added separately; otherwise private replies
    // couldn't be sealed to the owner's devices.
    QList<qint64> ids{channel->ownerId};
    ids += channel->admins.values();
    Json keys = Json::array();
    for (qint64 id : ids)
        for (const Device* device : call.state.devicesOf(id))
            if (!device->identityKey.isEmpty())
                keys.push_back(Json{{"device_id", device->id}, {"identity_key", device->identityKey.toStdString()}});
    call.reply(200, Json{{"keys", keys}});
}

// POST /channels/{id}/replies {"envelope", "post_id"}
void addReply(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    if (channel->settings.value("interaction", "reactions") != "replies")
        return call.fail(403, QStringLiteral("Replies are off in this channel."));
    const TextField envelope = textField(call.body, "envelope");
    if (!envelope.value || envelope.value->isEmpty()) return call.fail(422, QStringLiteral("The envelope is required."));
    // The sender's name is copied as it is now, and the server adds name and time itself, so
    // neither can be chosen in the request. The reply's content stays inside the envelope.
    Json reply = Json{{"from", call.user->username.toStdString()},
                      {"created_at", iso(QDateTime::currentDateTimeUtc()).toStdString()},
                      {"post_id", nullptr},
                      {"envelope", envelope.value->toStdString()}};
    if (call.body.contains("post_id")) {
        const Json postId = call.body["post_id"];
        // A scheduled post counts as unknown, so the answer doesn't reveal that it exists. Leaving
        // "post_id" out makes a reply to the channel as a whole, stored with null.
        const bool known = postId.is_number_integer() &&
                           std::any_of(channel->posts.begin(), channel->posts.end(), [&](const ChannelPost& post) {
                               return post.id == postId.get<qint64>() && published(post);
                           });
        if (!known) return call.fail(404, QStringLiteral("Post not found."));
        reply["post_id"] = postId;
    }
    channel->replies.push_back(std::move(reply));
    call.reply(201, Json::object());
}

// PATCH /channels/{id}/posts/{post} {"body"} or {"ciphertext"}
void editPost(Call& call) {
    Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    // True here, so a scheduled post can be corrected before it appears.
    ChannelPost* post = postOf(call, *channel, true);
    if (!post) return;
    if (channel->kind == QLatin1String("encrypted")) {
        const TextField sealed = textField(call.body, "ciphertext");
        if (!sealed.value || !isBase64(*sealed.value) || call.body.contains("body"))
            return call.fail(422, QStringLiteral("Encrypted channels take sealed posts only."));
        post->ciphertext = *sealed.value;
    } else {
        const TextField text = textField(call.body, "body");
        if (!text.value || call.body.contains("ciphertext"))
            return call.fail(422, QStringLiteral("The text is required."));
        // A post with a file or a poll still has content without its text, so only those may have
        // the text emptied.
        if (text.value->trimmed().isEmpty() && !post->hasFile && post->kind != QLatin1String("poll"))
            return call.fail(422, QStringLiteral("The post is empty."));
        // Only the text changes. Poll, votes, file and publish time stay as they were.
        post->body = *text.value;
    }
    post->editedAt = QDateTime::currentDateTimeUtc();
    call.reply(200, Json{{"post", postMap(*channel, *post, call.user->id)}});
}

// DELETE /channels/{id}/posts/{post}
void deletePost(Call& call) {
    Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    const ChannelPost* post = postOf(call, *channel, true);
    if (!post) return;
    // Copied first, because post points into the list that is about to change; comparing through
    // that pointer while elements are moved or removed would read the wrong data.
    const qint64 id = post->id;
    std::erase_if(channel->posts, [id](const ChannelPost& p) { return p.id == id; });
    call.reply(200, Json::object());
    // Removing the newest post changes last_post_id and last_post_at.
    call.state.announceChannel(*channel);
}

// DELETE /channels/{id}/posts/{post}/comments/{comment}: by its author or an admin.
void deleteComment(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    ChannelPost* post = postOf(call, *channel, true);
    if (!post) return;
    bool ok = false;
    const qint64 id = call.params.value(QStringLiteral("comment")).toLongLong(&ok);
    const auto it = std::find_if(post->comments.begin(), post->comments.end(),
                                 [&](const ChannelComment& comment) { return ok && comment.id == id; });
    if (it == post->comments.end()) return call.fail(404, QStringLiteral("Comment not found."));
    // An author may remove their own comment and an admin any comment. An author who has since
    // unfollowed doesn't get this far, as channelFor already asks for a follower.
    if (it->authorId != call.user->id && channel->roleOf(call.user->id).isEmpty())
        return call.fail(403, QStringLiteral("You can't delete this comment."));
    post->comments.erase(it);
    call.reply(200, Json::object());
}

// PATCH /channels/{id}/prefs {"notify"}
void setPrefs(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    // A missing key gives null here, which is refused like any other value that isn't a boolean,
    // so the choice never changes by accident.
    const Json notify = call.body.value("notify", Json());
    if (!notify.is_boolean()) return call.fail(422, QStringLiteral("Notify is true or false."));
    if (notify.get<bool>()) channel->notified.insert(call.user->id);
    else channel->notified.remove(call.user->id);
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}});
}

// DELETE /channels/{id}/follow
void unfollow(Call& call) {
    Channel* channel = channelFor(call, Need::Follower);
    if (!channel) return;
    if (channel->ownerId == call.user->id) return call.fail(422, QStringLiteral("The owner can't unfollow."));
    // Notifications go off too, so following again later starts without them. An admin who
    // unfollows keeps the role, and with it access to the channel.
    channel->followers.remove(call.user->id);
    channel->notified.remove(call.user->id);
    call.reply(200, Json::object());
}

// ---- Administration ----

// The owner of the path's channel, or an answer and null.
Channel* ownedChannel(Call& call) {
    // Lets channelFor answer for a missing channel or a caller without a role; only an admin who
    // isn't the owner gets the answer below. Callers return on null without answering again.
    Channel* channel = channelFor(call, Need::Admin);
    if (channel && channel->ownerId != call.user->id) {
        call.fail(403, QStringLiteral("Only the channel's owner can do that."));
        return nullptr;
    }
    return channel;
}

// PATCH /channels/{id}: the changed settings; owner-only ones need the owner.
void updateChannel(Call& call) {
    Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    const Json& body = call.body;
    const bool sealed = channel->kind == QLatin1String("encrypted");
    const bool owner = channel->ownerId == call.user->id;
    Validation v;
    // Checked before the values, so an admin gets 403 for an owner's setting even when the value
    // is wrong, and nothing else in the same request is applied.
    for (const char* key : {"listed", "interaction", "comment_names", "allow_forward", "adults_only"})
        if (body.contains(key) && !owner) return call.fail(403, QStringLiteral("Only the channel's owner can do that."));
    static const QList<const char*> kPublicOnly{"listed", "name", "description", "website", "category", "country"};
    static const QList<const char*> kSealedOnly{"meta"};
    // Refuses the settings of the other kind, so a public name can't slip into an encrypted
    // channel, nor sealed metadata into a public one.
    for (const char* key : sealed ? kPublicOnly : kSealedOnly)
        if (body.contains(key)) v.add(key, QStringLiteral("This channel kind has no such setting."));
    // Valid changes are gathered here and applied only when the whole request is free of errors. A
    // good name sent with a bad country leaves the name unchanged.
    Json changes = Json::object();
    for (const char* key : {"listed", "allow_forward", "adults_only"})
        if (body.contains(key)) {
            if (!body[key].is_boolean()) v.add(key, QStringLiteral("Use true or false."));
            else changes[key] = body[key];
        }
    if (body.contains("interaction")) {
        if (!kInteractions.contains(textOr(body, "interaction", QString())))
            v.add("interaction", QStringLiteral("Unknown interaction."));
        else changes["interaction"] = body["interaction"];
    }
    if (body.contains("comment_names")) {
        if (!kCommentNames.contains(textOr(body, "comment_names", QString())))
            v.add("comment_names", QStringLiteral("Unknown comment names."));
        else changes["comment_names"] = body["comment_names"];
    }
    if (body.contains("meta")) {
        const TextField meta = textField(body, "meta");
        if (!meta.value || !isBase64(*meta.value)) v.add("meta", QStringLiteral("Encrypted channels need sealed metadata."));
        else changes["meta"] = body["meta"];
    }
    if (body.contains("name")) {
        const TextField name = textField(body, "name");
        if (!name.value || name.value->trimmed().isEmpty() || name.value->size() > 100)
            v.add("name", QStringLiteral("The name is required (at most 100 characters)."));
        else changes["name"] = name.value->trimmed().toStdString();
    }
    for (const char* key : {"description", "website", "category"})
        if (body.contains(key) && !sealed) {
            if (!body[key].is_string()) v.add(key, QStringLiteral("Use text."));
            else changes[key] = body[key];
        }
    if (body.contains("country") && !sealed) {
        static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
        const TextField country = textField(body, "country");
        if (!country.value || !twoLetters.match(*country.value).hasMatch())
            v.add("country", QStringLiteral("The country is two capital letters."));
        else changes["country"] = body["country"];
    }
    if (v.hasErrors()) return v.fail(call);
    // Overwrites only the keys that were sent; the other settings keep their values.
    for (auto it = changes.begin(); it != changes.end(); ++it) channel->settings[it.key()] = it.value();
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}});
    call.state.announceChannel(*channel);
}

// POST /channels/{id}/photo: multipart, the picture in "photo".
void setPhoto(Call& call) {
    Channel* channel = channelFor(call, Need::Admin);
    if (!channel) return;
    const auto parts = formParts(call.request);
    // Points into parts, which must stay alive for as long as picture is used. If several files
    // are named "photo", the last one counts.
    const FormPart* picture = nullptr;
    if (parts)
        for (const FormPart& part : *parts)
            if (part.isFile && part.name == "photo") picture = &part;
    if (!picture || picture->data.isEmpty()) return call.fail(422, QStringLiteral("The picture is required."));
    // The largest accepted picture has 2097152 + 64 = 2097216 bytes.
    if (picture->data.size() > 2 * 1024 * 1024 + 64) return call.fail(413, QStringLiteral("Pick a picture under 2 MB."));
    channel->photo = picture->data;
    // Raised with each upload, and the step from 0 to 1 is what makes photo and channelMap treat
    // the channel as having a picture.
    ++channel->photoVersion;
    call.reply(200, Json{{"channel", channelMap(*channel, call.user->id)}});
}

// DELETE /channels/{id}
void deleteChannel(Call& call) {
    Channel* channel = ownedChannel(call);
    if (!channel) return;
    // The channel pointer must not be used after this call, so the answer is an empty object
    // rather than a channel map.
    call.state.removeChannel(channel->id);
    call.reply(200, Json::object());
}

// The answer of addAdmin and removeAdmin, in the same form and order as that of listAdmins: the
// owner first, then the admins by id. The client can replace its whole list with it.
Json adminList(DevState& state, const Channel& channel) {
    Json names = Json::array();
    QList<qint64> ids{channel.ownerId};
    QList<qint64> others = channel.admins.values();
    std::sort(others.begin(), others.end());
    ids += others;
    for (qint64 id : ids)
        if (const User* user = state.user(id)) names.push_back(user->username.toStdString());
    return Json{{"admins", names}};
}

// POST /channels/{id}/admins {"username"}
void addAdmin(Call& call) {
    Channel* channel = ownedChannel(call);
    if (!channel) return;
    const TextField name = textField(call.body, "username");
    const User* user = name.value ? call.state.userByName(*name.value) : nullptr;
    if (!user) return call.fail(404, QStringLiteral("No one has that username."));
    // The owner never enters the admins set, or they would be listed twice and could be taken out
    // again by removeAdmin. Naming the owner or an existing admin succeeds and changes nothing.
    if (user->id != channel->ownerId) channel->admins.insert(user->id);
    call.reply(200, adminList(call.state, *channel));
    call.state.announceChannel(*channel);
}

// DELETE /channels/{id}/admins/{username}
void removeAdmin(Call& call) {
    Channel* channel = ownedChannel(call);
    if (!channel) return;
    const User* user = call.state.userByName(call.params.value(QStringLiteral("username")));
    // An unknown name and a user who isn't an admin get the same answer. The owner falls under it
    // too, since addAdmin keeps them out of the set.
    if (!user || !channel->admins.contains(user->id)) return call.fail(404, QStringLiteral("Not an admin here."));
    channel->admins.remove(user->id);
    call.reply(200, adminList(call.state, *channel));
    call.state.announceChannel(*channel);
}

// GET /channels/{id}/verification
void verificationStatus(Call& call) {
    const Channel* channel = ownedChannel(call);
    if (!channel) return;
    call.reply(200, Json{{"verified", channel->verified}, {"request", channel->verification}});
}

// POST /channels/{id}/verification {form}: no mail leaves the local server, so "email_sent" is false.
void requestVerification(Call& call) {
    Channel* channel = ownedChannel(call);
    if (!channel) return;
    if (channel->verified) return call.fail(409, QStringLiteral("This channel is already verified."));
    const TextField email = textField(call.body, "email");
    if (!email.value || !email.value->contains(QLatin1Char('@')))
        return call.fail(422, QStringLiteral("Enter an email address."));
    // A new request replaces the former one, so the address must be confirmed again even if an
    // earlier one was.
    channel->verification = Json{{"status", "pending"}, {"email_confirmed", false}, {"email", email.value->toStdString()}};
    // bounded(900000) gives 0 to 899999, so the code runs from 100000 to 999999 and has six digits
    // without leading zeros. It is kept apart from the request, which goes out in answers, so that
    // the code doesn't go out with it.
    channel->verificationCode = QString::number(100000 + QRandomGenerator::system()->bounded(900000));
    call.reply(200, Json{{"email_sent", false}, {"request", channel->verification}});
}

// POST /channels/{id}/verification/confirm {"code"}
void confirmVerification(Call& call) {
    Channel* channel = ownedChannel(call);
    if (!channel) return;
    const TextField code = textField(call.body, "code");
    // The test for an empty stored code matters after a success: the code is cleared then, and
    // without the test an empty "code" in the request would match it.
    if (channel->verification.is_null() || channel->verificationCode.isEmpty() || !code.value ||
        *code.value != channel->verificationCode)
        return call.fail(422, QStringLiteral("That code is not right."));
    // This confirms the address only. The channel's verified flag isn't touched, and the request
    // stays "pending".
    channel->verification["email_confirmed"] = true;
    channel->verificationCode.clear();
    call.reply(200, Json{{"verified", channel->verified}, {"request", channel->verification}});
}

// The handlers use call.user without a null check, so they depend on the authenticated access that
// each row asks for. Finer rights, such as follower, admin or owner, aren't in the table; a new
// handler has to check them itself through channelFor or ownedChannel.
constexpr Route kChannelRoutes[] = {
    {"GET", "/channels", Access::Authenticated, listChannels},
    {"POST", "/channels", Access::Authenticated, createChannel},
    {"GET", "/channels/directory", Access::Authenticated, directory},
    {"GET", "/channels/by-code/{code}", Access::Authenticated, byCode},
    {"POST", "/channels/{id}/follow", Access::Authenticated, follow},
    {"POST", "/channels/{id}/report", Access::Authenticated, report},
    {"PUT", "/channels/{id}/key", Access::Authenticated, putKey},
    {"GET", "/channels/{id}/photo", Access::Authenticated, photo},
    {"GET", "/channels/{id}/posts", Access::Authenticated, listPosts},
    {"POST", "/channels/{id}/posts", Access::Authenticated, addPost},
    {"GET", "/channels/{id}/posts/{post}/image", Access::Authenticated, postFile},
    {"GET", "/channels/{id}/posts/{post}/comments", Access::Authenticated, listComments},
    {"POST", "/channels/{id}/posts/{post}/comments", Access::Authenticated, addComment},
    {"GET", "/channels/{id}/replies", Access::Authenticated, listReplies},
    {"GET", "/channels/{id}/admins", Access::Authenticated, listAdmins},
    {"POST", "/channels/{id}/posts/seen", Access::Authenticated, sawPosts},
    {"PUT", "/channels/{id}/posts/{post}/vote", Access::Authenticated, vote},
    {"PUT", "/channels/{id}/posts/{post}/reaction", Access::Authenticated, react},
    {"DELETE", "/channels/{id}/posts/{post}/reaction", Access::Authenticated, unreact},
    {"GET", "/channels/{id}/admin-keys", Access::Authenticated, adminKeys},
    {"POST", "/channels/{id}/replies", Access::Authenticated, addReply},
    {"PATCH", "/channels/{id}/posts/{post}", Access::Authenticated, editPost},
    {"DELETE", "/channels/{id}/posts/{post}", Access::Authenticated, deletePost},
    {"DELETE", "/channels/{id}/posts/{post}/comments/{comment}", Access::Authenticated, deleteComment},
    {"PATCH", "/channels/{id}/prefs", Access::Authenticated, setPrefs},
    {"DELETE", "/channels/{id}/follow", Access::Authenticated, unfollow},
    {"PATCH", "/channels/{id}", Access::Authenticated, updateChannel},
    {"POST", "/channels/{id}/photo", Access::Authenticated, setPhoto},
    {"DELETE", "/channels/{id}", Access::Authenticated, deleteChannel},
    {"POST", "/channels/{id}/admins", Access::Authenticated, addAdmin},
    {"DELETE", "/channels/{id}/admins/{username}", Access::Authenticated, removeAdmin},
    {"GET", "/channels/{id}/verification", Access::Authenticated, verificationStatus},
    {"POST", "/channels/{id}/verification", Access::Authenticated, requestVerification},
    {"POST", "/channels/{id}/verification/confirm", Access::Authenticated, confirmVerification},
};

}  // namespace

// The one function here with a name visible outside; the handlers above are reached through the
// table it registers.
void addChannelRoutes(httpd::Router& router, DevState& state) {
    addRoutes(router, state, kChannelRoutes);
}

}  // namespace dev
