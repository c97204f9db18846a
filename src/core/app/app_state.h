// The root of the running program: the accounts signed in on this device, the one active session with its
// client and local store, the device-wide settings kept in the secure key-value store, the app-lock
// configuration and the notes screens show after a forced sign-out or a store that cannot be opened.
//
// A change notifier: every change goes through notifyListeners, which first writes the notification
// preferences for background sync and then emits `changed`. Only one account is active at a time and
// activations run one after the other.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/net/account.h"
#include "core/base/json.h"
#include "core/base/shared_result.h"
#include "core/app/updater.h"
#include "core/accounts/phone_sign_in.h"

class Api;
class ApiException;
class Biometrics;
class LocalStore;
class QTimer;
class SecureKeyValue;
class Session;

// The answer of a username check: whether it is free, the server's note and, for a reserved name, the
// names it suggests instead.
struct UsernameVerdict {
    bool available = false;
    std::optional<QString> message;
    QStringList suggestions;
};

// A started QR sign-in: what the poll needs and the url the code shows.
struct QrSignIn {
    QString id;
    QString secret;
    QString url;
};

// How this device names itself to the server.
QString deviceLabel();
QString devicePlatform();

// The app-lock configuration ("lock.config"). An immutable value: changes make a copy.
struct LockConfig {
    bool enabled = false;
    QString method = QStringLiteral("pin");
    bool biometric = false;
    QStringList areas{QStringLiteral("vault"), QStringLiteral("locked_chats")};
    bool hasWipe = false;
    QString wipeScope = QStringLiteral("this_device");
    QString wipeWhat = QStringLiteral("all");
    int after = 30;

    // The delays the lock may wait before it locks again, in seconds.
    static constexpr int kAfterChoices[] = {0, 30, 60, 300, 900, 3600};

    // The fields to change in a copy; the rest are copied.
    struct Changes {
        std::optional<bool> enabled;
        std::optional<QString> method;
        std::optional<bool> biometric;
        std::optional<QStringList> areas;
        std::optional<bool> hasWipe;
        std::optional<QString> wipeScope;
        std::optional<QString> wipeWhat;
        std::optional<int> after;
    };
    LockConfig copyWith(const Changes& changes) const;

    // Absent or unreadable text, or a mistyped "method", "wipe_scope" or "areas", gives the defaults.
    static LockConfig fromJson(const std::optional<QString>& text);
    // The stored form: "enabled", "method", "biometric", "areas", "has_wipe", "wipe_scope", "wipe_what",
    // "after", in that order.
    Json toJson() const;

    // "Immediately", "30 seconds", "1 minute", "5 minutes", "1 hour", ...
    static QString afterLabel(int seconds);
    // The line under the delay setting.
    static QString afterLine(int seconds);
};

// The outcome of one code attempt.
enum class UnlockResult {
    Unlocked,  // the code was right
    Wrong,     // the code was wrong
    Wait,      // refused without looking at the code: too many wrong codes, a back-off runs
    Wiped,     // the wipe code erased everything
};

class AppState : public QObject {
    Q_OBJECT
public:
    static constexpr int kOthersIntervalMs = 30'000;
    static constexpr const char* kStoreProblemText =
        "Your chats on this device were saved by a newer Quilvaret and this version can't open them. Update "
        "Quilvaret, or sign out and back in to start afresh.";
    static constexpr const char* kSomeoneNeedsYou = "Someone who trusts you needs you.";
    static constexpr const char* kSupportEmail = "support@quilvaret.app";

    // Opens an account's local store by database name.
    using OpenStore = std::function<QCoro::Task<std::unique_ptr<LocalStore>>(QString dbName)>;
    // One pass of the other-accounts watcher over the given accounts; notify asks for system notifications.
    using OthersCheck = std::function<QCoro::Task<void>(QList<Account> accounts, bool notify)>;

    // dataDir is the application support folder the local stores live in; defaultServer the built-in
    // server address.
    AppState(std::shared_ptr<SecureKeyValue> secure, QString dataDir, QString defaultServer,
             QObject* parent = nullptr);
    ~AppState() override;

    // The address to use for a typed or stored server: normalised, and plain http only for this machine.
    static QString safeServer(const QString& address);
    // Whether a typed address asks for plain http to a host other than this machine.
    static bool plainRemote(const QString& address);

