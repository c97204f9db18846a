/*
 * Builds the JSON that status posts are sent and quoted as, decides which chats may receive them,
 * and arranges the stored records for the status row. The audience is kept as person ids, so every
 * check of a chat against it goes through personIdOf. Grouping relies on the records arriving
 * oldest first. StatusMutes alone holds state: it hangs on the session, fills itself from the
 * store in the background, and announces each new set with changed().
 */
#include "core/media/status_posts.h"

#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace status {

QString newPostId(qint64 deviceId, const QDateTime& now) {
    // The clock gives milliseconds, so the last three digits are zeros: device 7 at 1700000000123
    // ms gives "st-7-1700000000123000".
    return QStringLiteral("st-%1-%2").arg(deviceId).arg(now.toMSecsSinceEpoch() * 1000);
}

Json mediaMap(const Media& media) {
    Json map = Json::object();
    map["media_id"] = media.mediaId.toStdString();
    map["key"] = media.key.toStdString();
    map["size"] = media.size;
    if (media.video) {
        map["kind"] = "video";
        static const QRegularExpression extPattern(QStringLiteral("^[a-z0-9]{2,5}$"));
        if (media.ext) {
            const QString ext = media.ext->toLower();
            // "MP4" goes in as "mp4"; ".mp4" does not match because of its dot, and the map then
            // simply has no "ext".
            if (extPattern.match(ext).hasMatch()) map["ext"] = ext.toStdString();
        }
    }
    // The limit counts bytes before base64. 24,576 bytes become 32,768 characters, exactly
    // kMaxQuoteStill, so a thumbnail taken here also fits into a quote.
    if (media.thumbnail && !media.thumbnail->isEmpty() && media.thumbnail->size() <= kMaxThumbnailBytes)
        map["th"] = QString::fromLatin1(media.thumbnail->toBase64()).toStdString();
    if (media.video) {
        if (media.ms && *media.ms > 0) map["ms"] = *media.ms;
        // The two keys go in together or not at all; a video of one part has neither.
        if (media.part && media.parts && *media.parts >= 2) {
            map["part"] = *media.part;
            map["parts"] = *media.parts;
        }
    }
    return map;
}

Json postPayload(const QString& sid, const QString& text, qint64 colour, const std::optional<Json>& media) {
    Json payload{{"t", "status"}, {"sid", sid.toStdString()}, {"b", text.toStdString()}, {"bg", colour}};
    // A text post has no "m" key at all, rather than a null one.
    if (media) payload["m"] = *media;
    return payload;
}

Json deletionPayload(const QString& sid) {
    return Json{{"t", "status_del"}, {"sid", sid.toStdString()}};
}

Json seenPayload(const QString& sid) {
    return Json{{"t", "status_seen"}, {"sid", sid.toStdString()}};
}

bool isContact(const ChatInfo& chat) {
    // Says only that a chat can receive posts; whether it may is decided separately by
    // Audience::admits.
    return chat.type() == QLatin1String("direct") && !chat.solo() && !chat.isRequest() && !chat.inVault() &&
           chat.other().has_value();
}

std::optional<qint64> personIdOf(const ChatInfo& chat) {
    if (const std::optional<Json> other = chat.other()) {
        if (std::optional<qint64> id = json::optInt(*other, "user_id")) return id;
        if (std::optional<qint64> id = json::optInt(*other, "id")) return id;
    }
    // Reached when the chat has no other person on record or that record holds neither id as a
    // number.
    for (const Member& member : chat.members())
        if (!member.you()) return member.userId();
    return std::nullopt;
}

bool Audience::admits(const ChatInfo& chat) const {
    if (mode == QLatin1String("only")) {
        const std::optional<qint64> person = personIdOf(chat);
        // A chat whose person is unknown is refused here but admitted by "except" below: being on
        // a list needs an id.
        return person && only.contains(*person);
    }
    if (mode == QLatin1String("except")) {
        const std::optional<qint64> person = personIdOf(chat);
        return !person || !except.contains(*person);
    }
    // In "contacts" mode both lists are ignored, though they stay stored for a later change of
    // mode.
    return true;
}

