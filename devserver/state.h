// Everything the devserver knows, held in memory; with a state file (state_store.h) it outlives the process.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QtGlobal>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "devserver/media_store.h"
#include "devserver/phone_book.h"

namespace dev {

// A secret kept only as a salted SHA-256 digest, never in the clear.
struct SaltedHash {
    QByteArray salt;
    QByteArray digest;

    static SaltedHash of(const QString& secret);
    bool matches(const QString& secret) const;
};

struct User {
    qint64 id = 0;
    QString username;
    QString displayName;  // empty when the user gave none
    QString email;
    QString ageBand;  // "13-17" or "18+"
    SaltedHash password;
    SaltedHash recoveryKey;
    QString avatarVisibility = QStringLiteral("everyone");
    bool readReceipts = true;
    QString lastSeenVisibility = QStringLiteral("contacts");  // "everyone", "contacts" or "nobody"
    QString groupsFrom = QStringLiteral("everyone");          // "everyone" or "contacts"
    QDateTime createdAt;
    QByteArray backupKey;  // the account half of keyed backups (32 bytes); empty until asked for
    bool passwordOff = false;    // the user showed the recovery words and signs in without a password
    QDateTime deleteOn;          // when the account is set to be deleted; null when it is not
    QDateTime usernameChangedAt;  // the last username change; null when there was none
    QString about;                // the profile's "about" line; empty when none
    QByteArray avatar;            // the profile picture; empty when none
    qint64 avatarVersion = 0;     // counts the pictures set; 0 before the first
    bool emailAsked = false;
    // Strangers who start a chat must give this PIN, or come through the current contact link.
    std::optional<SaltedHash> contactPin;
    QString contactLinkToken;  // empty until the user made a link
    // Typed at sign-in instead of the password, it wipes every device of the account (and deletes the
    // account when asked to).
    std::optional<SaltedHash> wipeCode;
    bool wipeDeletesAccount = false;
    // A server administrator: sees the server's summary.
    bool admin = false;
};

// The most devices one account may have signed in at once.
inline constexpr int kMaxLinkedDevices = 10;  // what the settings promise: "Up to 10, phones included"

struct Device {
    qint64 id = 0;
    qint64 userId = 0;
    QString name;
    QString platform;
    // The bearer token of this device (one device, one token), known only to the run that made it; the
    // server keeps its SHA-256 digest, which is what it looks tokens up by and what it saves.
    QByteArray token;
    QByteArray tokenDigest;  // empty once the device is signed out
    QDateTime createdAt;
    QDateTime lastSeenAt;  // the last authenticated request; null until one
    QString identityKey;  // base64 X25519 public key; empty until the device uploads it
    bool mlsOn = false;   // the device turned MLS on
    std::vector<QString> keyPackages;  // base64 MLS key packages not yet handed out, oldest first
    QString lastResortPackage;         // base64; empty when none; handed out without being used up

