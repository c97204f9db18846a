// The live engine of one signed-in account: the chat list and every operation on the account's chats,
// over the account record, its REST client and its opened local store. The application state makes one
// session for the active account, awaits `start` and calls `dispose` before it closes the store.
//
// The session is a change notifier: `changed` is emitted at most once per event-loop turn however many
// changes a burst makes, and never after `dispose`. Its three broadcast streams are the signals `banner`,
// `withdrawn` and `emergency`; dispose closes them.
//
// The session's operations live in session_<area>.cpp files; this file holds its state.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/net/account.h"
#include "core/crypto/device_keys.h"
#include "core/base/json.h"
#include "core/chat/models.h"
#include "core/files/p2p_manager.h"
#include "core/mls/mls.h"
#include "core/session/event_services.h"
#include "core/session/event_state.h"
#include "core/session/session_services.h"
#include "core/channels/channels_model.h"
#include "core/base/shared_result.h"

class Api;
class HistoryShare;
class LocalStore;
class QTimer;
class RealtimeClient;
class SecureKeyValue;

class Session : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTickInterval{20'000};
    static constexpr qint64 kOfflineLongMs = 5'000;

    // Answers whether the app lock shows now; the root application replaces it at its start.
    static inline std::function<bool()> appLocked = [] { return false; };
    // Forgets a chat's notifications; the notification service sets it when it is set up.
    static inline std::function<void(qint64 chatId)> clearChatNotifications;

    // Call hooks, set by the call engines: (chat id, sender member id, sent by me, payload).
    using CallHook =
        std::function<void(qint64 chatId, std::optional<qint64> senderMemberId, bool mine, Json payload)>;
    // (sending device id, chat id, opened per-device signal).
    using DeviceSignalHook = std::function<void(qint64 deviceId, std::optional<qint64> chatId, Json signal)>;
    CallHook onCallSignal;
    CallHook onGroupCallSignal;
    DeviceSignalHook onGroupCallDeviceSignal;

    // Keeps the three for its whole life; the store stays the caller's, the client becomes the session's.
    Session(Account account, std::unique_ptr<Api> api, LocalStore& store,
            std::shared_ptr<SecureKeyValue> secure, QObject* parent = nullptr);
    ~Session() override;

    // Loads what the screens need from this device (no network), then starts the network part in the
    // background. Called once.
    QCoro::Task<void> start();
    // Stops timers, streams, connections and services; afterwards nothing is emitted. Called once.
    void dispose();

    // ---- Lifecycle ----
    void setForeground(bool foreground);
    // The program is in front and the app lock does not show.
    bool onScreen() const;
    void setOpenChat(std::optional<qint64> chatId);
    void chatShownAgain();
    void showNotice(const QString& text);
    void clearNotice();
    // Offline for 5 s or more.
    bool offlineLong() const;
    // The secure key name of the device keys: "keys:" + account id.
    QString keyName() const;

    // ---- Sync loop (session_sync.cpp) ----
    // Runs `fn` once after `delay` and answers a function that cancels it (harmless after it ran).
    using Scheduler =
        std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;
    // Replaces the Qt timers behind every wait and timer of the sync loop, the tick and the real-time
    // client; set it before `start`. Tests pair it with Clock::setNowForTest.
    void setScheduler(Scheduler scheduler);
    // One sync run; `wait` is how long the server may hold the request (seconds). A call while a pull runs
    // returns at once and, for wait 0, makes the running pull do one more pass.
    QCoro::Task<void> pull();
    QCoro::Task<void> pull(int wait);
    // Saves the pending message and event acknowledgements to meta "unacked".
    QCoro::Task<void> keepAcks();
    // Pulls 5 s from now so that the fetched media ids get acknowledged.
    void ackMediaSoon();
    // Meta "auto_download"; true when absent.
    QCoro::Task<bool> autoDownload();
    // Whether the real-time endpoint may be used with this server: same host over wss, any address for a
    // local server.
    static bool realtimeAllowed(const QUrl& server, const QUrl& realtime);

    // ---- Chat list ----
    // Fetches the server's chat listing and applies it; a failed request propagates.
    QCoro::Task<void> refreshChats();
    // Rebuilds `chats` from the store, saves the notification cache's chat list and notifies.
    QCoro::Task<void> loadCachedChats();
    std::optional<ChatInfo> chatById(qint64 chatId) const;
    // The identity of this device in the chat: its anonymous reference there, else the device id.
    qint64 myIdIn(qint64 chatId) const;
    // Remembers the identity the server reports for this device in the chat.
    QCoro::Task<void> learnRef(qint64 chatId, qint64 ref);
    // Fetches one chat's details, stores them and gives the chat as the reloaded list has it.
    QCoro::Task<ChatInfo> chatDetail(qint64 chatId);
    // Merges values into the chat's local map (null removes a key) and rebuilds the cached chat list.
    QCoro::Task<void> setChatLocal(qint64 chatId, Json values);

    // ---- Pictures the chat list shows (session_list.cpp) ----
    // A person's or a chat's picture, downloaded once per id and version for the session's life: every
    // caller gets the same pending or finished answer. Empty bytes when the download failed (kept too).
    SharedResult<QByteArray> avatar(qint64 userId, qint64 version);
    SharedResult<QByteArray> chatAvatar(qint64 chatId, qint64 version);

    // ---- Media (session_media.cpp) ----
    // The plain bytes of a received media map: the local copy, else the server's copy opened with the
    // map's key, else a copy from one of my other devices; throws when none can be had.
    QCoro::Task<QByteArray> fetchFile(qint64 chatId, Json media);

