/*
 * Decides lateness purely from the two times and the window it is given; no clock is read here.
 */
#include "core/chat/chat_rules.h"

namespace {
constexpr qint64 kGraceSeconds = 300;
}

bool changeTooLate(const std::optional<QDateTime>& changeServerTime, qint64 windowSeconds,
                   const std::optional<QDateTime>& messageTime) {
    if (!changeServerTime || !messageTime || !changeServerTime->isValid() || !messageTime->isValid())
        return false;
    if (windowSeconds <= 0) return true;
    // With a window of 3600 the limit is 3900000 ms, and a change exactly that late still passes.
    return messageTime->msecsTo(*changeServerTime) > (windowSeconds + kGraceSeconds) * 1000;
}
