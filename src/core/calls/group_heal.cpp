/*
 * Decides from plain values alone whether a mesh peer is kept, offered again or dropped, and
 * whether an offer calls for a new connection.
 */
#include "core/calls/group_heal.h"

namespace group_heal {

Heal healStep(bool connected, bool inCall, const QDateTime& now, bool iOffer, int reoffers,
              const std::optional<QDateTime>& downSince) {
    if (!inCall) return Heal::drop;
    if (connected || !downSince) return Heal::keep;
    const qint64 down = downSince->secsTo(now);
    if (!iOffer) return down >= kAnswererDownSeconds ? Heal::drop : Heal::keep;
    if (down < kOffererDownSeconds) return Heal::keep;
    // With re-offers 0, 1 and 2 the answer is again; with 3 it is drop.
    return reoffers >= kMaxReoffers ? Heal::drop : Heal::again;
}

bool newConnection(const std::optional<QString>& oldId, bool dead, const std::optional<QString>& newId) {
    if (dead) return true;
    // Without both ids nothing proves a change, so the existing connection stays in use.
    if (!oldId || !newId) return false;
    return *oldId != *newId;
}

}  // namespace group_heal