    // ---- Sending files (session_upload.cpp) ----
    // Each file's row appears (with a local copy, none for view-once media) before any upload starts; the
    // uploads then run one after another and every failure marks its own row failed.
    struct OutgoingFile {
        QByteArray bytes;
        QString name;
        QString kind;  // "image", "video", "voice", "sticker" or "file"
    };
    struct FileOptions {
        QString caption;
        Json extra = Json::object();  // merged into the media map last
        bool forwarded = false;
        qint64 forwardHops = 0;  // the hop count a forwarded file carries (none when 0)
        std::optional<QString> pendingId;  // a placeholder row to send under
    };
    struct BigFileOptions {
        QString caption;
        bool forwarded = false;
        qint64 forwardHops = 0;  // the hop count a forwarded file carries (none when 0)
        std::function<void(double)> progress;  // the share of the file hashed
    };
    // The caption goes with the first file only; after trying all, throws the first failure.
    QCoro::Task<void> sendFiles(qint64 chatId, QList<OutgoingFile> files, QString caption,
                                bool viewOnce = false);
    // A file that is read only when its turn comes: from `path` when it is set, else `bytes`.
    struct FileSource {
        QString path;
        QByteArray bytes;
        QString name;
        QString kind;
    };
    // As sendFiles, but each file on disk is read while its row is made and again while it uploads, so a
    // batch of big files never sits in memory at once. A file that can no longer be read fails its row.
    QCoro::Task<void> sendFileSources(qint64 chatId, QList<FileSource> files, QString caption,
                                      bool viewOnce = false);
    QCoro::Task<void> sendFile(qint64 chatId, QByteArray bytes, QString name, QString kind);
    QCoro::Task<void> sendFile(qint64 chatId, QByteArray bytes, QString name, QString kind,
                               FileOptions options);
    // The thumbnail travels only when it is at most 48 KiB.
    QCoro::Task<void> sendVideo(qint64 chatId, QByteArray bytes, QString name, std::optional<qint64> durationMs,
                                std::optional<QString> pendingId, bool roundNote,
                                std::optional<QByteArray> thumbnail);
    QCoro::Task<void> sendStickerImage(qint64 chatId, QByteArray picture);
    // The row of a video being prepared; its temporary id.
    QCoro::Task<QString> filePlaceholder(qint64 chatId, QString name);
    // Marks the placeholder failed when it is still pending.
    QCoro::Task<void> dropPlaceholder(QString id);
    // Deletes the placeholder row and the file it owns.
    QCoro::Task<void> removePlaceholder(QString id);
    // Hashes the file for direct transfer and sends its manifest with a pending row.
    QCoro::Task<void> sendBigFile(qint64 chatId, QString name, QString path, qint64 size);
    QCoro::Task<void> sendBigFile(qint64 chatId, QString name, QString path, qint64 size,
                                  BigFileOptions options);
    // The bytes of an unopened view-once message, once; nothing afterwards.
    QCoro::Task<std::optional<QByteArray>> openViewOnce(Msg message);
    // The two halves of openViewOnce for a screen that marks the photo opened only once it is shown:
    // the bytes of an unopened view-once message (nothing when it was opened), then the mark, which
    // deletes the stored copy and notifies.
    QCoro::Task<std::optional<QByteArray>> viewOnceBytes(Msg message);
    QCoro::Task<void> markViewOnceOpened(Msg message);
    // Marks a received voice note played and tells the sender when the chat and my settings allow it.
    QCoro::Task<void> markPlayed(Msg message);
    // Keeps a voice note's transcript.
    QCoro::Task<void> setTranscript(QString messageId, QString text);

    // ---- Sending (session_send.cpp) ----
    // How one payload goes out. `keepLocal` false sends without any local row (controls, signals,
    // locations); `onAnswer` sees the server's answer before anything is stored; `pendingId` names a row
    // that exists already (an upload placeholder or a queued row) and is the post's client id;
    // `retryQueued` marks a resend from the send queue; `wake` is passed to the server.
    struct SendOptions {
        bool keepLocal = true;
        std::function<void(const Json& answer)> onAnswer;
        std::optional<QString> pendingId;
        bool retryQueued = false;
        std::optional<Json> wake;
    };
    // `quote` (a ready reply map) wins over `replyTo`; `preview` becomes the link preview.
    struct TextOptions {
        bool forwarded = false;
        std::optional<Json> preview;
        std::optional<Json> quote;
        std::optional<Msg> replyTo;
    };
    // Every send completes when the message is stored or waits in the send queue, and throws otherwise.
    QCoro::Task<void> sendPayload(qint64 chatId, Json payload, SendOptions options);
    QCoro::Task<void> sendText(qint64 chatId, const QString& text);
    QCoro::Task<void> sendText(qint64 chatId, const QString& text, const TextOptions& options);
    QCoro::Task<void> sendPoll(qint64 chatId, const QString& question, const QStringList& options,
                               bool anonymous, bool multi);
    QCoro::Task<void> sendEvent(qint64 chatId, const QString& title, const QDateTime& start,
                                const std::optional<QString>& callKind, const std::optional<QString>& place);
    QCoro::Task<void> sendContact(qint64 chatId, const QString& username, const QString& displayName);
    QCoro::Task<void> sendSticker(qint64 chatId, const QString& name);
    QCoro::Task<void> sayInChat(qint64 chatId, const QString& line);
    QCoro::Task<void> sayWithPing(qint64 chatId, const QString& line);
    QCoro::Task<void> sayWithPlaces(qint64 chatId, const QString& line, const Json& places);
    // A live location, sent without a local row.
    QCoro::Task<void> sendLocation(qint64 chatId, double latitude, double longitude,
                                   const std::optional<QDateTime>& moved, const QString& p, double accuracy);
    // Tells the chat that I stopped sharing my live location ({"t": "loc_off"}), without a local row.
    QCoro::Task<void> stopLocation(qint64 chatId);
    // Sends a failed message of mine again; false when it cannot be resent.
    QCoro::Task<bool> retry(Msg message);
    // The ciphertext for the chat, and whether an MLS chat had to fall back to the sealed envelope.
    QCoro::Task<std::pair<QString, bool>> encryptFor(qint64 chatId, Json payload);
    // Device id to base64 identity key of every device that must open a message in the chat, except this
    // device; fetched at most once per 20 s per chat.
    QCoro::Task<QMap<qint64, QString>> recipients(qint64 chatId);
    // This device's anonymous key pair for the chat, made once per session and chat.
    DeviceKeys chatKeys(qint64 chatId);
    // Raises my message's status to what the server's info map says it reached.
    QCoro::Task<void> applyInfoTicks(QString messageId, Json info);
    static QString newTempId();
    // A failure that means "try later": offline or time-out (status 0), 502, 503 or 504.
    static bool waitsForSignal(const std::exception& error);

    // ---- Status posts (media/status_session.cpp) ----
    // The media of one post: a photo or a video (at most one), with a video's length, part numbering and
    // file extension.
    struct StatusPostOptions {
        std::optional<QByteArray> photo;
        std::optional<QByteArray> video;
        std::optional<qint64> ms;
        std::optional<qint64> part;
        std::optional<qint64> parts;
        std::optional<QString> ext;
    };
    // Seals and uploads the media, stores the post and sends it into every chat the audience admits,
    // without message rows; answers how many chats it reached. A failed upload or store write is thrown.
    QCoro::Task<int> postStatus(QString text, qint64 colour, std::optional<QByteArray> thumbnail,
                                StatusPostOptions options = {});
    // Removes my post here and tells the chats it went to; failed sends are ignored.
    QCoro::Task<void> deleteStatus(QString sid);
    // Marks a post seen and, when I share views, tells its author's chat.
    QCoro::Task<void> markStatusSeen(QString sid);
    // The opened picture of a post's media map, fetched once per media id; none when it cannot be had.
    QCoro::Task<std::optional<QByteArray>> statusImage(Json media);
    // The opened video of a post's media map, fetched on every call; none when it cannot be had.
    QCoro::Task<std::optional<QByteArray>> statusVideo(Json media);
    // The chats that can receive my posts, and how many of them the audience admits.
    QList<ChatInfo> statusContacts() const;
    int statusAudienceCount() const;
    static std::optional<qint64> personIdOf(const ChatInfo& chat);
    // Brings the audience and the server in step; every failure is ignored.
    QCoro::Task<void> refreshStatusAudience();
    // Keeps a new audience here and sends it; a failed send leaves it for the next refresh.
    QCoro::Task<void> setStatusAudience(QString mode, QSet<qint64> except, QSet<qint64> only);
    QCoro::Task<void> setSendsStatusViews(bool on);
    const QString& statusMode() const { return statusMode_; }
    const QSet<qint64>& statusExclude() const { return statusExclude_; }
    const QSet<qint64>& statusInclude() const { return statusInclude_; }

