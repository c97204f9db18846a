// Watches the media received through the call server's room for what this device cannot decrypt: tracks
// whose frame decryption reports them locked, and video tracks that keep receiving bytes but decode no
// frame. When either lasts, the engine picks a remedy.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

class ServerMediaWatch {
public:
    // A track counts as locked after this long without being reported fine again.
    static constexpr qint64 kLockedMs = 12'000;
    // New bytes of a check that count as received.
    static constexpr qint64 kStuckBytes = 20'000;
    // Checks in a row with bytes received and no frame decoded that count as locked.
    static constexpr int kStuckChecks = 3;

    // The track's decryption state as reported at `now`.
    void state(const QString& track, bool locked, const QDateTime& now);
    // The receiving counters of a remote video track at a check.
    void video(const QString& track, qint64 bytes, qint64 frames);
    // Forgets every track that is not in the set.
    void keepOnly(const QSet<QString>& tracks);
    // Some track has been locked for 12 s or more at `now`, or stuck for three checks.
    bool locked(const QDateTime& now) const;
    void reset();

    bool empty() const { return m_lockedSince.isEmpty() && m_bytes.isEmpty() && m_frames.isEmpty() && m_stuck.isEmpty(); }

private:
    QHash<QString, QDateTime> m_lockedSince;
    QHash<QString, qint64> m_bytes;
    QHash<QString, qint64> m_frames;
    QHash<QString, int> m_stuck;
};

// What to do about media that stays locked.
enum class ServerFix { rekey, phoneToPhone, tell };

namespace server_media_watch {

// A new key first; otherwise back to phone to phone when the call fits the mesh, else tell the user.
ServerFix serverFix(qint64 meshLimit, bool newKey, qint64 devices);

}  // namespace server_media_watch