    bool signedIn() const { return !tokenDigest.isEmpty(); }
};

struct ChatMember {
    qint64 memberId = 0;  // unique across all chats
    qint64 userId = 0;
    QString role;  // "owner", "admin" or "member"
};

// Per-chat device references start here, far above any device id, so that nobody mistakes one for the other.
inline constexpr qint64 kFirstChatRef = qint64(1) << 40;

struct Chat {
    qint64 id = 0;
    QString type;   // "direct" or "group"
    QString title;  // empty when none
    // The chat's policy: the settings given at creation.
    nlohmann::ordered_json policy = nlohmann::ordered_json::object();
    std::vector<ChatMember> members;
    QDateTime updatedAt;
    // The MLS group: its epoch, and every accepted commit (the one at index i moved epoch i to i + 1).
    qint64 mlsEpoch = 0;
    std::vector<QString> mlsCommits;
    QSet<qint64> mlsDevices;  // the devices in the group, as the accepted commits added and removed them
    std::map<qint64, std::vector<QString>> chatKeyPackages;  // per-chat packages by the posting device
    std::map<qint64, QString> chatDeviceKeys;  // per-chat identity keys (base64) by device
    std::map<qint64, qint64> chatRefs;         // per-chat references by device (anonymous chats only)
    // Posted messages: "<device id>:<client id>" to the message id, so a repeated post is recognised.
    QHash<QString, QString> messageIdsByClient;
    // A chat made for a call link, and whether its calls start with video.
    bool callLink = false;
    bool callVideo = false;
    // Members who left the chat behind when they changed their username, with the name they had: they
    // keep it read-only, and the others keep seeing that name.
    std::map<qint64, QString> leftBehind;
    // Members for whom the chat is still a message request from its creator, until they accept.
    QSet<qint64> requestFor;
    qint64 createdBy = 0;
    // Group details: the description (empty when none), the picture and how many were set, the policy's
    // lock, the community the group belongs to and whether it is a community's announcement chat.
    QString description;
    QByteArray avatar;
    qint64 avatarVersion = 0;
    bool locked = false;
    // Members may record the group's calls.
    bool callRecording = false;
    // A family group (live locations and places); unset until someone first turns it on or off, so the
    // chat row leaves the key out as older servers do.
    std::optional<bool> family;
    std::optional<qint64> communityId;
    bool announce = false;
    // A read-only copy made for one person of another chat, and the username of who gave it.
    std::optional<qint64> copyOf;
    QString copyFrom;
    // Each member's own preferences in the chat, by user id.
    std::map<qint64, nlohmann::ordered_json> prefs;
    // People who left or were removed, oldest first.
    struct PastMember {
        qint64 memberId = 0;
        qint64 userId = 0;
        QDateTime leftAt;
        bool removed = false;
    };
    std::vector<PastMember> pastMembers;
    // People waiting for an owner or admin to let them in through a link that needs approval.
    struct JoinRequest {
        qint64 id = 0;
        qint64 userId = 0;
    };
    std::vector<JoinRequest> joinRequests;

    const ChatMember* memberOf(qint64 userId) const;
    ChatMember* memberOf(qint64 userId);
    // An owner or admin of the chat.
    bool runBy(qint64 userId) const;
    // A group whose policy hides names: its members' devices know each other only by per-chat
    // references and per-chat keys.
    bool anonymous() const;
};

// A sign-in by QR code: started by the new device, approved or declined by a signed-in one.
struct QrSignIn {
    QByteArray secret;       // the new device shows it on every poll
    QString deviceName;
    QString platform;
    QString status = QStringLiteral("pending");  // "approved", "declined", "used" once decided
    qint64 userId = 0;       // set on approval
    QDateTime expiresAt;
};

// One entry of a device's inbox queue, as the sync answer lists it.
struct InboxItem {
    qint64 queueId = 0;  // given by the queue
    qint64 chatId = 0;
    QString messageId;
    QString ciphertext;
    std::optional<qint64> senderMemberId;
    QString sentAt;  // ISO-8601; empty when unknown
    bool senderAdmin = false;  // the sender is an owner or admin of the chat
};

// What became of one posted message: when each member (by user id) first had it on a device and first
// read it. The sender's own devices do not count.
struct MessageReceipts {
    qint64 chatId = 0;
    qint64 senderUserId = 0;
    std::map<qint64, QString> deliveredAt;  // user id to ISO-8601 time
    std::map<qint64, QString> readAt;
};

// One typed event of a device's event queue.
struct ServerEvent {
    qint64 eventId = 0;  // given by the queue
    QString type;
    qint64 chatId = 0;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    QString at;  // ISO-8601; set when queued if empty
};

// One comment under a channel post: plain text in a public channel, a sealed text in an encrypted one.
struct ChannelComment {
    qint64 id = 0;
    qint64 authorId = 0;
    QString body;
    QString ciphertext;
    QDateTime createdAt;
};

// One channel post; in an encrypted channel the server holds only the sealed text and sealed bytes.
struct ChannelPost {
    qint64 id = 0;
    qint64 authorId = 0;
    QString kind;
    QString body;        // public channels
    QString ciphertext;  // encrypted channels
    nlohmann::ordered_json poll;  // public polls: {"question", "options", "multi"}; null otherwise
    qint64 pollOptions = 0;       // the number of options of a poll
    bool hasFile = false;
    QByteArray file;
    QString fileName;  // public channels only
    QDateTime createdAt;
    QDateTime publishAt;  // invalid unless the post was scheduled
    std::vector<ChannelComment> comments;
    QDateTime editedAt;  // invalid until the post is edited
    std::map<qint64, QString> reactions;           // by user id
    std::map<qint64, std::vector<qint64>> votes;  // by user id: the chosen option indexes
    QSet<qint64> viewers;                          // user ids
};

// The channel key as one user's devices received it.
struct ChannelKeyEnvelope {
    QString envelope;
    std::vector<qint64> deviceIds;
};

struct Channel {
    qint64 id = 0;
    QString code;  // the link code: whoever has it may look the channel up and follow it
    QString kind;  // "public" or "encrypted"
    qint64 ownerId = 0;
    QSet<qint64> admins;     // user ids besides the owner
    QSet<qint64> followers;  // user ids
    // Settings as given: "name", "description", "website", "category", "country", "listed" (public);
    // "meta" (encrypted); "interaction", "comment_names", "allow_forward", "adults_only".
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::vector<ChannelPost> posts;  // oldest first
    std::map<qint64, ChannelKeyEnvelope> envelopes;  // by user id
    std::vector<nlohmann::ordered_json> replies;     // {"from", "created_at", "post_id", "envelope"}
    QDateTime createdAt;
    QSet<qint64> notified;   // followers who asked for notifications
    QByteArray photo;        // as uploaded; sealed for an encrypted channel
    qint64 photoVersion = 0;  // 0 while there is no picture
    bool verified = false;
    nlohmann::ordered_json verification;  // the open tick request, or null
    QString verificationCode;             // the code mailed for the open request

