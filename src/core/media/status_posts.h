// Status posts: the bodies of the three status payloads and the media map, the audience rule, the grouping
// of the live posts into one entry per contact, and the contacts the user muted in the status row.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

class Session;

namespace status {

// A post lives this long after its "at".
inline constexpr qint64 kLifeSeconds = 86'400;
// A thumbnail longer than this stays out of the media map.
inline constexpr qsizetype kMaxThumbnailBytes = 24'576;

// "st-" + the posting device's id + "-" + the posting moment in microseconds since the epoch.
QString newPostId(qint64 deviceId, const QDateTime& now);

// What goes into the media map "m" of a photo or video post.
struct Media {
    QString mediaId;
    QString key;
    qint64 size = 0;
    bool video = false;
    std::optional<QString> ext;
    std::optional<QByteArray> thumbnail;
    std::optional<qint64> ms;
    std::optional<qint64> part;
    std::optional<qint64> parts;
};
// Video-only keys are left out of a photo; "ext" only when it is 2 to 5 letters or digits (kept in lower
// case); "th" only for a thumbnail of at most kMaxThumbnailBytes; "ms" only above 0; "part" and "parts"
// only for a video of 2 or more parts.
Json mediaMap(const Media& media);

Json postPayload(const QString& sid, const QString& text, qint64 colour, const std::optional<Json>& media);
Json deletionPayload(const QString& sid);
Json seenPayload(const QString& sid);

// The chats that can receive posts: direct, not notes-to-self, not a request, not hidden, with an other
// person.
bool isContact(const ChatInfo& chat);
// The other person's "user_id", else "id", else the user id of the first member who is not me.
std::optional<qint64> personIdOf(const ChatInfo& chat);

// The status audience: the mode and the person ids of the "except" and "only" lists.
struct Audience {
    QString mode = QStringLiteral("contacts");
    QSet<qint64> except;
    QSet<qint64> only;

    bool admits(const ChatInfo& chat) const;
    // {"mode", "except": [ids], "only": [ids]}, the lists sorted.
    Json toMap() const;
    // An unknown or missing mode reads as "contacts"; list entries that are not numbers are skipped.
    static Audience fromMap(const Json& map);
};

// The "audience" form field of a status upload: the recipients' distinct person ids joined by ",", or "0".
QString audienceField(const QList<ChatInfo>& recipients);

}  // namespace status

// One entry of the status row: the user's own posts, or one contact's.
struct StatusGroup {
    QString key;   // "me", else the contact's username, else its chat id as text
    QString name;  // "My status", else the contact's shown name
    bool mine = false;
    QList<Json> posts;  // oldest first

    bool allSeen() const;
    // The last post's "at", or the present time when it does not parse.
    QDateTime latest() const;
};

// True when the post's "m" is a map whose "kind" is "video".
bool isVideoStatus(const Json& post);

// The quote a reply to a post carries as its "r": "id" (the post's "sid", null without one), "b" (its label),
// "in": "status", then "th" (the given thumbnail, else the media map's, in base64, only when at most
// kMaxQuoteStill characters), "bg" (a text post's colour) and "v": true (a video), each only when it applies.
inline constexpr qsizetype kMaxQuoteStill = 32'768;
Json statusQuote(const Json& post, const std::optional<QByteArray>& thumbnail);

// The own entry first, then the contact entries: not-all-seen first, newer first among equals. Posts of
// chats that are unknown or hidden in the vault have no entry.
QList<StatusGroup> groupStatuses(const QList<ChatInfo>& chats, const QList<Json>& records);
QList<StatusGroup> groupStatuses(const Session& session, const QList<Json>& records);

// The keys of the status entries the user muted on this device, kept in meta "status_muted". One per
// session object, owned by it.
class StatusMutes : public QObject {
    Q_OBJECT
public:
    // The session's mutes; the first call makes them and starts reading the stored list.
    static StatusMutes* of(Session& session);
    static QCoro::Task<void> set(Session& session, QString key, bool muted);

    const QSet<QString>& keys() const { return keys_; }

Q_SIGNALS:
    void changed();

private:
    explicit StatusMutes(Session& session);
    QCoro::Task<void> load();
    void publish(QSet<QString> keys);

    Session& session_;
    QSet<QString> keys_;
};
