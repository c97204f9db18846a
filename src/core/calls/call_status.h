// The states of a one-to-one call, and what the desktop shell reads of the call engine.
#pragma once

#include <QtGlobal>
#include <optional>

// In this order: screens switch on the index. idle and ended: no call runs; ringingOut: this device
// calls; ringingIn: an incoming call rings.
enum class CallStatus { idle, ringingOut, ringingIn, connecting, active, ended };

struct CallView {
    CallStatus status = CallStatus::idle;
    std::optional<qint64> chatId;
    bool video = false;
};
