// The app lock of the application state: its stored configuration, the check values of the unlock and
// wipe codes, the count of wrong codes with its back-off, unlocking the program and single areas, and the
// erase behind a wipe code.
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <exception>

#include "core/app/app_state.h"
#include "core/app/screen_guard.h"
#include "core/backup/auto_backup.h"
#include "core/backup/backup_keyed.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/crypto/pin_keys.h"
#include "core/media/voice_player.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "platform/biometrics.h"
#include "platform/secure_key_value.h"

namespace {

constexpr const char* kArea = "app lock";
constexpr std::chrono::milliseconds kWipeRequestCap{4'000};
constexpr int kFirstBackoff = 60;
constexpr int kLongestBackoff = 900;

QString key(const char* name) { return QString::fromLatin1(name); }

}  // namespace

// ---- LockConfig ----

LockConfig LockConfig::copyWith(const Changes& changes) const {
    LockConfig copy = *this;
    if (changes.enabled) copy.enabled = *changes.enabled;
    if (changes.method) copy.method = *changes.method;
    if (changes.biometric) copy.biometric = *changes.biometric;
    if (changes.areas) copy.areas = *changes.areas;
    if (changes.hasWipe) copy.hasWipe = *changes.hasWipe;
    if (changes.wipeScope) copy.wipeScope = *changes.wipeScope;
    if (changes.wipeWhat) copy.wipeWhat = *changes.wipeWhat;
    if (changes.after) copy.after = *changes.after;
    return copy;
}

LockConfig LockConfig::fromJson(const std::optional<QString>& text) {
    const LockConfig defaults;
    if (!text) return defaults;
    const auto parsed = json::parse(text->toUtf8());
    if (!parsed || !parsed->is_object()) return defaults;
    const Json& map = *parsed;
    const auto textOr = [&map](const char* name, const QString& fallback, bool& bad) {
        const Json* value = json::find(map, name);
        if (!value || value->is_null()) return fallback;
        if (!value->is_string()) bad = true;
        return value->is_string() ? json::text(*value) : fallback;
    };
    bool bad = false;
    LockConfig config;
    config.method = textOr("method", defaults.method, bad);
    config.wipeScope = textOr("wipe_scope", defaults.wipeScope, bad);
    if (const Json* areas = json::find(map, "areas"); areas && !areas->is_null()) {
        if (!areas->is_array()) return defaults;
        config.areas.clear();
        for (const Json& area : *areas) {
            if (!area.is_string()) return defaults;
            if (!config.areas.contains(json::text(area))) config.areas.append(json::text(area));
        }
    }
    if (bad) return defaults;
    const auto exactlyTrue = [&map](const char* name) {
        const Json* value = json::find(map, name);
        return value && value->is_boolean() && value->get<bool>();
    };
    config.enabled = exactlyTrue("enabled");
    config.biometric = exactlyTrue("biometric");
    config.hasWipe = exactlyTrue("has_wipe");
    const Json* what = json::find(map, "wipe_what");
    config.wipeWhat = what && what->is_string() && what->get<std::string>() == "marked" ? QStringLiteral("marked")
                                                                                        : QStringLiteral("all");
    config.after = defaults.after;
    if (const Json* after = json::find(map, "after"); after && after->is_number_integer()) {
        const qint64 stored = after->get<qint64>();
        if (std::ranges::find(kAfterChoices, stored) != std::end(kAfterChoices)) config.after = int(stored);
    }
    return config;
}

Json LockConfig::toJson() const {
    Json list = Json::array();
    for (const QString& area : areas) list.push_back(area.toStdString());
    Json out = Json::object();
    out["enabled"] = enabled;
    out["method"] = method.toStdString();
    out["biometric"] = biometric;
    out["areas"] = list;
    out["has_wipe"] = hasWipe;
    out["wipe_scope"] = wipeScope.toStdString();
    out["wipe_what"] = wipeWhat.toStdString();
    out["after"] = after;
    return out;
}

QString LockConfig::afterLabel(int seconds) {
    if (seconds == 0) return QStringLiteral("Immediately");
    if (seconds < 60) return QStringLiteral("%1 seconds").arg(seconds);
    if (seconds == 60) return QStringLiteral("1 minute");
    if (seconds < 3600) return QStringLiteral("%1 minutes").arg(seconds / 60);
    if (seconds == 3600) return QStringLiteral("1 hour");
    return QStringLiteral("%1 hours").arg(seconds / 3600);
}

QString LockConfig::afterLine(int seconds) {
    if (seconds == 0) return QStringLiteral("Asks when the app opens, and each time you come back to it");
    return QStringLiteral("Asks when the app opens, and after ") + afterLabel(seconds) + QStringLiteral(" away");
}

// ---- Back-off ----

int AppState::lockBackoffSeconds(int failures) {
    if (failures < 3) return 0;
    const int doublings = std::min(failures - 3, 4);
    return std::min(kFirstBackoff << doublings, kLongestBackoff);
}

QString AppState::waitText(const QDateTime& until) {
    return until.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

std::optional<QDateTime> AppState::parseWait(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text->trimmed(), Qt::ISODateWithMs);
    if (!parsed.isValid()) return std::nullopt;
    return parsed;
}

// ---- Areas and locking ----

bool AppState::needsUnlock(const QString& area) const {
    return lockConfig_.enabled && lockConfig_.areas.contains(area) && !unlockedAreas_.contains(area);
}

void AppState::forgetUnlocked(const QString& area) { unlockedAreas_.remove(area); }

void AppState::relock() {
    // Hidden chats shut after such an absence even while the app lock is off.
    if (session_ && closeVault) closeVault(*session_);
    if (!lockConfig_.enabled || accounts_.isEmpty()) return;
    appLocked_ = true;
    unlockedAreas_.clear();
    // Nothing goes on playing behind the lock.
    runDetached(VoicePlayer::instance().stop(), "voice player");
    notifyListeners();
}

void AppState::unlock(const std::optional<QString>& area) {
    if (area) {
        unlockedAreas_.insert(*area);
    } else {
        appLocked_ = false;
    }
    notifyListeners();
    if (!area && session_) session_->chatShownAgain();
}

// ---- Codes ----

QCoro::Task<bool> AppState::verifyStored(const char* name, const QString& code) {
    const std::optional<QString> stored = co_await secure_->read(key(name));
    try {
        co_return PinKeys::verify(code, stored);
    } catch (const std::exception&) {
        // A damaged check value matches no code.
        co_return false;
    }
}

QCoro::Task<void> AppState::lockFails(int failures) {
    QPointer<AppState> self(this);
    co_await secure_->write(key(kLockFailsKey), QString::number(failures));
    if (!self) co_return;
    if (failures == 0) {
        waitUntil_.reset();
        co_await secure_->remove(key(kLockWaitKey));
        co_return;
    }
    const int seconds = lockBackoffSeconds(failures);
    if (seconds == 0) co_return;
    const QDateTime until = Clock::now().addSecs(seconds);
    waitUntil_ = until;
    co_await secure_->write(key(kLockWaitKey), waitText(until));
}

QCoro::Task<UnlockResult> AppState::tryCode(QString code, std::optional<QString> area) {
    QPointer<AppState> self(this);
    // 1. A running back-off refuses every code, the right one and the wipe code too.
    if (!waitUntil_) {
        const std::optional<QString> stored = co_await secure_->read(key(kLockWaitKey));
        if (!self) co_return UnlockResult::Wrong;
        if (const std::optional<QDateTime> until = parseWait(stored); until && Clock::now() < *until)
            waitUntil_ = until;
    }
    if (waitUntil_ && Clock::now() < *waitUntil_) co_return UnlockResult::Wait;

    // 2. The unlock code.
    const bool right = co_await verifyStored(kLockCodeKey, code);
    if (!self) co_return UnlockResult::Wrong;
    if (right) {
        co_await lockFails(0);
        if (!self) co_return UnlockResult::Unlocked;
        unlock(area);
        if (session_) runDetached(BackupKeyed::makeBackupKey(*session_, code, false), nullptr);
        co_return UnlockResult::Unlocked;
    }

    // 3. The wipe code.
    if (lockConfig_.hasWipe) {
        const bool wipe = co_await verifyStored(kLockWipeKey, code);
        if (!self) co_return UnlockResult::Wrong;
        if (wipe && lockConfig_.wipeWhat != QLatin1String("marked")) {
            co_await wipeEverything();
            co_return UnlockResult::Wiped;
        }
        if (wipe) {
            if (session_) {
                QPointer<Session> session(session_.get());
                const bool allDevices = lockConfig_.wipeScope == QLatin1String("all_devices");
                try {
                    co_await session->wipeMarked(allDevices);
                } catch (const std::exception& error) {
                    consoleLine(kArea, QStringLiteral("marked wipe failed: ") + errorText(error));
                }
                if (!self) co_return UnlockResult::Wrong;
            }
            // At an area the wipe code passes for a wrong one; at the program lock for the right one.
            if (area) co_return UnlockResult::Wrong;
            co_await lockFails(0);
            if (!self) co_return UnlockResult::Unlocked;
            unlock(std::nullopt);
            co_return UnlockResult::Unlocked;
        }
    }

    // 4. A wrong code.
    const std::optional<QString> counted = co_await secure_->read(key(kLockFailsKey));
    if (!self) co_return UnlockResult::Wrong;
    bool number = false;
    const int before = counted ? counted->trimmed().toInt(&number) : 0;
    co_await lockFails((number && before > 0 ? before : 0) + 1);
    co_return UnlockResult::Wrong;
}

QCoro::Task<void> AppState::saveLock() {
    co_await ScreenGuard::hideRecents(lockConfig_.enabled);
    co_await secure_->write(key(kLockConfigKey), QString::fromUtf8(json::dump(lockConfig_.toJson())));
}

QCoro::Task<void> AppState::updateLock(LockConfig config) {
    QPointer<AppState> self(this);
    lockConfig_ = std::move(config);
    co_await saveLock();
    if (!self) co_return;
    notifyListeners();
}

QCoro::Task<void> AppState::setLockCode(QString method, QString code) {
    QPointer<AppState> self(this);
    co_await secure_->write(key(kLockCodeKey), PinKeys::hash(code));
    if (!self) co_return;
    const QString before = lockConfig_.method;
    lockConfig_ = lockConfig_.copyWith({.enabled = true, .method = method});
    // A wipe code is entered on the pad of its method: another kind of pad could never take it.
    if (lockConfig_.hasWipe && method != before) {
        co_await secure_->remove(key(kLockWipeKey));
        if (!self) co_return;
        lockConfig_ = lockConfig_.copyWith({.hasWipe = false});
    }
    co_await saveLock();
    if (!self) co_return;
    notifyListeners();
    if (session_) runDetached(BackupKeyed::makeBackupKey(*session_, code, true), nullptr);
}

QCoro::Task<void> AppState::disableLock() {
    QPointer<AppState> self(this);
    // Keyed backups are made only while the lock is on: every signed-in account's key ring goes.
    for (const Account& account : accounts_) runDetached(BackupKeyed::ringOf(secure_, account).forget(), kArea);
    co_await secure_->remove(key(kLockCodeKey));
    co_await secure_->remove(key(kLockWipeKey));
    if (!self) co_return;
    lockConfig_ = LockConfig();
    co_await saveLock();
    if (!self) co_return;
    notifyListeners();
}

QCoro::Task<bool> AppState::setWipeCode(QString code) {
    QPointer<AppState> self(this);
    const bool isUnlockCode = co_await verifyStored(kLockCodeKey, code);
    if (!self || isUnlockCode) co_return false;
    co_await secure_->write(key(kLockWipeKey), PinKeys::hash(code));
    if (!self) co_return false;
    // Someone can be forced to present a finger or a face, not a code.
    lockConfig_ = lockConfig_.copyWith({.biometric = false, .hasWipe = true});
    co_await saveLock();
    if (!self) co_return false;
    notifyListeners();
    co_return true;
}

QCoro::Task<void> AppState::clearWipeCode() {
    QPointer<AppState> self(this);
    co_await secure_->remove(key(kLockWipeKey));
    if (!self) co_return;
    lockConfig_ = lockConfig_.copyWith({.hasWipe = false});
    co_await saveLock();
    if (!self) co_return;
    notifyListeners();
}

// ---- Biometrics ----

QCoro::Task<bool> AppState::biometricAvailable() {
    if (!biometrics_) co_return false;
    std::shared_ptr<Biometrics> biometrics = biometrics_;
    try {
        co_return co_await biometrics->available();
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<bool> AppState::confirmBiometric(QString reason) {
    QPointer<AppState> self(this);
    std::shared_ptr<Biometrics> biometrics = biometrics_;
    biometricBusy_ = true;
    bool confirmed = false;
    try {
        confirmed = co_await biometrics->confirm(std::move(reason));
    } catch (const std::exception&) {
        confirmed = false;
    }
    if (self) biometricBusy_ = false;
    co_return confirmed;
}

QCoro::Task<bool> AppState::tryBiometric(std::optional<QString> area) {
    QPointer<AppState> self(this);
    if (!lockConfig_.biometric || lockConfig_.hasWipe) co_return false;
    const bool available = co_await biometricAvailable();
    if (!self || !available) co_return false;
    const bool confirmed = co_await confirmBiometric(QStringLiteral("Unlock Quilvaret"));
    if (!self || !confirmed) co_return false;
    unlock(area);
    co_return true;
}

QCoro::Task<bool> AppState::askBiometric() {
    QPointer<AppState> self(this);
    if (lockConfig_.hasWipe) co_return false;
    const bool available = co_await biometricAvailable();
    if (!self || !available) co_return false;
    const bool confirmed = co_await confirmBiometric(QStringLiteral("Open hidden chats"));
    co_return self && confirmed;
}

// ---- Erasing everything ----

QCoro::Task<void> AppState::wipeOnServer(Account account, QString scope) {
    std::unique_ptr<Api> client = api(account.server(), account.token());
    Json body = Json::object();
    body["scope"] = scope.toStdString();
    try {
        co_await client->post(QStringLiteral("/me/wipe"), body, kWipeRequestCap);
    } catch (const std::exception&) {
        // Unreachable, refused or too slow: the local erase goes on regardless.
    }
    client->close();
}

QCoro::Task<void> AppState::wipeEverything() {
    QPointer<AppState> self(this);
    const QList<Account> accounts = accounts_;
    const QString scope = lockConfig_.wipeScope;

    // 1. Every account is signed out on its server, each given at most 4 seconds.
    for (const Account& account : accounts) {
        co_await wipeOnServer(account, scope);
        if (!self) co_return;
    }

    // 2-3. The active session goes with its store; every other account's store is opened and destroyed.
    // Each store says first where its account's automatic backups go, so that they go too.
    const std::optional<QString> activeId =
        session_ && activeAccount_ ? std::optional<QString>(activeAccount_->id()) : std::nullopt;
    QHash<QString, std::optional<QString>> backupDirs;
    if (activeId && store_) {
        const std::shared_ptr<LocalStore> active = store_;
        const std::optional<QString> dir = co_await AutoBackup::dirIn(*active);
        if (!self) co_return;
        backupDirs.insert(*activeId, dir);
    }
    retireSession(activeId.has_value());
    for (const Account& account : accounts) {
        if (activeId && account.id() == *activeId) continue;
        try {
            std::unique_ptr<LocalStore> store = co_await openStore(account.dbName());
            const std::optional<QString> dir = co_await AutoBackup::dirIn(*store);
            backupDirs.insert(account.id(), dir);
            store->destroy();
        } catch (const std::exception& error) {
            consoleLine(kArea, QStringLiteral("store not erased: ") + errorText(error));
        }
        if (!self) co_return;
    }
    for (const Account& account : accounts) {
        co_await AutoBackup::removeFilesOf(account, backupDirs.value(account.id()));
        if (!self) co_return;
    }

    // 4. Every value this program keeps in the secure store, and only those: the store is shared with
    // other programs.
    try {
        co_await secure_->removeAll();
    } catch (const std::exception& error) {
        consoleLine(kArea, QStringLiteral("secure values not erased: ") + errorText(error));
    }
    if (!self) co_return;

    // 5. The notification cache and every notification shown.
    NotifyCache::wipeAll();
    co_await Notifier::cancelAll();
    if (!self) co_return;

    // 6. A state without accounts, on which the root shows the welcome screen.
    accounts_.clear();
    lockConfig_ = LockConfig();
    appLocked_ = false;
    unlockedAreas_.clear();
    waitUntil_.reset();
    setupPending_.reset();
    phoneWait_.reset();
    recoveryKey_.reset();
    recoveryIsNew_ = false;
    storeProblem_.reset();
    signedOutNote_.reset();
    pendingAlert_.reset();
    pendingChat_.reset();
    watchOthers();
    // Listeners are told without writing the notification preferences again: the files folder stays
    // gone until something is set anew.
    if (!disposed_) emit changed();
}
