// The program's side of the push channel: the wake-ups and push tokens a push service would deliver, and
// the "done" answer of a push-sync run to whoever started it. This desktop has no push service: nothing
// arrives on the two streams, and a push-sync run is a process of its own, whose end is its answer.
#pragma once

#include <QObject>
#include <QString>

class PushWake : public QObject {
    Q_OBJECT
public:
    // The one process-wide channel, made on first use.
    static PushWake& instance();
    // Tells the starter of a push-sync run that the run is over. Never fails: the starter may be gone.
    static void done();

signals:
    // A push token for this device.
    void tokens(const QString& token);
    // A wake-up: news is waiting on the server.
    void wakes(const QString& signal);

private:
    PushWake() = default;
};
