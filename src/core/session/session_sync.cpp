// The sync loop: the single-flight pull with its acknowledgements, offline tracking, the polling plan (long
// poll while the real-time connection is down, a 15 s pull while it is up), the real-time connection, push
// wake-ups, the media acknowledgement timer and the 20 s tick for reminders and scheduled sends.
//
// Every timer and wait goes through `later`, so a test's scheduler drives time without sleeping.
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include "core/notify/push.h"
#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/owned_wake.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/realtime.h"
#include "core/session/session.h"
#include "core/store/store.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLivePollInterval = 15s;
constexpr auto kOfflineNoticeDelay = 5100ms;
constexpr auto kMediaAckDelay = 5s;
constexpr auto kQuickAnswer = 900ms;
constexpr auto kOfflinePause = 4s;
constexpr int kMaxRetryAfterSeconds = 60;
constexpr int kLongPollWait = 20;
constexpr int kRequestMargin = 15;  // seconds a sync request may take beyond the server's wait
constexpr qint64 kChatRefreshAfterMs = 20'000;
constexpr qint64 kMlsRestartAfterSeconds = 300;

const QString kUnackedKey = QStringLiteral("unacked");
const QString kSyncPath = QStringLiteral("/sync");
const QString kRealtimeTokenPath = QStringLiteral("/realtime/token");

// The readable name of an error's type.
QString typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    return name;
}

Json intList(const QSet<qint64>& ids) {
    QList<qint64> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (qint64 id : sorted) list.push_back(id);
    return list;
}

Json textList(const QSet<QString>& ids) {
    QStringList sorted(ids.begin(), ids.end());
    sorted.sort();
    Json list = Json::array();
    for (const QString& id : sorted) list.push_back(id.toStdString());
    return list;
}

// Adds the integers of `list` to `ids`, skipping everything else.
void addInts(const Json* list, QSet<qint64>& ids) {
    if (!list || !list->is_array()) return;
    for (const Json& value : *list)
        if (value.is_number_integer()) ids.insert(value.get<qint64>());
}

// The acknowledgements one pass sends; removed from the session's sets once the request went through.
struct AckCopies {
    QSet<qint64> messages;
    QSet<qint64> events;
    QSet<QString> reads;
    QSet<QString> media;

    Json body(int wait) const {
        Json body = Json::object();
        body["wait"] = wait;
        if (!messages.isEmpty()) body["ack"] = intList(messages);
        if (!events.isEmpty()) body["ack_events"] = intList(events);
        if (!reads.isEmpty()) body["read"] = textList(reads);
        if (!media.isEmpty()) body["media"] = textList(media);
        return body;
    }
};

// The list under key; empty when absent or of another type.
Json listUnder(const Json& object, std::string_view key) {
    const Json* list = json::find(object, key);
    return list && list->is_array() ? *list : Json::array();
}

template <class T>
void subtractFrom(QSet<T>& set, const QSet<T>& sent) {
    for (const T& item : sent) set.remove(item);
}

// Resumes the awaiting coroutine when the scheduler runs the call.
struct ScheduledWake {
    const Session::Scheduler& schedule;
    std::chrono::milliseconds delay;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        schedule(delay, [waiting] { waiting.resume(); });
    }
    void await_resume() const noexcept {}
};

// A one-shot Qt timer owned by `parent`.
std::function<void()> qtLater(QObject* parent, std::chrono::milliseconds delay, std::function<void()> fn) {
    auto* timer = new QTimer(parent);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start(delay);
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (!guard) return;
        guard->stop();
        guard->deleteLater();
    };
}

QCoro::Task<QString> fetchRealtimeToken(Api* api) {
    const Json answer = co_await api->get(kRealtimeTokenPath);
    co_return json::string(answer, "token");
}

bool isLocalHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

}  // namespace

// ---- Time ----

void Session::setScheduler(Scheduler scheduler) {
    scheduler_ = std::move(scheduler);
}