namespace {

Json sortedList(const QSet<qint64>& ids) {
    // A QSet has no fixed order; sorting makes equal audiences give equal JSON.
    QList<qint64> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (qint64 id : sorted) list.push_back(id);
    return list;
}

QSet<qint64> idSet(const Json& map, std::string_view key) {
    QSet<qint64> ids;
    const Json* list = json::find(map, key);
    // A missing key or a value that is no list reads as an empty set.
    if (!list || !list->is_array()) return ids;
    for (const Json& item : *list)
        if (std::optional<qint64> id = json::toInt(item)) ids.insert(*id);
    return ids;
}

}  // namespace

Json Audience::toMap() const {
    return Json{{"mode", mode.toStdString()}, {"except", sortedList(except)}, {"only", sortedList(only)}};
}

Audience Audience::fromMap(const Json& map) {
    Audience audience;
    const QString mode = json::string(map, "mode", QStringLiteral("contacts"));
    // Any other mode leaves the default in place. Both lists are read whatever the mode is.
    if (mode == QLatin1String("except") || mode == QLatin1String("only")) audience.mode = mode;
    audience.except = idSet(map, "except");
    audience.only = idSet(map, "only");
    return audience;
}

QString audienceField(const QList<ChatInfo>& recipients) {
    QStringList ids;
    for (const ChatInfo& chat : recipients)
        if (const std::optional<qint64> person = personIdOf(chat)) {
            const QString id = QString::number(*person);
            // Two chats with the same person give one id: persons 5, 9, 5 become "5,9".
            if (!ids.contains(id)) ids.append(id);
        }
    return ids.isEmpty() ? QStringLiteral("0") : ids.join(QLatin1Char(','));
}

}  // namespace status

bool isVideoStatus(const Json& post) {
    const std::optional<Json> media = json::optObject(post, "m");
    return media && json::string(*media, "kind") == u"video";
}

Json statusQuote(const Json& post, const std::optional<QByteArray>& thumbnail) {
    const std::optional<Json> media = json::optObject(post, "m");
    const bool video = isVideoStatus(post);
    Json quote = Json::object();
    const Json* sid = json::find(post, "sid");
    quote["id"] = sid ? *sid : Json();
    const Json* words = json::find(post, "b");
    const QString text = words && !words->is_null() ? json::text(*words) : QString();
    QString label;
    // Words win over the kind of media, so a video with the text "Hi" is labelled "Status: Hi".
    if (!text.isEmpty()) label = QStringLiteral("Status: ") + text;
    else if (video) label = QStringLiteral("🎥 Status");
    else if (!media) label = QStringLiteral("Status");
    else label = QStringLiteral("📷 Status");
    quote["b"] = label.toStdString();
    quote["in"] = "status";
    std::optional<QString> still;
    // A given thumbnail replaces the one in the media map even when it then proves too long, in
    // which case the quote has no still.
    if (thumbnail) still = QString::fromLatin1(thumbnail->toBase64());
    else if (media) still = json::optString(*media, "th");
    if (still && still->size() <= kMaxQuoteStill) quote["th"] = still->toStdString();
    if (const Json* colour = json::find(post, "bg"); !media && colour && colour->is_number_integer())
        quote["bg"] = *colour;
    if (video) quote["v"] = true;
    return quote;
}

// ---- Grouping ----

bool StatusGroup::allSeen() const {
    if (mine) return true;
    // True for an empty list as well, though the contact groups built below hold at least one
    // post.
    return std::all_of(posts.begin(), posts.end(), [](const Json& post) { return json::flag(post, "seen"); });
}

QDateTime StatusGroup::latest() const {
    if (posts.isEmpty()) return Clock::now();
    return parseUtcTime(json::string(posts.last(), "at")).value_or(Clock::now());
}

