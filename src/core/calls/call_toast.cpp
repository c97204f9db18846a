/*
 * Fills in the fixed look of an incoming call's notification around the given payload.
 */
#include "core/calls/call_toast.h"

namespace call_toast {

NotificationDetails callToastDetails(const QString& payload, bool video) {
    NotificationDetails details;
    details.category = {QStringLiteral("calls"), QStringLiteral("Calls"), QStringLiteral("Incoming calls"),
                        NotificationDetails::Category::Importance::Highest};
    details.call = true;
    details.silent = true;
    details.timeoutMs = 45'000;
    // Payload "7" gives the actions "answer|7" and "decline|7". The video flag changes only the
    // label, so the action does not tell the two apart.
    details.buttons = {
        {video ? QStringLiteral("Answer with video") : QStringLiteral("Answer"), QStringLiteral("answer|") + payload,
         NotificationButton::Style::Positive},
        {QStringLiteral("Decline"), QStringLiteral("decline|") + payload, NotificationButton::Style::Destructive},
    };
    return details;
}

}  // namespace call_toast
