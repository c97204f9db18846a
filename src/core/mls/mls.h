// The session's front of the native MLS library for one signed-in account on this device: it starts the
// device's MLS client, keeps its key packages stocked at the server, creates each chat's group, keeps the
// group's members equal to the chat's devices by posting commits, applies the Welcomes and commits that
// arrive, turns payloads into "mls1:" ciphertexts and back, and derives call keys.
//
// Every operation that changes the client runs on one chain, strictly after the previous one has ended
// (successfully or not). After every change the whole client state is sealed under the state key (kept in
// the secure key-value store) into meta "mls_state", with a copy for the notification cache. Inside an
// inbox pass (beginPass to endPass) the state changed by received application messages is saved every
// kSaveEvery messages and at endPass rather than after each one, and the state key is read once: the
// session keeps and sends the pass's acknowledgements only after endPass, so no message is acknowledged
// before the state that opened it is saved, and a pass cut short leaves the saved state close enough
// behind (well inside the library's forward distance) to open the messages that come again.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/base/shared_result.h"
#include "mls_bridge/mls_bridge.h"

class Api;
class LocalStore;
class SecureKeyValue;

class MlsEngine : public QObject {
public:
    using EpochListener = std::function<void(qint64 chatId, qint64 epoch)>;
    using LibraryLoader = std::function<bool()>;

    static constexpr int kLowWater = 10;     // fewer unused key packages than this are refilled
    static constexpr int kRefill = 50;       // ordinary key packages made per refill
    static constexpr int kChatPackages = 2;  // key packages per per-chat identity
    static constexpr int kPrefixLength = 5;  // "mls1:", "mlsw:", "mlsc:"
    static constexpr int kSaveEvery = 200;   // received messages between saves inside an inbox pass

    MlsEngine(QString accountId, Api& api, qint64 deviceId, LocalStore& store,
              std::shared_ptr<SecureKeyValue> secure);
    ~MlsEngine() override;

    // The device's client; none while MLS is off for this device.
    const std::optional<MlsClient>& client() const { return client_; }

    // Epoch listeners: called with the chat id and its epoch after every commit, Welcome and catch-up.
    int addEpochListener(EpochListener listener);
    void removeEpochListener(int id);

    // ---- Chained operations ----
    // Turns MLS on for this device when the server offers it. A server failure ends it quietly.
    QCoro::Task<void> start();
    // Keeps this device's key packages at the server stocked.
    QCoro::Task<void> topUp();
    // Posts two key packages for this device's per-chat identity in an anonymous chat.
    QCoro::Task<void> topUpChat(qint64 chatId, qint64 myRef);
    // Creates the chat's group with the given devices; true when the group exists afterwards.
    QCoro::Task<bool> setUp(qint64 chatId, QList<qint64> deviceIds, qint64 myRef);
    // Brings the group's members in line with the devices (up to two attempts); true when covered.
    QCoro::Task<bool> sync(qint64 chatId, QList<qint64> deviceIds, qint64 myRef);
    // "mls1:" ciphertext of the payload, or none.
    QCoro::Task<std::optional<QString>> encrypt(qint64 chatId, Json payload, qint64 myRef);
    // Asks the server for the chat's devices again (device ids or per-chat references).
    using DeviceFetch = std::function<QCoro::Task<QList<qint64>>()>;
    // Opens an "mls1:", "mlsw:" or "mlsc:" string that arrived in the chat. `chatDevices` are the chat's
    // devices (device ids or per-chat references): a Welcome, commit or message from a group holding any
    // other member is refused. The list may be a little old, so before refusing, `fetchAgain` (when given)
    // is asked once for the current one, and only a member outside that one is refused.
    QCoro::Task<std::optional<Json>> open(qint64 chatId, QString ciphertext, QList<qint64> chatDevices,
                                          DeviceFetch fetchAgain = {});

    // The "mls1:" ciphertexts of the chat that are to be opened next, in their order: their signatures are
    // checked ahead on several threads (chained, resuming the saved state as an opening would), so that
    // opening them one by one afterwards need not check each again. Every opening still refuses exactly
    // what it would refuse without; a look-ahead that cannot be made changes nothing.
    QCoro::Task<void> checkAhead(qint64 chatId, QStringList ciphertexts);

    // An inbox pass begins: received application messages no longer save the state one by one.
    void beginPass();
    // The pass ends (chained, after every opening begun before it): the state is saved when a message
    // of the pass changed it. A failure to save reaches the caller, which must not acknowledge the pass.
    QCoro::Task<void> endPass();
    // Whether the next application message opened inside the pass saves the state with it: what the
    // messages opened before it need in the store must be stored by then.
    bool savesAtNextMessage() const { return passes_ > 0 && unsavedMessages_ + 1 >= kSaveEvery; }
    // Run before any save of the state while a pass is open (a message sent meanwhile saves it too): what
    // the pass opened so far must be stored before the state that no longer holds its keys. A failure
    // stops the save.
    std::function<QCoro::Task<void>()> beforePassSave;

    // ---- Immediate queries ----
    bool covers(qint64 chatId, const QList<qint64>& deviceIds) const;
    // Whether the chat's active group holds a member that is neither one of the devices nor this device
    // (under either of its identities): someone who left or was removed and is still to be taken out.
    bool holdsOthers(qint64 chatId, const QList<qint64>& deviceIds, qint64 myRef) const;
    std::optional<qint64> epochOf(qint64 chatId) const;
    std::optional<QString> callKey(qint64 chatId, const QString& callId) const;