    // ---- Calls, the call log and call links (session_calls.cpp) ----
    // Sends a one-to-one call signal {"t": "call", ...body} sealed to the chat's devices, without a local
    // row and never queued; an "offer" wakes the callee. `onAnswer` sees the server's answer.
    QCoro::Task<void> sendCallSignal(qint64 chatId, Json body,
                                     std::function<void(const Json& answer)> onAnswer = {});
    // Sends a group-call signal {"t": "gcall", ...body}; a "start" that is not a room call wakes the
    // chat's people.
    QCoro::Task<void> sendGroupCall(qint64 chatId, Json body);
    struct CallLogOptions {
        bool group = false;
        std::optional<bool> outgoing;  // "dir" is written only when the caller knows it
        std::optional<qint64> seconds;  // the call's length; none for a call that never connected
    };
    // Writes a call-log row and the chat's last line, then reloads the call log and the chat list.
    QCoro::Task<void> logCall(qint64 chatId, std::optional<QString> label, bool video);
    QCoro::Task<void> logCall(qint64 chatId, std::optional<QString> label, bool video, CallLogOptions options);
    // A group call this device did not join is over: its notification goes and, when it rang here
    // unanswered, it is logged and announced as missed.
    QCoro::Task<void> groupCallOver(qint64 chatId, bool missed, bool video);
    // Puts the line on the banner stream when the chat is known, not hidden and not muted.
    void announce(qint64 chatId, const QString& line);
    QCoro::Task<void> deleteCallRecord(QString id);
    QCoro::Task<void> clearCallHistory();
    // A reminder 5 minutes before a scheduled call; nothing when that time has passed or the message has
    // a reminder already.
    QCoro::Task<void> remindOfCall(qint64 chatId, QString messageId, QString title, QDateTime start);
    // The group-call key exported from the chat's MLS group, or none when MLS is off here, the chat has
    // no other devices or the group does not cover all of them. A failed recipients request is thrown.
    QCoro::Task<std::optional<QString>> mlsCallKey(qint64 chatId, QString callId);
    // My identity in the chat after its recipients were fetched again (a failure there is ignored).
    QCoro::Task<qint64> myIdFor(qint64 chatId);
    struct CallLink {
        qint64 chatId = 0;
        QString link;
    };
    struct CallLinkInvite {
        QString code;
        QString link;
    };
    // Call-link requests throw the server's refusal as ApiException.
    QCoro::Task<CallLink> createCallLink(QString title, bool video);
    QCoro::Task<CallLinkInvite> newCallLink(qint64 chatId);
    QCoro::Task<std::optional<CallLinkInvite>> callLinkOf(qint64 chatId);
    QCoro::Task<void> endCallLink(qint64 chatId, QString code);
    // The chat whose call the user asked to go straight into; the conversation screen takes it once.
    void setPendingCallJoin(std::optional<qint64> chatId) { pendingCallJoin_ = chatId; }
    std::optional<qint64> pendingCallJoin() const { return pendingCallJoin_; }
    bool takePendingCallJoin(qint64 chatId);
    QCoro::Task<void> setRelayCalls(bool on);
    QCoro::Task<void> setRingVisible(bool on);
    // The call-log rows, newest first, at most 200.
    const QList<Json>& callLog() const { return callLog_; }

    // ---- Message actions (session_actions.cpp, session_forward.cpp) ----
    // Each control shows here at once and goes to the chat's other devices; one that cannot reach the
    // server now waits in meta "queued_controls" (never for a hidden chat) and goes out after the next
    // good pull. Other failures reach the caller; the local change stays.
    QCoro::Task<void> react(Msg message, QString emoji);
    QCoro::Task<void> editMessage(Msg message, QString text);
    QCoro::Task<void> deleteForEveryone(Msg message);
    QCoro::Task<void> vote(Msg message, QList<int> options);
    // Pins until now + duration; unpinning sends no end.
    QCoro::Task<void> pinMessage(Msg message, bool on, std::chrono::seconds duration);
    QCoro::Task<void> keepMessage(Msg message, bool on);
    // Marks kept on this device only.
    QCoro::Task<void> setStar(Msg message, bool on);
    QCoro::Task<void> setMessageWipe(QString messageId, bool on);
    QCoro::Task<void> addReminder(Msg message, QDateTime at);
    // The reply map {"id", "b", "in"} for answering a group message privately in the direct chat.
    static Json privateQuote(const Msg& message, const QString& groupName);
    // Whether the message may be forwarded at all.
    static bool canForward(const Msg& message);
    // Sends the message again in the target chat, one forwarding hop further.
    QCoro::Task<void> forward(Msg message, qint64 targetChatId);
    // ---- The assistant in chats (session_ai.cpp) ----
    // GET "/ai/models": the server's answer, whose "models" lists {"id", "name"}.
    QCoro::Task<Json> aiModels();
    // Posts "✨ " and the question in the chat, asks the server's assistant with the chat's recent text and
    // posts its answer as an "ai" message. Nothing for an unknown chat; fails when the chat's rules do not
    // allow an assistant, when the server has no model, and with the requests' failures (the question
    // stays posted when only the answer failed).
    QCoro::Task<void> askAi(qint64 chatId, QString question);
    // Why the chat's rules keep the assistant out, or empty when its policy allows it.
    static QString aiRefusal(const ChatInfo& chat);
    // The chat's text the assistant reads: one "name: text" line per message of the last `days` days
    // (all of them for 0), without empty, locked, deleted and system rows; at most its last 20,000
    // characters.
    static QString aiTranscript(const QList<Msg>& messages, const ChatInfo& chat, const std::optional<Json>& user,
                                qint64 days, const QDateTime& now);
    // The typing signal: "on" at most every 4 s, "off" always; failures are ignored.
    QCoro::Task<void> typing(qint64 chatId, bool on);
    // Reports messages of the chat; with `before` above 0 and one message, the messages just before it
    // go along as evidence.
    QCoro::Task<void> report(qint64 chatId, QString reason, QStringList messageIds, bool block, bool leave,
                             std::optional<qint64> memberId = std::nullopt, int before = 0);

    // Merges the chat's assistant options into its local map: the model (only when given), the days it
    // reads and its name (trimmed; removed when empty); then the list is rebuilt.
    QCoro::Task<void> setAiOptions(qint64 chatId, qint64 days, std::optional<QString> model, QString name);
    // Turns the assistant on or off in the chat with those options and says so in the chat. Turning it on
    // fails with the refusal, changing nothing, while the chat's rules do not allow an assistant.
    QCoro::Task<void> setAiInChat(qint64 chatId, bool on, qint64 days, std::optional<QString> model, QString name);

