/*
 * Runs the recording of a one-to-one call from asking to keeping the files. start() announces the
 * recording and suspends on m_ack, which is completed by a matching "rec_ok" in onSignal, by the
 * timer, or by clearAsk. Only a positive answer for a call that is still current creates the
 * capture. stop() hands that capture to stopAndKeep, which closes the recorders and then gives the
 * files to the store or deletes them. The peer's own recording is tracked separately in
 * m_peerRecording.
 */
#include "core/calls/call_recording.h"

#include <QFile>
#include <QPointer>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_recordings.h"
#include "core/calls/call_recording_keep.h"
#include "core/calls/tones.h"

// ---- WebrtcCapture ----

void WebrtcCapture::add(QString kind, QString path, std::unique_ptr<MediaRecorder> recorder) {
    m_recorders.push_back(Entry{std::move(kind), std::move(path), std::move(recorder)});
}

QCoro::Task<WebrtcCapture::Files> WebrtcCapture::stop() {
    // The entries are moved out before the first wait, so an add() or a second stop() meanwhile
    // works on an empty list and cannot disturb this loop.
    std::vector<Entry> recorders = std::move(m_recorders);
    m_recorders.clear();
    Files files;
    for (Entry& entry : recorders) {
        bool stopped = false;
        try {
            co_await entry.recorder->stop();
            stopped = true;
        } catch (const std::exception& error) {
            consoleLine("call recording", QStringLiteral("a recorder did not stop: ") + errorText(error));
        }
        if (stopped)
            files.append({entry.kind, entry.path});
        else
            QFile::remove(entry.path);
    }
    co_return files;
}

// ---- The notice ----

void call_recording_notice::play() {
    Tones::play(QStringLiteral("chime"));
    try {
        if (vibrate) vibrate();
    } catch (const std::exception&) {
        // A device without a vibrator is no failure.
    }
}

// ---- Keeping ----

namespace call_recording_keep {

// Turns a missing capture or a failed stop into an empty list, so stopAndKeep needs no error path
// of its own.
QCoro::Task<WebrtcCapture::Files> stopCapture(std::unique_ptr<WebrtcCapture> capture) {
    if (!capture) co_return WebrtcCapture::Files{};
    try {
        WebrtcCapture::Files files = co_await capture->stop();
        co_return files;
    } catch (const std::exception& error) {
        consoleLine("call recording", errorText(error));
    }
    co_return WebrtcCapture::Files{};
}

namespace {

QCoro::Task<void> keepQuietly(QPointer<CallRecordings> store, Finished finished, WebrtcCapture::Files files) {
    try {
        // The length is measured in milliseconds once the recorders have stopped: a start at
        // 12:00:00 and a call here at 12:01:30 give 90000.
        co_await store->keep(finished.started, finished.chatId, files, finished.started.msecsTo(Clock::now()),
                             finished.name, finished.video);
    } catch (const std::exception& error) {
        consoleLine("call recording", QStringLiteral("not kept: ") + errorText(error));
    }
}

}  // namespace

QCoro::Task<void> stopAndKeep(std::unique_ptr<WebrtcCapture> capture, QPointer<CallRecordings> store,
                              std::optional<Finished> finished) {
    QCoro::Task<WebrtcCapture::Files> stopping = stopCapture(std::move(capture));
    const WebrtcCapture::Files files = co_await std::move(stopping);
    // The store is tested after the wait because it may have been destroyed meanwhile. Saving runs
    // detached, so the caller waits for the recorders but not for the store.
    if (finished && store && !files.isEmpty()) {
        runDetached(keepQuietly(store, *finished, files), nullptr);
    } else {
        for (const auto& [kind, path] : files) QFile::remove(path);
    }
}

}  // namespace call_recording_keep

// ---- CallRecording ----

CallRecording::CallRecording(Snapshot snapshot, Store store, Send send, QObject* parent)
    : QObject(parent), m_snapshot(std::move(snapshot)), m_store(std::move(store)), m_send(std::move(send)),
      m_ackTimer(new ClockTimer(this)) {
    connect(m_ackTimer, &ClockTimer::timeout, this, [this] {
        if (m_ack) m_ack->complete(false);
    });
}

void CallRecording::sendQuietly(Json body) {
    if (m_send) runDetached(sendIgnoringFailure(m_send, std::move(body)), nullptr);
}

QCoro::Task<void> CallRecording::sendIgnoringFailure(Send send, Json body) {
    try {
        co_await send(std::move(body));
    } catch (const std::exception& error) {
        consoleLine("call recording", QStringLiteral("signal not sent: ") + errorText(error));
    }
}

