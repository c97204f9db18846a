/*
 * Runs one account's session: brings it up from the local store, then from the server, and shuts
 * it down once. start() loads device keys and stored state in order and ends by launching
 * bootstrap(), which uploads the identity key, refreshes the chats, pulls and connects realtime.
 * Both check after each wait that the session still exists and is not disposed, because either can
 * change while they are suspended. Helper services are built by their accessors on first use,
 * several with callbacks that read the session's current state. Changes reach the screens through
 * notifyChanged(), which falls silent once dispose() has set disposed_.
 */
#include "core/session/session.h"

#include "core/session/history_share.h"

#include <QDate>
#include <QTime>
#include <QTimer>
#include <cstdio>

#include "core/app/bug_log.h"
#include "core/chat/aliases.h"
#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/realtime.h"
#include "core/safety/panic_copies.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/panic_reserve.h"
#include "core/safety/panic_vault.h"
#include "core/session/p2p_host.h"
#include "platform/rtc/rtc_links.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

// The server says it holds this device's identity key already: 422 with field errors naming it.
bool keyAlreadyHeld(const ApiException& error) {
    // bootstrap() takes this answer as proof that the upload is done, so it is recorded instead of
    // being tried again at the next start.
    return error.status() == 422 && error.errors().is_object() && error.errors().contains("identity_key");
}

// The body of the identity key upload; built outside the coroutine (GCC 12 cannot brace-initialise JSON
// from literals inside one).
Json identityKeyBody(const DeviceKeys& keys) {
    Json body = Json::object();
    body["identity_key"] = keys.publicB64();
    return body;
}

}  // namespace

Session::Session(Account account, std::unique_ptr<Api> api, LocalStore& store,
                 std::shared_ptr<SecureKeyValue> secure, QObject* parent)
    : QObject(parent),
      account_(std::move(account)),
      secure_(std::move(secure)),
      store_(store),
      api_(std::move(api)),
      lastMlsStart_(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime),
      lastChatRefresh_(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)) {
    watchCallLinks();
    // Every shown name reads the nicknames: a new one shows on every screen at once.
    connect(&Aliases::version(), &AliasesVersion::changed, this, &Session::notifyChanged);
}

Session::~Session() {
    // Runs in the destructor's body, while the members that dispose() stops still exist.
    if (!disposed_) dispose();
}

QString Session::keyName() const {
    return DeviceKeys::storageName(account_.id());
}

// ---- Change notification and broadcast streams ----

void Session::notifyChanged() {
    // Several calls before the event loop runs again lead to one changed(): three calls in a row
    // queue one timer, and the other two return here.
    if (disposed_ || changePending_) return;
    changePending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the signal goes out, so a listener that calls notifyChanged() queues a
        // further round instead of being swallowed. The session may have been disposed since the
        // timer was queued, hence the second check.
        changePending_ = false;
        if (!disposed_) emit changed();
    });
}

void Session::emitBanner(qint64 chatId, const QString& line) {
    if (!disposed_) emit banner(chatId, line);
}

void Session::emitWithdrawn(qint64 chatId) {
    if (!disposed_) emit withdrawn(chatId);
}

void Session::emitEmergency(const QString& text) {
    if (!disposed_) emit emergency(text);
}

// ---- Services made on first use ----

MlsEngine& Session::mls() {
    if (!mls_) {
        mls_ = std::make_unique<MlsEngine>(account_.id(), *api_, account_.deviceId(), store_, secure_);
        // The engine is owned by this session and calls back into it through a plain `this`, so
        // the hook must not be used after the session is gone.
        mls_->beforePassSave = [this]() -> QCoro::Task<void> { return storePassRows(); };
    }
    return *mls_;
}

StickerBook& Session::stickers() {
    if (!stickers_) stickers_ = std::make_unique<StickerBook>(store_);
    return *stickers_;
}

ChannelsModel& Session::channels() {
    if (!channels_) {
        channels_ = std::make_unique<ChannelsModel>(*api_, account_.deviceId(), store_);
        channels_->setSession(this);
    }
    return *channels_;
}

