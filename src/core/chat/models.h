// Read-only views over the JSON rows of chats, members and messages. A view holds its map and reads the key
// on every call, so it is as fresh as the map it was made from; getters apply the defaults and rules below.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "core/base/json.h"

// Text-keyed entries in the order they were stored (reactions and votes are shown in that order).
template <class V>
class OrderedMap {
public:
    using Entry = std::pair<QString, V>;

    void insert(QString key, V value) { entries_.append({std::move(key), std::move(value)}); }
    std::optional<V> value(const QString& key) const {
        for (const Entry& entry : entries_)
            if (entry.first == key) return entry.second;
        return std::nullopt;
    }
    bool isEmpty() const { return entries_.isEmpty(); }
    qsizetype size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const OrderedMap&) const = default;

private:
    QList<Entry> entries_;
};

// One entry of a chat's "members" list.
class Member {
public:
    explicit Member(Json map) : map_(std::move(map)) {}
    const Json& map() const { return map_; }

    std::optional<QString> username() const;
    std::optional<QString> displayName() const;
    std::optional<QString> nickname() const;  // the member's name in an anonymous chat
    bool you() const;                         // the signed-in user
    QString role() const;                     // "owner", "admin" or "member"
    std::optional<bool> online() const;
    std::optional<qint64> userId() const;
    std::optional<QDateTime> lastSeen() const;
    // "You", the alias, the display name, "@" + username, the nickname, or "Member".
    QString name() const;

private:
    Json map_;
};

// One chat row: the server's chat object with this device's own map of the chat under "local".
class ChatInfo {
public:
    explicit ChatInfo(Json row);
    const Json& row() const { return row_; }
    // The device-only map, or an empty map.
    const Json& local() const;
    // The server's id of the chat, none in a row without one.
    std::optional<qint64> id() const { return marks_.id; }

    // Over the server's chat object.
    QString type() const;
    bool isDirect() const;
    bool solo() const;  // the notes-to-self chat
    std::optional<QString> title() const;
    std::optional<QString> description() const;
    QList<Member> members() const;
    std::optional<Member> me() const;
    std::optional<Json> other() const;  // the other person of a direct chat
    std::optional<Json> from() const;   // the sender of a message request
    bool isRequest() const;
    // A read-only chat left behind by a username change: "left_behind" exactly true.
    bool leftBehind() const;
    std::optional<Json> firstContact() const;
    std::optional<qint64> copyOf() const;
    std::optional<QString> copyFrom() const;
    std::optional<Json> policy() const;
    bool policyLocked() const;
    bool canChangePolicy() const;
    bool canLockPolicy() const;
    QString myRole() const;
    Json myPrefs() const;
    bool announce() const;
    bool canPost() const;
    std::optional<qint64> communityId() const;
    std::optional<qint64> avatarVersion() const;
    bool callLink() const;
    bool callVideo() const;
    bool callRecording() const;
    bool family() const;
    std::optional<qint64> mlsEpoch() const;
    bool mlsReady() const;

    // Over the device-only map.
    bool lockedHere() const;
    bool inVault() const;
    qint64 unread() const;
    bool markedUnread() const;
    bool archived() const;
    bool pinned() const;
    bool favourite() const;
    bool wipeMark() const;
    // I was removed from the chat: it stays here, read-only, with its history (local "left").
    bool left() const;
    bool aiOn() const;
    std::optional<QString> aiModel() const;
    QString aiName() const;
    qint64 aiDays() const;
    bool muted() const;
    QStringList pins() const;  // pinned message ids whose pin has not run out
    std::optional<QDateTime> lastAt() const;

    // The name shown for the chat.
    QString name() const;
    // The other person's name in a direct chat, never the chat's title.
    QString personName() const;
    // The name shown for a member id: the member's name, else the name the chat remembers for the id
    // (local "names"), else kFormerMember; "Someone" without an id. Never a role word.
    QString memberName(std::optional<qint64> memberId) const;
    static inline const QString kFormerMember = QStringLiteral("Former member");
    // A direct chat whose other side has deleted their account.
    bool otherGone() const;

    // The question in a text that addresses the assistant by name ("hey Zuli, ..."), or nothing.
    static std::optional<QString> addressedToAi(const QString& text, const QString& aiName);
    // addressedToAi with this chat's assistant name, when the assistant takes part in the chat.
    std::optional<QString> aiQuestion(const QString& text) const;

private:
    // The other person of a direct chat, or the sender of a request.
    std::optional<Json> person() const;

    // What the chat list filters and counts on every keystroke, read out of the row once: a look-up in the
    // row's ordered map costs a walk over its keys.
    struct Marks {
        std::optional<qint64> id;
        bool direct = true;
        bool solo = false;
        bool request = false;
        bool leftBehind = false;
        bool inVault = false;
        bool archived = false;
        bool pinned = false;
        bool favourite = false;
        bool markedUnread = false;
        qint64 unread = 0;
    };

    Json row_;
    Marks marks_;
    // The last activity, read once: lists sort by it on every rebuild, and reading a time is slow.
    mutable std::optional<std::optional<QDateTime>> lastAt_;
};

// One stored message row.
class Msg {
public:
    explicit Msg(Json row) : row_(std::move(row)) {}
    const Json& row() const { return row_; }

    qint64 chatId() const;
    QString kind() const;
    bool undecryptable() const;
    bool deleted() const;
    QString body() const;
    QDateTime at() const;  // local time; now when the row has no readable time
    bool mine() const;
    std::optional<qint64> fromMember() const;
    qint64 status() const;  // 1 sent, 2 delivered, 3 read
    std::optional<qint64> memberCount() const;
    std::optional<qint64> readCount() const;
    bool failed() const;
    bool edited() const;
    std::optional<QDateTime> expires() const;  // in the zone it was stored with
    bool kept() const;
    bool starred() const;
    bool adminDeleted() const;
    bool wipeMark() const;
    bool forwarded() const;
    qint64 forwardHops() const;
    bool forwardedMany() const;
    std::optional<QString> label() const;
    std::optional<QString> sticker() const;
    std::optional<Json> media() const;
    std::optional<Json> reply() const;
    std::optional<Json> contact() const;
    std::optional<Json> poll() const;
    std::optional<Json> event() const;
    // Reactor ("me" or a member id as text) to emoji.
    OrderedMap<QString> reactions() const;
    // Voter (a member id as text, "me" or an anonymous vote key) to the chosen option indexes.
    OrderedMap<QList<int>> votes() const;

private:
    Json row_;
};