    // ---- Groups, communities, invites and chat policy (session_groups.cpp) ----
    // Each sends one request; nothing here changes before the server accepted it, and its refusal is
    // thrown as ApiException. System lines announcing a change are sent afterwards; their failures are
    // ignored.
    struct NewChat {
        std::optional<QString> title;
        std::optional<QString> preset;
        std::optional<Json> settings;
        bool locked = false;
        std::optional<QString> contactPin;
        std::optional<QString> linkToken;
    };
    // POST "/chats"; type "direct", "group" or "solo". Gives the new chat's details.
    QCoro::Task<ChatInfo> createChat(QString type, QStringList usernames);
    QCoro::Task<ChatInfo> createChat(QString type, QStringList usernames, NewChat options);
    QCoro::Task<void> addMembers(qint64 chatId, QStringList usernames);
    // Role "admin" or "member"; announced when the member is in the cached chat.
    QCoro::Task<void> setRole(qint64 chatId, qint64 memberId, QString role);
    QCoro::Task<void> removeMember(qint64 chatId, qint64 memberId);
    QCoro::Task<void> transferOwnership(qint64 chatId, qint64 memberId);
    struct ChatInfoChange {
        std::optional<QString> title;
        std::optional<QString> description;
        bool clearDescription = false;
    };
    QCoro::Task<void> updateChatInfo(qint64 chatId, ChatInfoChange change);
    QCoro::Task<void> setChatAvatar(qint64 chatId, QByteArray bytes, QString fileName);
    QCoro::Task<void> removeChatAvatar(qint64 chatId);
    // {"member_id", "username", "display_name", "left_at", "removed"} maps.
    QCoro::Task<QList<Json>> pastMembers(qint64 chatId);
    // {"id", "username", "display_name"} maps.
    QCoro::Task<QList<Json>> joinRequests(qint64 chatId);
    QCoro::Task<void> decideJoin(qint64 chatId, qint64 requestId, bool approve);
    // The invite map {"code", "url", "share_text"}; without a lifetime the link works until turned off.
    QCoro::Task<Json> createGroupInvite(qint64 chatId, bool needsApproval = false,
                                        std::optional<qint64> expiresInHours = std::nullopt);
    // The code of a group-invite or call link ("/g/<code>", "/call/<code>") on the program's web address
    // or the account's server, else the whole trimmed text as one percent-encoded path segment.
    static QString inviteCode(const QString& text, const QString& accountServer);
    QCoro::Task<Json> previewInvite(QString linkOrCode);
    // (chat id, status); status "pending" while an admin still has to let me in.
    QCoro::Task<std::pair<qint64, QString>> joinInvite(QString linkOrCode);
    QCoro::Task<Json> community(qint64 communityId);
    QCoro::Task<Json> createCommunity(QString name, QString description, QList<qint64> chatIds);
    QCoro::Task<Json> addCommunityGroup(qint64 communityId, qint64 chatId);
    QCoro::Task<Json> removeCommunityGroup(qint64 communityId, qint64 chatId);
    QCoro::Task<void> joinCommunityGroup(qint64 communityId, qint64 chatId);
    // The cached groups I run that may join a community.
    QList<ChatInfo> groupsForCommunity() const;
    // PATCH "/chats/<id>/policy" with the changed settings and the lock, each only when given.
    QCoro::Task<ChatInfo> updatePolicy(qint64 chatId, std::optional<bool> locked, std::optional<Json> settings);
    // The line announcing changed settings; empty when none of them is announced.
    static QString policyChangeLine(const Json& settings);
    QCoro::Task<void> updatePrefs(qint64 chatId, Json prefs);

    // ---- Live locations (session_receive.cpp keeps them as they arrive) ----
    // Takes the chat's stored "locations" into the live locations; nothing changes when there are none.
    void loadLocations(qint64 chatId);

    // ---- History to own devices, text export and clearing (session_history.cpp) ----
    // This device's history to another device of the same account, uploaded sealed for that device alone;
    // returns when handed over or when the attempt ended (the device is not listed, or never got a key).
    // The progress, from 0 to 1, is told as the parts of the send go by; these are where they end.
    QCoro::Task<void> sendHistoryTo(qint64 deviceId, std::function<void(double)> progress = {});
    static constexpr double kHistoryDeviceFound = 0.05;
    static constexpr double kHistoryRowsRead = 0.25;
    static constexpr double kHistoryBuilt = 0.35;
    static constexpr double kHistoryDirectTried = 0.6;
    static constexpr double kHistorySealed = 0.65;
    // The device history bundle; with maxBytes the oldest rows are left out until it fits.
    QCoro::Task<QByteArray> historyBundle(std::optional<qint64> maxBytes = std::nullopt);
    // Whether a stored row disappears (expires, has a read clock or is view-once media).
    static bool disappears(const Json& row);
    // The chat as plain text; fails with the reason when the chat's policy blocks exporting.
    QCoro::Task<QString> exportText(qint64 chatId);
    // Deletes the chat's stored history on this device; the chat stays in the list.
    QCoro::Task<void> clearChat(qint64 chatId);

    // ---- Services, each made on first use ----
    MlsEngine& mls();
    StickerBook& stickers();
    ChannelsModel& channels();
    ScheduledSends& scheduledSends();
    ClosedAppNotices& closedNotices();
    P2PManager& p2p();
    // The ICE servers for direct links: the STUN entries of "/p2p/ice-servers", fetched once and kept for
    // the session's life (also when empty); a failed fetch gives an empty list and is tried again next
    // time. Never fails.
    QCoro::Task<Json> p2pIce();
    PanicV2& panicV2();
    PanicRecorder& panic();
    PanicReserve& panicReserve();
    PanicCopies& panicCopies();
    PanicVault& panicVault();
    WebPushSync& webPush();
    // Disposes the web push object; the next webPush() makes a new one.
    void disposeWebPush();
    HistoryTransfer& historyTransfer();
    AccountDeletion& accountDeletion();
    PhoneSafety& phoneSafety();
    UsernameChanges& usernameChanges();
    HistoryShare& historyShare();

    // ---- Receipts, read clocks, presence, typing and expiry (session_receipts.cpp) ----
    // Clears the chat's unread marks, starts its read clocks and tells the senders of its newest rows that
    // they were read; a failed receipt request rides the next pull.
    QCoro::Task<void> markRead(qint64 chatId);
    // Applies a presence event to the stored chat's member; whether a member changed.
    QCoro::Task<bool> applyPresence(qint64 chatId, Json payload, QString at);
    // Removes the rows whose time ran out and recomputes the last lines when any went.
    QCoro::Task<void> purgeExpired();
    // Wipes the chats and single rows marked for wiping: (chats wiped, single rows wiped).
    QCoro::Task<std::pair<int, int>> wipeMarked(bool allDevices);