    // ---- Loading and activation ----
    // Reads everything from the secure store and activates the saved account. Called once.
    QCoro::Task<void> load();
    // Starts load without waiting; a failure becomes the bug-log line "Uncaught: ...".
    void startLoading();
    QCoro::Task<void> activate(Account account);
    QCoro::Task<void> openAccount(QString accountId, std::optional<qint64> chatId, bool alert);
    std::optional<qint64> takeOpenChat(const QString& accountId);
    std::optional<QString> takeEmergency(const QString& accountId);

    // ---- Signing out and erasing ----
    QCoro::Task<void> signOut(QString accountId);
    QCoro::Task<void> eraseLocal(QString accountId);
    // The user deleted the account on this device and the server set the day it goes (none when its
    // answer had no day): the token is gone, so the coming sign-out says this, not that it was signed out
    // from elsewhere.
    void noteDeletedHere(const QString& accountId, std::optional<QDateTime> deleteOn);
    // Erases an account deleted on this device, with the note of its deletion.
    QCoro::Task<void> eraseDeleted(QString accountId);
    QCoro::Task<void> signOutPublic(QString accountId);
    // Forced sign-out after the server refused the account's token; dropped while another runs.
    QCoro::Task<void> signedOut(Account account, bool banned, bool wipe);

    // ---- Server and settings ----
    QCoro::Task<void> changeServer(QString accountId, QString address);
    QCoro::Task<void> setServer(QString address);
    QCoro::Task<void> setAppearance(QString value);
    QCoro::Task<void> setTextSize(QString value);
    QCoro::Task<void> setNotifPreview(bool on);
    QCoro::Task<void> setPanicShortcut(bool on);
    QCoro::Task<void> setBugButton(bool on);
    QCoro::Task<void> setSosHold(int seconds);

    // The release on offer, or none. Always asks the built-in server (never an account's own address),
    // through a client of its own that is closed afterwards; a forced check passes failures on.
    QCoro::Task<std::optional<AppRelease>> checkForUpdate(bool force);
    QCoro::Task<void> checkOthers();
    // The active session's client, or a token-less client for `server` kept by the state.
    Api& reportApi();
    // A new client for a server and optional bearer token.
    std::unique_ptr<Api> api(const QString& server, std::optional<QString> token) const;

    // ---- App lock ----
    static constexpr const char* kLockConfigKey = "lock.config";
    static constexpr const char* kLockCodeKey = "lock.code";
    static constexpr const char* kLockWipeKey = "lock.wipe";
    static constexpr const char* kLockFailsKey = "lock.fails";
    static constexpr const char* kLockWaitKey = "lock.wait_until";
    // The area key of a confirmation of the current code; never one of the configured areas.
    static constexpr const char* kConfirmArea = "confirm";

    // The back-off after n wrong codes in a row: none below 3, then 60 s doubling up to 900 s.
    static int lockBackoffSeconds(int failures);
    // "lock.wait_until": local time without a zone, milliseconds always.
    static QString waitText(const QDateTime& until);
    // None for a missing or unreadable value.
    static std::optional<QDateTime> parseWait(const std::optional<QString>& text);

    // Whether opening the area asks for the code now.
    bool needsUnlock(const QString& area) const;
    // Locks the program again after the window was away: closes the vault, then locks when the lock is on
    // and an account exists.
    void relock();
    // Checks a code for the program (no area) or for one area.
    QCoro::Task<UnlockResult> tryCode(QString code, std::optional<QString> area = std::nullopt);
    // Unlocks the program (no area) or the area by biometric confirmation; false when not allowed,
    // unavailable, refused or failed.
    QCoro::Task<bool> tryBiometric(std::optional<QString> area);
    QCoro::Task<bool> biometricAvailable();
    // A biometric confirmation for opening hidden chats; changes no lock state.
    QCoro::Task<bool> askBiometric();
    // Replaces the lock configuration, saves it and tells listeners.
    QCoro::Task<void> updateLock(LockConfig config);
    // Sets a new code and method and turns the lock on.
    QCoro::Task<void> setLockCode(QString method, QString code);
    // Turns the lock off and removes both codes.
    QCoro::Task<void> disableLock();
    // False, changing nothing, when the code is the unlock code.
    QCoro::Task<bool> setWipeCode(QString code);
    QCoro::Task<void> clearWipeCode();
    // Signs every account out on the server, destroys their stores, deletes every value of this program in
    // the secure store and the notification cache, and resets the state. Never stops on a failure.
    QCoro::Task<void> wipeEverything();
    // Forgets that the area was unlocked (a confirmation asks afresh every time).
    void forgetUnlocked(const QString& area);
    // The platform's biometric confirmation; none (the default) means unavailable.
    void setBiometrics(std::shared_ptr<Biometrics> biometrics) { biometrics_ = std::move(biometrics); }

