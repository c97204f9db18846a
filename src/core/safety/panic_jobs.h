// The clock of the panic road's background jobs (key sharing, catch-up, parts feeds): the program's own
// clock and event-loop timers, unless a test put in a clock it moves itself.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "core/safety/panic_recorder.h"

namespace panic_jobs {

std::shared_ptr<PanicClock> clock();
// Nothing puts the program's clock back.
void setClockForTest(std::shared_ptr<PanicClock> clock);
// Calls `fire` once after the wait, unless the owner is destroyed first (the wait goes with it).
void after(QObject* owner, std::chrono::milliseconds wait, std::function<void()> fire);

// Holds a pass's "running" flag up for as long as the pass lives, however it ends.
class RunningPass {
public:
    explicit RunningPass(bool& flag) : flag_(flag) { flag_ = true; }
    ~RunningPass() { flag_ = false; }
    RunningPass(const RunningPass&) = delete;
    RunningPass& operator=(const RunningPass&) = delete;

private:
    bool& flag_;
};

}  // namespace panic_jobs