    // ---- Chat list lines, messages, requests and display preferences (session_lines.cpp) ----
    static QString previewOf(const QString& kind, const Json& row);
    static QString listLine(const std::optional<ChatInfo>& chat, const QString& kind, const Json& row);
    static QString pingLine(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                            const QString& line);
    static bool highlight(const QString& kind, const Json& row, bool everyoneCounts,
                          const std::function<bool(const QString&)>& mentionsMe,
                          std::optional<qint64> myMemberId);
    // Whether the text mentions my username.
    bool mentionsMe(const QString& text) const;
    // Who is typing or recording in the chat, or nothing.
    std::optional<QString> activityLine(qint64 chatId);
    // Recomputes the chat's last line from its newest row (not for a hidden chat) and rebuilds the list.
    QCoro::Task<void> refreshPreview(qint64 chatId);
    // All the chat's stored rows, oldest first.
    QCoro::Task<QList<Msg>> messages(qint64 chatId);
    // The chat's newest stored rows, at most `newest` of them, oldest first.
    QCoro::Task<QList<Msg>> messages(qint64 chatId, qsizetype newest);
    QCoro::Task<void> accept(qint64 chatId);
    QCoro::Task<void> decline(qint64 chatId);
    // POST "/chats/<id>/leave", then the chat goes from this device and the list is refreshed; a failed
    // request removes nothing.
    QCoro::Task<void> leave(qint64 chatId);
    // A chat I am no longer in (removed from it) goes from this device with its messages and files; the
    // server is not asked, as it no longer counts me a member.
    QCoro::Task<void> forgetChat(qint64 chatId);
    QCoro::Task<void> block(QString username);
    // GET "/users/lookup" for the username (without "@", trimmed, lower case); throws `ApiException`.
    QCoro::Task<Json> lookupUser(QString text);
    // Why the chat cannot be exported, or nothing.
    std::optional<QString> exportBlocked(qint64 chatId) const;
    QCoro::Task<void> setGroupByType(bool on);
    QCoro::Task<void> setThreadsView(bool on);
    QCoro::Task<void> threadsPromptSeen();
    QCoro::Task<void> toggleTypeFold(QString section);
    QCoro::Task<void> setDefaultPreset(QString preset);
    QCoro::Task<QString> defaultPreset();
    QCoro::Task<bool> linkPreviewsOn();
    QCoro::Task<void> setLinkPreviews(bool on);
    QCoro::Task<bool> reactNotify();
    QCoro::Task<void> setReactNotify(bool on);

    // ---- The account's own picture (session_profile.cpp) ----
    // Who sees the picture: the user record's "avatar_visibility", "contacts" when absent.
    QString myAvatarVisibility() const;
    // PUT "/me/avatar/visibility"; the record takes the value and the listeners are told.
    QCoro::Task<void> setAvatarVisibility(QString visibility);
    // Uploads the picture (form field "photo"); the record's "avatar" becomes the version answered.
    QCoro::Task<void> setMyAvatar(QByteArray bytes, QString fileName);
    // DELETE "/me/avatar"; the record loses its "avatar".
    QCoro::Task<void> removeMyAvatar();

    // The application state puts the account here again when its username changed; its ids and token
    // stay those the session was made with.
    void setAccount(Account account) { account_ = std::move(account); }

    // ---- Backups (session_backup.cpp) ----
    // The bytes of a password backup of the account export, with the stored files when asked.
    QCoro::Task<QByteArray> makeBackup(QString password, bool files);
    // Opens a password backup and restores it; gives the number of messages added.
    QCoro::Task<qint64> restoreBackup(QByteArray bytes, QString password);
    // Refreshes the chat list (a failure is ignored), merges the account export into the store, reloads
    // the cached chats and the call log and notifies; gives the number of messages added.
    QCoro::Task<qint64> restoreData(Json payload);
    // Takes a vault record from a backup as this device's vault: meta "vault" and its public key.
    QCoro::Task<void> adoptVault(Json record);
    const std::shared_ptr<SecureKeyValue>& secureStore() const { return secure_; }
    // The opened vault key pair; none while the vault is closed.
    const std::optional<DeviceKeys>& vaultKeys() const { return vaultKey_; }

    // ---- Hidden-chat vault (session_vault.cpp) ----
    // Sets up the vault under the PIN (only while none exists); the vault is then open.
    QCoro::Task<void> createVault(QString pin);
    // Whether the vault is now open. Wrong PINs are counted; from the fifth in a row openings wait.
    QCoro::Task<bool> openVault(QString pin);
    // Forgets the opened key pair.
    void closeVault();
    // Whether a key pair is kept for biometric unlock.
    QCoro::Task<bool> vaultHasBiometrics();
    // Opens the vault from the kept key pair (the caller confirms biometrically first).
    QCoro::Task<bool> openVaultWithStoredKey();
    // Keeps the open vault's key pair for biometric unlock, or deletes the kept one.
    QCoro::Task<void> rememberVaultForBiometrics(bool on);
    // Hides the chat; fails with "Set up the vault first." without a vault.
    QCoro::Task<void> moveToVault(qint64 chatId);
    // Brings the chat back; fails with "Open the vault first." while the vault is closed.
    QCoro::Task<void> moveOutOfVault(qint64 chatId);
    // Openings are refused before this time.
    const std::optional<QDateTime>& vaultWaitUntil() const { return vaultWaitUntil_; }

