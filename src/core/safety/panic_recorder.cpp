/*
 * Turns microphone sound into numbered, sealed pieces, keeps each on disk and uploads them in
 * order to a recording it creates on the server, with the location sent beside them. start makes
 * the key and opens the microphone; onAudio, keep and upload then carry the sound, and stop ends
 * it at once and leaves the remaining uploads to finish. All state of one recording sits in a
 * shared Run held by the coroutines, so an earlier recording can still be finishing while run_
 * points to a new one. Coroutines hold a guarded pointer to the recorder and test it after a wait
 * before they use its members again.
 */
#include "core/safety/panic_recorder.h"

#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <algorithm>
#include <coroutine>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/crypto/pin_keys.h"
#include "core/net/api.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_reserve.h"
#include "core/safety/panic_vault.h"
#include "core/session/session.h"
#include "platform/location_access.h"

using namespace std::chrono_literals;

// ---- The program's clock ----

namespace {

class QtTimer final : public PanicClock::Timer {
public:
    QtTimer(std::chrono::milliseconds period, bool repeat, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setSingleShot(!repeat);
        timer_->setInterval(period);
        // The timer is also the context object of the connection, so the callback is dropped
        // together with it. It has no parent, so this wrapper is its owner.
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start();
    }
    // The timer may be cancelled from its own timeout, so it goes once the event loop is back.
    ~QtTimer() override {
        if (timer_) {
            // Stopped at once, because the deletion is deferred and the timer could otherwise fire
            // once more into an owner that has gone.
            timer_->stop();
            timer_->deleteLater();
        }
    }

private:
    QPointer<QTimer> timer_;
};

class SystemClock final : public PanicClock {
public:
    QDateTime now() override { return Clock::now(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds wait) override {
        // QCoro's own timer wait: awaiting QTimer::timeout itself binds its private-signal argument to null
        QCoro::Task<void> waiting = QCoro::sleepFor(wait);
        co_await waiting;
    }
    std::unique_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(period, true, std::move(fire));
    }
    std::unique_ptr<Timer> once(std::chrono::milliseconds wait, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(wait, false, std::move(fire));
    }
};

// Statuses after which sending the same piece again would not help. upload counts such a piece as
// rejected and moves on; after any other failure status the piece stays pending and is tried
// again.
bool rejectedForGood(int status) {
    return status == 409 || status == 410 || status == 413 || status == 422;
}

// A location fix with a time limit: settled by the fix, by its failure or by the limit, whichever comes
// first. A fix that comes later is dropped.
struct FixWait {
    std::optional<Position> fix;
    bool settled = false;
    std::coroutine_handle<> waiter;

    void settle() {
        // The limit timer and takeFix both end up here, so the second call has to do nothing.
        if (settled) return;
        settled = true;
        // The waiter is cleared before it is resumed, because the resumed coroutine runs inside
        // this call and must not be resumable a second time. It is null when the wait was settled
        // before anyone awaited it; await_ready then lets the awaiting side pass straight through.
        if (std::coroutine_handle<> resume = std::exchange(waiter, {})) resume.resume();
    }
    auto operator co_await() {
        struct Awaiter {
            FixWait* wait;
            bool await_ready() const { return wait->settled; }
            // There is room for one waiter; a second co_await on the same object would overwrite
            // the first.
            void await_suspend(std::coroutine_handle<> handle) { wait->waiter = handle; }
            void await_resume() const {}
        };
        return Awaiter{this};
    }
};

// Shares ownership of the wait, so it can outlast the call of where that started it when the limit
// comes first.
QCoro::Task<void> takeFix(std::shared_ptr<FixWait> wait, std::chrono::milliseconds limit) {
    try {
        const Position fix = co_await LocationAccess::instance().current(limit);
        if (!wait->settled) wait->fix = fix;
    } catch (const std::exception&) {
        // no fix this time
    }
    // Reached after a fix and after a failure alike, so a provider that fails early does not make
    // the waiter sit out the whole limit.
    wait->settle();
}

// The session's requests, as free coroutines whose arguments live in their frames: the recorder (and the
// functions that started them) may be gone by the time the answer comes.
QCoro::Task<Json> postOn(Api& api, QString path, Json body) {
    // The argument is a named local, so it stays in the frame while the request is under way.
    std::optional<Json> sent = std::move(body);
    co_return co_await api.post(path, sent);
}

QCoro::Task<Json> putPieceOn(Api& api, QString path, QByteArray bytes, QString sha256) {
    Api::Headers headers{{"X-Content-Sha256", sha256.toLatin1()}};
    co_return co_await api.putRaw(path, bytes, headers);
}

}  // namespace

