/*
 * Sends the device's position to chats that share it. start() checks permission, opens one
 * position subscription for the chat, sets its timers and writes its marks; positions from the
 * subscription, firstFix() or a cadence tick are recorded by track() and leave through send(),
 * which coarsens them. A chat counts as sharing exactly while it has an entry in streams_, so code
 * that resumes after a wait asks isSharing() again. The last position and the movement anchor are
 * shared by all chats of one sharer. The sharer or its session can vanish during a co_await, hence
 * the QPointer copies tested afterwards.
 */
#include "core/safety/location_sharer.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <map>

#include "core/base/clock.h"
#include "core/chat/models.h"
#include "core/safety/family_places.h"
#include "core/session/session.h"

namespace {

// A move counts only beyond this distance from the anchor; exactly 100 metres does not.
constexpr double kMoveMetres = 100;
constexpr qint64 kLongShareSeconds = 86'400;
// How often a timed share compares its end with the wall clock.
constexpr qint64 kEndCheckMs = 60'000;

const QString kOff = QStringLiteral("Location is switched off on this device.");
const QString kDeniedForGood =
    QStringLiteral("Quilvaret isn't allowed to use your location. You can allow it in the app's settings.");
const QString kDenied = QStringLiteral("Quilvaret needs permission to use your location.");

// The QTimer is also the context of its own connection, so destroying this object drops the
// callback together with the timer.
class QtSharerTimer final : public SharerTimer {
public:
    QtSharerTimer(qint64 ms, bool repeat, std::function<void()> fire) {
        timer_.setSingleShot(!repeat);
        timer_.setInterval(std::chrono::milliseconds(ms));
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
        timer_.start();
    }

private:
    QTimer timer_;
};

// The timers that end one timed share, cancelled together.
struct EndTimers final : SharerTimer {
    // One shot at the planned end; the repeating check beside it compares the wall clock.
    std::unique_ptr<SharerTimer> exact;
    std::unique_ptr<SharerTimer> check;
};

// Takes the task by value, so that this coroutine's frame owns it until it has finished.
QCoro::Task<void> quietly(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // started without waiting: nobody is there to hear of it
    }
}

// Runs the task to its end without waiting for it.
void detach(QObject* context, QCoro::Task<void> task) {
    // The task runs at once up to its first suspension, and the context guards only the empty
    // callback: destroying it does not cancel the task. Members run this way must therefore watch
    // their own lifetime.
    QCoro::connect(quietly(std::move(task)), context, [] {});
}

// Keyed by account id. A QPointer turns null when its sharer is destroyed, so an entry that is
// present can still be empty and lookups test both.
std::map<QString, QPointer<LocationSharer>>& sharers() {
    static std::map<QString, QPointer<LocationSharer>> registry;
    return registry;
}

}  // namespace

// ---- Precision and settings ----

const std::array<LocationPrecision, 6>& LocationPrecision::all() {
    // Each row holds the grid in degrees and the least accuracy in metres. "exact" must stay
    // first, because byId() falls back to the front row, and the ids are what chats store, so a
    // renamed id would make stored choices read as "exact".
    static const std::array<LocationPrecision, 6> rows{{
        {QStringLiteral("exact"), QStringLiteral("Exact"), 0, 0},
        {QStringLiteral("1mi"), QStringLiteral("Within about 1 mile"), 0.02, 1609},
        {QStringLiteral("5mi"), QStringLiteral("Within about 5 miles"), 0.1, 8047},
        {QStringLiteral("town"), QStringLiteral("Town"), 0.15, 12000},
        {QStringLiteral("city"), QStringLiteral("City / area"), 0.4, 30000},
        {QStringLiteral("country"), QStringLiteral("Country / region"), 4.0, 300000},
    }};
    return rows;
}

const LocationPrecision& LocationPrecision::byId(const std::optional<QString>& id) {
    for (const LocationPrecision& row : all())
        if (id && row.id == *id) return row;
    return all().front();
}

std::pair<double, double> LocationPrecision::blur(double latitude, double longitude) const {
    if (grid == 0) return {latitude, longitude};
    // Floor, not truncation, keeps cells equally wide on both sides of zero. With a grid of 0.02,
    // 51.507 lies in cell 2575 and becomes 51.51, and -0.127 lies in cell -7 and becomes -0.13.
    const auto centre = [this](double v) { return std::floor(v / grid) * grid + grid / 2; };
    // A cell centre past the poles or the date line is no place on Earth: keep it on the map.
    return {std::clamp(centre(latitude), -90.0, 90.0), std::clamp(centre(longitude), -180.0, 180.0)};
}