ScheduledSends& Session::scheduledSends() {
    if (!scheduledSends_) {
        auto send = [this](qint64 chatId, QString text) { return sendText(chatId, text); };
        // The first callback tells whether a chat is still known, the second sends through the
        // ordinary sendText(), so a scheduled text takes the same path as a typed one.
        scheduledSends_ = std::make_unique<ScheduledSends>(
            [this](qint64 chatId) { return chatById(chatId).has_value(); }, send, store_);
    }
    return *scheduledSends_;
}

ClosedAppNotices& Session::closedNotices() {
    if (!closedNotices_) {
        // Answers a name and a hidden flag, or nothing for an unknown chat. A chat in the vault
        // gives no name and true; a chat that is only locked here gives no name and false; other
        // chats give their name and false.
        auto lookup = [this](qint64 chatId) -> std::optional<std::pair<std::optional<QString>, bool>> {
            const std::optional<ChatInfo> chat = chatById(chatId);
            if (!chat) return std::nullopt;
            const bool hidden = chat->inVault();
            std::optional<QString> name;
            if (!hidden && !chat->lockedHere()) name = chat->name();
            return std::make_pair(name, hidden);
        };
        auto scheduled = [this] { return scheduledSends().items(); };
        // Reminders and scheduled sends are fetched through callbacks, so the notices see the
        // lists as they are at the time of asking, not as they were when this object was made.
        closedNotices_ = std::make_unique<ClosedAppNotices>(
            lookup, [this] { return reminders_; }, scheduled);
    }
    return *closedNotices_;
}

P2PManager& Session::p2p() {
    if (!p2p_) {
        // The connection settings are asked for through p2pIce() when the links want them, rather
        // than being fixed when the manager is built.
        auto links = std::make_unique<RtcLinks>([this] { return p2pIce(); });
        p2p_ = std::make_unique<P2PManager>(makeSessionP2PHost(*this), std::move(links));
        p2p_->setNetworkCheck([this](QString transferId) { return bigFileNetworkOkFor(std::move(transferId)); });
    }
    return *p2p_;
}

PanicV2& Session::panicV2() {
    if (!panicV2_) panicV2_ = std::make_unique<PanicV2>(*this);
    return *panicV2_;
}

PanicRecorder& Session::panic() {
    if (!panic_) panic_ = PanicRecorder::forSession(*this);
    return *panic_;
}

PanicReserve& Session::panicReserve() {
    if (!panicReserve_) panicReserve_ = std::make_unique<PanicReserve>(store_);
    return *panicReserve_;
}

PanicCopies& Session::panicCopies() {
    if (!panicCopies_) {
        // Not a coroutine itself: it hands the copy to the session's own.
        auto keepCopy = [this](Json copy) { return keepMine(std::move(copy)); };
        panicCopies_ = std::make_unique<PanicCopies>(*api_, account_.username(), keepCopy);
    }
    return *panicCopies_;
}

PanicVault& Session::panicVault() {
    if (!panicVault_) {
        // These are callbacks because the values can arrive later: startServices() starts the
        // panic vault before start() has read vaultPub_ from the store, and vaultKey_ is reset in
        // dispose().
        PanicVault::Sources sources{[this] { return keys_; }, [this] { return vaultPub_; },
                                    [this] { return vaultKey_; }};
        panicVault_ = std::make_unique<PanicVault>(store_, *api_, account_.deviceId(), std::move(sources));
    }
    return *panicVault_;
}

void Session::disposeWebPush() {
    if (!webPush_) return;
    webPush_->dispose();
    // With the pointer empty, a later webPush() builds a new object instead of returning a
    // disposed one.
    webPush_.reset();
}

WebPushSync& Session::webPush() {
    if (!webPush_) webPush_ = std::make_unique<WebPushSync>(*secure_);
    return *webPush_;
}

HistoryTransfer& Session::historyTransfer() {
    if (!historyTransfer_) historyTransfer_ = std::make_unique<HistoryTransfer>(*this);
    return *historyTransfer_;
}

QTimer* Session::newTimer(std::chrono::milliseconds interval, bool singleShot) {
    // The session is the parent and deletes the timer with itself. The timer is returned stopped;
    // the caller connects and starts it.
    auto* timer = new QTimer(this);
    timer->setInterval(interval);
    timer->setSingleShot(singleShot);
    return timer;
}

