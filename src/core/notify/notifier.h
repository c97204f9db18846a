// The process-wide notification service, as far as the application state uses it: the preview flag, the
// window-in-front flag and removing every shown notification. The notification work fills in the rest.
#pragma once

#include <QCoro/QCoroTask>

class Notifier {
public:
    // Message text may appear in notifications.
    static bool preview() { return preview_; }
    static void setPreview(bool on) { preview_ = on; }
    // The program's window is in front.
    static bool inFront() { return inFront_; }
    static void setInFront(bool on) { inFront_ = on; }

    // Sets the service up; `askPermission` false leaves the permission as it is (a background run).
    static QCoro::Task<void> init(bool askPermission);
    // How many times init ran since start; for tests.
    static int initCount() { return initCount_; }

    // Removes every shown notification once the service has been set up (before that nothing); failures
    // are ignored.
    static QCoro::Task<void> cancelAll();
    // How many times cancelAll ran since start; for tests.
    static int cancelAllCount() { return cancelAllCount_; }

private:
    static inline bool preview_ = true;
    static inline bool inFront_ = true;
    static inline int cancelAllCount_ = 0;
    static inline int initCount_ = 0;
};