std::function<void()> Session::later(std::chrono::milliseconds delay, std::function<void()> fn) {
    return scheduler_ ? scheduler_(delay, std::move(fn)) : qtLater(this, delay, std::move(fn));
}

QCoro::Task<void> Session::sleepFor(std::chrono::milliseconds delay) {
    if (scheduler_)
        co_await ScheduledWake{scheduler_, delay};
    else
        co_await OwnedWake{this, delay};
}

// ---- Pull ----

QCoro::Task<void> Session::pull() {
    return pullRun(0);
}

QCoro::Task<void> Session::pull(int wait) {
    return pullRun(wait);
}

QCoro::Task<void> Session::pullRun(int wait) {
    if (pulling_) {
        if (wait == 0) pullAgain_ = true;
        co_return;
    }
    QPointer<Session> self(this);
    pulling_ = true;
    try {
        bool more = true;
        while (more) {
            pullAgain_ = false;
            if (!co_await pullPass(wait)) break;
            wait = 0;
            more = pullAgain_;
            if (!more) cameOnline();
        }
    } catch (const std::exception& error) {
        // A failed pull drops its pending rerun; the next trigger pulls again.
        if (self) pullAgain_ = false;
        if (self && !disposed_) pullFailed(error);
    }
    if (self) pulling_ = false;
}

// One pass; false when the session went away meanwhile.
QCoro::Task<bool> Session::pullPass(int wait) {
    QPointer<Session> self(this);
    co_await purgeExpired();
    if (!self || disposed_) co_return false;
    const AckCopies sent{ackMessages_, ackEvents_, readAcks_, mediaAcks_};
    Json body = sent.body(wait);
    const std::chrono::milliseconds timeout = std::chrono::seconds(wait + kRequestMargin);
    const Json answer = co_await api_->post(kSyncPath, std::move(body), timeout);
    if (!self || disposed_) co_return false;
    subtractFrom(ackMessages_, sent.messages);
    subtractFrom(ackEvents_, sent.events);
    subtractFrom(readAcks_, sent.reads);
    subtractFrom(mediaAcks_, sent.media);
    if (!sent.messages.isEmpty() || !sent.events.isEmpty()) {
        co_await keepAcks();
        if (!self || disposed_) co_return false;
    }
    // An engine that holds no client yet is tried again, at most every 300 s.
    if (!mls().client() && lastMlsStart_.secsTo(Clock::now()) > kMlsRestartAfterSeconds) {
        lastMlsStart_ = Clock::now();
        runDetached(startMls(), "MLS start");
    }
    retryAfterSeconds_ = static_cast<int>(json::optInt(answer, "retry_after").value_or(0));
    Json inbox = listUnder(answer, "messages");
    co_await storeInbox(std::move(inbox));
    if (!self || disposed_) co_return false;
    Json events = listUnder(answer, "events");
    co_await pullEvents(std::move(events));
    if (!self || disposed_) co_return false;
    // Whatever was received is acknowledged by a further pass at once.
    if (!ackMessages_.isEmpty() || !ackEvents_.isEmpty() || !readAcks_.isEmpty()) pullAgain_ = true;
    if (lastChatRefresh_.msecsTo(Clock::now()) > kChatRefreshAfterMs) {
        co_await refreshChats();
        if (!self || disposed_) co_return false;
    }
    co_return true;
}

void Session::pullFailed(const std::exception& error) {
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        if (api->status() == 0 && online_) wentOffline();
        return;
    }
    consoleLine("sync", typeName(error));
}

void Session::wentOffline() {
    online_ = false;
    offlineSince_ = Clock::now();
    armOfflineNotice(kOfflineNoticeDelay);
    notifyChanged();
}

