// The account's channels: the list the user follows or owns, the keys of encrypted channels held on
// this device, the newest post seen per channel, a memory cache of channel pictures and post files, and
// every channel call to the server. One model per session, made on first use and disposed with it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <map>
#include <optional>

#include "core/base/completer.h"
#include "core/base/json.h"
#include "core/channels/channel_link.h"
#include "core/channels/channel_records.h"
#include "core/crypto/device_keys.h"
#include "core/session/session_services.h"

class Api;
class LocalStore;
class Session;

// What a new channel is made with.
struct NewChannel {
    bool adultsOnly = false;
    bool allowForward = true;
    std::optional<QString> category;
    QString commentNames = QStringLiteral("nicknames");  // or "usernames"
    std::optional<QString> country;
    QString description;
    bool encrypted = false;
    QString interaction = QStringLiteral("reactions");  // or "replies", "comments"
    bool listed = false;
    QString name;
    QString website;
};

// The optional parts of a new post.
struct NewPost {
    std::optional<QByteArray> file;
    std::optional<QString> fileName;
    QString kind = QStringLiteral("text");  // "text", "photo", "video", "file" or "poll"
    std::optional<QString> pollQuestion;
    std::optional<QStringList> pollOptions;
    bool pollMulti = false;
};

// The settings a channel change writes; a value left empty stays as it is.
struct ChannelChanges {
    std::optional<QString> name;
    std::optional<QString> description;
    std::optional<QString> website;
    std::optional<QString> category;  // public channels only
    std::optional<QString> country;   // public channels only
    std::optional<bool> listed;       // public channels only
    std::optional<QString> interaction;
    std::optional<QString> commentNames;
    std::optional<bool> allowForward;
    std::optional<bool> adultsOnly;
};

class ChannelsModel : public SessionService {
    Q_OBJECT
public:
    static constexpr const char* kKeysMeta = "channel_keys";
    static constexpr const char* kSeenMeta = "channel_seen";
    static constexpr const char* kCacheMeta = "channels_cache";
    // Post files of this size or more are not kept in memory.
    static constexpr qsizetype kFileCacheLimit = 31'457'280;
    static constexpr qint64 kRefreshGapMs = 5'000;
    static constexpr qint64 kDevicesMaxAgeMs = 600'000;

    ChannelsModel(Api& api, qint64 deviceId, LocalStore& store);

    void setSession(Session* session) { session_ = session; }
    Session* session() const { return session_; }
    void setDeviceKeys(DeviceKeys keys) { deviceKeys_ = std::move(keys); }
    const std::optional<DeviceKeys>& deviceKeys() const { return deviceKeys_; }
    // The server's address, and who is signed in there (the session's account, else this device): what
    // tells one account's channels from another's when a code means different channels on two servers.
    QString server() const;
    QString accountKey() const;

    const QList<ChannelInfo>& channels() const { return channels_; }
    const std::map<qint64, QByteArray>& keys() const { return keys_; }
    const std::map<qint64, qint64>& seen() const { return seen_; }
    bool refreshing() const { return refreshing_; }
    const QDateTime& lastRefresh() const { return lastRefresh_; }

    // Reads the stored keys, seen marks and cached list (in the stored order), then notifies.
    QCoro::Task<void> load();
    // Reloads the list from the server and takes in keys sealed to this device. Unless forced, does nothing
    // while a refresh runs or within 5 s of the last good one; forced while one runs, it waits for that one
    // to read the list once more (it may have read it before the change that asked for this). Server
    // failures end it quietly.
    QCoro::Task<void> refresh(bool force = false);
    // Tells the listeners, unless disposed.
    void notifyListeners();
    // Marks the model disposed and drops its listeners.
    void dispose() override;

    std::optional<ChannelInfo> byId(qint64 channelId) const;
    std::optional<QByteArray> keyOf(qint64 channelId) const;
    // A newer post than the one seen, on a channel that is not muted.
    bool unread(const ChannelInfo& channel) const;
    int unreadCount() const;
    // Records the channel's newest post as seen; seen marks never move back.
    QCoro::Task<void> markSeen(ChannelInfo channel);

    // The channel's picture (opened for an encrypted channel), or nothing on any failure.
    QCoro::Task<std::optional<QByteArray>> photo(ChannelInfo channel);
    // The post's file (opened for an encrypted channel); nothing when it does not open. Download
    // failures reach the caller.
    QCoro::Task<std::optional<QByteArray>> file(ChannelInfo channel, ChannelPost post);
    // Follows with the channel's code and refreshes; the refreshed record when the list has it.
    QCoro::Task<ChannelInfo> follow(ChannelInfo channel);
    QCoro::Task<ChannelInfo> create(NewChannel settings);
    // Public channels of the directory; the list is not kept.
    QCoro::Task<QList<ChannelInfo>> directory(std::optional<QString> category, QString query);
    // The channel of a link's code, opened with the link's key (kept when it opens the metadata) or the
    // key this device holds. The record is not added to the list.
    QCoro::Task<ChannelInfo> preview(ChannelLink link);
    // The channel's link, with this device's key for an encrypted channel when it holds one.
    QString link(const ChannelInfo& channel) const;
    QCoro::Task<Json> report(ChannelInfo channel, QString reason);