LocationSettings2 LocationSettings2::fromLocal(const Json& local) {
    LocationSettings2 settings;
    settings.precision = json::optString(local, "loc_precision").value_or(QStringLiteral("exact"));
    // A missing or non-integer value keeps the default of 300 seconds; a negative one becomes 0,
    // which means updates only on a move.
    if (const Json* every = json::find(local, "loc_every"); every && every->is_number_integer())
        settings.every = std::max<qint64>(0, every->get<qint64>());
    const Json* moved = json::find(local, "loc_moved");
    // Only an explicit false switches this off; a missing value or one of another type counts as
    // true.
    settings.moved = !(moved && moved->is_boolean() && !moved->get<bool>());
    return settings;
}

Json LocationSettings2::toLocal() const {
    return Json{{"loc_precision", precision.toStdString()}, {"loc_every", every}, {"loc_moved", moved}};
}

// ---- The sharer ----

const std::array<LocationChoice, 6>& LocationSharer::durations() {
    // start() looks a duration up here by its exact seconds to word the chat line; 0 stands for a
    // share without an end.
    static const std::array<LocationChoice, 6> choices{{
        {900, QStringLiteral("15 minutes")},
        {3600, QStringLiteral("1 hour")},
        {28800, QStringLiteral("8 hours")},
        {86400, QStringLiteral("1 day")},
        {604800, QStringLiteral("1 week")},
        {0, QStringLiteral("Until I stop")},
    }};
    return choices;
}

const std::array<LocationChoice, 5>& LocationSharer::cadences() {
    static const std::array<LocationChoice, 5> choices{{
        {60, QStringLiteral("Every minute")},
        {300, QStringLiteral("Every 5 minutes")},
        {600, QStringLiteral("Every 10 minutes")},
        {1800, QStringLiteral("Every 30 minutes")},
        {0, QStringLiteral("Only when I move")},
    }};
    return choices;
}

// Returns the maker itself by reference, so assigning to it changes the timers made from then on;
// those already running stay as they are.
LocationSharer::TimerMaker& LocationSharer::makeTimer() {
    static TimerMaker maker = [](qint64 ms, bool repeat, std::function<void()> fire) {
        return std::unique_ptr<SharerTimer>(new QtSharerTimer(ms, repeat, std::move(fire)));
    };
    return maker;
}

LocationSharer::LocationSharer(Session& session) : session_(&session), movedAt_(Clock::now()) {}

LocationSharer::~LocationSharer() = default;

// A disposed session counts as gone even while its object still exists.
bool LocationSharer::sessionGone() const {
    return !session_ || session_->disposed();
}

// Nothing comes back both for an endless share and for a chat that isn't sharing; isSharing()
// tells them apart.
std::optional<QDateTime> LocationSharer::until(qint64 chatId) const {
    if (!untils_.contains(chatId)) return std::nullopt;
    return untils_.value(chatId);
}

LocationSettings2 LocationSharer::settingsFor(qint64 chatId) const {
    // Without a session or a known chat the defaults apply: exact, every 300 seconds, with the
    // move time.
    if (!session_) return {};
    const std::optional<ChatInfo> chat = session_->chatById(chatId);
    return chat ? LocationSettings2::fromLocal(chat->local()) : LocationSettings2{};
}

QCoro::Task<void> LocationSharer::applySettings(qint64 chatId, LocationSettings2 settings) {
    if (!session_) co_return;
    QPointer<LocationSharer> self(this);
    Json values = settings.toLocal();
    // Stored before anything else, because restartTimer() and send() read the settings back from
    // the chat.
    co_await session_->setChatLocal(chatId, std::move(values));
    if (!self || !isSharing(chatId)) co_return;
    restartTimer(chatId);
    // Sends the last position again at once, so the chat gets the new precision without waiting
    // for a tick or a move.
    if (last_) {
        const Position position = *last_;
        co_await send(chatId, position);
    }
}

