#include "core/notify/notifier.h"

QCoro::Task<void> Notifier::cancelAll() {
    // No notification is shown before the service is set up, so there is nothing to remove yet.
    ++cancelAllCount_;
    co_return;
}

QCoro::Task<void> Notifier::init(bool) {
    // Showing notifications comes with the notification service; until then there is nothing to set up.
    ++initCount_;
    co_return;
}
