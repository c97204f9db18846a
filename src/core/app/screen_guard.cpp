#include "core/app/screen_guard.h"

namespace {
int holdCount = 0;      // the guard's own arithmetic
int heldValue = 0;      // what listeners see
bool alwaysOn = false;
}  // namespace

ScreenGuard* ScreenGuard::notifier() {
    static ScreenGuard* guard = new ScreenGuard;  // lives for the whole process
    return guard;
}

int ScreenGuard::held() { return heldValue; }
bool ScreenGuard::always() { return alwaysOn; }

void ScreenGuard::setHeld(int held) {
    if (held == heldValue) return;
    heldValue = held;
    emit notifier()->heldChanged(held);
}

void ScreenGuard::hold() {
    ++holdCount;
    setHeld(holdCount);
    hideRecents(true);
}

void ScreenGuard::release() {
    if (holdCount > 0) --holdCount;
    setHeld(holdCount);
    hideRecents(alwaysOn || holdCount > 0);
}

QCoro::Task<void> ScreenGuard::apply(bool on) {
    alwaysOn = on;
    co_await hideRecents(alwaysOn || holdCount > 0);
}

QCoro::Task<void> ScreenGuard::hideRecents(bool) {
    // The desktop has no task-switcher previews to keep the program out of.
    co_return;
}

void ScreenGuard::resetForTests() {
    holdCount = 0;
    alwaysOn = false;
    setHeld(0);
}