    // ---- Formats ----
    static QString identityOf(qint64 number);
    static QByteArray groupId(qint64 chatId);

    // True when the native library is started; the first call in a thread tries, later calls keep its
    // outcome.
    static bool ensureLibrary();
    // Replaces the library loader of this thread and forgets the kept outcome (tests); an empty loader
    // goes back to the default.
    static void setLibraryLoader(LibraryLoader loader);

private:
    struct Packages {
        QList<qint64> deviceIds;
        QList<QByteArray> packages;
    };
    // Who may be in a chat's group: the identities of the chat's devices and of this device, and, until it
    // was used, a way to read the chat's devices again.
    struct Members {
        QSet<QString> allowed;
        DeviceFetch fetchAgain;
    };
    using MembersRef = std::shared_ptr<Members>;

    // The chain: each operation starts when the one before it has ended; its own result or failure goes
    // to its caller, while the chain's tail swallows both.
    template <class T>
    QCoro::Task<T> serial(std::function<QCoro::Task<T>()> op);
    template <class T>
    static QCoro::Task<T> runAfter(SharedResult<bool> previous, QPointer<MlsEngine> self,
                                   std::function<QCoro::Task<T>()> op);
    template <class T>
    static QCoro::Task<bool> swallow(SharedResult<T> result);
    template <class T>
    static QCoro::Task<T> resultOf(SharedResult<T> result);

    // State.
    QCoro::Task<QByteArray> stateKey();
    static QCoro::Task<QByteArray> readStateKey(std::shared_ptr<SecureKeyValue> secure, QString accountId);
    QCoro::Task<void> save();
    // save, or inside an inbox pass only every kSaveEvery calls (endPass saves the rest).
    QCoro::Task<void> saveReceived();
    QCoro::Task<bool> endPassOp();
    QCoro::Task<std::optional<MlsClient>> loadState(QByteArray key);
    static bool loadDefault();
    // Turns the client on from the saved state of this device, when there is one; true when on.
    QCoro::Task<bool> resume();

    // The operations behind the chain.
    QCoro::Task<bool> startOp();
    QCoro::Task<bool> topUpOp();
    QCoro::Task<bool> topUpChatOp(qint64 chatId, qint64 myRef);
    QCoro::Task<Packages> collectPackages(qint64 chatId, QList<qint64> deviceIds);
    QCoro::Task<bool> setUpOp(qint64 chatId, QList<qint64> deviceIds, qint64 myRef);
    QCoro::Task<bool> postSetUp(qint64 chatId, QList<QByteArray> packages, QList<qint64> deviceIds);
    QCoro::Task<std::optional<bool>> syncAttempt(qint64 chatId, QList<qint64> deviceIds, qint64 myRef);
    // One attempt of sync: true or false, or none when a commit was stale and the group caught up.
    QCoro::Task<std::optional<bool>> syncOnce(qint64 chatId, QList<qint64> deviceIds, qint64 myRef);
    QCoro::Task<std::optional<bool>> commitStep(qint64 chatId, MlsAdded added, Json extra, MembersRef members);
    QCoro::Task<void> catchUp(qint64 chatId, MembersRef members);
    QCoro::Task<void> receiveCommit(qint64 chatId, QByteArray commit, MembersRef members);
    QCoro::Task<std::optional<QString>> encryptOp(qint64 chatId, Json payload, qint64 myRef);
    QCoro::Task<std::optional<Json>> openOp(qint64 chatId, QString ciphertext, QList<qint64> chatDevices,
                                            DeviceFetch fetchAgain);
    QCoro::Task<bool> checkAheadOp(qint64 chatId, QStringList ciphertexts);
    QCoro::Task<std::optional<Json>> openBytes(qint64 chatId, QString prefix, QByteArray bytes,
                                               MembersRef members);
    QCoro::Task<void> openWelcome(qint64 chatId, QByteArray welcome, MembersRef members);
    // Joins the Welcome in place of the chat's group; the reason when it is refused, with `strangers` set
    // when the reason is a member outside `allowed`. The caller restores the client after a refusal.
    std::optional<QString> joinWelcome(qint64 chatId, const QByteArray& welcome, std::optional<quint64> noted,
                                       const QSet<QString>& allowed, bool& strangers);
    void epochChanged(qint64 chatId);

    // Sender checks. The identities of the chat's devices and of this device.
    QSet<QString> allowedFor(const QList<qint64>& devices) const;
    // Every member of the group is one of `allowed` or this client itself.
    bool membersAllowed(const QByteArray& group, const QSet<QString>& allowed) const;
    // Reads the chat's devices again, once per opening; false when it was read already or cannot be.
    QCoro::Task<bool> askAgain(MembersRef members);
    // Applies a commit; when it leaves a member outside the allowed ones (asked again once), the client
    // goes back to before it.
    QCoro::Task<void> applyCommit(qint64 chatId, QByteArray commit, MembersRef members);
    bool activeGroup(qint64 chatId) const;

    QString accountId_;
    Api& api_;
    qint64 deviceId_;
    LocalStore& store_;
    std::shared_ptr<SecureKeyValue> secure_;
    std::optional<MlsClient> client_;
    std::map<int, EpochListener> epochListeners_;
    int lastListenerId_ = 0;
    SharedResult<bool> tail_;
    // Inbox passes under way, received messages opened since the last save, and the state key as read
    // once in the pass (forgotten when the last pass ends).
    int passes_ = 0;
    int unsavedMessages_ = 0;
    std::optional<QByteArray> passKey_;
};
