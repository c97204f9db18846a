// When an edit or a delete arrives too late to be applied.
#pragma once

#include <QDateTime>
#include <optional>

// The windows a chat policy falls back on ("edit_window_seconds", "delete_window_seconds").
inline constexpr qint64 kDefaultEditWindowSeconds = 3600;
inline constexpr qint64 kDefaultDeleteWindowSeconds = 172800;

// True when the change came more than the window plus 300 seconds of grace after the message, and always
// for a window of 0 or less; false when either time is unknown.
bool changeTooLate(const std::optional<QDateTime>& changeServerTime, qint64 windowSeconds,
                   const std::optional<QDateTime>& messageTime);