// Answers copies: a member named in co_return would be moved from.
QCoro::Task<std::optional<QString>> Session::vaultSealKey() {
    if (vaultPub_) co_return std::optional<QString>(vaultPub_);
    QPointer<Session> self(this);
    const std::optional<Json> vault = co_await store_.meta(QStringLiteral("vault"));
    if (!self) co_return std::nullopt;
    // Another coroutine may have set the key during the wait; that value wins over the one just
    // read. Without a stored vault the answer stays empty, and the next call reads the store
    // again.
    if (!vaultPub_ && vault) vaultPub_ = json::optString(*vault, "pub");
    co_return std::optional<QString>(vaultPub_);
}

// ---- Start ----

QCoro::Task<void> Session::start() {
    // A QPointer turns null when the session is destroyed. It has to be tested before disposed_,
    // which is a member and must not be read from a deleted object.
    QPointer<Session> self(this);
    co_await Aliases::load(account_.id(), secure_);
    if (!self || disposed_) co_return;
    co_await loadDeviceKeys();
    if (!self || disposed_) co_return;
    // Needs the keys loaded just above, as it dereferences keys_.
    startServices();
    const std::optional<Json> vault = co_await store_.meta(QStringLiteral("vault"));
    if (!self || disposed_) co_return;
    vaultPub_ = vault ? json::optString(*vault, "pub") : std::nullopt;
    co_await store_.requeueUnsent();
    if (!self || disposed_) co_return;
    co_await loadCachedChats();
    if (!self || disposed_) co_return;
    co_await loadStatuses();
    if (!self || disposed_) co_return;
    co_await loadCallLog();
    if (!self || disposed_) co_return;
    co_await loadPreferences();
    if (!self || disposed_) co_return;
    // Comes after loadCachedChats(), because the transfer is told whether any chats exist and
    // would otherwise be told there are none.
    runDetached(startHistoryTransfer(), nullptr);
    co_await loadDisplayPreferences();
    if (!self || disposed_) co_return;
    co_await scheduledSends().load();
    if (!self || disposed_) co_return;
    connect(&scheduledSends(), &ScheduledSends::changed, this, [this] { closedNotices().sync(); });
    // The notices draw on the reminders and the scheduled sends, so the first sync waits until
    // both are loaded. Later changes to the scheduled sends arrive through the connection above.
    closedNotices().sync();
    planTick();
    co_await loadAcks();
    if (!self || disposed_) co_return;
    // Server failures are handled inside; anything else ends up with the handler of uncaught errors.
    BugLog::runUncaught(bootstrap());
}

// A missing key pair is made and stored before anything uses it; a key store that cannot answer fails the
// start rather than replacing a key it cannot see.
QCoro::Task<void> Session::loadDeviceKeys() {
    QPointer<Session> self(this);
    // A second owner keeps the key store alive through the wait, even if the session and its own
    // pointer are destroyed meanwhile.
    const std::shared_ptr<SecureKeyValue> secure = secure_;
    DeviceKeys keys = co_await DeviceKeys::loadOrCreate(*secure, account_.id());
    if (self) keys_ = std::move(keys);
}

// The channels model, direct transfer and panic services, started without waiting.
void Session::startServices() {
    // The channels model gets its keys before its loading starts. Everything launched below runs
    // detached, so start() goes on with the local data without waiting for it.
    channels().setDeviceKeys(*keys_);
    runDetached(startChannels(), "channels");
    runDetached(p2p().start(), "p2p");
    runDetached(panicVault().load(), "panic vault");
    runDetached(panicCopies().start(), "panic copies");
    runDetached(panicReserve().start(), "panic reserve");
    panic_plans::keyShareLater(*this, panic_plans::kKeyShareDelay);
    panic_plans::catchUpLater(*this);
}

QCoro::Task<void> Session::startChannels() {
    QPointer<Session> self(this);
    // Stored channels are loaded before the refresh, and the refresh is not begun if the session
    // ended in between.
    co_await channels().load();
    if (!self || disposed_) co_return;
    co_await channels().refresh(true);
}

QCoro::Task<bool> Session::metaFlag(QString name, bool fallback) {
    const std::optional<Json> value = co_await store_.meta(std::move(name));
    // Only a real JSON boolean counts. A missing value, a number such as 1 or the text "true" all
    // give the fallback.
    co_return value && value->is_boolean() ? value->get<bool>() : fallback;
}

