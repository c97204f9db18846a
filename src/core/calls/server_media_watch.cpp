/*
 * Keeps two kinds of evidence per track id: the time a decryption lock began, and how many checks
 * brought bytes but no new frame. Either one reaching its limit makes locked() true; serverFix()
 * separately picks the remedy. keepOnly() and reset() treat all four maps alike, or a returning
 * track would be judged by old counters.
 */
#include "core/calls/server_media_watch.h"

#include <algorithm>

void ServerMediaWatch::state(const QString& track, bool locked, const QDateTime& now) {
    if (!locked) {
        m_lockedSince.remove(track);
        return;
    }
    // The first report's time stays, since overwriting it on repeats would restart the 12 seconds.
    if (!m_lockedSince.contains(track)) m_lockedSince.insert(track, now);
}

void ServerMediaWatch::video(const QString& track, qint64 bytes, qint64 frames) {
    const auto lastBytes = m_bytes.constFind(track);
    const auto lastFrames = m_frames.constFind(track);
    // A track's first check only sets the baseline. With frames standing at 10 and bytes at 0,
    // 30000, 60000 and 90000, the count goes 1, 2, 3. With no new frame, fewer than 20000 new
    // bytes leave it as it is.
    if (lastBytes != m_bytes.constEnd() && lastFrames != m_frames.constEnd()) {
        if (frames > *lastFrames)
            m_stuck.remove(track);
        else if (bytes - *lastBytes >= kStuckBytes)
            m_stuck[track] += 1;
    }
    m_bytes.insert(track, bytes);
    m_frames.insert(track, frames);
}

void ServerMediaWatch::keepOnly(const QSet<QString>& tracks) {
    const auto forget = [&tracks](auto& map) {
        for (auto it = map.begin(); it != map.end();) {
            if (tracks.contains(it.key()))
                ++it;
            else
                it = map.erase(it);
        }
    };
    forget(m_lockedSince);
    forget(m_bytes);
    forget(m_frames);
    forget(m_stuck);
}

bool ServerMediaWatch::locked(const QDateTime& now) const {
    const bool timedOut = std::any_of(m_lockedSince.cbegin(), m_lockedSince.cend(),
                                      [&now](const QDateTime& since) { return since.msecsTo(now) >= kLockedMs; });
    return timedOut || std::any_of(m_stuck.cbegin(), m_stuck.cend(), [](int count) { return count >= kStuckChecks; });
}

void ServerMediaWatch::reset() {
    m_lockedSince.clear();
    m_bytes.clear();
    m_frames.clear();
    m_stuck.clear();
}

namespace server_media_watch {

ServerFix serverFix(qint64 meshLimit, bool newKey, qint64 devices) {
    if (newKey) return ServerFix::rekey;
    if (devices > meshLimit) return ServerFix::tell;
    return ServerFix::phoneToPhone;
}

}  // namespace server_media_watch