QCoro::Task<std::optional<QString>> LocationSharer::start(qint64 chatId, qint64 seconds, std::optional<bool> isLong,
                                                          bool resumed) {
    QPointer<LocationSharer> self(this);
    // Read before the old subscription is removed below; otherwise restarting a running share
    // would look like a new one and be announced again.
    const bool wasSharing = isSharing(chatId);
    const bool endless = seconds <= 0;
    // The caller's value wins. A one-week share resumed with two hours left has 7,200 seconds,
    // which alone would make it short, so resume() passes the stored mark.
    const bool longShare = isLong.value_or(endless || seconds >= kLongShareSeconds);
    try {
        LocationAccess& access = LocationAccess::instance();
        if (!access.servicesOn()) co_return kOff;
        LocationPermission permission = co_await access.check();
        // Only a plain refusal leads to a question; a permanent one goes straight to its message.
        // The answer is then judged by the same two tests.
        if (permission == LocationPermission::Denied) permission = co_await access.ask();
        if (permission == LocationPermission::DeniedForever) co_return kDeniedForGood;
        if (permission == LocationPermission::Denied) co_return kDenied;
        // The question may have stayed open for long. If the sharer or session went away
        // meanwhile, nothing starts and no message is returned.
        if (!self || sessionGone()) co_return std::nullopt;

        streams_.remove(chatId);  // cancels the earlier subscription
        QPointer<LocationSharer> guard(this);
        std::function<void(const Position&)> onFix = [guard, chatId](const Position& position) {
            if (guard) guard->onPosition(chatId, position);
        };
        // From this entry on isSharing() is true for the chat.
        streams_.insert(chatId, std::shared_ptr<PositionStream>(access.stream(std::move(onFix))));
        restartTimer(chatId);

        // Drops an earlier end first, so a timed share restarted as endless isn't stopped by its
        // old timers.
        untilTimers_.remove(chatId);
        untils_.remove(chatId);
        if (!endless) {
            untils_.insert(chatId, Clock::now().addSecs(seconds));
            // Timers count only the time the computer was awake: the minute check ends a share whose
            // end passed while it slept.
            std::function<void()> end = [guard, chatId] {
                if (guard) detach(guard, guard->stop(chatId));
            };
            // Looks the end up at each run, so it does nothing once stop() or stopAll() has
            // removed it.
            std::function<void()> check = [guard, chatId] {
                if (guard && guard->untils_.contains(chatId) && Clock::now() >= guard->untils_.value(chatId))
                    detach(guard, guard->stop(chatId));
            };
            auto timers = std::make_shared<EndTimers>();
            timers->exact = makeTimer()(seconds * 1000, false, std::move(end));
            // Repeats each minute, or sooner for a shorter share: 900 seconds gives 60,000 ms, a
            // resumed share with 1 second left gives 1,000 ms.
            timers->check = makeTimer()(std::min(seconds * 1000, kEndCheckMs), true, std::move(check));
            untilTimers_.insert(chatId, std::move(timers));
        }

        Json marks = Json::object();
        marks["sharing"] = true;
        // Milliseconds since the epoch, or null for an endless share; resume() accepts only an
        // integer as an end, so null reads back as none.
        marks["share_until"] = endless ? Json() : Json(untils_.value(chatId).toMSecsSinceEpoch());
        marks["share_long"] = longShare;
        co_await session_->setChatLocal(chatId, std::move(marks));
        if (!self || !session_) co_return std::nullopt;

        if (!wasSharing) {
            // Must be set before firstFix() starts, since the first successful send() clears it
            // and takes the start line.
            unplaced_.insert(chatId);
            if (!resumed) {
                QString line = QStringLiteral("started sharing live location");
                if (!endless) {
                    // Only a listed duration is named: 3600 adds " for 1 hour", while 5000 adds
                    // nothing.
                    for (const LocationChoice& choice : durations())
                        if (choice.seconds == seconds) line += QStringLiteral(" for ") + choice.label;
                }
                line += QStringLiteral(" (click the pin at the top to see it)");
                // Said with the first update, so the chat never hears of a share it cannot see.
                startLines_.insert(chatId, line);
            }
        }
        detach(this, firstFix(chatId));
        co_return std::nullopt;
    } catch (const std::exception& error) {
        co_return QStringLiteral("Couldn't get your location: ") + QString::fromUtf8(error.what());
    }
}

// Sends the last known position first, so the chat needn't wait for a fresh fix, then asks for a
// current one. Either may fail without ending the share.
QCoro::Task<void> LocationSharer::firstFix(qint64 chatId) {
    QPointer<LocationSharer> self(this);
    LocationAccess& access = LocationAccess::instance();
    std::optional<Position> known;
    try {
        known = access.lastKnown();
    } catch (...) {
        known.reset();
    }
    if (known && isSharing(chatId)) {
        track(*known);
        const Position position = *known;
        co_await send(chatId, position);
        if (!self) co_return;
    }
    try {
        const Position fresh = co_await access.current();
        // The share may have been stopped while the fix was on its way.
        if (!self || !isSharing(chatId)) co_return;
        track(fresh);
        sendLater(chatId, fresh);
    } catch (...) {
        // the stream or the next tick sends instead
    }
}

