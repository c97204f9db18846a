/*
 * Reads from a connection's statistics how many frames a camera track has produced, judges from
 * successive counts whether the camera froze, and swaps a fresh track in for a frozen one. The
 * parts do not call each other: the caller feeds the counts to CameraWatch::tick, runs
 * CameraBack::reopen when that reports a stall, and starts CameraRetry when the reopen brings
 * nothing. Opening a camera suspends, so reopen allows for senders that vanish meanwhile.
 */
#include "core/calls/camera_back.h"
#include "core/calls/calls.h"

#include <QPointer>
#include <exception>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"

namespace {

bool typeIs(const Json& report, const char* type) {
    return json::string(report, "type") == QLatin1String(type);
}

// A count stored as a floating-point number is cut to its whole part. A missing or non-numeric
// value gives none, which callers must keep apart from a count of 0.
std::optional<qint64> wholeNumber(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<qint64>();
    return qint64(value->get<double>());
}

// A fresh camera track from the opener; none when it fails or gives no video.
QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> openCamera(CameraBack::Opener opener) {
    std::shared_ptr<rtc::MediaStream> stream;
    try {
        QCoro::Task<std::shared_ptr<rtc::MediaStream>> opening = opener();
        stream = co_await opening;
    } catch (const std::exception&) {
        co_return std::shared_ptr<rtc::MediaStreamTrack>();
    }
    if (!stream) co_return std::shared_ptr<rtc::MediaStreamTrack>();
    const auto videos = stream->getVideoTracks();
    if (videos.empty()) {
        // A stream without video is of no use here, but its other tracks would go on capturing if
        // they were not stopped.
        rtc::stopTracks(stream);
        co_return std::shared_ptr<rtc::MediaStreamTrack>();
    }
    // Anything else the opener captured is not wanted.
    for (const auto& track : stream->getTracks())
        if (track != videos.front()) track->stop();
    co_return videos.front();
}

}  // namespace

namespace camera_back {

std::optional<qint64> cameraFrames(const Json& reports, const QString& trackId, bool sentToo) {
    const std::vector<const Json*> all = calls::statReports(reports);
    const Json* source = nullptr;
    std::vector<const Json*> videoSources;
    for (const Json* report : all) {
        if (!typeIs(*report, "media-source") || json::string(*report, "kind") != u"video") continue;
        videoSources.push_back(report);
        const Json* named = json::find(*report, "trackIdentifier");
        if (!source && named && named->is_string() && json::text(*named) == trackId) source = report;
    }
    // The fallback takes a lone video source only when it names no track. If it names a different
    // one, the result is none, so another track's frames are not taken for this camera's.
    if (!source && videoSources.size() == 1) {
        const Json* named = json::find(*videoSources.front(), "trackIdentifier");
        if (!named || named->is_null()) source = videoSources.front();
    }
    if (!source) return std::nullopt;
    if (const std::optional<qint64> frames = wholeNumber(json::find(*source, "frames"))) return frames;
    if (!sentToo) return std::nullopt;
    const QString sourceId = json::string(*source, "id");
    // One source can feed several outbound reports, as with simulcast. Counts of 40, 310 and 0
    // give 310, so a layer that is not being sent does not hide the progress of the others.
    std::optional<qint64> largest;
    for (const Json* report : all) {
        if (!typeIs(*report, "outbound-rtp")) continue;
        const Json* of = json::find(*report, "mediaSourceId");
        if (!of || !of->is_string() || json::text(*of) != sourceId) continue;
        if (const std::optional<qint64> encoded = wholeNumber(json::find(*report, "framesEncoded")))
            if (!largest || *encoded > *largest) largest = encoded;
    }
    return largest;
}

}  // namespace camera_back

// ---- CameraWatch ----

