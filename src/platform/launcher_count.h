// The count on the program's launcher icon, for docks and task bars that draw one (those that follow the
// launcher-entry signal on the session bus); elsewhere nothing happens.
#pragma once

namespace launcher_count {

// The program's desktop entry the count belongs to.
inline constexpr const char* kAppUri = "application://quilvaret.desktop";

// Shows the count, or takes it away below 1. False when no session bus carried the signal.
bool show(int count);

}  // namespace launcher_count
