// The group call's side of recording consent (the class is declared with the one-to-one side).
#include <QFile>
#include <QPointer>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recording_keep.h"
#include "core/calls/call_recordings.h"

namespace {

const QString kSomeoneElse = QStringLiteral("Someone else");
const QString kOlderApp =
    QStringLiteral(" joined on an older app that can't show the recording notice, so the recording stopped.");
const QString kTurnedOff = QStringLiteral(
    "Call recording was turned off in this group, so your recording stopped. What was recorded is kept on this computer.");

}  // namespace

GroupRecording::GroupRecording(Snapshot snapshot, Store store, Send send, QObject* parent)
    : QObject(parent), m_snapshot(std::move(snapshot)), m_store(std::move(store)), m_send(std::move(send)) {}

// Detached send for callers that can't wait. Without m_send nothing goes out, and a device asked
// that way counts as refused once its wait runs out.
void GroupRecording::sendQuietly(qint64 device, Json body) {
    if (m_send) runDetached(sendIgnoringFailure(m_send, device, std::move(body)), nullptr);
}

// Takes the sender and body by value so they live in the coroutine's own frame, and touches no
// member. A failed send is only logged; ask() sees it as a missing answer.
QCoro::Task<void> GroupRecording::sendIgnoringFailure(Send send, qint64 device, Json body) {
    try {
        co_await send(device, std::move(body));
    } catch (const std::exception& error) {
        consoleLine("call recording", QStringLiteral("signal not sent: ") + errorText(error));
    }
}

void GroupRecording::onSignal(qint64 fromDevice, const Json& body) {
    const std::optional<QString> id = json::optString(body, "id");
    if (!id) return;
    const QString kind = json::string(body, "k");
    if (kind == u"gc-rec-ok") {
        // An answer counts only while ask() still waits for that device; a late one finds no entry
        // and is dropped.
        if (auto it = m_pending.find(fromDevice); it != m_pending.end()) it->complete(true);
        return;
    }
    if (kind != u"gc-rec") return;
    const bool on = json::flag(body, "on");
    // Compared before the set is updated, so a repeated "on" from the same device neither plays
    // the notice again nor emits changed().
    const bool changedSet = on ? !m_recorders.contains(fromDevice) : m_recorders.contains(fromDevice);
    if (on)
        m_recorders.insert(fromDevice);
    else
        m_recorders.remove(fromDevice);
    if (changedSet) {
        call_recording_notice::play();
        emit changed();
    }
    // Acknowledged even when the device was already listed, because the asker waits for an answer
    // to each request and would otherwise count this device as refused.
    if (on) sendQuietly(fromDevice, Json{{"k", "gc-rec-ok"}, {"id", *id}});
}

// Resolves to the devices that did not acknowledge in time. An empty list gives an empty result,
// so start() can go ahead with nobody else in the call.
QCoro::Task<QList<qint64>> GroupRecording::ask(QString callId, QList<qint64> devices) {
    QPointer<GroupRecording> self(this);
    QList<Completer<bool>> asked;
    QList<ClockTimer*> timers;
    for (qint64 device : devices) {
        Completer<bool> ack;
        // Registered before the request is sent, so that a quick answer finds its entry. The map,
        // the timer and the list hold copies of one completer, and whichever completes it ends the
        // wait.
        m_pending.insert(device, ack);
        auto* timer = new ClockTimer(this);
        connect(timer, &ClockTimer::timeout, this, [ack]() mutable { ack.complete(false); });
        timer->start(CallRecording::ackWait);
        timers << timer;
        asked << ack;
        sendQuietly(device, Json{{"k", "gc-rec"}, {"id", callId}, {"on", true}});
    }
    QList<qint64> refused;
    // All requests are already out, so the waits overlap: three silent devices cost about one
    // ackWait, not three.
    for (int i = 0; i < asked.size(); ++i) {
        const bool given = co_await asked[i];
        if (!given) refused << devices[i];
    }
    // The timers are children of this object and went with it, so neither they nor m_pending may
    // be touched then.
    if (!self) co_return refused;
    for (qint64 device : devices) m_pending.remove(device);
    for (ClockTimer* timer : timers) timer->deleteLater();
    co_return refused;
}

void GroupRecording::tellAll(const QString& callId, const QList<qint64>& devices) {
    for (qint64 device : devices) sendQuietly(device, Json{{"k", "gc-rec"}, {"id", callId}, {"on", false}});
}

