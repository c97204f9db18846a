// The mode rules of group calls and the quality measure behind them.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "core/calls/group_calls.h"

// The mode rules every device of a call applies on its own: when a mesh call moves to the call server
// (too many devices, or poor connections three checks in a row) and when a call moved for its size comes
// back. `why` is "size", "quality", "e2ee" or none.
class ModeRules {
public:
    static constexpr int kBadChecks = 3;
    static constexpr qint64 kCoolSeconds = 60;
    static constexpr qint64 kSmallSeconds = 120;

    const QString& mode() const { return m_mode; }
    const std::optional<QString>& why() const { return m_why; }
    const std::optional<QDateTime>& switchedAt() const { return m_switchedAt; }
    int badChecks() const { return m_badChecks; }

    // Adopts a mode decided elsewhere; the same mode changes nothing (not even the reason).
    void follow(const QString& mode, const std::optional<QString>& why, const QDateTime& now);
    // No move yet, or the last one at least 60 s ago.
    bool cool(const QDateTime& now) const;
    // "livekit" when a mesh call outgrew the mesh and the server is there; "mesh" when a call that moved
    // for its size has been below the mesh limit for 120 s and the rules are cool; else none.
    std::optional<QString> onSize(qint64 devices, bool video, const GroupLimits& limits, const QDateTime& now);
    // "livekit" at the third bad check in a row of a mesh call, when the server is there, the rules are
    // cool and nothing keeps the call in mesh; else none.
    std::optional<QString> onQuality(bool bad, const GroupLimits& limits, bool stayInMesh, const QDateTime& now);

private:
    void to(const QString& mode, const std::optional<QString>& why, const QDateTime& now);

    QString m_mode = group_calls::kMeshMode;
    std::optional<QString> m_why;
    std::optional<QDateTime> m_switchedAt;
    int m_badChecks = 0;
    std::optional<QDateTime> m_smallSince;
};

namespace group_calls {

// Bad connections: loss above 10 % or a round trip above 800 ms; in a video call also an outgoing bitrate
// below 150 kbit/s per peer.
bool badQuality(std::optional<double> lowestKbps, qint64 peers, bool video, double loss, double rttMs);

}  // namespace group_calls