    // ---- State read by screens ----
    const Account& account() const { return account_; }
    Api& api() const { return *api_; }
    LocalStore& store() const { return store_; }
    const std::optional<DeviceKeys>& keys() const { return keys_; }
    const QList<ChatInfo>& chats() const { return chats_; }
    // Counts the times the chats were read again from the store: screens that keep something per chat
    // compare it to know when theirs is stale.
    quint64 chatsRead() const { return chatsRead_; }
    const std::optional<Json>& user() const { return user_; }
    // Replaces the user record with a new one (screens never edit it in place).
    void setUser(Json user) { user_ = std::move(user); }
    std::optional<qint64> openChatId() const { return openChatId_; }
    // Hand-offs to the next screen of a chat, which takes and clears them: a message to jump to at its
    // first load (chat id, message id) and a quote for a private reply (chat id, quote map). The chat
    // whose group call starts as soon as its screen shows is `pendingCallJoin`.
    std::optional<std::pair<qint64, QString>> pendingJump;
    std::optional<std::pair<qint64, Json>> pendingQuote;
    const std::optional<QString>& notice() const { return notice_; }
    bool online() const { return online_; }
    bool live() const { return live_; }
    bool foreground() const { return foreground_; }
    bool disposed() const { return disposed_; }
    // The latest live location received from each member of the chat (-1: no sender named).
    QHash<qint64, Json> liveLocations(qint64 chatId) const { return liveLocations_.value(chatId); }
    // Whether the in-memory table holds an entry for the chat (possibly an empty one).
    bool hasLiveLocations(qint64 chatId) const { return liveLocations_.contains(chatId); }
    bool threadsView() const { return threadsView_; }
    bool threadsPrompt() const { return threadsPrompt_; }
    bool groupByType() const { return groupByType_; }
    const QSet<QString>& typeFolds() const { return typeFolds_; }
    const QList<Json>& reminders() const { return reminders_; }
    // Status records that have not expired, oldest first.
    const QList<Json>& statuses() const { return statuses_; }
    const std::optional<QString>& vaultPub() const { return vaultPub_; }
    bool sendsStatusViews() const { return sendsStatusViews_; }
    bool ringVisible() const { return ringVisible_; }
    bool relayCalls() const { return relayCalls_; }
    QDateTime lastChatRefresh() const { return lastChatRefresh_; }
    QDateTime lastMlsStart() const { return lastMlsStart_; }

Q_SIGNALS:
    void changed();
    // The session is being disposed: the services it made for itself (call engines) end with it.
    void disposing();
    // A line to notify for a chat: a new message, reaction, reminder or announcement.
    void banner(qint64 chatId, QString line);
    // The chat's notification is withdrawn because the sender deleted the message.
    void withdrawn(qint64 chatId);
    // A trusted contact started a panic recording.
    void emergency(QString text);
    // Hand-offs of typed events to the work that receives them: a per-device signal to open and route
    // (chat id 0 when the event named none), history another device prepared for import, and a chat whose
    // members changed with its member count before (for the call-link join check).
    void deviceSignal(qint64 chatId, Json payload);
    void historyReady(Json payload);
    void membersChanged(qint64 chatId, qint64 countBefore, Json payload);
    // The preset new chats start with was stored anew; every page that shows it follows.
    void defaultPresetChanged(QString preset);

private:
    // Tells the listeners once this event-loop turn, unless disposed.
    void notifyChanged();
    void emitBanner(qint64 chatId, const QString& line);
    void emitWithdrawn(qint64 chatId);
    void emitEmergency(const QString& text);

    // The vault's public key that rows and files of hidden chats are sealed to, read again from meta
    // "vault" while the session holds none; none while no vault is set up on this device.
    QCoro::Task<std::optional<QString>> vaultSealKey();

    // Start-up.
    QCoro::Task<void> loadDeviceKeys();
    QCoro::Task<void> loadPreferences();
    QCoro::Task<void> loadDisplayPreferences();
    QCoro::Task<bool> metaFlag(QString name, bool fallback);
    void startServices();
    QCoro::Task<void> startChannels();
    QCoro::Task<void> bootstrap();
    QCoro::Task<void> bootstrapOnline();
    QCoro::Task<void> uploadIdentityKey();
    QCoro::Task<void> startMls();
    QCoro::Task<void> startHistoryTransfer();
    QCoro::Task<void> startWebPush();
    QTimer* newTimer(std::chrono::milliseconds interval, bool singleShot);

    // Sync loop and real-time connection (session_sync.cpp).
    friend class SessionSyncProbe;
    friend class DevServerPeopleProbe;
    friend class ScheduledSendsProbe;
    friend class SessionSendProbe;
    friend class SessionReceiveProbe;
    friend class SessionUploadProbe;
    friend class SessionStatusProbe;
    friend class SessionCallsProbe;
    friend class SessionGroupsProbe;
    // A call planned through the scheduler; replacing or stopping it cancels the call it held.
    class PlannedCall {
    public:
        void set(std::function<void()> cancel) {
            stop();
            cancel_ = std::move(cancel);
        }
        void stop() {
            if (cancel_) std::exchange(cancel_, nullptr)();
        }
        void fired() { cancel_ = nullptr; }
        bool active() const { return bool(cancel_); }
        ~PlannedCall() { stop(); }

    private:
        std::function<void()> cancel_;
    };
    std::function<void()> later(std::chrono::milliseconds delay, std::function<void()> fn);
    QCoro::Task<void> sleepFor(std::chrono::milliseconds delay);
    QCoro::Task<void> pullRun(int wait);
    QCoro::Task<bool> pullPass(int wait);
    void pullFailed(const std::exception& error);
    void armOfflineNotice(std::chrono::milliseconds delay);
    void wentOffline();
    void cameOnline();
    QCoro::Task<void> storeInbox(Json items);
    // Typed events (session_events.cpp).
    friend class SessionEventsProbe;
    struct EventBatch;
    QCoro::Task<void> pullEvents(Json events);
    QCoro::Task<void> applyEvent(EventBatch& batch, const Json& event);
    QCoro::Task<void> applyReceipt(EventBatch& batch, QString type, Json payload);
    QCoro::Task<void> reloadChatKeys(qint64 chatId);
    QCoro::Task<void> reloadMembers(qint64 chatId, Json payload);
    QCoro::Task<void> memberLeft(EventBatch& batch, std::optional<qint64> chatId, qint64 eventId,
                                 Json payload);
    void keysLow(const Json& payload);
    void setTyping(std::optional<qint64> chatId, const Json& payload);
    QCoro::Task<void> wipeChats(Json payload);
    QCoro::Task<void> wipeChat(qint64 chatId);
    QString cachedChatName(std::optional<qint64> chatId) const;
    QCoro::Task<void> flushQueued();
    QCoro::Task<void> flushControls();
    QCoro::Task<void> longPollLoop();
    void planPoll();
    void planTick();
    void setLive(bool live);
    QCoro::Task<void> connectRealtimeRun();
    void onPublication(const Json& data);
    void schedule();
    void listenForPush();
    void syncPush();
    void connectRealtime();
    void checkReminders();
    QCoro::Task<void> loadAcks();
    // Filled in by the status and call-log work: the stored status posts and call log.
    QCoro::Task<void> loadStatuses();
    QCoro::Task<void> loadCallLog();
    // Call links (session_calls.cpp): the "Someone joined" announcement after a member change (count
    // before 0: the chat was not cached).
    void watchCallLinks();
    void callLinkJoined(qint64 chatId, qint64 countBefore, const Json& payload);
    qint64 nextCallLogMicros();

    // Sending (session_send.cpp).
    QCoro::Task<void> sendRun(qint64 chatId, Json payload, bool keepLocal,
                              std::function<void(const Json&)> onAnswer, QString pendingId, bool retryQueued,
                              Json wake);
    QCoro::Task<bool> sendSteps(qint64 chatId, Json payload, Json chatRow, QString id,
                                bool keepLocal, std::function<void(const Json&)> onAnswer, bool isNew,
                                bool retryQueued, Json wake, SharedResult<bool> pendingWritten,
                                SharedResult<bool> previous);
    QCoro::Task<bool> writePending(QString id, qint64 chatId, Json payload);
    SharedResult<bool> startPendingRow(const QString& id, qint64 chatId, const Json& payload, bool write);
    SharedResult<bool> chainEntry(qint64 chatId) const;
    QCoro::Task<void> sendFailed(QString id, Json payload, bool queue);
    QCoro::Task<void> storeSent(qint64 chatId, Json payload, Json chatRow, QString id,
                                Json answer, bool fallback);
    QCoro::Task<std::pair<QString, bool>> encryptRun(qint64 chatId, Json payload, Json chatRow);
    QCoro::Task<std::optional<QString>> encryptMls(qint64 chatId, Json payload, QList<qint64> deviceIds,
                                                   bool serverHasGroup);
    QCoro::Task<QMap<qint64, QString>> fetchRecipients(qint64 chatId);
    QCoro::Task<void> catchUpReceipts(qint64 chatId, QString messageId, bool repeat);
    QCoro::Task<void> fetchInfoTicks(qint64 chatId, QString messageId);
    QCoro::Task<bool> flushQueuedMessages();

