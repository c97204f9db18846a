/*
 * Reads channel, post and comment maps through small typed getters that supply a fallback where a
 * value is missing. For encrypted records the content getters look in the opened part and do not
 * fall back to the server's plain fields, so a locked record shows a placeholder or an empty text.
 * Counts, times, flags and votes are read from the server's map in either case.
 */
#include "core/channels/channel_records.h"

#include <QRegularExpression>

namespace {

// Treats an explicit JSON null like a missing key, so a field the server sends as null does not
// count as set.
const Json* present(const Json& map, std::string_view key) {
    const Json* value = json::find(map, key);
    return value && !value->is_null() ? value : nullptr;
}

qint64 intOr(const Json& map, std::string_view key, qint64 fallback) {
    return json::optInt(map, key).value_or(fallback);
}

// Entries that do not convert to a number are skipped, so the result can be shorter than the list.
// A missing list or a value of another type gives an empty one.
QList<qint64> intList(const Json* list) {
    QList<qint64> result;
    if (!list || !list->is_array()) return result;
    for (const Json& item : *list)
        if (const std::optional<qint64> number = json::toInt(item)) result.append(*number);
    return result;
}

}  // namespace

// ---- ChannelInfo ----

ChannelInfo::ChannelInfo(Json data, std::optional<Json> opened)
    : data_(std::move(data)), opened_(std::move(opened)) {}

qint64 ChannelInfo::id() const { return intOr(data_, "id", 0); }
QString ChannelInfo::kind() const { return json::string(data_, "kind", QStringLiteral("public")); }
bool ChannelInfo::encrypted() const { return kind() == QLatin1String("encrypted"); }
// Turns on whether the metadata was opened, not on whether a key is held: a key that fails to open
// it leaves the channel locked.
bool ChannelInfo::locked() const { return encrypted() && !opened_; }

QString ChannelInfo::name() const {
    // The server's own "name" is ignored for an encrypted channel, even while it is locked. Opened
    // metadata without a name gets the same placeholder as a locked channel.
    if (encrypted()) {
        if (opened_)
            if (const std::optional<QString> name = json::optString(*opened_, "name")) return *name;
        return QStringLiteral("Encrypted channel");
    }
    return json::string(data_, "name", QStringLiteral("Channel"));
}

