// The states of a one-to-one call, and what the desktop shell reads of the call engine.
#pragma once

#include <QtGlobal>
#include <optional>

// idle and ended: no call runs; ringingIn: an incoming call rings.
enum class CallStatus { idle, ringingIn, ringingOut, connecting, active, ended };

struct CallView {
    CallStatus status = CallStatus::idle;
    std::optional<qint64> chatId;
    bool video = false;
};
