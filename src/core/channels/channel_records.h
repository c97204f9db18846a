// Read-only views over the server's maps of a channel, a post and a comment. Every property is worked
// out from the map on each read; for encrypted channels a record also carries the opened sealed part
// (the channel's metadata, the post's content).
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "core/base/json.h"

class ChannelInfo {
public:
    // The server's channel map and, for an encrypted channel whose key opened it, its metadata.
    explicit ChannelInfo(Json data = Json::object(), std::optional<Json> opened = std::nullopt);

    const Json& data() const { return data_; }
    const std::optional<Json>& opened() const { return opened_; }

    qint64 id() const;
    QString kind() const;  // "public" or "encrypted"
    bool encrypted() const;
    bool locked() const;  // encrypted without opened metadata
    QString name() const;
    QString initials() const;
    QString code() const;
    std::optional<QString> role() const;  // "owner" or "admin"; nothing for a follower
    bool isOwner() const;
    bool canPost() const;
    bool following() const;
    bool notify() const;
    bool muted() const;
    bool hidden() const;
    qint64 followers() const;
    bool autoFeed() const;
    bool adultsOnly() const;
    bool verified() const;
    bool official() const;
    std::optional<QString> category() const;
    QString interaction() const;  // "reactions", "replies" or "comments"
    std::optional<qint64> photo() const;  // the picture's version
    std::optional<qint64> lastPostId() const;
    std::optional<QString> lastPostAt() const;
    QList<qint64> keyDevices() const;
    bool allowForward() const;
    QString commentNames() const;  // "usernames" or "nicknames"
    std::optional<QString> country() const;
    QString description() const;
    QString website() const;
    bool listed() const;
    // A value of the opened metadata; nothing without it.
    std::optional<Json> meta(std::string_view key) const;

private:
    QString sealedOrPlain(std::string_view key) const;

    Json data_;
    std::optional<Json> opened_;
};

class ChannelPost {
public:
    // The server's post map and, for a post of an encrypted channel that opened, its content. A post read
    // in an encrypted channel (`sealedChannel`) counts as sealed even when the map carries no ciphertext:
    // every post there is sealed, so a readable one did not come from the channel and is never shown.
    explicit ChannelPost(Json data = Json::object(), std::optional<Json> opened = std::nullopt,
                         bool sealedChannel = false);

    const Json& data() const { return data_; }
    const std::optional<Json>& opened() const { return opened_; }

    qint64 id() const;
    QString kind() const;  // "text", "photo", "video", "file" or "poll"
    bool encrypted() const;
    bool locked() const;
    QString text() const;
    QString headline() const;
    std::optional<QString> source() const;
    std::optional<QString> link() const;
    std::optional<QString> createdAt() const;
    bool edited() const;
    std::optional<qint64> views() const;
    qint64 comments() const;
    // Each emoji with its count, in the order the server sent them.
    QList<std::pair<QString, qint64>> reactions() const;
    std::optional<QString> myReaction() const;
    bool scheduled() const;
    bool autoFeed() const;
    bool hasFile() const;
    std::optional<qint64> fileBytes() const;
    QString fileName() const;
    bool fileExpired() const;
    QString pollQuestion() const;
    QStringList pollOptions() const;
    bool pollMulti() const;
    QList<qint64> myVotes() const;
    QMap<qint64, qint64> pollVotes() const;
    qint64 pollVoters() const;

private:
    // The poll definition value: from the sealed content of an encrypted post, else from the server's
    // "poll" map.
    std::optional<Json> pollValue(std::string_view sealedKey, std::string_view plainKey) const;

    Json data_;
    std::optional<Json> opened_;
    bool sealedChannel_ = false;
};

class ChannelComment {
public:
    ChannelComment(Json data, QString text) : data_(std::move(data)), text_(std::move(text)) {}

    const Json& data() const { return data_; }
    const QString& text() const { return text_; }
    qint64 id() const;
    QString author() const;  // empty for the channel's own comments
    std::optional<QString> at() const;
    bool fromChannel() const;
    bool canDelete() const;

private:
    Json data_;
    QString text_;
};