// Tells the screens once the absence has lasted long enough to be shown. A timer may fire a little
// early (coarse timers do by design), so it looks again until the absence really is long.
void Session::armOfflineNotice(std::chrono::milliseconds delay) {
    offlineTimer_.set(later(delay, [this] {
        offlineTimer_.fired();
        if (online_ || !offlineSince_) return;
        if (offlineLong()) {
            notifyChanged();
            return;
        }
        const qint64 left = kOfflineLongMs - offlineSince_->msecsTo(Clock::now());
        armOfflineNotice(std::chrono::milliseconds(std::max<qint64>(left, 0) + 50));
    }));
}

// After a good pull that needs no further pass: back online, and the queues go out when something waits.
void Session::cameOnline() {
    if (!online_) {
        online_ = true;
        offlineSince_.reset();
        offlineTimer_.stop();
        notifyChanged();
    }
    if (flushNeeded_) {
        flushNeeded_ = false;
        runDetached(flushQueued(), "flush");
    }
}

// Session::storeInbox, the inbox pass, lives in session_receive.cpp.

// Session::pullEvents, the typed events of the answer, lives in session_events.cpp.

// ---- Flushing the queues ----

QCoro::Task<void> Session::flushQueued() {
    if (flushing_ || disposed_) co_return;
    QPointer<Session> self(this);
    flushing_ = true;
    // A server that cannot be reached now stops the flush before the queued controls.
    const bool reached = co_await flushQueuedMessages();
    if (!self) co_return;
    if (reached) {
        co_await flushControls();
        if (!self) co_return;
    }
    flushing_ = false;
    notifyChanged();
}

// Session::flushControls, the control queue's flush, lives in session_actions.cpp.

// ---- Pending acknowledgements ----

QCoro::Task<void> Session::keepAcks() {
    if (ackMessages_.isEmpty() && ackEvents_.isEmpty()) {
        co_await store_.setMeta(kUnackedKey, nullptr);
        co_return;
    }
    Json unacked = Json::object();
    unacked["m"] = intList(ackMessages_);
    unacked["e"] = intList(ackEvents_);
    co_await store_.setMeta(kUnackedKey, std::move(unacked));
}

QCoro::Task<void> Session::loadAcks() {
    QPointer<Session> self(this);
    const std::optional<Json> unacked = co_await store_.meta(kUnackedKey);
    if (!self || !unacked) co_return;
    addInts(json::find(*unacked, "m"), ackMessages_);
    addInts(json::find(*unacked, "e"), ackEvents_);
}

void Session::ackMediaSoon() {
    if (mediaAckTimer_.active()) return;
    mediaAckTimer_.set(later(kMediaAckDelay, [this] {
        mediaAckTimer_.fired();
        if (!mediaAcks_.isEmpty() && !disposed_) runDetached(pull(), "sync");
    }));
}

QCoro::Task<bool> Session::autoDownload() {
    co_return co_await metaFlag(QStringLiteral("auto_download"), true);
}

// ---- Polling plan ----

void Session::schedule() {
    pollTimer_.stop();
    if (disposed_) return;
    if (live_)
        planPoll();
    else if (!longPolling_)
        runDetached(longPollLoop(), "sync");
}

void Session::planPoll() {
    pollTimer_.set(later(kLivePollInterval, [this] {
        pollTimer_.fired();
        planPoll();
        runDetached(pull(), "sync");
    }));
}

QCoro::Task<void> Session::longPollLoop() {
    QPointer<Session> self(this);
    longPolling_ = true;
    try {
        while (self && !disposed_ && !live_) {
            const QDateTime began = Clock::now();
            co_await pull(kLongPollWait);
            if (!self || disposed_) break;
            std::chrono::milliseconds pause{0};
            if (!online_)
                pause = kOfflinePause;
            else if (retryAfterSeconds_ > 0)
                pause = std::chrono::seconds(std::min(retryAfterSeconds_, kMaxRetryAfterSeconds));
            else if (began.msecsTo(Clock::now()) < kQuickAnswer.count())
                pause = kQuickAnswer;
            if (pause.count() > 0) co_await sleepFor(pause);
        }
    } catch (...) {
        if (self) longPolling_ = false;
        throw;
    }
    if (self) longPolling_ = false;
}