QCoro::Task<void> Session::loadPreferences() {
    QPointer<Session> self(this);
    // The fallbacks apply until a choice has been stored: status views are sent, while the ring
    // and relayed calls are off.
    const bool statusViews = co_await metaFlag(QStringLiteral("status_views"), true);
    const bool ring = co_await metaFlag(QStringLiteral("ring_visible"), false);
    const bool relay = co_await metaFlag(QStringLiteral("relay_calls"), false);
    if (!self) co_return;
    sendsStatusViews_ = statusViews;
    ringVisible_ = ring;
    relayCalls_ = relay;
}

QCoro::Task<void> Session::loadDisplayPreferences() {
    QPointer<Session> self(this);
    const bool threads = co_await metaFlag(QStringLiteral("threads_view"), false);
    const bool prompt = co_await metaFlag(QStringLiteral("threads_prompt"), false);
    const bool byType = co_await metaFlag(QStringLiteral("group_by_type"), false);
    const std::optional<Json> folds = co_await store_.meta(QStringLiteral("type_folds"));
    const std::optional<Json> reminders = co_await store_.meta(QStringLiteral("reminders"));
    if (!self) co_return;
    threadsView_ = threads;
    threadsPrompt_ = prompt;
    groupByType_ = byType;
    // The stored list replaces what is in memory, so a missing or malformed one leaves no folds.
    // The same goes for the reminders, where entries that are not objects are skipped.
    typeFolds_.clear();
    if (folds && folds->is_array())
        for (const Json& fold : *folds) typeFolds_.insert(json::text(fold));
    reminders_.clear();
    if (reminders && reminders->is_array())
        for (const Json& reminder : *reminders)
            if (reminder.is_object()) reminders_.append(reminder);
}

QCoro::Task<void> Session::startHistoryTransfer() {
    QPointer<Session> self(this);
    const std::optional<Json> aside = co_await store_.meta(QStringLiteral("history_aside"));
    if (!self) co_return;
    historyAside_ = aside && aside->is_object();
    co_await historyTransfer().start(!chats_.isEmpty());
}

// ---- Bootstrap: the network part of the start ----

QCoro::Task<void> Session::bootstrap() {
    QPointer<Session> self(this);
    // The result is carried out of the handler in a flag, because co_await is not allowed inside a
    // catch block. Exceptions of other types are not caught and reach the handler that start() set
    // up.
    bool keyHeld = false;
    try {
        co_await bootstrapOnline();
    } catch (const ApiException& error) {
        // Any other server failure is left to the first pull.
        keyHeld = keyAlreadyHeld(error);
    }
    if (!self || disposed_) co_return;
    // A refused upload has left bootstrapOnline() before /me, the MLS start and the chat refresh.
    // The pull below runs in either case.
    if (keyHeld) {
        co_await store_.setMeta(QStringLiteral("key_uploaded"), account_.deviceId());
        if (!self || disposed_) co_return;
    }
    // The first pull finishes before the polling schedule, the push handling and the realtime
    // connection are set up.
    co_await pull();
    if (!self || disposed_) co_return;
    schedule();
    listenForPush();
    syncPush();
    runDetached(startWebPush(), nullptr);
    connectRealtime();
}

QCoro::Task<void> Session::bootstrapOnline() {
    QPointer<Session> self(this);
    // Must come before the MLS start, since it may clear MLS state that belongs to another device
    // id.
    co_await uploadIdentityKey();
    if (!self || disposed_) co_return;
    Json me = co_await api_->get(QStringLiteral("/me"));
    if (!self || disposed_) co_return;
    user_ = json::optObject(me, "user");
    // Marks the moment of launching, not of finishing: the MLS start runs detached while the chats
    // are refreshed.
    lastMlsStart_ = Clock::now();
    runDetached(startMls(), "MLS start");
    co_await refreshChats();
}