    // The name each commenter goes by here while comments show nicknames, by user id; given with the
    // first comment listed, unique in the channel and never derived from the account.
    std::map<qint64, QString> nicknames;

    // "owner", "admin", or empty for everybody else.
    QString roleOf(qint64 userId) const;
    // The user's nickname in this channel, made on first use.
    QString nicknameOf(qint64 userId);
};

// The real-time endpoint as the token route describes it.
struct RealtimeSettings {
    bool enabled = true;
    QString url;                // set once the server listens
    unsigned pingSeconds = 25;  // server ping interval
    unsigned tokenTtlSeconds = 3600;
};

// The TURN server beside this one: calls are handed credentials for it that it checks without asking us,
// since both hold the same secret.
struct TurnRelay {
    QString host;  // as clients reach it
    quint16 port = 0;
    QByteArray secret;
    qint64 ttl = 86400;  // seconds a credential is good for, from the moment it is handed out
};

// Everything a restart must keep lives here (or in what it holds): state_store.cpp lists each member it
// saves, so a new member that people would miss after a restart needs its line there.
class DevState {
public:
    // When on, a direct chat started with someone who shares no chat with its creator reaches them as a
    // message request. The server program turns it on unless told --no-stranger-requests.
    bool strangerRequests = false;
    // Whether GET /map/style offers the vector map (else clients draw the raster tiles).
    bool mapStyle = true;
    // What GET /calls/ice-servers answers: the "ice_servers" list (none by default: calls go direct, and
    // calls that must be relayed fail) and the seconds it may be kept.
    nlohmann::ordered_json iceServers = nlohmann::ordered_json::array();
    qint64 iceTtl = 3600;
    // With a TURN server, GET /calls/ice-servers lists it and its STUN side in place of the two above.
    std::optional<TurnRelay> turn;
    // What GET /gifs/config answers: the GIF search the server offers ({"provider": "klipy", "enabled",
    // "app_key", "filter", "api_base"}); by default none is offered.
    nlohmann::ordered_json gifsConfig = nlohmann::ordered_json{{"provider", "klipy"}, {"enabled", false}};

    // Adds a user with a fresh id; the caller has checked that the name is free.
    User& addUser(const QString& username);
    User* user(qint64 id);
    // The user who has the name now (trimmed, in lower case); a name given up in a change finds nobody.
    User* userByName(const QString& username);
    // Gives the user a new name; the old one is retired: nobody signs in with it or takes it again.
    void renameUser(User& user, const QString& username);
    // Whether someone has the name now or had it before a change.
    bool nameTaken(const QString& username) const;
    // How many accounts and signed-in devices the server has.
    qsizetype userCount() const { return qsizetype(m_users.size()); }
    qsizetype signedInDeviceCount() const { return m_deviceIdsByToken.size(); }
    // The user whose contact link has this token, or null.
    User* userByContactLink(const QString& token);

