#include "core/notify/push.h"

PushWake& PushWake::instance() {
    static auto* channel = new PushWake;  // lives as long as the process, like the channel it stands for
    return *channel;
}

void PushWake::done() {
    // The run's process ends right after this, and its exit tells the starter; there is no channel to
    // write to.
}