    bool setupToShow() const;
    QCoro::Task<void> finishSetup();
    void clearRecovery();
    QCoro::Task<void> updateUsername(QString accountId, QString username);
    QCoro::Task<void> updateDisplayName(QString accountId, std::optional<QString> name);

    void notifyListeners();
    void dispose();

    // ---- Signing up and signing in (each fails with the limit failure at five accounts) ----
    static constexpr int kMaxAccounts = 5;
    static constexpr const char* kAccountLimitText =
        "This device already has 5 accounts. Remove one in Settings > Accounts first.";
    // Creates an account and makes it active; gives its recovery words.
    QCoro::Task<QString> registerAccount(QString ageBand, QString displayName, QString email, QString inviteCode,
                                         QString password, QString username);
    QCoro::Task<void> login(QString username, QString password);
    // Gives the new recovery words, or "" when the answer has none.
    QCoro::Task<QString> recover(QString username, QString words);
    // Never fails: none when the server could not say.
    QCoro::Task<std::optional<UsernameVerdict>> usernameFree(const QString& username,
                                                             const std::optional<QString>& server = std::nullopt);
    QCoro::Task<QrSignIn> startQrSignIn();
    // Gives the sign-in's status; an approved one with a token adds the account.
    QCoro::Task<QString> pollQrSignIn(QString id, QString secret);
    // A token-less client for the server, or for the saved server address; the caller closes it.
    std::unique_ptr<Api> anonApi(const std::optional<QString>& server = std::nullopt) const;
    // Keeps (or, with none, forgets) the waiting phone sign-in in the secure store; notify tells listeners.
    QCoro::Task<void> setPhoneWait(std::optional<PhoneWait> wait, bool notify = true);
    // Turns an auth answer into a saved and active account.
    QCoro::Task<Account> addFrom(Json answer, QString server);
    // Trims, lower-cases and joins the words with single blanks.
    static QString normaliseWords(const QString& words);

    // ---- Fields ----
    const QList<Account>& accounts() const { return accounts_; }
    Session* session() const { return session_.get(); }
    // The account the active session runs for, as this state last saved it.
    const std::optional<Account>& activeAccount() const { return activeAccount_; }
    bool loading() const { return loading_; }
    const QString& server() const { return server_; }
    // The built-in server address, as normalised.
    const QString& defaultServer() const { return defaultServer_; }
    const QString& appearance() const { return appearance_; }
    const QString& textSize() const { return textSize_; }
    const LockConfig& lockConfig() const { return lockConfig_; }
    bool appLocked() const { return appLocked_; }
    const QSet<QString>& unlockedAreas() const { return unlockedAreas_; }
    const std::optional<QDateTime>& waitUntil() const { return waitUntil_; }
    bool biometricBusy() const { return biometricBusy_; }
    const std::optional<QString>& setupPending() const { return setupPending_; }
    const std::optional<PhoneWait>& phoneWait() const { return phoneWait_; }
    bool notifPreview() const { return notifPreview_; }
    bool panicShortcut() const { return panicShortcut_; }
    bool bugButton() const { return bugButton_; }
    bool screenSecure() const { return screenSecure_; }
    const std::optional<QString>& recoveryKey() const { return recoveryKey_; }
    bool recoveryIsNew() const { return recoveryIsNew_; }
    const std::optional<QString>& storeProblem() const { return storeProblem_; }
    const std::optional<QString>& signedOutNote() const { return signedOutNote_; }
    bool signingOut() const { return signingOut_; }
    const std::optional<std::pair<QString, QString>>& pendingAlert() const { return pendingAlert_; }
    const std::optional<std::pair<QString, qint64>>& pendingChat() const { return pendingChat_; }
    bool isDisposed() const { return disposed_; }
    SecureKeyValue& secure() const { return *secure_; }
    const std::shared_ptr<SecureKeyValue>& secureShared() const { return secure_; }
    Updates& updates() const { return *updates_; }