    // Receiving (session_receive.cpp).
    struct Incoming;
    struct WaitingRows;
    // `opened` is the item's envelope already opened with this device's keys, when it was; its plain row
    // waits in `waiting` when there is one.
    QCoro::Task<bool> receiveItem(Json item, std::optional<Json> opened, WaitingRows* waiting);
    // The envelopes sealed to this device among items[first, first + count), opened on the worker threads.
    std::vector<std::optional<Json>> openAhead(const Json& items, size_t first, size_t count) const;
    // Has the MLS engine check ahead the signatures of the "mls1:" messages among items[first, first +
    // count), up to the first MLS handshake (which changes the keys the messages after it open with);
    // gives where the look-ahead ended.
    QCoro::Task<size_t> checkMlsAhead(const Json& items, size_t first, size_t count);
    QCoro::Task<std::optional<Json>> openMls(qint64 chatId, QString ciphertext);
    // The chat's devices as the server lists them now (the recipients, fetched again, and this device).
    QCoro::Task<QList<qint64>> currentChatDevices(qint64 chatId);
    QCoro::Task<std::optional<Json>> openSealed(QString ciphertext, qint64 chatId);
    QCoro::Task<void> storeIncoming(Incoming item);
    QCoro::Task<void> storeMessageRow(Incoming item, QString kind, QString at);
    // Stores the plain rows waiting in an inbox pass in one transaction (or one by one when that fails),
    // then announces them. Rows that cannot be stored end the pass with the store's failure, as storing
    // them one by one would. Nothing without rows.
    QCoro::Task<void> storeWaitingRows(WaitingRows* waiting);
    // Stores the rows waiting in the open inbox pass, if any.
    QCoro::Task<void> storePassRows();
    std::optional<QString> bannerLine(const Incoming& item, const QString& kind, const Json& row,
                                      const QString& line) const;
    bool highlighted(const Incoming& item, const QString& kind, const Json& row) const;
    QCoro::Task<void> takeLocation(Incoming item, QString kind, QString at);
    void takeCallSignal(const Incoming& item, const QString& kind, const QString& at);
    QCoro::Task<void> downloadReceived(qint64 chatId, QString kind, Json media);

    // Sending files (session_upload.cpp).
    QCoro::Task<bool> keepFile(QString mediaId, qint64 chatId, QByteArray bytes);
    QCoro::Task<QString> fileInChat(qint64 chatId, QByteArray bytes, QString name, QString caption, QString kind,
                                    bool viewOnce, Json extra, bool forwarded, std::optional<QString> pendingId);
    QCoro::Task<void> uploadFile(QString rowId, qint64 chatId, QByteArray bytes, QString name, QString caption,
                                 QString kind, bool viewOnce, Json extra, bool forwarded, qint64 forwardHops = 0);
    QCoro::Task<bool> retryFile(Msg message);
    // Whether a big file may be downloaded on the current network; the direct-transfer manager asks it.
    QCoro::Task<bool> bigFileNetworkOk(BigFile file);
    QCoro::Task<bool> bigFileNetworkOkFor(QString transferId);
    // Received status posts, deletions and views (session_status.cpp); the seam for the controls.
    QCoro::Task<void> storeStatus(qint64 chatId, QString kind, Json payload, bool mine, QString at);
    // The status audience (media/status_session.cpp).
    QCoro::Task<void> loadStatusAudience();
    void useStatusAudience(const Json& map);
    Json statusAudienceMap() const;
    bool statusAllowed(const ChatInfo& chat) const;
    QCoro::Task<void> sendStatusQuietly(qint64 chatId, Json payload);
    QCoro::Task<void> applyControl(qint64 chatId, QString kind, Json payload, std::optional<qint64> sender,
                                   bool mine, QString serverAt, bool fromAdmin);

    // The vault's own steps (session_vault.cpp).
    friend class SessionVaultProbe;
    QCoro::Task<void> applyVaultControls(qint64 chatId);
    void flushAfterVaultOpened();
    QCoro::Task<void> keepMine(Json copy);
    QCoro::Task<void> vaultFails(qint64 count);
    QCoro::Task<void> pepperVault(QString pin, QString storedPair, Json record);

    // Controls on earlier messages (session_controls.cpp).
    friend class SessionControlsProbe;
    friend class SessionBackupProbe;
    struct Control;
    QCoro::Task<void> applyPin(Control control);
    QCoro::Task<void> queueForVault(Control control);
    QCoro::Task<void> patchTarget(const Control& control, Json changes);
    QCoro::Task<void> applyReact(Control control, Json row);
    QCoro::Task<void> applyEdit(Control control, Json row);
    QCoro::Task<void> applyDelete(Control control, Json row);
    QCoro::Task<void> applyKeep(Control control, Json row);
    QCoro::Task<void> applyVote(Control control, Json row);
    // The chat is known, not direct, and the member (nothing: I) is an owner or admin there.
    bool isAdmin(qint64 chatId, std::optional<qint64> memberId) const;
    // Whether a change with this server time comes too late for the row under the chat's window.
    bool changeLate(qint64 chatId, const Json& row, const QString& serverAt, const char* policyKey,
                    qint64 defaultWindow) const;
    // The chat is open and the program shows it.
    bool chatOnScreen(qint64 chatId) const;
    // Receipts, read clocks and typing (session_receipts.cpp).
    friend class SessionReceiptsProbe;
    QCoro::Task<void> startReadClocks(qint64 chatId);
    // The changes that start the row's read clock of `rd` seconds now.
    static Json readClock(const Json& row, qint64 rd);
    void expireTyping();
    // Writes the chat's last line from its newest row.
    QCoro::Task<void> previewOf(qint64 chatId);

    // Message actions (session_actions.cpp, session_forward.cpp).
    friend class SessionActionsProbe;
    QCoro::Task<void> control(qint64 chatId, Json payload);
    QCoro::Task<void> queueControl(qint64 chatId, Json payload);
    QCoro::Task<void> forwardOne(Msg message, qint64 targetChatId, qint64 hops);