std::shared_ptr<PanicClock> PanicClock::system() {
    static const std::shared_ptr<PanicClock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- One recording ----

struct PanicRecorder::Run {
    // keep drops a piece while the key or the folder is empty.
    QByteArray key;
    QString sealedKey;
    QString folder;
    // Unset until the server has named the recording; uploads and location posts cannot start
    // before that, while pieces already collect on disk.
    std::optional<QString> recordingId;
    // The last fix as JSON text. A failed attempt leaves it alone, so it may be older than the
    // last try.
    std::optional<QString> lastLocation;
    bool placeTried = false;  // the first fix has come or failed
    // The number of the next piece and so also the count of pieces made; upload sends it as
    // "expected".
    qint64 nextSeq = 0;
    int sent = 0;
    int rejected = 0;
    // Numbers of the pieces not yet uploaded, in ascending order, because upload takes the first.
    QList<qint64> pending;
    // Sealed pieces the disk would not take. upload looks here before it reads the disk.
    QMap<qint64, QByteArray> unsaved;
    // Raw sound waiting to fill a piece, used while adts is null.
    QByteArray pcm;
    // Set while the stream is AAC. onAudio and stop choose their way of cutting pieces by whether
    // it is null.
    std::unique_ptr<AdtsPieces> adts;
    // Bytes received in either format; still 0 four seconds after an AAC stream opened, it
    // triggers fallBack.
    qint64 heard = 0;
    // Stays true from the start until stop or dispose, also while deaf.
    bool live = true;  // the microphone runs for this recording
    bool deaf = false;  // recording without a microphone until one opens
    // This flag and the next let one upload loop and one creation loop run at a time for a
    // recording; further calls return at once.
    bool uploading = false;
    bool creating = false;
    // Set while a retry timer is pending, so that repeated failures do not arm a second one. The
    // timer's callback clears it.
    bool retryWaiting = false;
    std::unique_ptr<PanicClock::Timer> retry;
};

PanicRecorder::PanicRecorder(Env env) : env_(std::move(env)) {
    if (!env_.clock) env_.clock = PanicClock::system();
}

PanicRecorder::~PanicRecorder() = default;

std::unique_ptr<PanicRecorder> PanicRecorder::forSession(Session& session) {
    return std::make_unique<PanicRecorder>(envFor(session));
}

PanicRecorder::Env PanicRecorder::envFor(Session& session) {
    Env env;
    // The functions below keep a bare pointer, so they must not be called once the session is
    // gone.
    Session* s = &session;
    env.post = [s](QString path, Json body) { return postOn(s->api(), std::move(path), std::move(body)); };
    env.putRaw = [s](QString path, QByteArray bytes, QString sha256) {
        return putPieceOn(s->api(), std::move(path), std::move(bytes), std::move(sha256));
    };
    env.makeKey = [s]() { return PanicKey::create(*s); };
    // Detached, so that an alarm does not wait for the reserve before it starts.
    env.releaseReserve = [s] { runDetached(s->panicReserve().release(), "panic reserve"); };
    env.resumeReserve = [s] { runDetached(s->panicReserve().resume(), "panic reserve"); };
    env.keepInVault = [s](QString folder, std::optional<QByteArray> key, std::optional<QString> sealedKey,
                          std::optional<QString> at, std::optional<QString> id) {
        PanicVault::KeepOptions options;
        options.key = std::move(key);
        options.sealedKey = std::move(sealedKey);
        options.at = std::move(at);
        options.id = std::move(id);
        runDetached(s->panicVault().keep(std::move(folder), std::move(options)), "panic vault");
    };
    env.makeAudio = [] { return AudioCapture::make(); };
    env.clock = PanicClock::system();
    return env;
}

// ---- What screens read ----

std::chrono::seconds PanicRecorder::elapsed() const {
    if (!startedAt_) return 0s;
    return std::chrono::seconds(startedAt_->secsTo(env_.clock->now()));
}

qsizetype PanicRecorder::pendingCount() const {
    return run_ ? run_->pending.size() : 0;
}

QList<qint64> PanicRecorder::pending() const {
    return run_ ? run_->pending : QList<qint64>{};
}

int PanicRecorder::sentCount() const {
    return run_ ? run_->sent : 0;
}

int PanicRecorder::rejectedCount() const {
    return run_ ? run_->rejected : 0;
}

std::optional<QString> PanicRecorder::recordingId() const {
    return run_ ? run_->recordingId : std::nullopt;
}

QString PanicRecorder::folder() const {
    return run_ ? run_->folder : QString();
}

// False until the first attempt has ended, so that a fix still under way is not shown as missing.
bool PanicRecorder::withoutPlace() const { return run_ && run_->placeTried && !run_->lastLocation; }

// Covers the current recording and any earlier one whose finish is still running, which can be
// different folders at the same moment.
bool PanicRecorder::busyWith(const QString& folder) const {
    return (recording() && run_ && run_->folder == folder) || finishing_.contains(folder);
}

void PanicRecorder::notify() {
    if (!isDisposed()) emit changed();
}

void PanicRecorder::setStatus(const std::shared_ptr<Run>& run, std::optional<QString> line) {
    // An old recording still finishing never speaks over the current one.
    if (run != run_) return;
    // No line means nothing special to report, which for a live recording without a microphone is
    // still the without-sound text.
    statusLine_ = line ? std::move(line) : withoutSoundLine(run);
}

std::optional<QString> PanicRecorder::withoutSoundLine(const std::shared_ptr<Run>& run) const {
    if (!run || !run->deaf || !run->live) return std::nullopt;
    // The wording depends on whether the server has the recording, so setting an empty status
    // after creation switches from the alerting to the alerted text.
    return QString::fromUtf8(run->recordingId ? kAlertedWithoutSoundText : kAlertingWithoutSoundText);
}

// ---- Start ----

QCoro::Task<std::optional<QString>> PanicRecorder::start() {
    // starting_ covers the wait for the key, when a second start would otherwise create another
    // run.
    if (recording() || starting_ || isDisposed()) co_return std::nullopt;
    QPointer<PanicRecorder> self(this);
    starting_ = true;
    notify();
    std::optional<QString> result;
    std::exception_ptr failure;
    try {
        result = co_await doStart();
    } catch (...) {
        // Held back until starting_ is cleared and the screens are told; with the flag left set,
        // no later start would get past the first test.
        failure = std::current_exception();
    }
    if (!self) co_return std::nullopt;
    starting_ = false;
    notify();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<std::optional<QString>> PanicRecorder::doStart() {
    if (!audio_) audio_ = env_.makeAudio();
    // Done before the first wait. If the key fails or the recorder is disposed meanwhile, the
    // reserve is resumed below; a recording that gets going leaves that to stop.
    env_.releaseReserve();

    QPointer<PanicRecorder> self(this);
    // Kept local until the key is there, so a failed start leaves the previous run and its counts
    // in place.
    auto run = std::make_shared<Run>();
    try {
        std::pair<QByteArray, QString> made = co_await env_.makeKey();
        run->key = made.first;
        run->sealedKey = made.second;
    } catch (...) {
        if (self) env_.resumeReserve();
        throw;
    }
    if (!self) co_return std::nullopt;
    if (isDisposed()) {
        env_.resumeReserve();
        co_return std::nullopt;
    }
    const QDateTime now = env_.clock->now();
    // Named by the start in milliseconds since the epoch: 1700000000000 gives rec-1700000000000.
    run->folder = QStringLiteral("rec-") + QString::number(now.toMSecsSinceEpoch());
    // The previous run loses its retry timer here; what it still has to upload is left to its
    // finish loop.
    if (run_) run_->retry.reset();
    // Must come before listen, which takes its run from run_, and before setStatus, which ignores
    // any other run.
    run_ = run;
    statusLine_.reset();

    // No microphone stops nothing but the sound: the alert and the place matter most.
    run->deaf = !audio_ || !audio_->permitted() || !listen();
    if (run->deaf) {
        consoleLine("panic", QStringLiteral("no microphone: the alarm goes out without sound"));
        setStatus(run, std::nullopt);
        micTimer_ = env_.clock->every(kMicRetry, [this] { tryMicAgain(); });
    }
    startedAt_ = now;
    // The key and its envelope go to the vault before the server is asked for anything. createOnce
    // adds the recording's id later with a call that leaves these fields unset.
    env_.keepInVault(run->folder, run->key, run->sealedKey, now.toUTC().toString(Qt::ISODateWithMs), std::nullopt);
    tick_ = env_.clock->every(1s, [this] {
        notify();
        // Checked once a second and with a strict comparison, so the recording ends at the first
        // tick past the limit. stop then destroys this very timer from its own callback, which the
        // deferred deletion in QtTimer allows.
        if (startedAt_ && startedAt_->msecsTo(env_.clock->now()) > kMaxSeconds * 1000) runDetached(stop(), "panic");
    });
    whereTimer_ = env_.clock->every(30s, [this, run] { runDetached(sendWhere(run), "panic location"); });
    notify();
    // Detached, so start returns without waiting for a fix or for the server.
    runDetached(firstFix(run), "panic create");
    co_return std::nullopt;
}

QCoro::Task<void> PanicRecorder::firstFix(std::shared_ptr<Run> run) {
    QPointer<PanicRecorder> self(this);
    // Waited for first, so that the request creating the recording can already carry the place.
    // Without a fix the creation goes ahead all the same.
    co_await where(run);
    if (!self) co_return;
    run->placeTried = true;
    // At this point withoutPlace may turn true, which the screens have to hear about.
    if (!run->lastLocation) notify();
    co_await create(run);
}

// ---- The microphone ----

void PanicRecorder::tryMicAgain() {
    const std::shared_ptr<Run> run = run_;
    // The timer ends itself here once its recording has stopped or already has sound.
    if (!recording() || !run || !run->deaf || isDisposed()) {
        micTimer_.reset();
        return;
    }
    if (!audio_) audio_ = env_.makeAudio();
    // A failed try leaves the timer running for the next one, and the quiet flag keeps the same
    // microphone error from being logged each time.
    if (!audio_ || !audio_->permitted() || !listen(true)) return;
    run->deaf = false;
    consoleLine("panic", QStringLiteral("the microphone opened: recording"));
    // Clears just the without-sound texts; a message about the connection stays.
    if (statusLine_ == QString::fromUtf8(kAlertingWithoutSoundText) ||
        statusLine_ == QString::fromUtf8(kAlertedWithoutSoundText))
        statusLine_.reset();
    notify();
    // the timer may be the one firing now; it goes once the event loop is back
    micTimer_.reset();
}

// Opens the microphone for run_, as AAC where it is supported and otherwise, or when that fails,
// as PCM. False means that neither opened.
bool PanicRecorder::listen(bool quiet) {
    const std::shared_ptr<Run> run = run_;
    // The callbacks hold the run weakly, so sound that arrives after the run has gone is dropped
    // and the audio object does not keep the run alive.
    std::weak_ptr<Run> weak = run;
    auto onChunk = [this, weak](QByteArray chunk) {
        if (std::shared_ptr<Run> r = weak.lock()) onAudio(r, chunk);
    };
    if (audio_->supportsAac()) {
        try {
            // Set before the stream opens, because onAudio decides by it how to read the first
            // chunk.
            run->adts = std::make_unique<AdtsPieces>();
            audio_->open(AudioStreamFormat::AacLc, onChunk);
            // Some streams open without ever delivering sound, so four seconds without a byte
            // count as a failure. The check against run_ keeps a late timer from touching the
            // stream of a newer recording.
            fallbackTimer_ = env_.clock->once(4s, [this, weak] {
                std::shared_ptr<Run> r = weak.lock();
                if (r && r == run_ && r->heard == 0 && r->adts) fallBack();
            });
            return true;
        } catch (const std::exception&) {
            try {
                // A stream that failed half-way is closed before PCM is tried; an error while
                // closing must not prevent that try.
                audio_->stop();
            } catch (const std::exception&) {
            }
            // With this left set, onAudio would feed PCM bytes to the AAC splitter.
            run->adts.reset();
        }
    }
    try {
        audio_->open(AudioStreamFormat::Pcm16, onChunk);
        return true;
    } catch (const std::exception& error) {
        if (!quiet) consoleLine("panic", QStringLiteral("microphone: %1").arg(QString::fromUtf8(error.what())));
        return false;
    }
}

void PanicRecorder::fallBack() {
    if (!recording() || !run_) return;
    const std::shared_ptr<Run> run = run_;
    try {
        audio_->stop();
    } catch (const std::exception&) {
    }
    // Must be null before PCM opens, so that its chunks go to the pcm buffer.
    run->adts.reset();
    std::weak_ptr<Run> weak = run;
    try {
        audio_->open(AudioStreamFormat::Pcm16, [this, weak](QByteArray chunk) {
            if (std::shared_ptr<Run> r = weak.lock()) onAudio(r, chunk);
        });
    } catch (const std::exception&) {
        // The recording itself goes on: alert, location and uploads do not depend on the stream.
        setStatus(run, QString::fromUtf8(kMicStoppedText));
        notify();
    }
}

void PanicRecorder::onAudio(const std::shared_ptr<Run>& run, const QByteArray& chunk) {
    // Chunks may still arrive after stop or dispose. They are dropped, because stop has already
    // flushed the last piece.
    if (!run->live || isDisposed()) return;
    run->heard += chunk.size();
    if (run->adts) {
        // One chunk can complete several pieces or none at all; the rest waits inside the
        // splitter.
        for (const QByteArray& piece : run->adts->add(chunk)) keep(run, piece);
        return;
    }
    run->pcm.append(chunk);
    // The whole buffer is cut, not just the threshold, so a piece is larger than kPcmPieceBytes
    // when the last chunk overshoots it.
    if (run->pcm.size() >= kPcmPieceBytes) cut(run);
}

void PanicRecorder::cut(const std::shared_ptr<Run>& run) {
    if (run->pcm.isEmpty()) return;
    const QByteArray wav = wavFromPcm(run->pcm, 16'000);
    run->pcm.clear();
    keep(run, wav);
}

// Takes the piece's number first, seals and keeps it at once (the sealing is synchronous, so pieces keep
// their order), then starts an upload run without waiting for it.
void PanicRecorder::keep(const std::shared_ptr<Run>& run, const QByteArray& piece) {
    if (piece.isEmpty() || run->key.isEmpty() || run->folder.isEmpty()) return;
    const qint64 n = run->nextSeq++;
    const QByteArray sealed = PinKeys::encryptBytes(run->key, piece);
    try {
        PanicDisk::put(run->folder, n, sealed);
    } catch (const std::exception& error) {
        consoleLine("panic", QStringLiteral("piece %1 kept in memory: %2").arg(n).arg(QString::fromUtf8(error.what())));
        // Kept in sealed form here too, so upload can treat it like a piece read from disk.
        run->unsaved.insert(n, sealed);
    }
    // Listed only now that its bytes can be found on disk or in unsaved, because upload discards a
    // number without bytes.
    run->pending.append(n);
    std::sort(run->pending.begin(), run->pending.end());
    notify();
    // If an upload loop is already running, this call returns at once and that loop picks up the
    // new number on a later round.
    runDetached(upload(run), "panic upload");
}

// ---- Location ----

// Never asks the person; a fix that has not come within the limit leaves the previous one in place. The
// limit runs on the recorder's clock, whatever the provider does with it.
QCoro::Task<void> PanicRecorder::where(std::shared_ptr<Run> run) {
    QPointer<PanicRecorder> self(this);
    LocationPermission permission = LocationPermission::Denied;
    try {
        permission = co_await LocationAccess::instance().check();
    } catch (const std::exception&) {
        co_return;
    }
    if (!self) co_return;
    if (permission != LocationPermission::WhileInUse && permission != LocationPermission::Always) co_return;
    auto wait = std::make_shared<FixWait>();
    // Settles the wait on the recorder's clock even if the provider ignores the limit it was
    // given.
    std::unique_ptr<PanicClock::Timer> limit = env_.clock->once(kFixLimit, [wait] { wait->settle(); });
    // Detached, because a provider that takes longer than the limit must not hold up the caller.
    runDetached(takeFix(wait, kFixLimit), nullptr);
    co_await *wait;
    limit.reset();
    // From here on just the run is touched, which this frame holds, so the recorder may be gone by
    // now.
    if (!wait->fix) co_return;
    const Json place{{"lat", wait->fix->latitude}, {"lng", wait->fix->longitude}, {"acc", wait->fix->accuracy}};
    run->lastLocation = QString::fromUtf8(json::dump(place));
}

QCoro::Task<void> PanicRecorder::sendWhere(std::shared_ptr<Run> run) {
    // Before the recording exists there is no address to post to; the creation request carries the
    // place instead.
    if (!run->recordingId || !run->live || isDisposed()) co_return;
    QPointer<PanicRecorder> self(this);
    co_await where(run);
    // Tested again because the fix can take until after stop. If no new fix came, the previous
    // place is sent once more.
    if (!self || !run->lastLocation || !run->live || isDisposed()) co_return;
    const QString path = QStringLiteral("/panic/") + Api::segment(*run->recordingId) + QStringLiteral("/location");
    const Json body{{"location", run->lastLocation->toStdString()}};
    try {
        co_await env_.post(path, body);
    } catch (const std::exception&) {
        // the next post carries the location again
    }
}

// ---- The server recording ----

Json PanicRecorder::createBody(const QString& sealedKey, const std::optional<QString>& location) {
    Json body = Json::object();
    body["mode"] = "audio";
    body["sealed_key"] = sealedKey.toStdString();
    // The JSON text of the fix, a string inside the body.
    if (location) body["location"] = location->toStdString();
    return body;
}

std::optional<QString> PanicRecorder::createdId(const Json& answer) {
    const Json* recording = json::find(answer, "recording");
    if (!recording || !recording->is_object()) return std::nullopt;
    std::optional<QString> id = json::optString(*recording, "id");
    // The id may be a text or an integer: both "42" and 42 give "42", while an empty text counts
    // as no id.
    if (const Json* number = json::find(*recording, "id"); !id && number && number->is_number_integer())
        id = QString::number(number->get<qint64>());
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

// One creation loop per run: a second ask while one runs returns at once, so a recording is never
// created twice.
QCoro::Task<void> PanicRecorder::create(std::shared_ptr<Run> run) {
    if (run->creating) co_return;
    run->creating = true;
    try {
        co_await createOnce(run);
    } catch (...) {
        // Cleared on failure as well, otherwise finish could not ask for the creation again.
        run->creating = false;
        throw;
    }
    run->creating = false;
}

QCoro::Task<void> PanicRecorder::createOnce(std::shared_ptr<Run> run) {
    QPointer<PanicRecorder> self(this);
    int attempt = 0;
    // A stopped recording is still created as long as pieces wait for it; stopped with nothing
    // pending, it needs no more attempts.
    while (!run->recordingId && !isDisposed() && (run->live || !run->pending.isEmpty())) {
        const Json body = createBody(run->sealedKey, run->lastLocation);
        bool answered = false;
        try {
            const Json answer = co_await env_.post(QStringLiteral("/panic"), body);
            if (!self) co_return;
            answered = true;
            if (std::optional<QString> id = createdId(answer)) {
                run->recordingId = id;
                // Just the id is new; the other values were handed over at the start.
                env_.keepInVault(run->folder, std::nullopt, std::nullopt, std::nullopt, id);
            }
        } catch (const std::exception&) {
        }
        if (!self) co_return;
        if (answered) {
            setStatus(run, std::nullopt);
            notify();
            // Pieces recorded before the id was known have been waiting, and their own upload
            // calls returned at once.
            runDetached(upload(run), "panic upload");
            co_return;
        }
        setStatus(run, QString::fromUtf8(kNoConnectionText));
        notify();
        // The wait grows by 3 s per attempt up to a ceiling: attempt 0 gives 3 s, attempt 1 gives
        // 6 s, attempt 9 and later give 30 s.
        const std::chrono::seconds wait(std::min(3 * attempt + 3, 30));
        co_await env_.clock->sleep(wait);
        if (!self) co_return;
        ++attempt;
    }
}

// ---- Uploads ----

QCoro::Task<void> PanicRecorder::upload(std::shared_ptr<Run> run) {
    if (run->uploading || !run->recordingId || run->folder.isEmpty()) co_return;
    QPointer<PanicRecorder> self(this);
    run->uploading = true;
    std::exception_ptr failure;
    try {
        // pending is read afresh on each round, so pieces added during a request are taken by this
        // same loop.
        while (!run->pending.isEmpty() && !isDisposed()) {
            const qint64 n = run->pending.first();
            std::optional<QByteArray> bytes;
            if (run->unsaved.contains(n))
                bytes = run->unsaved.value(n);
            else
                bytes = PanicDisk::get(run->folder, n);
            if (!bytes) {
                // The bytes are neither in memory nor on disk. The number is dropped so that it
                // does not block the pieces behind it, and it counts neither as sent nor as
                // rejected.
                run->pending.removeOne(n);
                continue;
            }
            // Each piece stands for 5 s: piece 3 gets offset_ms=15000, and with five pieces made
            // so far expected=5. That number is read at each request and so grows while the
            // recording runs.
            const QString path = QStringLiteral("/panic/%1/segments/%2?kind=audio&offset_ms=%3&duration_ms=5000&expected=%4")
                                     .arg(Api::segment(*run->recordingId))
                                     .arg(n)
                                     .arg(n * 5000)
                                     .arg(run->nextSeq);
            const QString digest = sha256Hex(*bytes);
            bool done = false;
            bool rejected = false;
            try {
                co_await env_.putRaw(path, *bytes, digest);
                done = true;
            } catch (const ApiException& error) {
                // Other statuses leave done false, so the piece stays pending. An exception that
                // is not an ApiException goes to the outer handler and is rethrown at the end.
                if (rejectedForGood(error.status())) {
                    done = true;
                    rejected = true;
                    consoleLine("panic", QStringLiteral("piece %1 refused (%2)").arg(n).arg(error.status()));
                }
            }
            if (!self) {
                // The recorder went with its session; the piece stays on disk for the catch-up.
                run->uploading = false;
                co_return;
            }
            if (!done) {
                setStatus(run, QString::fromUtf8(kPausedText));
                notify();
                // The loop ends after this failure, so the timer is what starts it again; one
                // pending timer is enough.
                if (!run->retryWaiting && !isDisposed()) {
                    run->retryWaiting = true;
                    std::weak_ptr<Run> weak = run;
                    run->retry = env_.clock->once(5s, [self, weak] {
                        std::shared_ptr<Run> r = weak.lock();
                        if (!r) return;
                        // Cleared before the upload begins, so that a new failure can arm the next
                        // retry.
                        r->retryWaiting = false;
                        if (self) runDetached(self->upload(r), "panic upload");
                    });
                }
                break;
            }
            // The number stays listed during the request, so a failed or interrupted piece remains
            // first in line.
            run->pending.removeOne(n);
            run->unsaved.remove(n);
            if (rejected)
                ++run->rejected;
            else
                ++run->sent;
            setStatus(run, std::nullopt);
            notify();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Released before the failure is passed on, otherwise no later upload of this run could start.
    run->uploading = false;
    if (failure) std::rethrow_exception(failure);
}

// ---- Stop and finish ----

// Everything up to the background finish runs before this returns to the event loop, so a second stop
// finds the recording ended and does nothing.
QCoro::Task<void> PanicRecorder::stop() {
    if (!recording() || !run_) co_return;
    const std::shared_ptr<Run> run = run_;
    stopTimers();
    try {
        // The microphone stops before the flush, so that no chunk follows the last piece.
        if (audio_) audio_->stop();
    } catch (const std::exception&) {
    }
    if (run->adts) {
        // The rest is shorter than a full piece, but it gets a number and an upload like the
        // others.
        if (std::optional<QByteArray> last = run->adts->flush()) keep(run, *last);
    } else if (!run->pcm.isEmpty()) {
        const QByteArray wav = wavFromPcm(run->pcm, 16'000);
        run->pcm.clear();
        keep(run, wav);
    }
    // a stopped alarm no longer waits for a microphone
    const bool withoutSound = statusLine_ && statusLine_ == withoutSoundLine(run);
    // Changed after the comparison above, because withoutSoundLine gives nothing once live is
    // false. The setStatus below relies on that to blank the line.
    run->live = false;
    startedAt_.reset();
    if (withoutSound) setStatus(run, std::nullopt);
    notify();
    env_.resumeReserve();
    runDetached(finish(run), "panic finish");
}

QCoro::Task<void> PanicRecorder::finish(std::shared_ptr<Run> run) {
    QPointer<PanicRecorder> self(this);
    // Runs before the first wait, so busyWith covers the folder by the time stop returns.
    finishing_.append(run->folder);
    for (int round = 0; round < kFinishRounds && !isDisposed(); ++round) {
        try {
            // If the creation loop begun by firstFix is still running, this returns at once,
            // upload finds no id, and the round just waits.
            if (!run->recordingId) co_await create(run);
            if (!self) co_return;
            co_await upload(run);
        } catch (const std::exception& error) {
            if (!self) co_return;
            consoleLine("panic", QStringLiteral("finishing: %1").arg(QString::fromUtf8(error.what())));
        }
        if (!self) co_return;
        // Finished when the server knows the recording and no piece is left; otherwise another
        // round follows after 5 s, up to kFinishRounds.
        if (run->recordingId && run->pending.isEmpty()) break;
        if (isDisposed()) break;
        const std::chrono::milliseconds wait = 5s;
        co_await env_.clock->sleep(wait);
        if (!self) co_return;
    }
    // A recording the server never named has nothing to end.
    if (run->recordingId && !isDisposed()) {
        const QString path = QStringLiteral("/panic/") + Api::segment(*run->recordingId) + QStringLiteral("/end");
        try {
            co_await env_.post(path, Json::object());
        } catch (const std::exception&) {
        }
        if (!self) co_return;
    }
    // Left marked until the end request is over, so the folder counts as busy during it as well.
    finishing_.removeOne(run->folder);
    notify();
}

// The run's retry timer is not among these: it belongs to the uploads, which go on after stop.
void PanicRecorder::stopTimers() {
    tick_.reset();
    whereTimer_.reset();
    fallbackTimer_.reset();
    micTimer_.reset();
}

void PanicRecorder::dispose() {
    if (isDisposed()) return;
    // Comes first, so that the loops and callbacks that look at isDisposed() give up and notify
    // stays silent during the rest.
    SessionService::dispose();
    stopTimers();
    if (run_) {
        // No retry may start an upload after this; an upload already waiting for its answer ends
        // at its own checks.
        run_->retry.reset();
        run_->live = false;
    }
    startedAt_.reset();
    try {
        if (audio_) audio_->stop();
    } catch (const std::exception&) {
    }
    audio_.reset();
}