QList<StatusGroup> groupStatuses(const QList<ChatInfo>& chats, const QList<Json>& records) {
    StatusGroup own{QStringLiteral("me"), QStringLiteral("My status"), true, {}};
    QList<StatusGroup> contacts;
    for (const Json& record : records) {
        if (json::flag(record, "mine")) {
            own.posts.append(record);
            continue;
        }
        const std::optional<qint64> chatId = json::optInt(record, "chat_id");
        if (!chatId) continue;
        const auto chat = std::find_if(chats.begin(), chats.end(), [&](const ChatInfo& candidate) {
            // chatId is set at this point, so a chat without an id never compares equal.
            return json::optInt(candidate.row(), "id") == chatId;
        });
        if (chat == chats.end() || chat->inVault()) continue;
        const std::optional<Json> other = chat->other();
        // Chats that share a username share one entry; without a username the key is the chat id,
        // such as "42".
        QString key = other ? json::string(*other, "username") : QString();
        if (key.isEmpty()) key = QString::number(*chatId);
        auto group = std::find_if(contacts.begin(), contacts.end(),
                                  [&](const StatusGroup& candidate) { return candidate.key == key; });
        if (group == contacts.end()) {
            contacts.append(StatusGroup{key, chat->personName(), false, {}});
            // Appending may move the list's storage, so the old iterator cannot be used any more.
            group = contacts.end() - 1;
        }
        group->posts.append(record);
    }
    QList<std::pair<QDateTime, StatusGroup>> keyed;
    // Elements in braces are evaluated from left to right, so the time is read before the group is
    // moved away. Keeping it also gives every comparison the same value when latest() falls back
    // to the present time.
    for (StatusGroup& group : contacts) keyed.append({group.latest(), std::move(group)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const bool aSeen = a.second.allSeen();
        const bool bSeen = b.second.allSeen();
        // An unseen entry from 10:00 stands before a fully seen one from 12:00; time decides only
        // between entries alike in this. The stable sort leaves full ties in the order they first
        // appeared.
        if (aSeen != bSeen) return !aSeen;
        return a.first > b.first;
    });
    // The own entry is there even without posts.
    QList<StatusGroup> result{std::move(own)};
    for (auto& [latest, group] : keyed) result.append(std::move(group));
    return result;
}

QList<StatusGroup> groupStatuses(const Session& session, const QList<Json>& records) {
    return groupStatuses(session.chats(), records);
}

// ---- Mutes ----

StatusMutes::StatusMutes(Session& session) : QObject(&session), session_(session) {
    // `of` finds the object by this name. The session is its parent and deletes it.
    setObjectName(QStringLiteral("statusMutes"));
}

StatusMutes* StatusMutes::of(Session& session) {
    if (auto* existing =
            session.findChild<StatusMutes*>(QStringLiteral("statusMutes"), Qt::FindDirectChildrenOnly))
        return existing;
    auto* mutes = new StatusMutes(session);
    // Not waited for: a caller may see an empty set at first and learns of the stored keys through
    // changed().
    runDetached(mutes->load(), nullptr);
    return mutes;
}

QCoro::Task<void> StatusMutes::load() {
    // The session can go away during the read and takes this object with it, so the pointer is
    // checked before any member is touched.
    QPointer<StatusMutes> self(this);
    std::optional<Json> stored;
    try {
        stored = co_await session_.store().meta(QStringLiteral("status_muted"));
    } catch (...) {
        co_return;  // an unreadable entry leaves the set as it is
    }
    if (!self || !stored || !stored->is_array()) co_return;
    // Starts from the present set, so a mute made while the entry was being read is kept.
    QSet<QString> keys = keys_;
    for (const Json& item : *stored) keys.insert(json::text(item));
    publish(std::move(keys));
}

void StatusMutes::publish(QSet<QString> keys) {
    // Replaced before the signal, so a listener that calls keys() sees the new set.
    keys_ = std::move(keys);
    Q_EMIT changed();
}

QCoro::Task<void> StatusMutes::set(Session& session, QString key, bool muted) {
    StatusMutes* mutes = of(session);
    QSet<QString> keys = mutes->keys_;
    if (muted)
        keys.insert(key);
    else
        keys.remove(key);
    // Shown at once, before the write below is waited for.
    mutes->publish(keys);
    // The whole set is written each time, in sorted order so that equal sets are stored alike.
    QStringList sorted(keys.begin(), keys.end());
    sorted.sort();
    Json list = Json::array();
    for (const QString& item : sorted) list.push_back(item.toStdString());
    co_await session.store().setMeta(QStringLiteral("status_muted"), std::move(list));
}