    // ---- Hooks ----
    // How activation and erase open a store; LocalStore::open in dataDir by default.
    OpenStore openStore;
    // The watcher of the accounts that are not active; none until the account work sets it.
    OthersCheck othersCheck;
    // The watcher's latest alert text for an account, if it holds one; none until the account work sets it.
    std::function<std::optional<QString>(const QString& accountId)> othersAlert;
    // Registered by the home shell: true while something runs that a switch must not interrupt.
    std::function<bool()> busyHere;
    // Shuts the session's hidden-chat vault; relock calls it first (tests put a recorder in its place).
    std::function<void(Session&)> closeVault;

    // Called by the watcher when another account received an emergency alert.
    void alertOn(const Account& account, const QString& text);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> loadSettings();
    // Each given the value the start read, and storing one when there was none.
    QCoro::Task<void> loadInstallId(std::optional<QString> id);
    QCoro::Task<void> loadBugButton(std::optional<QString> stored);
    QCoro::Task<void> activateNow(Account account);
    QCoro::Task<bool> activateMarked(Account account);
    // Takes the session out, disposes it and closes (or destroys) its store.
    void retireSession(bool destroyStore);
    QCoro::Task<void> checkForUpdateQuietly();
    QCoro::Task<void> erase(Account account);
    QCoro::Task<void> deleteAccountKeys(Account account);
    QCoro::Task<void> logoutWith(Api& client);
    QCoro::Task<void> logoutDetached(std::unique_ptr<Api> client);
    QCoro::Task<void> saveAccounts();
    QCoro::Task<void> writeFlag(QString key, bool on);
    QCoro::Task<void> signedOutRun(Account account, bool banned, bool wipe);
    void hookSignOut(Api& client, const Account& account);
    void watchOthers();
    int indexOf(const QString& accountId) const;
    void checkAccountLimit() const;
    QCoro::Task<void> lockFails(int failures);
    void unlock(const std::optional<QString>& area);
    QCoro::Task<bool> verifyStored(const char* key, const QString& code);
    QCoro::Task<void> saveLock();
    QCoro::Task<bool> confirmBiometric(QString reason);
    QCoro::Task<void> wipeOnServer(Account account, QString scope);
    QCoro::Task<std::optional<UsernameVerdict>> usernameFreeAt(QString username, QString server);
    // The sign-out note of an account deleted on this device.
    static QString deletedNote(const QString& username, const std::optional<QDateTime>& deleteOn);
    // Whether the account's server no longer knows the account (its name is free there again).
    QCoro::Task<bool> serverLostAccount(Account account);
    QCoro::Task<QString> registerWith(Api& client, Json fields);
    QCoro::Task<QString> recoverWith(Api& client, QString username, QString words);
    QCoro::Task<QString> pollWith(Api& client, QString id, QString secret);

    std::shared_ptr<SecureKeyValue> secure_;
    Updates* updates_;
    QString dataDir_;
    QList<Account> accounts_;
    std::shared_ptr<LocalStore> store_;
    std::unique_ptr<Session> session_;
    std::optional<Account> activeAccount_;
    bool loading_ = true;
    QString server_;
    QString defaultServer_;
    QString appearance_ = QStringLiteral("system");
    QString textSize_ = QStringLiteral("medium");
    LockConfig lockConfig_;
    bool appLocked_ = false;
    QSet<QString> unlockedAreas_;
    std::optional<QDateTime> waitUntil_;
    bool biometricBusy_ = false;
    std::shared_ptr<Biometrics> biometrics_;
    std::optional<QString> setupPending_;
    std::optional<PhoneWait> phoneWait_;
    bool notifPreview_ = true;
    bool panicShortcut_ = true;
    bool bugButton_ = true;
    bool screenSecure_ = false;
    std::optional<QString> recoveryKey_;
    bool recoveryIsNew_ = false;
    std::optional<QString> storeProblem_;
    std::optional<QString> signedOutNote_;
    // Accounts deleted on this device, waiting to be erased, with the day the server gave.
    QHash<QString, std::optional<QDateTime>> deletedHere_;
    bool signingOut_ = false;
    std::optional<std::pair<QString, QString>> pendingAlert_;
    std::optional<std::pair<QString, qint64>> pendingChat_;
    QTimer* othersTimer_ = nullptr;
    std::optional<SharedResult<bool>> activation_;
    quint64 activationSerial_ = 0;
    // The active account as the start read it from the secure store, until the first activation: that
    // one need not write it again.
    std::optional<QString> activeAtStart_;
    bool disposed_ = false;
    std::unique_ptr<Api> reportApi_;
};