void CallRecording::onSignal(const QString& kind, const Json& body) {
    const std::optional<QString> id = json::optString(body, "id");
    if (kind == u"rec_ok") {
        // The id must match the call that was asked about, so a late answer from an earlier call
        // does not count as consent.
        if (m_ack && !m_ack->done() && id && id == m_awaited) m_ack->complete(true);
        return;
    }
    if (kind != u"rec" || !id) return;
    const bool on = json::flag(body, "on");
    // Only a change plays the notice. Two announcements with "on" true give one tone and two
    // acknowledgements; "on" false is not acknowledged.
    if (on != m_peerRecording) {
        m_peerRecording = on;
        call_recording_notice::play();
        emit changed();
        if (on) sendQuietly(Json{{"k", "rec_ok"}, {"id", *id}});
    } else if (on) {
        // A repeated announcement is acknowledged again, without a second tone.
        sendQuietly(Json{{"k", "rec_ok"}, {"id", *id}});
    }
}

void CallRecording::clearAsk(bool quiet) {
    m_ackTimer->stop();
    // A start() still waiting is released with a refusal. It awaits its own copy of the completer,
    // so m_ack can be reset right after.
    if (m_ack) m_ack->complete(false);
    m_ack.reset();
    m_awaited.reset();
    if (m_asking) {
        m_asking = false;
        if (!quiet) emit changed();
    }
}

QCoro::Task<bool> CallRecording::start(CaptureFactory capture) {
    QPointer<CallRecording> self(this);
    const std::optional<RecCall> call = m_snapshot ? m_snapshot() : std::nullopt;
    if (m_recording || m_asking || !call) co_return false;
    m_asking = true;
    // The awaited id and the completer are in place before the announcement goes out, so that even
    // an immediate answer finds them.
    m_awaited = call->callId;
    m_ack.emplace();
    const Completer<bool> ack = *m_ack;
    m_ackTimer->start(ackWait);
    emit changed();
    sendQuietly(Json{{"k", "rec"}, {"id", call->callId}, {"on", true}});
    const bool given = co_await ack;
    if (!self) co_return false;
    // False when clearAsk ran during the wait, as it does at the end of a call. This must be read
    // before the clearAsk below wipes both fields.
    const bool asked = m_asking && m_awaited == call->callId;
    clearAsk(true);
    const std::optional<RecCall> now = m_snapshot ? m_snapshot() : std::nullopt;
    // Consent holds for one call only: if "a" was asked about and the snapshot now says "b", no
    // capture is made.
    std::unique_ptr<WebrtcCapture> made = given && asked && now && now->callId == call->callId && capture ? capture() : nullptr;
    if (!made) {
        // Refused, too late or nothing to capture: the other side drops its notice again.
        if (asked && given) sendQuietly(Json{{"k", "rec"}, {"id", call->callId}, {"on", false}});
        emit changed();
        co_return false;
    }
    m_recording = true;
    m_started = Clock::now();
    m_startSnapshot = now;
    m_capture = std::move(made);
    call_recording_notice::play();
    emit changed();
    co_return true;
}

QCoro::Task<void> CallRecording::stop(bool tell) {
    if (!m_recording) co_return;
    // Cleared before anything suspends, so a second stop() returns at once and the capture is
    // handed over only once.
    m_recording = false;
    std::optional<RecCall> current = m_snapshot ? m_snapshot() : std::nullopt;
    // The call may already be gone; the snapshot from the start then still supplies the id for the
    // message.
    if (!current) current = m_startSnapshot;
    emit changed();
    if (tell && current) sendQuietly(Json{{"k", "rec"}, {"id", current->callId}, {"on", false}});
    if (tell) call_recording_notice::play();
    const QDateTime started = m_started.value_or(Clock::now());
    // The files are filed under the chat, name and video flag from the start of the recording,
    // whatever the current call says.
    const std::optional<RecCall> snapshot = std::exchange(m_startSnapshot, std::nullopt);
    m_started.reset();
    std::optional<call_recording_keep::Finished> finished;
    if (snapshot) finished = call_recording_keep::Finished{started, snapshot->chatId, snapshot->name, snapshot->video};
    QCoro::Task<void> keeping =
        call_recording_keep::stopAndKeep(std::move(m_capture), m_store ? m_store() : nullptr, std::move(finished));
    co_await std::move(keeping);
}

// stop(false) sends no message and plays no tone. The earlier state is read before both flags are
// cleared, since stop() starts running at once and resets m_recording.
void CallRecording::callOver() {
    clearAsk(true);
    const bool was = m_recording || m_peerRecording;
    m_peerRecording = false;
    runDetached(stop(false), "call recording");
    if (was) emit changed();
}