    // Adds a device of the user with a fresh id and a fresh random token.
    Device& addDevice(qint64 userId, const QString& name, const QString& platform);
    Device* device(qint64 id);
    // The device whose token is exactly this one, or null.
    Device* deviceByToken(QByteArrayView token);
    // The devices of the user, in id order.
    std::vector<Device*> devicesOf(qint64 userId);
    // Removes every device of the user with its token (a recovery signs them all out).
    void removeDevicesOf(qint64 userId);
    // Signs the device out: its token no longer authenticates anyone.
    void revokeToken(Device& device);

    // --- Sign-up puzzle and QR sign-in ---
    // Zero bits the sign-up puzzle asks for; 0 (the default) asks for none and accepts sign-ups without
    // one. The environment variable QUILVARET_DEV_PUZZLE_BITS sets it at start.
    int puzzleBits = qEnvironmentVariableIntValue("QUILVARET_DEV_PUZZLE_BITS");
    // Challenges handed out and not yet used by a sign-up.
    QSet<QString> puzzleChallenges;
    // QR sign-ins by id.
    std::map<QString, QrSignIn> qrSignIns;

    // 32 random bytes from the system generator as url-safe base64 without padding (43 characters).
    static QByteArray newToken();
    // 12 lower-case words separated by single spaces.
    static QString newRecoveryKey();

    // --- Chats ---
    // Adds a chat with a fresh id; members get fresh member ids, the creator becomes its owner.
    Chat& addChat(const QString& type, const QString& title, qint64 ownerId, const QList<qint64>& otherUserIds);
    Chat* chat(qint64 id);
    // A member id no chat has used yet, for someone joining an existing chat.
    qint64 newMemberId() { return ++m_lastMemberId; }
    // Every chat, in id order.
    std::vector<const Chat*> allChats() const;
    // The chats the user is a member of, in id order.
    std::vector<const Chat*> chatsOf(qint64 userId) const;
    // The direct chat between the two users, or null.
    const Chat* directChatBetween(qint64 userId, qint64 otherUserId) const;
    // Every device of the chat's members, in member order.
    std::vector<Device*> chatDevices(const Chat& chat);
    // The number by which the chat's members know the device: in an anonymous chat its per-chat
    // reference (a random number of at least kFirstChatRef, given on first use), else its device id.
    qint64 deviceRefIn(Chat& chat, qint64 deviceId);
    // The device of a member that the chat knows by this number, or null.
    Device* deviceByRef(Chat& chat, qint64 ref);

    // --- Channels ---
    // Adds a channel with a fresh id and link code, owned and followed by the owner.
    Channel& addChannel(const QString& kind, qint64 ownerId);
    Channel* channel(qint64 id);
    Channel* channelByCode(const QString& code);
    std::vector<Channel*> allChannels();
    void removeChannel(qint64 id) { m_channels.erase(id); }
    qint64 nextChannelPostId() { return ++m_lastChannelPostId; }
    qint64 nextChannelCommentId() { return ++m_lastChannelCommentId; }
    // Tells every device of the channel's followers and admins that its channels changed (real-time
    // connections publish {"t":"channels"}).
    void announceChannel(const Channel& channel);
    using ChannelListener = std::function<void(qint64 deviceId)>;
    void setChannelListener(ChannelListener listener) { m_channelListener = std::move(listener); }

    // --- Inbox and event queues, per device ---
    // Queues an item for the device; queueId is given here. Returns the id.
    qint64 queueItem(qint64 deviceId, InboxItem item);
    // Queues a copy of the item for every device of the user.
    void queueItemForUser(qint64 userId, const InboxItem& item);
    qint64 queueEvent(qint64 deviceId, ServerEvent event);
    void queueEventForUser(qint64 userId, const ServerEvent& event);
    const std::vector<InboxItem>& inbox(qint64 deviceId) const;
    const std::vector<ServerEvent>& events(qint64 deviceId) const;
    // Removes the listed entries of the device's own queues; unknown ids are ignored. A message item taken
    // off the queue counts as delivered to the device's user.
    void acknowledge(qint64 deviceId, const QList<qint64>& queueIds, const QList<qint64>& eventIds);

