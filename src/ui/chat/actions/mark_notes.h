// The toast texts after pinning or starring one or several messages.
#pragma once

#include <QString>
#include <chrono>
#include <optional>

// "Pinned", "Unpinned", or "3 messages pinned"; pinning with a duration adds " for 7 days" or " for 25 hours".
QString pinNote(bool pinned, int count, std::optional<std::chrono::seconds> duration = std::nullopt);
// "Starred", "Unstarred", or "4 messages unstarred".
QString starNote(bool starred, int count);
