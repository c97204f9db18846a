/*
 * Gives access to a session's AccountDeletion and formats a time as a short local date.
 */
#include "core/accounts/account_deletion.h"

#include "core/session/event_services.h"
#include "core/session/session.h"

AccountDeletion& accountDeletionFor(Session& session) { return session.accountDeletion(); }

QString deletionDay(const QDateTime& when) {
    // Fixed English names keep the text independent of the system locale.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate day = when.toLocalTime().date();
    // month() counts from 1, so March is 3 and picks index 2.
    return QString::number(day.day()) + QLatin1Char(' ') + QString::fromLatin1(months[day.month() - 1]) +
           QLatin1Char(' ') + QString::number(day.year());
}