    // --- Receipts and fetched media ---
    // Posted messages by message id; the receipt routes fill in who had and read each.
    std::map<QString, MessageReceipts> receipts;
    // Media ids each device reported as fetched, by device id.
    std::map<qint64, QSet<QString>> mediaFetched;

    // Called with the device id whenever something is queued for a device (long polls answer, real-time
    // connections publish). Listeners may remove themselves (or others) while being called.
    using QueueListener = std::function<void(qint64 deviceId)>;
    int addQueueListener(QueueListener listener);
    void removeQueueListener(int id);

    // --- Real-time connection tokens ---
    RealtimeSettings& realtime() { return m_realtime; }
    // A fresh connection token of the device, valid for realtime().tokenTtlSeconds.
    QByteArray issueRealtimeToken(qint64 deviceId);
    struct RealtimeTokenCheck {
        Device* device = nullptr;  // null when the token is unknown
        bool expired = false;
        qint64 secondsLeft = 0;
    };
    RealtimeTokenCheck checkRealtimeToken(QByteArrayView token);
    // A connection token as the server keeps it.
    struct RealtimeToken {
        qint64 deviceId = 0;
        QDateTime expiresAt;
    };

    // --- Media files ---
    MediaStore media;

    // --- History waiting for a device of the same account ---
    struct DeviceHistory {
        QByteArray bytes;      // the sealed bundle
        QString sealedKey;     // the envelope of its key
        qint64 fromDeviceId = 0;
    };
    std::map<qint64, DeviceHistory> histories;  // by receiving device id
    // The answer to whether a newly signed-in device gets history, and from which device of the account.
    struct HistoryApproval {
        qint64 byDeviceId = 0;
        bool approve = false;
    };
    std::map<qint64, HistoryApproval> historyApprovals;  // by new device id

    // --- History one person shares with another ---
    struct HistoryShare {
        qint64 id = 0;
        qint64 chatId = 0;    // the chat shared
        qint64 intoChat = 0;  // where the receiver takes it: the chat itself, or the copy made for them
        qint64 fromUserId = 0;
        qint64 toUserId = 0;
        QString mode;  // "members", "copy" or "handover"
        QByteArray bytes;  // the encrypted bundle; empty until uploaded
        QString sealedKey;
        qint64 count = 0;
        QSet<qint64> takenBy;  // devices of the receiver that reported taking it
    };
    std::map<qint64, HistoryShare> historyShares;
    qint64 lastHistoryShareId = 0;
    // Tells the user's other signed-in devices that this device signed in and may be sent history.
    void announceLinkedDevice(const Device& device);

    // --- Direct-transfer seeds: devices that hold a big file whole or in part ---
    struct Seed {
        qint64 deviceId = 0;
        qint64 userId = 0;
        qint64 chatId = 0;
        bool complete = false;
        qint64 bytes = 0;
    };
    std::map<QString, std::map<qint64, Seed>> seeds;  // by transfer id, then device id
    // Whether a device has a real-time connection open now (the server sets it from its hub).
    std::function<bool(qint64 deviceId)> deviceOnline;