// Returns true when the position is more than 100 metres from the anchor, which then moves there.
// The anchor stays put for smaller steps, so slow movement adds up: at 60 metres nothing happens,
// at 120 it counts. The very first position only sets the anchor and returns false.
bool LocationSharer::track(const Position& position) {
    last_ = position;
    if (movedFrom_ &&
        metresBetween(movedFrom_->latitude, movedFrom_->longitude, position.latitude, position.longitude) <=
            kMoveMetres)
        return false;
    const bool hadAnchor = movedFrom_.has_value();
    movedFrom_ = position;
    movedAt_ = Clock::now();
    return hadAnchor;
}

void LocationSharer::onPosition(qint64 chatId, const Position& position) {
    if (sessionGone()) {
        // after this call: stopping cancels the very subscription that is calling
        QPointer<LocationSharer> guard(this);
        QTimer::singleShot(0, this, [guard] {
            if (guard) detach(guard, guard->stopAll());
        });
        return;
    }
    // Runs even when nothing is sent, because the cadence tick takes the newest position from
    // last_.
    const bool moved = track(position);
    // The first position of a share goes out at once, whatever the cadence.
    if (unplaced_.contains(chatId) || (moved && settingsFor(chatId).every == 0)) sendLater(chatId, position);
}

// Replaces the chat's cadence timer according to the stored settings. A cadence of 0 leaves it
// without one, and updates then depend on onPosition().
void LocationSharer::restartTimer(qint64 chatId) {
    timers_.remove(chatId);
    const qint64 every = settingsFor(chatId).every;
    if (every <= 0) return;
    QPointer<LocationSharer> guard(this);
    std::function<void()> tick = [guard, chatId] {
        if (!guard) return;
        if (guard->sessionGone()) {
            detach(guard, guard->stopAll());
        } else if (guard->last_) {
            // Sends the last position even if it hasn't changed since the previous tick.
            guard->sendLater(chatId, *guard->last_);
        }
    };
    timers_.insert(chatId, std::shared_ptr<SharerTimer>(makeTimer()(every * 1000, true, std::move(tick))));
}

void LocationSharer::sendLater(qint64 chatId, const Position& position) {
    detach(this, send(chatId, position));
}

// Takes the position by value, because a caller's reference may not outlive the suspension.
QCoro::Task<void> LocationSharer::send(qint64 chatId, Position position) {
    if (!session_) co_return;
    QPointer<LocationSharer> self(this);
    // A local copy, since the member can't be read after the wait if the sharer has been
    // destroyed.
    QPointer<Session> session = session_;
    const LocationSettings2 settings = settingsFor(chatId);
    const LocationPrecision& row = LocationPrecision::byId(settings.precision);
    const auto [lat, lng] = row.blur(position.latitude, position.longitude);
    // This check gets the unblurred coordinates and whether the chat's precision is exact;
    // sendLocation() below gets the blurred pair.
    detach(this, FamilyPlaces::check(*session, chatId, row.id == QStringLiteral("exact"), position.time,
                                     position.latitude, position.longitude, position.accuracy));
    // The accuracy sent is never finer than the chosen precision: at "1mi" a 12-metre fix goes out
    // as 1609, while a 5000-metre one stays 5000.
    const double accuracy = std::max(position.accuracy, row.minAccuracy);
    const std::optional<QDateTime> moved = settings.moved ? std::optional<QDateTime>(movedAt_) : std::nullopt;
    const QString precision = row.id;
    try {
        co_await session->sendLocation(chatId, lat, lng, moved, precision, accuracy);
    } catch (...) {
        // the next tick or move sends the next update
        co_return;
    }
    if (!self || !session || !isSharing(chatId)) co_return;
    // Reached only after a successful update, so a failed one leaves the start line and the
    // unplaced mark for the next. Taking the line out makes sure it is said once.
    const QString line = startLines_.take(chatId);
    if (unplaced_.remove(chatId)) emit changed();
    if (!line.isEmpty()) detach(this, session->sayInChat(chatId, line));
}

