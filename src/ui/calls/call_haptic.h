// A short haptic pulse for the call screens. A desktop has no vibrator, so a pulse only counts itself
// (tests read the count).
#pragma once

namespace call_haptic {
inline int pulses = 0;
inline void pulse() { ++pulses; }
}  // namespace call_haptic
