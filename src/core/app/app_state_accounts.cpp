// Activation, switching, signing out and erasing accounts, the server change and the profile updates of
// the application state.
#include <QTimer>
#include <exception>
#include <utility>

#include "core/notify/web_push.h"
#include "core/net/api.h"
#include "core/accounts/account_deletion.h"
#include "core/accounts/username_change.h"
#include "core/session/event_services.h"
#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/backup/backup_keyed.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/crypto/device_keys.h"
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

QString flagText(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

// ---- Activation ----

QCoro::Task<void> AppState::activate(Account account) {
    QPointer<AppState> self(this);
    // Wait until no activation runs; another one may start while this one waits, so look again.
    while (activation_) {
        const SharedResult<bool> running = *activation_;
        try {
            co_await running;
        } catch (...) {
        }
        if (!self) co_return;
    }
    const quint64 serial = ++activationSerial_;
    const SharedResult<bool> mine = SharedResult<bool>::start(activateMarked(std::move(account)));
    activation_ = mine;
    std::exception_ptr failure;
    try {
        co_await mine;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && activationSerial_ == serial) activation_.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> AppState::activateMarked(Account account) {
    co_await activateNow(std::move(account));
    co_return true;
}

void AppState::retireSession(bool destroyStore) {
    activeAccount_.reset();
    std::shared_ptr<LocalStore> store = std::move(store_);
    if (session_) {
        Session* old = session_.release();
        old->dispose();
        // Tasks of the old session may still be unwinding: it goes on the next turn, its store with it.
        connect(old, &QObject::destroyed, [store] {});
        old->deleteLater();
    }
    if (store) destroyStore ? store->destroy() : store->close();
}

QCoro::Task<void> AppState::activateNow(Account account) {
    QPointer<AppState> self(this);
    // The same record, not equal fields: a changed copy (a new server, even the same one) starts afresh.
    if (session_ && activeAccount_ && activeAccount_->sameRecord(account)) co_return;
    const std::optional<QString> storedActive = std::exchange(activeAtStart_, std::nullopt);
    retireSession(false);

    const QString dbName = account.dbName();
    std::unique_ptr<LocalStore> opened;
    try {
        opened = co_await openStore(dbName);
    } catch (const std::exception& error) {
        if (!self) co_return;
        BugLog::add(QStringLiteral("store open %1: %2").arg(dbName, errorText(error)));
        storeProblem_ = QString::fromUtf8(kStoreProblemText);
        notifyListeners();
        co_return;
    }
    if (!self) co_return;
    storeProblem_.reset();

    std::unique_ptr<Api> client = api(account.server(), account.token());
    hookSignOut(*client, account);
    store_ = std::move(opened);
    session_ = std::make_unique<Session>(account, std::move(client), *store_, secure_);
    activeAccount_ = account;
    usernameChangeFor(*session_).onRenamed = [self, id = account.id()](QString username) -> QCoro::Task<void> {
        if (self) co_await self->updateUsername(id, std::move(username));
    };
    QPointer<Session> session(session_.get());

    // The account the start found active is stored already; any other is written.
    if (storedActive != account.id())
        co_await secure_->write(QStringLiteral("active"), account.id());
    if (!self) co_return;
    watchOthers();
    notifyListeners();
    if (session) co_await session->start();
}

void AppState::hookSignOut(Api& client, const Account& account) {
    QPointer<AppState> self(this);
    client.onSignedOut = [self, account](const ApiException& refused) {
        if (self) BugLog::runUncaught(self->signedOut(account, refused.banned(), refused.wipe()));
    };
}

// ---- Hand-offs between accounts ----

QCoro::Task<void> AppState::openAccount(QString accountId, std::optional<qint64> chatId, bool alert) {
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    // The watcher's own alert text when it kept one, else the general text.
    if (alert) {
        const std::optional<QString> text = othersAlert ? othersAlert(accountId) : std::nullopt;
        pendingAlert_ = std::make_pair(accountId, text.value_or(QString::fromUtf8(kSomeoneNeedsYou)));
    }
    if (chatId) pendingChat_ = std::make_pair(accountId, *chatId);
    if (session_ && activeAccount_ && activeAccount_->id() == accountId) {
        notifyListeners();
        co_return;
    }
    co_await activate(accounts_[index]);
}

std::optional<qint64> AppState::takeOpenChat(const QString& accountId) {
    if (!pendingChat_ || pendingChat_->first != accountId) return std::nullopt;
    return std::exchange(pendingChat_, std::nullopt)->second;
}

std::optional<QString> AppState::takeEmergency(const QString& accountId) {
    if (!pendingAlert_ || pendingAlert_->first != accountId) return std::nullopt;
    return std::exchange(pendingAlert_, std::nullopt)->second;
}

void AppState::alertOn(const Account& account, const QString& text) {
    if (disposed_ || (activeAccount_ && activeAccount_->id() == account.id())) return;
    if (busyHere && busyHere()) return;
    pendingAlert_ = std::make_pair(account.id(), text);
    BugLog::runUncaught(activate(account));
}

// ---- Watching the other accounts ----

void AppState::watchOthers() {
    delete othersTimer_;
    othersTimer_ = nullptr;
    if (disposed_ || accounts_.size() < 2) return;
    othersTimer_ = new QTimer(this);
    othersTimer_->setInterval(kOthersIntervalMs);
    connect(othersTimer_, &QTimer::timeout, this, [this] { BugLog::runUncaught(checkOthers()); });
    othersTimer_->start();
}

QCoro::Task<void> AppState::checkOthers() {
    if (disposed_ || accounts_.size() < 2 || !othersCheck) co_return;
    QList<Account> others;
    for (const Account& account : accounts_)
        if (!session_ || !activeAccount_ || account.id() != activeAccount_->id()) others.append(account);
    co_await othersCheck(others, !Notifier::inFront());
}

// ---- Signing out and erasing ----

QCoro::Task<void> AppState::logoutWith(Api& client) {
    try {
        co_await client.post(QStringLiteral("/auth/logout"));
    } catch (const std::exception&) {
        // The account is erased here whatever the server says.
    }
}

QCoro::Task<void> AppState::logoutDetached(std::unique_ptr<Api> client) {
    co_await logoutWith(*client);
    client->close();
}

QCoro::Task<void> AppState::signOut(QString accountId) {
    QPointer<AppState> self(this);
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    const Account account = accounts_[index];
    if (session_ && activeAccount_ && activeAccount_->id() == accountId) {
        // The other side of a running call hears that it ended before the account goes.
        co_await endCallsOf(*session_);
        if (!self) co_return;
    }
    if (session_ && activeAccount_ && activeAccount_->id() == accountId) {
        co_await webPushFor(*session_).signOut();
        co_await logoutWith(session_->api());
    } else {
        co_await logoutDetached(api(account.server(), account.token()));
    }
    if (!self) co_return;
    co_await erase(account);
}

QCoro::Task<void> AppState::eraseLocal(QString accountId) {
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    co_await erase(accounts_[index]);
}

void AppState::noteDeletedHere(const QString& accountId, std::optional<QDateTime> deleteOn) {
    deletedHere_.insert(accountId, deleteOn);
}

QCoro::Task<void> AppState::eraseDeleted(QString accountId) {
    const int index = indexOf(accountId);
    if (index < 0) {
        deletedHere_.remove(accountId);
        co_return;
    }
    const Account account = accounts_[index];
    signedOutNote_ = deletedNote(account.username(), deletedHere_.value(accountId));
    deletedHere_.remove(accountId);
    co_await erase(account);
}

QString AppState::deletedNote(const QString& username, const std::optional<QDateTime>& deleteOn) {
    if (!deleteOn)
        return QStringLiteral("@%1 is set to be deleted and was signed out on this device. Sign in within 30 days "
                              "to keep it.")
            .arg(username);
    return QStringLiteral("@%1 is set to be deleted on %2 and was signed out on this device. Sign in before then "
                          "to keep it.")
        .arg(username, deletionDay(*deleteOn));
}

QCoro::Task<bool> AppState::serverLostAccount(Account account) {
    // A server that still has the account keeps its name from everyone; one that lost it offers the name.
    const std::optional<UsernameVerdict> verdict = co_await usernameFreeAt(account.username(), account.server());
    co_return verdict && verdict->available;
}

QCoro::Task<void> AppState::signOutPublic(QString accountId) {
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    const Account account = accounts_[index];
    signedOutNote_ = QStringLiteral("@%1 was signed out: this isn't your computer and Quilvaret wasn't used for 30 "
                                    "minutes.")
                         .arg(account.username());
    runDetached(logoutDetached(api(account.server(), account.token())), nullptr);
    co_await erase(account);
}

QCoro::Task<void> AppState::signedOut(Account account, bool banned, bool wipe) {
    if (signingOut_) co_return;
    signingOut_ = true;
    QPointer<AppState> self(this);
    try {
        co_await signedOutRun(std::move(account), banned, wipe);
    } catch (...) {
        if (self) signingOut_ = false;
        throw;
    }
    if (self) signingOut_ = false;
}

QCoro::Task<void> AppState::signedOutRun(Account account, bool banned, bool wipe) {
    if (wipe) {
        signedOutNote_.reset();
    } else if (banned) {
        signedOutNote_ = QStringLiteral("@%1 has been banned for breaking the community guidelines. If you think this "
                                        "is a mistake, write to %2.")
                             .arg(account.username(), QString::fromUtf8(kSupportEmail));
    } else if (deletedHere_.contains(account.id())) {
        signedOutNote_ = deletedNote(account.username(), deletedHere_.value(account.id()));
        deletedHere_.remove(account.id());
    } else {
        QPointer<AppState> self(this);
        const bool lost = co_await serverLostAccount(account);
        if (!self) co_return;
        if (lost)
            signedOutNote_ = QStringLiteral("@%1 was signed out: the server no longer has this account.")
                                 .arg(account.username());
        else
            signedOutNote_ = QStringLiteral("@%1 was signed out on this device (from another device, or the "
                                            "password changed).")
                                 .arg(account.username());
    }
    co_await erase(account);
    if (wipe) co_await Notifier::cancelAll();
}

QCoro::Task<void> AppState::erase(Account account) {
    QPointer<AppState> self(this);
    const QString id = account.id();
    const QString dbName = account.dbName();
    if (session_ && activeAccount_ && activeAccount_->id() == id) {
        retireSession(true);
    } else {
        try {
            std::unique_ptr<LocalStore> store = co_await openStore(dbName);
            store->destroy();
        } catch (const std::exception&) {
            // A store that cannot be opened is skipped; the keys and the list entry go anyway.
        }
        if (!self) co_return;
    }
    co_await deleteAccountKeys(account);
    if (!self) co_return;

    accounts_.removeIf([&id](const Account& a) { return a.id() == id; });
    co_await saveAccounts();
    if (!self) co_return;
    if (accounts_.isEmpty()) {
        co_await secure_->remove(QStringLiteral("active"));
    } else if (!session_) {
        co_await activate(accounts_.first());
    }
    if (!self) co_return;
    watchOthers();
    notifyListeners();
}

QCoro::Task<void> AppState::deleteAccountKeys(Account account) {
    const QString accountId = account.id();
    const QString dbName = account.dbName();
    SecureKeyValue& secure = *secure_;
    co_await secure.remove(DeviceKeys::storageName(accountId));
    co_await secure.remove(QStringLiteral("vaultbio:") + accountId);
    co_await secure.remove(QStringLiteral("vaultbk:") + accountId);
    co_await secure.remove(QStringLiteral("mls:") + accountId);
    co_await PublicComputer(secure).forget(accountId);
    co_await StoreCrypt::forget(secure, dbName);
    co_await VaultPepper::forget(secure, accountId);
    // The backup files stay; without the key ring and the password they open only as on a new device.
    co_await BackupKeyed::forgetAccount(secure_, account);
    NotifyCache::forget(accountId);
}

QCoro::Task<void> AppState::saveAccounts() {
    co_await secure_->write(QStringLiteral("accounts"), QString::fromUtf8(json::dump(Account::listToJson(accounts_))));
}

// ---- Server address ----

QCoro::Task<void> AppState::setServer(QString address) {
    server_ = safeServer(address);
    co_await secure_->write(QStringLiteral("server"), server_);
    notifyListeners();
}

QCoro::Task<void> AppState::changeServer(QString accountId, QString address) {
    QPointer<AppState> self(this);
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    const QString server = safeServer(address);
    std::unique_ptr<Api> client = api(server, accounts_[index].token());
    try {
        co_await client->get(QStringLiteral("/me"));
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    if (!self) co_return;
    const int place = indexOf(accountId);
    if (place < 0) co_return;
    const Account moved = accounts_[place].copyWith({.server = server});
    accounts_[place] = moved;
    co_await saveAccounts();
    server_ = server;
    co_await secure_->write(QStringLiteral("server"), server);
    if (!self) co_return;
    if (activeAccount_ && activeAccount_->id() == accountId) co_await activate(moved);
    if (self) notifyListeners();
}

// ---- Device-wide settings ----

QCoro::Task<void> AppState::setAppearance(QString value) {
    appearance_ = value;
    co_await secure_->write(QStringLiteral("appearance"), value);
    notifyListeners();
}

QCoro::Task<void> AppState::setTextSize(QString value) {
    textSize_ = value;
    co_await secure_->write(QStringLiteral("text_size"), value);
    notifyListeners();
}

QCoro::Task<void> AppState::setNotifPreview(bool on) {
    notifPreview_ = on;
    Notifier::setPreview(on);
    co_await secure_->write(QStringLiteral("notif_preview"), flagText(on));
    notifyListeners();
}

QCoro::Task<void> AppState::setPanicShortcut(bool on) {
    panicShortcut_ = on;
    co_await secure_->write(QStringLiteral("panic_shortcut"), flagText(on));
    notifyListeners();
}

QCoro::Task<void> AppState::setBugButton(bool on) {
    bugButton_ = on;
    co_await secure_->write(QStringLiteral("bug_button"), flagText(on));
    notifyListeners();
}

QCoro::Task<void> AppState::setSosHold(int seconds) {
    const int held = SosHold::fromText(QString::number(seconds));
    SosHold::setSeconds(held);
    co_await secure_->write(QStringLiteral("sos_hold"), QString::number(held));
    notifyListeners();
}

// ---- The rest ----

Api& AppState::reportApi() {
    if (session_) return session_->api();
    if (!reportApi_ || reportApi_->base() != server_) reportApi_ = api(server_, std::nullopt);
    return *reportApi_;
}

bool AppState::setupToShow() const {
    return setupPending_ && session_ && activeAccount_ && *setupPending_ == activeAccount_->id() && !recoveryKey_;
}

QCoro::Task<void> AppState::finishSetup() {
    setupPending_.reset();
    co_await secure_->remove(QStringLiteral("setup.pending"));
    notifyListeners();
}

void AppState::clearRecovery() {
    recoveryKey_.reset();
    notifyListeners();
}

QCoro::Task<void> AppState::updateUsername(QString accountId, QString username) {
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    accounts_[index] = accounts_[index].copyWith({.username = username});
    if (activeAccount_ && activeAccount_->id() == accountId) {
        activeAccount_ = accounts_[index];
        if (session_) session_->setAccount(accounts_[index]);
    }
    co_await saveAccounts();
    notifyListeners();
}

QCoro::Task<void> AppState::updateDisplayName(QString accountId, std::optional<QString> name) {
    const int index = indexOf(accountId);
    if (index < 0) co_return;
    accounts_[index] = accounts_[index].copyWith({.displayName = std::optional<std::optional<QString>>(name)});
    if (activeAccount_ && activeAccount_->id() == accountId) {
        activeAccount_ = accounts_[index];
        if (session_) session_->setAccount(accounts_[index]);
    }
    co_await saveAccounts();
    notifyListeners();
}
