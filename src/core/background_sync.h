// The background sync that a push wake-up runs without any screen or session, and the "done" answer to
// whoever started it. The notification work fills in the notifications it raises.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

class SecureKeyValue;

struct Peek {
    int messages = 0;  // new messages
    int notices = 0;   // requests and notices among the events
    qint64 afterMessage = 0;
    qint64 afterEvent = 0;
};

class BackgroundSync {
public:
    // One background look at the active account's news (the first account when none is marked active);
    // mode "m" also looks through its channels. Prints "push sync: ..." with what it found.
    static QCoro::Task<void> run(std::shared_ptr<SecureKeyValue> secure, QString mode);
};

// Tells the starter of a push-sync run that the run is over. On Windows that is the native runner's push
// channel; on Linux the run is its own process, whose exit is the nearest thing, so nothing is sent.
class PushWake {
public:
    static void done();
};