// Starts recording only when every device acknowledged and the call is still the same and still
// allowed; otherwise false.
QCoro::Task<bool> GroupRecording::start(CaptureFactory capture) {
    QPointer<GroupRecording> self(this);
    const std::optional<GroupRecCall> call = m_snapshot ? m_snapshot() : std::nullopt;
    if (m_recording || m_asking || !call || !call->allowed) co_return false;
    // Set before the first wait, so a second start() meanwhile returns false instead of asking
    // again.
    m_asking = true;
    emit changed();
    const QList<qint64> refused = co_await ask(call->callId, call->devices);
    if (!self) co_return false;
    m_asking = false;
    // The call may have ended, changed or lost its permission during the wait, so it is read
    // afresh.
    const std::optional<GroupRecCall> now = m_snapshot ? m_snapshot() : std::nullopt;
    const bool same = now && now->callId == call->callId && now->allowed;
    // The factory runs only after all checks pass; a missing factory or a null capture takes the
    // same way out as a refusal.
    std::unique_ptr<WebrtcCapture> made = refused.isEmpty() && same && capture ? capture() : nullptr;
    if (!made) {
        // Someone can't show the notice, or the call changed: those who did show it drop it again.
        tellAll(call->callId, call->devices);
        emit changed();
        co_return false;
    }
    m_recording = true;
    m_started = Clock::now();
    // Kept so that stop() can still tell devices and file the recording when the call is gone.
    m_startSnapshot = now;
    m_capture = std::move(made);
    call_recording_notice::play();
    emit changed();
    co_return true;
}

// Asks only the newcomer while recording goes on, and stops for everyone if it stays silent.
QCoro::Task<void> GroupRecording::joined(qint64 device) {
    if (!m_recording) co_return;
    QPointer<GroupRecording> self(this);
    const std::optional<GroupRecCall> call = m_snapshot ? m_snapshot() : std::nullopt;
    if (!call) co_return;
    QList<qint64> one;
    one << device;
    QCoro::Task<QList<qint64>> asking = ask(call->callId, one);
    const QList<qint64> refused = co_await std::move(asking);
    if (!self || refused.isEmpty() || !m_recording) co_return;
    const std::optional<GroupRecCall> now = m_snapshot ? m_snapshot() : std::nullopt;
    // left() also completes the wait with false, so a device that joined and went again looks like
    // a refusal; it must still be in the call to stop the recording.
    if (!now || now->callId != call->callId || !now->devices.contains(device)) co_return;
    co_await stop(true);
    if (!self) co_return;
    m_note = (now->who ? now->who(device) : kSomeoneElse) + kOlderApp;
    emit changed();
}

void GroupRecording::left(qint64 device) {
    if (m_recorders.remove(device)) emit changed();
    if (auto it = m_pending.find(device); it != m_pending.end()) {
        // Copied and erased before completing, so whatever resumes from it finds the entry gone
        // and no iterator is in use.
        Completer<bool> ack = *it;
        m_pending.erase(it);
        ack.complete(false);
    }
}

void GroupRecording::recheck() {
    if (!m_recording) return;
    const std::optional<GroupRecCall> call = m_snapshot ? m_snapshot() : std::nullopt;
    // A missing call is left to callOver(); only a present call without permission stops here.
    if (!call || call->allowed) return;
    runDetached(stopTurnedOff(), "call recording");
}

QCoro::Task<void> GroupRecording::stopTurnedOff() {
    QPointer<GroupRecording> self(this);
    co_await stop(true);
    if (!self) co_return;
    m_note = kTurnedOff;
    emit changed();
}

void GroupRecording::callOver() {
    const QHash<qint64, Completer<bool>> pending = std::exchange(m_pending, {});
    for (Completer<bool> ack : pending) ack.complete(false);
    // Read before the state below is cleared, or the change would go unannounced.
    const bool was = showPill() || m_asking;
    m_recorders.clear();
    m_asking = false;
    runDetached(stop(false), "call recording");
    if (was) emit changed();
}

// With tell, the other devices hear of the stop and the notice plays; callOver() passes false as
// the call has ended.
QCoro::Task<void> GroupRecording::stop(bool tell) {
    if (!m_recording) co_return;
    // Cleared before any wait, so an overlapping stop() returns at once and the capture is moved
    // out only once.
    m_recording = false;
    emit changed();
    // The current call comes first because it includes devices that joined after the start.
    std::optional<GroupRecCall> told = m_snapshot ? m_snapshot() : std::nullopt;
    if (!told) told = m_startSnapshot;
    if (tell && told) tellAll(told->callId, told->devices);
    if (tell) call_recording_notice::play();
    const QDateTime started = m_started.value_or(Clock::now());
    const std::optional<GroupRecCall> snapshot = std::exchange(m_startSnapshot, std::nullopt);
    m_started.reset();
    // Without the start's snapshot there is nothing to list the files under: they go, as a one-to-one
    // call's do.
    std::optional<call_recording_keep::Finished> finished;
    if (snapshot) finished = call_recording_keep::Finished{started, snapshot->chatId, snapshot->name, false};
    QCoro::Task<void> keeping =
        call_recording_keep::stopAndKeep(std::move(m_capture), m_store ? m_store() : nullptr, std::move(finished));
    // No member is used after this wait, so the object may be destroyed during it.
    co_await std::move(keeping);
}
