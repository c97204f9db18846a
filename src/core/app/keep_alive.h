// The hook through which playback, recording, calls, screen sharing and panic recording ask to be kept
// alive in the background. The desktop keeps every program running anyway, so it answers false at once.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

struct KeepAliveFlags {
    bool camera = false;
    bool mic = true;
    bool playback = false;
    bool quiet = false;
    bool screen = false;
};

class KeepAlive {
public:
    // The kind ("call", "voice-play", "panic", ...) and the texts of a would-be background notice; callers
    // go on without it.
    static QCoro::Task<bool> start(QString kind, QString hint, QString title, KeepAliveFlags flags = {}) {
        Q_UNUSED(kind);
        Q_UNUSED(hint);
        Q_UNUSED(title);
        Q_UNUSED(flags);
        co_return false;
    }
};
