/*
 * Supplies the clock for background jobs and runs one-shot waits tied to an owner. after() hangs
 * the timer on a child object of the owner, so destroying the owner ends the wait.
 */
#include "core/safety/panic_jobs.h"

#include <QPointer>

namespace panic_jobs {

namespace {

std::shared_ptr<PanicClock>& chosen() {
    static std::shared_ptr<PanicClock> clock;
    return clock;
}

// Holds one waiting timer as a child of its owner.
class Wait final : public QObject {
public:
    explicit Wait(QObject* owner) : QObject(owner) {}
    std::unique_ptr<PanicClock::Timer> timer;
};

}  // namespace

void after(QObject* owner, std::chrono::milliseconds wait, std::function<void()> fire) {
    auto* holder = new Wait(owner);
    QPointer<Wait> guard(holder);
    holder->timer = clock()->once(wait, [guard, fire = std::move(fire)] {
        if (!guard) return;
        // Deletion is deferred because the timer that is now calling belongs to the holder. It is
        // requested before fire(), which may destroy the owner and the holder with it.
        guard->deleteLater();
        fire();
    });
}

std::shared_ptr<PanicClock> clock() {
    const std::shared_ptr<PanicClock>& set = chosen();
    return set ? set : PanicClock::system();
}

void setClockForTest(std::shared_ptr<PanicClock> clock) {
    chosen() = std::move(clock);
}

}  // namespace panic_jobs
