// The heal pass's decision for one peer of a mesh call, and when an offer needs a fresh connection.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

enum class Heal { keep, again, drop };

namespace group_heal {

// An offerer re-offers a connection down this long, at most this many times; an answerer gives a device
// up after the longer wait.
constexpr qint64 kOffererDownSeconds = 20;
constexpr int kMaxReoffers = 3;
constexpr qint64 kAnswererDownSeconds = 75;

// Not in the call: drop. Connected or never down: keep. The answering side drops after 75 s down. The
// offering side keeps for 20 s, then offers again until 3 re-offers were made, then drops.
Heal healStep(bool connected, bool inCall, const QDateTime& now, bool iOffer, int reoffers,
              const std::optional<QDateTime>& downSince);

// An offer needs a fresh connection when the peer is dead, or when both connection ids are known and
// differ.
bool newConnection(const std::optional<QString>& oldId, bool dead, const std::optional<QString>& newId);

}  // namespace group_heal
