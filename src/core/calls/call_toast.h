// The notification of an incoming call: silent (the call screen rings), with "Answer" (or "Answer with
// video") and "Decline", both bringing the program to the front.
#pragma once

#include <QString>

#include "platform/notification_backend.h"

namespace call_toast {

NotificationDetails callToastDetails(const QString& payload, bool video);

}  // namespace call_toast