    // History to own devices (session_history.cpp).
    friend class SessionHistoryProbe;
    // The direct-transfer manager's host reaches devices, signals, history and files (p2p_host.cpp).
    friend class SessionP2PHost;
    // The group call engine's host sends the "gc-" device signals.
    friend class SessionGroupCallHost;
    // This account's other devices by id, reused for 30 s unless fresh.
    QCoro::Task<QMap<qint64, Json>> myDevicesList(bool fresh = false);
    // Whether the device is one of this account's other devices (asks the server afresh).
    QCoro::Task<bool> isMyOtherDevice(qint64 deviceId);
    // For "history_ready": the uploaded history, from one of my own devices, opened and imported once.
    QCoro::Task<void> importHistory(Json payload);
    // What an import of a device history did with its rows: stored here, kept aside until the chat list
    // loads, or dropped because the server no longer lists their chat.
    struct HistoryPlaced {
        qint64 stored = 0;
        qint64 aside = 0;
        qint64 dropped = 0;
    };
    // Imports a device history bundle; std::runtime_error for bytes that are not a JSON object. The
    // history counts as imported once no row waits aside.
    QCoro::Task<HistoryPlaced> importBundle(QByteArray bytes);
    // Places the given rows and those kept aside, after refreshing the chat list when asked.
    QCoro::Task<HistoryPlaced> placeHistory(Json rows, qint64 leftOut, bool refresh);
    // The rows kept aside, once the chat list has loaded.
    QCoro::Task<void> placeAsideHistory();
    // For a "hist" signal: the messages a member of the group shared from before this account joined,
    // taken once per member and chat, and only when the chat's key list names the sending device as that
    // member's.
    QCoro::Task<void> onSharedHistory(qint64 fromDevice, std::optional<qint64> chatId, Json body);
    // Per-device signals (session_signals.cpp): seals the body with "ts" for the one device and posts it;
    // fails with "No key for device <id>." when no key of the device is found.
    QCoro::Task<void> p2pSignal(qint64 deviceId, std::optional<qint64> chatId, Json body);
    // Opens a received "p2p" event and routes it by its kind; malformed or unopenable ones are dropped.
    QCoro::Task<void> onP2P(std::optional<qint64> chatId, Json payload);

    // Chat list (session_chats.cpp).
    QCoro::Task<void> storeListed(const Json& listing, bool chatsListed, QSet<qint64>& listed);
    QCoro::Task<void> removeUnlisted(const QSet<qint64>& listed);
    QCoro::Task<void> clearLeftMarks(QSet<qint64> listed);
    QCoro::Task<void> dotIfTheirs(qint64 chatId, const Json& chat);
    QCoro::Task<void> joinAnonymous(qint64 chatId);
    void sortChats();

    Account account_;
    std::shared_ptr<SecureKeyValue> secure_;
    LocalStore& store_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<ChannelsModel> channels_;
    std::optional<DeviceKeys> keys_;
    QList<ChatInfo> chats_;
    WaitingRows* passRows_ = nullptr;  // the rows of the inbox pass under way
    quint64 chatsRead_ = 0;
    TypingTable typing_;
    struct RecipientKeys {
        qint64 atMs = 0;  // when fetched, as Clock::nowMs gives it
        QHash<qint64, QByteArray> keys;  // device id to identity key
    };
    QHash<qint64, RecipientKeys> recipientCache_;
    QHash<qint64, qint64> myRefs_;
    std::map<qint64, DeviceKeys> chatKeyCache_;
    QHash<qint64, QHash<qint64, Json>> liveLocations_;
    std::optional<qint64> openChatId_;
    std::optional<QString> notice_;
    bool online_ = true;
    bool live_ = false;
    bool threadsView_ = false;
    bool threadsPrompt_ = false;
    bool groupByType_ = false;
    QSet<QString> typeFolds_;
    std::optional<QDateTime> offlineSince_;
    PlannedCall offlineTimer_;
    std::optional<Json> user_;
    std::unique_ptr<MlsEngine> mls_;
    PlannedCall pollTimer_;
    std::unique_ptr<RealtimeClient> realtime_;
    bool pulling_ = false;
    bool pullAgain_ = false;
    QSet<qint64> ackMessages_;
    QSet<qint64> ackEvents_;
    QSet<QString> readAcks_;
    QDateTime lastMlsStart_;
    QDateTime lastChatRefresh_;
    bool disposed_ = false;
    std::optional<DeviceKeys> vaultKey_;
    std::unique_ptr<StickerBook> stickers_;
    std::unique_ptr<ScheduledSends> scheduledSends_;
    std::unique_ptr<ClosedAppNotices> closedNotices_;
    std::optional<QString> vaultPub_;
    // Rows of a device history wait for the chat list; a placing of them runs.
    bool historyAside_ = false;
    bool placingHistory_ = false;
    std::optional<qint64> pendingCallJoin_;
    QList<Json> reminders_;
    PlannedCall tickTimer_;
    bool foreground_ = true;
    bool longPolling_ = false;
    int retryAfterSeconds_ = 0;
    std::optional<QList<QMetaObject::Connection>> pushSubs_;
    std::map<qint64, SharedResult<bool>> sendChains_;
    QStringList recentIds_;
    EarlyReceipts earlyReceipts_;
    // The hop count a forward sets for the payloads it sends; none outside a forward.
    std::optional<qint64> forwardHops_;
    bool flushNeeded_ = true;
    bool flushing_ = false;
    std::optional<Json> openWith_;
    std::optional<Json> jumpTo_;
    QString statusMode_ = QStringLiteral("contacts");
    QSet<qint64> statusInclude_;
    QSet<qint64> statusExclude_;
    bool statusAudienceLoaded_ = false;
    int statusAudienceEdits_ = 0;
    QList<Json> statuses_;
    QHash<QString, SharedResult<std::optional<QByteArray>>> statusImages_;
    bool sendsStatusViews_ = true;
    bool ringVisible_ = false;
    bool relayCalls_ = false;
    QHash<QString, SharedResult<QByteArray>> avatarImages_;
    std::optional<QDateTime> lastTypingSent_;
    std::unique_ptr<PanicRecorder> panic_;
    std::unique_ptr<PanicV2> panicV2_;
    std::unique_ptr<PanicCopies> panicCopies_;
    std::unique_ptr<PanicVault> panicVault_;
    std::unique_ptr<PanicReserve> panicReserve_;
    std::unique_ptr<P2PManager> p2p_;
    std::optional<Json> iceServers_;
    QSet<QString> mediaAcks_;
    PlannedCall mediaAckTimer_;
    Scheduler scheduler_;
    std::optional<std::pair<QDateTime, QMap<qint64, Json>>> myDevices_;
    QList<Json> callLog_;
    qint64 lastCallLogMicros_ = 0;
    std::optional<QDateTime> vaultWaitUntil_;
    std::unique_ptr<WebPushSync> webPush_;
    std::unique_ptr<HistoryTransfer> historyTransfer_;
    std::unique_ptr<AccountDeletion> accountDeletion_;
    std::unique_ptr<PhoneSafety> phoneSafety_;
    std::unique_ptr<UsernameChanges> usernameChanges_;
    std::unique_ptr<HistoryShare> historyShare_;

    bool changePending_ = false;
};