QCoro::Task<void> LocationSharer::stop(qint64 chatId) {
    QPointer<LocationSharer> self(this);
    // A share the chat was never told of (no update went out) ends without a line.
    const bool announced = isSharing(chatId) && !startLines_.contains(chatId);
    // Both flags must be read before the removals below, which erase what they are based on.
    const bool hadShare = isSharing(chatId);
    startLines_.remove(chatId);
    unplaced_.remove(chatId);
    streams_.remove(chatId);
    timers_.remove(chatId);
    untilTimers_.remove(chatId);
    untils_.remove(chatId);
    if (!session_) co_return;
    QPointer<Session> session = session_;
    if (hadShare) emit changed();
    Json marks{{"sharing", nullptr}, {"share_until", nullptr}, {"share_long", nullptr}};
    // The marks are overwritten before stopLocation(), so an exception there can't prevent it.
    co_await session->setChatLocal(chatId, std::move(marks));
    if (!session) co_return;
    try {
        // Runs even when no share was active here: resume() calls stop() for a share whose end
        // passed earlier, and then neither the signal nor the chat line follows.
        co_await session->stopLocation(chatId);
        if (announced && session) co_await session->sayInChat(chatId, QStringLiteral("stopped sharing live location"));
    } catch (...) {
        // the person has stopped either way
    }
}

QCoro::Task<void> LocationSharer::stopAll() {
    // The maps are emptied before their timers and subscriptions are destroyed, so the sharer
    // already counts as sharing nothing by then. There is no wait inside, so everything is silent
    // when the call returns.
    auto streams = std::move(streams_);
    auto timers = std::move(timers_);
    auto untilTimers = std::move(untilTimers_);
    streams_.clear();
    timers_.clear();
    untilTimers_.clear();
    untils_.clear();
    unplaced_.clear();
    startLines_.clear();
    timers.clear();
    untilTimers.clear();
    streams.clear();
    co_return;
}

QCoro::Task<void> LocationSharer::resume() {
    if (resumed_ || sessionGone()) co_return;
    // Set before the first wait, so a second call meanwhile returns at once.
    resumed_ = true;
    QPointer<LocationSharer> self(this);
    const QDateTime now = Clock::now();
    // The loop walks its own list, which stays valid across the waits.
    const QList<ChatInfo> chats = session_->chats();
    for (const ChatInfo& chat : chats) {
        if (!self || sessionGone()) co_return;
        if (!json::flag(chat.local(), "sharing")) continue;
        const qint64 chatId = chat.id().value_or(0);
        // The person may have started this share again while earlier chats were being resumed.
        if (isSharing(chatId)) continue;
        std::optional<QDateTime> end;
        if (const Json* until = json::find(chat.local(), "share_until"); until && until->is_number_integer())
            end = QDateTime::fromMSecsSinceEpoch(until->get<qint64>());
        if (end && now >= *end) {
            co_await stop(chatId);
            continue;
        }
        // At least 1, because start() reads 0 as endless: with 400 ms left, secsTo() gives 0 and
        // the share would never end.
        const qint64 remaining = end ? std::max<qint64>(1, now.secsTo(*end)) : 0;
        const bool longShare = json::flag(chat.local(), "share_long");
        // A refusal is not reported; start() then returns before writing marks, so they remain as
        // they were.
        co_await start(chatId, remaining, longShare, true);
    }
}

QCoro::Task<std::optional<QString>> LocationSharer::blocker() {
    try {
        LocationAccess& access = LocationAccess::instance();
        if (!access.servicesOn()) co_return kOff;
        const LocationPermission permission = co_await access.check();
        // A plain refusal is no blocker, since start() can still ask.
        if (permission == LocationPermission::DeniedForever) co_return kDeniedForGood;
    } catch (...) {
        // no reason known
    }
    co_return std::nullopt;
}

LocationSharer* sharerIfAny(const Session& session) {
    const auto found = sharers().find(session.account().id());
    // The entry may belong to an earlier session of the same account, so the session itself is
    // compared too.
    if (found == sharers().end() || !found->second || found->second->session_.data() != &session) return nullptr;
    return found->second;
}

LocationSharer& sharerFor(Session& session) {
    const QString account = session.account().id();
    auto found = sharers().find(account);
    if (found != sharers().end() && (!found->second || found->second->session_ != &session)) {
        if (LocationSharer* old = found->second) {
            detach(old, old->stopAll());
            // Deletion waits for the event loop, as a method of the old sharer may still be on the
            // stack.
            old->deleteLater();
        }
        sharers().erase(found);
        found = sharers().end();
    }
    if (found == sharers().end()) {
        auto* sharer = new LocationSharer(session);
        found = sharers().emplace(account, QPointer<LocationSharer>(sharer)).first;
        QPointer<LocationSharer> guard(sharer);
        // Deferred, so the caller has its reference, and can connect to changed(), before any
        // share resumes.
        QTimer::singleShot(0, sharer, [guard] {
            if (guard) detach(guard, guard->resume());
        });
    }
    return *found->second;
}