// Takes the first letters of the first two words, or the first two letters of a single word:
// "Harbour Weekly News" gives "HW" and "Harbour" gives "HA". A blank name gives "#". It works on
// name(), so a locked channel gets the initials of its placeholder, "EC".
QString ChannelInfo::initials() const {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QStringList pieces = name().trimmed().split(space, Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return QStringLiteral("#");
    if (pieces.size() == 1) return pieces.first().left(2).toUpper();
    return (pieces[0].left(1) + pieces[1].left(1)).toUpper();
}

QString ChannelInfo::code() const { return json::string(data_, "code"); }
std::optional<QString> ChannelInfo::role() const { return json::optString(data_, "role"); }
// An empty optional does not equal a string, so a follower, who has no role, fails this test and
// those in canPost().
bool ChannelInfo::isOwner() const { return role() == QStringLiteral("owner"); }
bool ChannelInfo::canPost() const {
    const std::optional<QString> r = role();
    return r == QStringLiteral("owner") || r == QStringLiteral("admin");
}
bool ChannelInfo::following() const { return json::flag(data_, "following"); }
bool ChannelInfo::notify() const { return json::flag(data_, "notify"); }
bool ChannelInfo::muted() const { return json::flag(data_, "muted"); }
bool ChannelInfo::hidden() const { return json::flag(data_, "hidden"); }
qint64 ChannelInfo::followers() const { return intOr(data_, "followers", 0); }
bool ChannelInfo::autoFeed() const { return json::flag(data_, "auto_feed"); }
bool ChannelInfo::adultsOnly() const { return json::flag(data_, "adults_only"); }
bool ChannelInfo::verified() const { return json::flag(data_, "verified"); }
bool ChannelInfo::official() const { return json::flag(data_, "official"); }
std::optional<QString> ChannelInfo::category() const { return json::optString(data_, "category"); }
QString ChannelInfo::interaction() const { return json::string(data_, "interaction", QStringLiteral("reactions")); }
std::optional<qint64> ChannelInfo::photo() const { return json::optInt(data_, "photo"); }
std::optional<qint64> ChannelInfo::lastPostId() const { return json::optInt(data_, "last_post_id"); }
std::optional<QString> ChannelInfo::lastPostAt() const { return json::optString(data_, "last_post_at"); }
QList<qint64> ChannelInfo::keyDevices() const { return intList(json::find(data_, "key_devices")); }

bool ChannelInfo::allowForward() const {
    const Json* value = json::find(data_, "allow_forward");
    // Forwarding is allowed unless the server says false outright; a missing value or one that is
    // not a boolean counts as allowed.
    return !(value && value->is_boolean() && !value->get<bool>());
}

QString ChannelInfo::commentNames() const { return json::string(data_, "comment_names", QStringLiteral("nicknames")); }
std::optional<QString> ChannelInfo::country() const { return json::optString(data_, "country"); }
QString ChannelInfo::description() const { return sealedOrPlain("description"); }
QString ChannelInfo::website() const { return sealedOrPlain("website"); }
bool ChannelInfo::listed() const { return json::flag(data_, "listed"); }

// Returns a copy, so the value may outlive this record. A JSON null that is present comes back as
// a null value, not as nothing.
std::optional<Json> ChannelInfo::meta(std::string_view key) const {
    if (!opened_) return std::nullopt;
    const Json* value = json::find(*opened_, key);
    return value ? std::optional<Json>(*value) : std::nullopt;
}

// Picks the one place a text may come from. For an encrypted channel a plain copy in the server's
// map is not used, and a locked one reads as empty.
QString ChannelInfo::sealedOrPlain(std::string_view key) const {
    if (encrypted()) return opened_ ? json::string(*opened_, key) : QString();
    return json::string(data_, key);
}

// ---- ChannelPost ----

ChannelPost::ChannelPost(Json data, std::optional<Json> opened, bool sealedChannel)
    : data_(std::move(data)), opened_(std::move(opened)), sealedChannel_(sealedChannel) {}

qint64 ChannelPost::id() const { return intOr(data_, "id", 0); }
QString ChannelPost::kind() const { return json::string(data_, "kind", QStringLiteral("text")); }
// Either sign is enough: a ciphertext in the map, or having been read in an encrypted channel.
// With the second, a post that arrives without ciphertext is locked and its plain "body" is not
// shown.
bool ChannelPost::encrypted() const { return sealedChannel_ || present(data_, "ciphertext") != nullptr; }
bool ChannelPost::locked() const { return encrypted() && !opened_; }

QString ChannelPost::text() const {
    // The sealed content uses the short key "t" where the server's map uses "body".
    if (encrypted()) return opened_ ? json::string(*opened_, "t") : QString();
    return json::string(data_, "body");
}

// For an automatic feed post the headline is the first line: "Title\nSummary" gives "Title".
// Without a line break the trimmed text is used whole, and an ordinary post keeps its text
// unchanged.
QString ChannelPost::headline() const {
    const QString all = text();
    if (!autoFeed()) return all;
    const qsizetype feed = all.indexOf(QLatin1Char('\n'));
    return (feed < 0 ? all : all.left(feed)).trimmed();
}

std::optional<QString> ChannelPost::source() const { return json::optString(data_, "source"); }
std::optional<QString> ChannelPost::link() const { return json::optString(data_, "link"); }
std::optional<QString> ChannelPost::createdAt() const { return json::optString(data_, "created_at"); }
// The time itself is not read; an "edited_at" that is present and not null is enough.
bool ChannelPost::edited() const { return present(data_, "edited_at") != nullptr; }
std::optional<qint64> ChannelPost::views() const { return json::optInt(data_, "views"); }
qint64 ChannelPost::comments() const { return intOr(data_, "comments", 0); }

// The map's keys are the reactions and its values the counts. A count that does not convert is
// kept as 0, so the reaction still appears in the list.
QList<std::pair<QString, qint64>> ChannelPost::reactions() const {
    QList<std::pair<QString, qint64>> result;
    const Json* map = json::find(data_, "reactions");
    if (!map || !map->is_object()) return result;
    for (auto it = map->begin(); it != map->end(); ++it)
        result.append({QString::fromStdString(it.key()), json::toInt(it.value()).value_or(0)});
    return result;
}

std::optional<QString> ChannelPost::myReaction() const { return json::optString(data_, "my_reaction"); }
bool ChannelPost::scheduled() const { return json::flag(data_, "scheduled"); }
bool ChannelPost::autoFeed() const { return json::flag(data_, "auto_feed"); }
bool ChannelPost::hasFile() const { return json::flag(data_, "file") || json::flag(data_, "image"); }
std::optional<qint64> ChannelPost::fileBytes() const { return json::optInt(data_, "file_bytes"); }

// The sealed name "fn" is used for an encrypted post and "file_name" otherwise. Without one, the
// fallback goes by the post's kind: "photo.jpg" for a photo and "file" for anything else.
QString ChannelPost::fileName() const {
    const std::optional<QString> name =
        encrypted() ? (opened_ ? json::optString(*opened_, "fn") : std::nullopt) : json::optString(data_, "file_name");
    if (name) return *name;
    return kind() == QLatin1String("photo") ? QStringLiteral("photo.jpg") : QStringLiteral("file");
}

bool ChannelPost::fileExpired() const { return json::flag(data_, "file_expired"); }

// The two keys are the names of the same value in the sealed and the plain poll, which differ: the
// question is "q" in one and "question" in the other. Gives nothing for a locked post or one
// without a poll.
std::optional<Json> ChannelPost::pollValue(std::string_view sealedKey, std::string_view plainKey) const {
    const std::optional<Json> poll =
        encrypted() ? (opened_ ? json::optObject(*opened_, "poll") : std::nullopt) : json::optObject(data_, "poll");
    if (!poll) return std::nullopt;
    const Json* value = json::find(*poll, encrypted() ? sealedKey : plainKey);
    return value ? std::optional<Json>(*value) : std::nullopt;
}

QString ChannelPost::pollQuestion() const {
    const std::optional<Json> value = pollValue("q", "question");
    return value && value->is_string() ? json::text(*value) : QString();
}

// The order is kept, since votes refer to options by their index. An entry is not dropped here, as
// that would shift the indexes after it.
QStringList ChannelPost::pollOptions() const {
    QStringList result;
    const std::optional<Json> value = pollValue("o", "options");
    if (value && value->is_array())
        for (const Json& option : *value) result.append(json::text(option));
    return result;
}

bool ChannelPost::pollMulti() const {
    const std::optional<Json> value = pollValue("multi", "multi");
    return value && value->is_boolean() && value->get<bool>();
}

// Votes are read from the server's map even for an encrypted post: the sealed part holds the
// question and options, while the counting is the server's. The same goes for pollVotes() and
// pollVoters().
QList<qint64> ChannelPost::myVotes() const {
    const std::optional<Json> poll = json::optObject(data_, "poll");
    return poll ? intList(json::find(*poll, "mine")) : QList<qint64>();
}

// JSON keys are text, so the option indexes are converted back to numbers: {"0": 5, "2": 3} gives
// 5 votes for the first option and 3 for the third. The second is then absent from the result, so
// callers must read a missing index as no votes.
QMap<qint64, qint64> ChannelPost::pollVotes() const {
    QMap<qint64, qint64> result;
    const std::optional<Json> poll = json::optObject(data_, "poll");
    const Json* votes = poll ? json::find(*poll, "votes") : nullptr;
    if (!votes || !votes->is_object()) return result;
    for (auto it = votes->begin(); it != votes->end(); ++it) {
        bool ok = false;
        const qint64 index = QString::fromStdString(it.key()).toLongLong(&ok);
        result.insert(ok ? index : 0, json::toInt(it.value()).value_or(0));
    }
    return result;
}

qint64 ChannelPost::pollVoters() const {
    const std::optional<Json> poll = json::optObject(data_, "poll");
    return poll ? intOr(*poll, "voters", 0) : 0;
}

// ---- ChannelComment ----

qint64 ChannelComment::id() const { return intOr(data_, "id", 0); }

QString ChannelComment::author() const {
    // Empty tells the caller that the channel itself wrote the comment, whatever author the map
    // names; the fallback "Follower" is for other people's comments.
    if (fromChannel()) return QString();
    return json::string(data_, "author", QStringLiteral("Follower"));
}

std::optional<QString> ChannelComment::at() const { return json::optString(data_, "created_at"); }
bool ChannelComment::fromChannel() const { return json::flag(data_, "from_channel"); }
bool ChannelComment::canDelete() const { return json::flag(data_, "can_delete"); }