    // Seconds the sync answer asks the client to wait before its next poll (0: "retry_after" left out).
    int syncRetryAfter = 0;
    // Whether GET /devices/current/mls offers MLS.
    bool mlsEnabled = true;
    // The last message id given out by POST /chats/{id}/messages.
    qint64 lastMessageId = 0;
    // Each user's last presence as the X-Presence header reported it: true active, false background.
    QHash<qint64, bool> presence;
    // Business accounts by user id: whether the server counts the user as a business, the profile as
    // last saved (null before the first save) and the catalogue.
    struct CatalogueEntry {
        qint64 id = 0;
        QString name, price, description;
        QByteArray photo;
        qint64 photoVersion = 0;
    };
    struct Business {
        bool on = false;
        nlohmann::ordered_json profile;  // {"hours", "tz_offset", "address", "away_on", "away_message"}
        std::vector<CatalogueEntry> items;
    };
    std::map<qint64, Business> businesses;
    qint64 lastCatalogueId = 0;
    // Each user's status audience as last put: {"mode", "except", "only"}.
    std::map<qint64, nlohmann::ordered_json> statusAudiences;
    // Bug reports in the order they came; the caller's user id is 0 without a token.
    struct BugReport {
        qint64 id = 0;
        qint64 userId = 0;
        QString clientId;
        QString note;
        QString context;
        QByteArray shot;
        QString shotName;
        QString status = QStringLiteral("new");
        QString reply;
    };
    std::vector<BugReport> bugReports;
    // The largest picture a bug report may carry.
    qsizetype bugShotMaxBytes = 5 * 1024 * 1024;
    // The Windows release on offer: none until set. Its installer is served at GET /app/release/installer;
    // `release.url` is where clients are told to fetch it (the test setting it names the address).
    struct Release {
        QString version;
        qint64 build = 0;
        QString url;
        QString notes;
        QByteArray installer;
        qint64 minBuild = 0;
    };
    std::optional<Release> release;
    // Invite links by code: the chat they let people join, whether an admin has to let the joiner in, and
    // when the link stops working (null: when it is turned off).
    struct Invite {
        QString code;
        qint64 chatId = 0;
        bool needsApproval = false;
        QDateTime expiresAt;
        QDateTime createdAt;
    };
    std::map<QString, Invite> invites;
    // Personal invite links by code: whoever signs up with one starts in a direct chat with its owner.
    struct PersonalInvite {
        QString code;
        qint64 ownerId = 0;
        qint64 uses = 0;
        QDateTime createdAt;
        QDateTime expiresAt;  // null: until stopped
    };
    std::map<QString, PersonalInvite> personalInvites;
    // The open personal invite with this code, or null (unknown, stopped or run out).
    PersonalInvite* personalInvite(const QString& code);
    // Alerts for the server's administrators, oldest first.
    struct AdminAlert {
        qint64 id = 0;
        QString level;  // "critical", "warning", "info", "ok" or "cleanup"
        QString title;
        QString message;
        bool acknowledged = false;
    };
    std::vector<AdminAlert> adminAlerts;
    // Signs every device of the user out for good and tells each, when it next asks, to wipe itself; with
    // deleteAccount the account goes too and its name is retired.
    void wipeAccount(User& user, bool deleteAccount);
    // Whether the token belonged to a device that was told to wipe itself.
    bool wipedToken(QByteArrayView token) const;
    // Each user's trusted contacts (safe people) for panic alerts: entry id and the contact's user id.
    struct TrustedContact {
        qint64 id = 0;
        qint64 userId = 0;
        bool accepted = false;  // the contact agreed to be a safe person
        bool canWatch = true;   // the contact may watch recordings once accepted
        bool autoAlert = true;  // alerted when a panic starts or a check-in is missed
        bool shareLocation = false;  // sees the owner's live location during a panic
        bool locationUnseen = false;  // the owner has not yet been told the contact now sees the location
    };
    // Whether the user is an accepted trusted contact of the owner who may watch their recordings.
    bool watches(qint64 ownerId, qint64 userId) const;
    std::map<qint64, std::vector<TrustedContact>> trustedContacts;  // by the user who chose them
    qint64 lastTrustedContactId = 0;
    // How many trusted contacts one user may have.
    int maxTrustedContacts = 5;
    // Safety check-ins by id: whose, by when, the note and the position sent along, and whether the owner's
    // trusted contacts were already told it ran out. A check-in ends when checked in or cancelled.
    struct Checkin {
        qint64 id = 0;
        qint64 ownerId = 0;
        QDateTime dueAt;
        std::optional<QString> message;
        std::optional<QString> location;
        bool missed = false;
    };
    std::map<qint64, Checkin> checkins;
    qint64 lastCheckinId = 0;
    // How far the check-in clock runs ahead of the real one (tests move it on instead of waiting).
    qint64 checkinClockSkewSeconds = 0;
    QDateTime checkinNow() const { return QDateTime::currentDateTimeUtc().addSecs(checkinClockSkewSeconds); }
    // Tells the trusted contacts of every check-in that has run out; each is told once.
    void sweepCheckins();
    // Communities: groups gathered under one announcement chat that only their admins post in.
    struct Community {
        qint64 id = 0;
        QString name;
        QString description;
        qint64 ownerId = 0;
        qint64 announceChatId = 0;
        std::vector<qint64> chatIds;  // the groups, in the order they were added
    };
    // By the id of the community's announcement chat, which is the community's id.
    std::map<qint64, Community> communities;
    qint64 lastJoinRequestId = 0;
    // Removes the member from the chat and keeps them among its past members.
    void dropMember(Chat& chat, qint64 userId, bool removed);
    // Panic recordings as their owner's device sent them, kept whole: each piece with its digest and
    // timing, the order the pieces arrived in, every location and whether the recording ended.
    struct PanicSegment {
        QByteArray bytes;
        QString sha256;
        qint64 offsetMs = 0;
        qint64 durationMs = 0;
        qint64 expected = 0;
    };
    struct PanicRecording {
        QString id;
        qint64 ownerId = 0;
        qint64 deviceId = 0;
        QString sealedKey;
        std::optional<QString> location;
        QStringList locations;
        std::map<qint64, PanicSegment> segments;
        QList<qint64> arrivals;
        bool ended = false;
        QDateTime startedAt;
        QStringList addedKeys;  // envelopes of the key sealed later for devices that joined
        // What each device reported of the copy it keeps: pieces held and whether complete.
        std::map<qint64, std::pair<qint64, bool>> copies;
        bool piecesDropped = false;  // the server deleted its own bytes; devices' copies remain
        std::optional<QDateTime> deletesAt;  // while the owner's deletion waits out its grace
    };
    // How long a recording the owner deleted stays, so the deletion can be taken back.
    qint64 panicDeleteGraceSecs = 86'400;
    // How many parts one page of GET /panic/{id}/parts lists.
    int panicPartsPage = 50;
    std::map<QString, PanicRecording> panicRecordings;
    qint64 lastPanicId = 0;
    // Per user: how many devices must hold a whole copy before the server deletes its own (2 to 10).
    std::map<qint64, int> panicCopiesWanted;
    // The room each user has on the server for recordings.
    qint64 panicQuotaBytes = 1'073'741'824;
    // Blocked user ids by the user who blocked them.
    QHash<qint64, QSet<qint64>> blocks;
    // Proved phone numbers, sign-ins by number and reverse proofs.
    PhoneBook phones;