bool CameraWatch::tick(const QMap<qint64, qint64>& sample) {
    // With need 2, the samples {7: 100}, {7: 100}, {7: 100} give false, false, true: the first has
    // nothing to compare with, the second raises stalls to 1 and the third to 2.
    const QMap<qint64, qint64> previous = last;
    last = sample;
    bool stalled = false;
    for (auto it = sample.cbegin(); it != sample.cend(); ++it) {
        const auto before = previous.constFind(it.key());
        if (before == previous.cend()) continue;
        if (it.value() < *before) continue;
        // One growing count is enough to clear the stalls, whatever the other keys say: they share
        // the camera, so a standing count beside it is that connection's own matter.
        if (it.value() > *before) {
            stalls = 0;
            return false;
        }
        stalled = true;
    }
    // No key could be compared as standing still, so the stalls counted so far are neither raised
    // nor cleared.
    if (!stalled) return false;
    ++stalls;
    if (stalls < need) return false;
    // Drops the baseline too, so the next sample only sets a new one, and with need 2 another
    // report takes three samples.
    reset();
    return true;
}

void CameraWatch::reset() {
    last.clear();
    stalls = 0;
}

// ---- CameraRetry ----

CameraRetry::CameraRetry(std::function<void()> onRetry, QObject* parent, std::chrono::milliseconds wait)
    : QObject(parent), wait(wait), onRetry(std::move(onRetry)), m_timer(new ClockTimer(this)) {
    connect(m_timer, &ClockTimer::timeout, this, [this] {
        if (!running()) return;
        fired = true;
        // Periodic: the next attempt is due one wait later whatever this one does.
        m_timer->start(this->wait);
        // Runs after the timer is armed again, so a stop() or start() made inside the callback has
        // the last word.
        if (this->onRetry) this->onRetry();
    });
}

// Starting again while running begins the wait anew: started at 0 s and again at 2 s with a wait
// of 3 s, it is due at 5 s.
void CameraRetry::start(const QDateTime& now) {
    dueAt = now.addMSecs(wait.count());
    fired = false;
    m_timer->stop();
    m_timer->start(wait);
}

bool CameraRetry::due(const QDateTime& now) const {
    if (!dueAt) return false;
    // Once fired it stays due until start() or stop(), so a caller that was busy at the moment of
    // firing can still act later.
    if (fired) return true;
    return now >= *dueAt;
}

void CameraRetry::stop() {
    dueAt.reset();
    fired = false;
    m_timer->stop();
}

// ---- CameraBack ----

QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> CameraBack::reopen(bool enabled, Opener opener,
                                                                        std::vector<rtc::RtpSender*> senders,
                                                                        std::shared_ptr<rtc::MediaStream> local) {
    // The senders may be destroyed while the camera opens; the guarded pointers then read as null
    // and are skipped below.
    std::vector<QPointer<rtc::RtpSender>> targets;
    for (rtc::RtpSender* sender : senders) targets.emplace_back(sender);
    QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> first = openCamera(opener);
    std::shared_ptr<rtc::MediaStreamTrack> fresh = co_await first;
    if (!fresh && local && !local->getVideoTracks().empty()) {
        // The stalled camera may still hold the device: let it go and try once more.
        for (const auto& old : local->getVideoTracks()) {
            old->stop();
            local->removeTrack(old);
        }
        QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> second = openCamera(opener);
        fresh = co_await second;
    }
    if (!fresh) co_return std::shared_ptr<rtc::MediaStreamTrack>();
    // Set before any sender gets the track, so a camera that is meant to be off does not send a
    // picture for a moment.
    fresh->setEnabled(enabled);
    for (const QPointer<rtc::RtpSender>& sender : targets) {
        if (!sender) continue;
        try {
            sender->replaceTrack(fresh);
        } catch (const std::exception&) {
            // That sender keeps what it had.
        }
    }
    // The old tracks are stopped only after the senders were offered the new one. If the second
    // attempt was needed they are gone already, and the loop finds nothing.
    if (local) {
        for (const auto& old : local->getVideoTracks()) {
            old->stop();
            local->removeTrack(old);
        }
        local->addTrack(fresh);
    }
    co_return fresh;
}