// Uploads this device's identity key once per device id. When the store last uploaded for another device
// id, its MLS state belonged to that device and is dropped first.
QCoro::Task<void> Session::uploadIdentityKey() {
    QPointer<Session> self(this);
    const std::optional<Json> uploaded = co_await store_.meta(QStringLiteral("key_uploaded"));
    if (!self || disposed_) co_return;
    // With device id 9, a stored 9 returns at once, a stored 7 clears the MLS state and uploads,
    // and no stored id uploads without clearing anything.
    const std::optional<qint64> uploadedFor = uploaded ? json::toInt(*uploaded) : std::nullopt;
    if (uploadedFor == account_.deviceId()) co_return;
    if (uploadedFor) co_await store_.setMeta(QStringLiteral("mls_state"), nullptr);
    if (!self || disposed_) co_return;
    co_await api_->put(QStringLiteral("/devices/current/key"), identityKeyBody(*keys_));
    if (!self || disposed_) co_return;
    // Recorded only after the upload succeeded. If the request throws, this line is not reached
    // and the next start tries again.
    co_await store_.setMeta(QStringLiteral("key_uploaded"), account_.deviceId());
}

QCoro::Task<void> Session::startMls() {
    co_await mls().start();
}

QCoro::Task<void> Session::startWebPush() {
    co_await webPush().start();
}

// ---- Foreground, open chat, notice ----

void Session::setForeground(bool foreground) {
    foreground_ = foreground;
    // The notices think in terms of the background, so the flag is inverted. Coming back to the
    // foreground also pulls what may have arrived in the meantime.
    closedNotices().setBackground(!foreground);
    if (foreground) runDetached(pull(), "sync");
}

bool Session::onScreen() const {
    // Without an appLocked callback the app counts as unlocked.
    return foreground_ && !(appLocked && appLocked());
}

// An empty id means that no chat is open. notifyChanged() may be called before the assignment
// because it only queues the signal; listeners run later and read the new id.
void Session::setOpenChat(std::optional<qint64> chatId) {
    // Screens that follow the open chat (the chat list's voice bar) are told when it changes.
    if (openChatId_ != chatId) notifyChanged();
    openChatId_ = chatId;
    if (chatId && clearChatNotifications) clearChatNotifications(*chatId);
    schedule();
}

void Session::chatShownAgain() {
    // Does nothing unless a chat is open and the user can really see it, so notifications stay in
    // place behind the app lock or in the background.
    if (!openChatId_ || !onScreen() || disposed_) return;
    if (clearChatNotifications) clearChatNotifications(*openChatId_);
    notifyChanged();
}

void Session::showNotice(const QString& text) {
    notice_ = text;
    notifyChanged();
}

void Session::clearNotice() {
    notice_.reset();
    notifyChanged();
}

bool Session::offlineLong() const {
    // Being online, or having no recorded start of the outage, is never long. Otherwise the outage
    // counts as long from exactly kOfflineLongMs on.
    if (online_ || !offlineSince_) return false;
    return offlineSince_->msecsTo(Clock::now()) >= kOfflineLongMs;
}

// ---- Dispose ----

void Session::dispose() {
    if (disposed_) return;
    offlineTimer_.stop();
    // Set before disposing() is emitted, so a listener that calls notifyChanged() or one of the
    // emit methods in response sets nothing off. It also stops a changed() that is already queued
    // and makes a second dispose() return at once.
    disposed_ = true;
    emit disposing();
    // The opened vault key pair lives in memory only as long as the session.
    vaultKey_.reset();
    // The broadcast streams close: nobody hears them again.
    disconnect(this, &Session::banner, nullptr, nullptr);
    disconnect(this, &Session::withdrawn, nullptr, nullptr);
    disconnect(this, &Session::emergency, nullptr, nullptr);
    pollTimer_.stop();
    tickTimer_.stop();
    if (realtime_) realtime_->disconnectFromServer();
    if (pushSubs_) {
        for (const QMetaObject::Connection& subscription : *pushSubs_) disconnect(subscription);
        pushSubs_.reset();
    }
    disposeWebPush();
    // Reads the pointers directly, because the accessors would build services that were never
    // used. Those still null are skipped.
    for (SessionService* service : std::initializer_list<SessionService*>{
             channels_.get(), p2p_.get(), panicCopies_.get(), panicV2_.get(), panic_.get(), panicVault_.get(),
             panicReserve_.get()})
        if (service) service->dispose();
    mediaAckTimer_.stop();
    // Closed after the services have been disposed, as several of them hold a reference to this
    // Api.
    api_->close();
    disconnect(this, &Session::changed, nullptr, nullptr);
}
