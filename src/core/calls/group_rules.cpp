/*
 * Decides when a group call moves between mesh and server mode. Size can move it either way, bad
 * quality only to the server, and a call moved for quality does not come back by size. Each switch
 * goes through to(), which restarts the cooling time and clears both counters; follow() does so
 * only for a mode that differs.
 */
#include "core/calls/group_rules.h"

void ModeRules::to(const QString& mode, const std::optional<QString>& why, const QDateTime& now) {
    m_mode = mode;
    m_why = why;
    m_switchedAt = now;
    m_badChecks = 0;
    m_smallSince.reset();
}

void ModeRules::follow(const QString& mode, const std::optional<QString>& why, const QDateTime& now) {
    if (mode != m_mode) to(mode, why, now);
}

bool ModeRules::cool(const QDateTime& now) const { return !m_switchedAt || m_switchedAt->secsTo(now) >= kCoolSeconds; }

// With a limit of 4, the fifth device moves the call to the server at once, 4 devices keep it
// there, and only 3 or fewer, held for kSmallSeconds, bring it back. The gap stops flapping.
std::optional<QString> ModeRules::onSize(qint64 devices, bool video, const GroupLimits& limits, const QDateTime& now) {
    using group_calls::kMeshMode;
    using group_calls::kServerMode;
    if (m_mode != kServerMode) {
        if (devices > limits.mesh(video) && limits.serverAvailable) {
            to(kServerMode, QStringLiteral("size"), now);
            return kServerMode;
        }
        return std::nullopt;
    }
    if (m_why != QLatin1String("size")) return std::nullopt;
    if (devices >= limits.mesh(video)) {
        m_smallSince.reset();
        return std::nullopt;
    }
    if (!m_smallSince) m_smallSince = now;
    if (m_smallSince->secsTo(now) >= kSmallSeconds && cool(now)) {
        to(kMeshMode, std::nullopt, now);
        return kMeshMode;
    }
    return std::nullopt;
}

std::optional<QString> ModeRules::onQuality(bool bad, const GroupLimits& limits, bool stayInMesh, const QDateTime& now) {
    if (m_mode != group_calls::kMeshMode) return std::nullopt;
    // One good check restarts the count. It keeps growing during cooling, so the switch can come
    // with the first bad check afterwards.
    m_badChecks = bad ? m_badChecks + 1 : 0;
    if (m_badChecks >= kBadChecks && limits.serverAvailable && cool(now) && !stayInMesh) {
        to(group_calls::kServerMode, QStringLiteral("quality"), now);
        return group_calls::kServerMode;
    }
    return std::nullopt;
}

namespace group_calls {

bool badQuality(std::optional<double> lowestKbps, qint64 peers, bool video, double loss, double rttMs) {
    if (loss > 0.1 || rttMs > 800) return true;
    // The rate is shared among the peers: 400 kbps over 3 is about 133 each, which is bad. An
    // unknown rate never counts as bad.
    return video && lowestKbps && peers >= 1 && *lowestKbps / static_cast<double>(peers) < 150;
}

}  // namespace group_calls
