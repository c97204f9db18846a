/*
 * Turns a past time into short English text, measuring the age against Clock::now() and falling
 * back to local calendar days once hours run out.
 */
#include "ui/safety/location_sheet.h"

#include <cmath>

#include "core/base/clock.h"

QString dayMonthText(const QDateTime& time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = time.toLocalTime().date();
    return QString::number(date.day()) + u' ' + QString::fromLatin1(months[date.month() - 1]);
}

QString agoLabel(const QDateTime& time) {
    const QDateTime now = Clock::now();
    const qint64 seconds = time.secsTo(now);
    // A time in the future gives negative seconds and lands here too.
    if (seconds < 60) return QStringLiteral("just now");
    const qint64 minutes = seconds / 60;
    if (minutes < 30) return QString::number(minutes) + QStringLiteral(" min ago");
    // Rounds to the nearest five: 33 minutes gives llround(6.6) * 5 = 35.
    if (minutes < 60) return QString::number(std::llround(minutes / 5.0) * 5) + QStringLiteral(" min ago");
    const qint64 hours = std::llround(minutes / 60.0);
    // From 1410 minutes the rounding reaches 24 and the date decides.
    if (hours < 24) return QString::number(hours) + QStringLiteral(" h ago");
    if (time.toLocalTime().date().daysTo(now.toLocalTime().date()) == 1) return QStringLiteral("yesterday");
    return dayMonthText(time);
}