void Session::setLive(bool live) {
    live_ = live;
    schedule();
    notifyChanged();
}

// ---- Real-time connection ----

// The connection token goes only to the server's own host, and off this machine only encrypted.
bool Session::realtimeAllowed(const QUrl& server, const QUrl& realtime) {
    const QString host = server.host();
    if (isLocalHost(host)) return true;
    return !host.isEmpty() && realtime.host() == host && realtime.scheme() == QLatin1String("wss");
}

void Session::connectRealtime() {
    if (realtime_ || disposed_) return;
    runDetached(connectRealtimeRun(), nullptr);
}

QCoro::Task<void> Session::connectRealtimeRun() {
    QPointer<Session> self(this);
    try {
        const Json answer = co_await api_->get(kRealtimeTokenPath);
        if (!self || disposed_ || realtime_) co_return;
        if (!json::flag(answer, "enabled")) co_return;
        const QUrl url(json::string(answer, "url"));
        if (!realtimeAllowed(QUrl(account_.server()), url)) co_return;
        RealtimeOptions options;
        options.url = url;
        options.token = json::string(answer, "token");
        Api* api = api_.get();
        options.refreshToken = [api] { return fetchRealtimeToken(api); };
        auto client = std::make_unique<RealtimeClient>(options);
        if (scheduler_) client->setScheduler(scheduler_);
        connect(client.get(), &RealtimeClient::connected, this, [this] { setLive(true); });
        connect(client.get(), &RealtimeClient::disconnected, this, [this] { setLive(false); });
        connect(client.get(), &RealtimeClient::publication, this, &Session::onPublication);
        realtime_ = std::move(client);
        realtime_->connectToServer();
    } catch (const std::exception&) {
        // The session stays on the long poll.
        if (self) live_ = false;
    }
}

// The client hands over null for data that is not strict UTF-8 JSON; that asks for a pull as well.
void Session::onPublication(const Json& data) {
    if (disposed_) return;
    if (data.is_object() && json::string(data, "t") == QLatin1String("channels"))
        runDetached(channels().refresh(true), "channels");
    else
        runDetached(pull(), "sync");
}

// ---- Push wake-ups ----

// Each wake-up pulls and each token is uploaded; on this desktop build nothing arrives on either stream.
void Session::listenForPush() {
    if (pushSubs_) return;
    pushSubs_.emplace();
    PushWake& push = PushWake::instance();
    pushSubs_->append(connect(&push, &PushWake::wakes, this, [this](const QString&) {
        if (!disposed()) runDetached(pull(), "sync");
    }));
    pushSubs_->append(connect(&push, &PushWake::tokens, this, [this](const QString&) { syncPush(); }));
}

// There is no push service to hand a token to on this desktop.
void Session::syncPush() {}

// ---- The 20 s tick ----

void Session::planTick() {
    tickTimer_.set(later(kTickInterval, [this] {
        tickTimer_.fired();
        planTick();
        checkReminders();
    }));
}

void Session::checkReminders() {
    if (disposed_) return;
    runDetached(scheduledSends().tick(), "scheduled sends");
    const QDateTime now = Clock::now().toUTC();
    QList<Json> due;
    QList<Json> kept;
    for (const Json& reminder : reminders_) {
        const Json* at = json::find(reminder, "at");
        const std::optional<QDateTime> time = at ? serverTime(*at) : std::nullopt;
        (time && time->toUTC() < now ? due : kept).append(reminder);
    }
    if (due.isEmpty()) return;
    reminders_ = kept;
    Json stored = Json::array();
    for (const Json& reminder : kept) stored.push_back(reminder);
    runDetached(store_.setMeta(QStringLiteral("reminders"), std::move(stored)), "reminders");
    closedNotices().sync();
    for (const Json& reminder : due)
        if (const std::optional<qint64> chat = json::optInt(reminder, "chat"))
            emitBanner(*chat, QStringLiteral("⏰ Reminder: ") + json::string(reminder, "text"));
}