    // Outages for tests: the next `count` requests whose path (as sent, without the query) is `path` are
    // answered with `status` and do nothing else.
    void failNext(const QByteArray& path, int status, int count = 1);
    // The status to answer a request to the path with, used up here; none when it is served as usual.
    std::optional<int> takeFailure(const QByteArray& path);
    // Reports as posted to POST /reports, with "reporter_id" and "created_at" added; oldest first.
    std::vector<nlohmann::ordered_json> reports;

    // Context object for timers of pending requests: they are dropped together with the state.
    QObject* timerContext() { return &m_timerContext; }

private:
    friend struct StateCodec;
    void notifyQueued(qint64 deviceId);

    std::map<qint64, User> m_users;  // std::map keeps references stable as users are added
    QHash<QString, qint64> m_userIdsByName;
    QSet<QString> m_retiredNames;
    QSet<QByteArray> m_wipedTokens;  // token digests
    std::map<qint64, Device> m_devices;
    QHash<QByteArray, qint64> m_deviceIdsByToken;  // by token digest
    qint64 m_lastUserId = 0;
    qint64 m_lastDeviceId = 0;
    std::map<qint64, Chat> m_chats;
    qint64 m_lastChatId = 0;
    qint64 m_lastMemberId = 0;
    QSet<qint64> m_chatRefs;  // every per-chat reference given out, so none is given twice

    std::map<qint64, Channel> m_channels;
    qint64 m_lastChannelId = 0;
    qint64 m_lastChannelPostId = 0;
    qint64 m_lastChannelCommentId = 0;
    ChannelListener m_channelListener;

    std::map<qint64, std::vector<InboxItem>> m_inboxes;
    std::map<qint64, std::vector<ServerEvent>> m_events;
    qint64 m_lastQueueId = 0;
    qint64 m_lastEventId = 0;
    std::map<int, QueueListener> m_queueListeners;
    int m_lastListenerId = 0;

    RealtimeSettings m_realtime;
    QHash<QByteArray, RealtimeToken> m_realtimeTokens;  // by token digest
    QObject m_timerContext;
    struct Outage {
        int status = 0;
        int count = 0;
    };
    QHash<QByteArray, Outage> m_outages;
};

}  // namespace dev
