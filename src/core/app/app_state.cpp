/*
 * Sets up and tears down the program's root state, runs its start, and settles which server
 * addresses may be used. The start goes from startLoading through load to loadSettings, which
 * reads the stored settings, fills the fields from them, signs out the accounts marked at a public
 * computer and then activates one of those left. The order matters: later steps use the accounts
 * and lock settings that earlier ones filled in.
 */
#include "core/app/app_state.h"
#include "core/app/screen_guard.h"

#include <QHostAddress>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "core/net/api.h"
#include "core/app/bug_log.h"
#include "core/base/console.h"
#include "core/crypto/crypto.h"
#include "core/crypto/device_keys.h"
#include "core/base/encoding.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"
#include "core/app/public_computer.h"
#include "core/session/session.h"
#include "core/safety/sos_hold.h"
#include "core/store/store.h"
#include "core/store/store_crypt.h"
#include "core/crypto/vault_pepper.h"
#include "platform/secure_key_value.h"

namespace {

constexpr int kMinInstallIdLength = 16;
// 18 bytes encode to 24 Base64 characters (18 / 3 * 4), above the minimum of 16, so an id made
// here is kept at the next start.
constexpr int kInstallIdBytes = 18;

// Names other than localhost are not looked up: one that merely resolves to this machine counts as
// remote.
bool isLoopbackHost(const QString& host) {
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

// A flag stored as "1"/"0" that is on unless it is exactly "0".
bool onUnlessZero(const std::optional<QString>& value) { return value != QStringLiteral("0"); }

QString flagText(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

// ---- Construction ----

AppState::AppState(std::shared_ptr<SecureKeyValue> secure, QString dataDir, QString defaultServer, QObject* parent)
    : QObject(parent), secure_(std::move(secure)), updates_(new Updates(secure_, this)), dataDir_(std::move(dataDir)), server_(safeServer(defaultServer)),
      defaultServer_(server_) {
    // The lambda holds its own share of the secure store and a copy of the folder, so it does not
    // depend on this object.
    openStore = [secure = secure_, dir = dataDir_](QString dbName) { return LocalStore::open(*secure, dir, dbName); };
    closeVault = [](Session& session) { session.closeVault(); };
}

AppState::~AppState() {
    // Set first, so that a notification raised during the teardown does nothing. The session is
    // released before the store is closed.
    disposed_ = true;
    if (session_) session_->dispose();
    session_.reset();
    if (store_) store_->close();
}

// Only the leading seven characters, the http scheme, are replaced, so the host, port and path
// after them stay as they were.
QString AppState::safeServer(const QString& address) {
    QString normalised = Api::normaliseServer(address);
    const QUrl url(normalised);
    // Passwords and tokens never travel in the clear: plain http is kept for this machine only.
    if (url.scheme() == QLatin1String("http") && !isLoopbackHost(url.host()))
        normalised = QStringLiteral("https://") + normalised.mid(int(qstrlen("http://")));
    return normalised;
}

// Works on the typed text, because safeServer would already have turned a remote http address into
// https. Text without a scheme gives false.
bool AppState::plainRemote(const QString& address) {
    const QUrl url(address.trimmed());
    return url.scheme() == QLatin1String("http") && !isLoopbackHost(url.host());
}

std::unique_ptr<Api> AppState::api(const QString& server, std::optional<QString> token) const {
    return std::make_unique<Api>(safeServer(server), std::move(token));
}

int AppState::indexOf(const QString& accountId) const {
    for (int i = 0; i < accounts_.size(); ++i)
        if (accounts_[i].id() == accountId) return i;
    return -1;
}

void AppState::notifyListeners() {
    if (disposed_) return;
    NotifyCache::savePrefs(lockConfig_.enabled, notifPreview_);
    emit changed();
}

// Stops the timer and drops the listeners, but leaves the session and store to the destructor.
void AppState::dispose() {
    disposed_ = true;
    delete othersTimer_;
    othersTimer_ = nullptr;
    disconnect(this, &AppState::changed, nullptr, nullptr);
}

// ---- Loading ----

void AppState::startLoading() { BugLog::runUncaught(load()); }

QCoro::Task<void> AppState::load() {
    QPointer<AppState> self(this);
    // The failure is held back until loading_ is cleared and listeners are told, so screens leave
    // the loading state even after a failed start. It is then rethrown for the caller.
    std::exception_ptr failure;
    try {
        co_await loadSettings();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    loading_ = false;
    notifyListeners();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::loadSettings() {
    QPointer<AppState> self(this);
    SecureKeyValue& secure = *secure_;
    // The settings the start needs, read together: one look through the secure store, not one a key.
    const QStringList keys{QStringLiteral("install_id"),    QStringLiteral("accounts"),
                           QStringLiteral("lock.config"),   QStringLiteral("server"),
                           QStringLiteral("appearance"),    QStringLiteral("text_size"),
                           QStringLiteral("setup.pending"), QString::fromLatin1(PhoneSignIn::kWaitKey),
                           QStringLiteral("notif_preview"), QStringLiteral("panic_shortcut"),
                           QStringLiteral("sos_hold"),      QStringLiteral("screen_secure"),
                           QStringLiteral("bug_button"),    QStringLiteral("active")};
    const QList<std::optional<QString>> values = co_await secure.readMany(keys);
    // A key missing from the list above has index -1 and reads as absent, so a new setting must be
    // added there too.
    const auto stored = [&](const char* key) { return values.value(keys.indexOf(QLatin1String(key))); };
    co_await loadInstallId(stored("install_id"));
    accounts_ = Account::listFromJson(stored("accounts"));
    lockConfig_ = LockConfig::fromJson(stored("lock.config"));
    // With nothing stored, the built-in address from the constructor stays.
    if (const auto server = stored("server")) server_ = safeServer(*server);
    appearance_ = stored("appearance").value_or(QStringLiteral("system"));
    textSize_ = stored("text_size").value_or(QStringLiteral("medium"));
    setupPending_ = stored("setup.pending");
    phoneWait_ = PhoneWait::fromJson(stored(PhoneSignIn::kWaitKey));
    notifPreview_ = onUnlessZero(stored("notif_preview"));
    panicShortcut_ = onUnlessZero(stored("panic_shortcut"));
    SosHold::setSeconds(SosHold::fromText(stored("sos_hold").value_or(QString())));
    // Off unless exactly "1", the opposite default of the two flags above.
    screenSecure_ = stored("screen_secure") == QStringLiteral("1");
    if (screenSecure_) co_await ScreenGuard::apply(true);
    // Needs accounts_ already filled, since the default for the button depends on it.
    co_await loadBugButton(stored("bug_button"));
    if (!self) co_return;
    Notifier::setPreview(notifPreview_);

    // Marked accounts are signed out before the activation below, so it does not open one of them.
    const PublicComputer::AtStart marked = co_await PublicComputer(secure).atStart();
    for (const QString& id : marked.ids) {
        co_await signOutPublic(id);
        if (!self) co_return;
    }
    // Worked out after those sign-outs: with no account left, no code is asked for.
    appLocked_ = lockConfig_.enabled && !accounts_.isEmpty();

    // Signing out of a public computer's accounts may have changed the active one.
    std::optional<QString> active = stored("active");
    if (!marked.ids.isEmpty()) active = co_await secure.read(QStringLiteral("active"));
    if (!self) co_return;
    if (!accounts_.isEmpty()) {
        // A missing or unknown id falls back to the first account. With accounts a and b, a saved
        // b gives index 1, while a saved c gives -1 and opens a. activeAtStart_ is set only on a
        // match, because after a fallback the stored id is not the one being activated.
        const int index = active ? indexOf(*active) : -1;
        if (index >= 0) activeAtStart_ = active;
        co_await activate(accounts_[index >= 0 ? index : 0]);
        if (!self) co_return;
    }
    // Not awaited, so a slow server does not hold up the end of loading.
    BugLog::runUncaught(checkForUpdateQuietly());
}

QCoro::Task<void> AppState::loadInstallId(std::optional<QString> id) {
    if (!id || id->size() < kMinInstallIdLength) {
        id = encoding::base64Url(crypto::randomBytes(kInstallIdBytes), false).remove(u'=');
        co_await secure_->write(QStringLiteral("install_id"), *id);
    }
    Api::setInstallId(*id);
}

QCoro::Task<void> AppState::loadBugButton(std::optional<QString> stored) {
    if (stored) {
        bugButton_ = *stored == QStringLiteral("1");
        co_return;
    }
    // With nothing stored, the button starts on if the device already has an account and off
    // otherwise. The choice is written at once, so adding an account later does not alter it.
    bugButton_ = !accounts_.isEmpty();
    co_await secure_->write(QStringLiteral("bug_button"), flagText(bugButton_));
}

QCoro::Task<void> AppState::checkForUpdateQuietly() { co_await checkForUpdate(false); }

QCoro::Task<std::optional<AppRelease>> AppState::checkForUpdate(bool force) {
    // Releases come from the built-in server only: an address typed for an account could offer any
    // installer with a digest of its own choosing.
    auto client = std::make_unique<Api>(defaultServer_);
    // The client belongs to this coroutine's frame and so outlives the check that borrows it.
    std::optional<AppRelease> offered = co_await updates_->check(*client, force);
    co_return offered;
}