    // One page of posts, newest first; `before` asks for the page older than that post.
    QCoro::Task<QList<ChannelPost>> posts(ChannelInfo channel, std::optional<qint64> before = std::nullopt);
    // Publishes a post (scheduled when a time is given), sealed for an encrypted channel.
    QCoro::Task<ChannelPost> post(ChannelInfo channel, std::optional<QDateTime> publishAt, QString text,
                                  NewPost extra = {});
    QCoro::Task<QList<ChannelComment>> comments(ChannelInfo channel, ChannelPost post);
    // The private replies sent to the admins: maps {"from", "at", "post_id", "text"}.
    QCoro::Task<QList<Json>> replies(ChannelInfo channel);
    QCoro::Task<QStringList> admins(ChannelInfo channel);

    // ---- Followers' and admins' post operations ----
    static constexpr int kSeenChunk = 50;
    // Reports the posts not yet reported in this session, 50 ids a request; never fails.
    QCoro::Task<void> sawPosts(ChannelInfo channel, QList<qint64> postIds);
    // The user's full choice of poll options after the change; the updated post.
    QCoro::Task<ChannelPost> vote(ChannelInfo channel, ChannelPost post, QList<int> options);
    // Sets the user's reaction, or takes it away with no emoji; the updated post.
    QCoro::Task<ChannelPost> react(ChannelInfo channel, ChannelPost post, std::optional<QString> emoji);
    // A reply only the channel's owner and admins can read, about a post or the channel as a whole.
    QCoro::Task<void> replyPrivately(ChannelInfo channel, QString text, std::optional<ChannelPost> post);
    QCoro::Task<void> editPost(ChannelInfo channel, ChannelPost post, QString text);
    QCoro::Task<void> deletePost(ChannelInfo channel, ChannelPost post);
    QCoro::Task<void> comment(ChannelInfo channel, ChannelPost post, QString text);
    QCoro::Task<void> deleteComment(ChannelInfo channel, ChannelPost post, ChannelComment comment);
    QCoro::Task<void> setNotify(ChannelInfo channel, bool on);
    QCoro::Task<void> unfollow(ChannelInfo channel);
    // The post ids already reported as viewed in this session, by channel.
    const std::map<qint64, QSet<qint64>>& reportedViews() const { return reportedViews_; }

    // ---- Administration ----
    // Sends only what changed (nothing at all when nothing did), then refreshes.
    QCoro::Task<void> update(ChannelInfo channel, ChannelChanges changes);
    QCoro::Task<void> setPhoto(ChannelInfo channel, QByteArray bytes, QString fileName);
    // Deletes the channel and forgets its key.
    QCoro::Task<void> deleteChannel(ChannelInfo channel);
    // Both give the new admin list; the username comes without "@".
    QCoro::Task<QStringList> addAdmin(ChannelInfo channel, QString username);
    QCoro::Task<QStringList> removeAdmin(ChannelInfo channel, QString username);
    QCoro::Task<Json> verificationStatus(ChannelInfo channel);
    QCoro::Task<Json> requestVerification(ChannelInfo channel, Json form);
    QCoro::Task<Json> confirmVerification(ChannelInfo channel, QString code);

private:
    // One reading of the list for refresh.
    QCoro::Task<void> refreshPass();
    // A record over a channel map, with the metadata opened when this device holds the key.
    ChannelInfo info(const Json& map) const;
    // A record over a post map, with the content opened when this device holds the channel's key.
    ChannelPost post(const ChannelInfo& channel, const Json& map) const;
    static QString channelPath(const ChannelInfo& channel);
    // "?code=<code>" for a channel the user does not follow, else nothing.
    static QString codeQuery(const ChannelInfo& channel);
    QCoro::Task<void> saveKeys();
    QCoro::Task<void> shareKeysWithMyDevices(QList<ChannelInfo> channels);
    QCoro::Task<QList<Json>> myDevices();

    Api& api_;
    LocalStore& store_;
    qint64 deviceId_;
    std::optional<DeviceKeys> deviceKeys_;
    Session* session_ = nullptr;
    QList<ChannelInfo> channels_;
    std::map<qint64, QByteArray> keys_;
    std::map<qint64, qint64> seen_;
    QDateTime lastRefresh_;
    bool refreshing_ = false;
    // A forced refresh asked while one runs: the running one reads the list once more before it ends, and
    // the caller waits for that.
    bool refreshAgain_ = false;
    std::optional<Completer<void>> refreshDone_;
    std::optional<QList<Json>> devices_;
    QDateTime devicesAt_;
    QHash<QString, QByteArray> bytesCache_;
    std::map<qint64, QSet<qint64>> reportedViews_;
};
