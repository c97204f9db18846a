/*
 * Turns a time into a day name by comparing local calendar dates; dayWords builds on dayLabel and
 * rewords only its date form.
 */
#include "core/base/day_labels.h"

#include "core/base/clock.h"
#include "core/base/uk_dates.h"

QString dayLabel(const QDateTime& time, std::optional<QDateTime> now) {
    const QDate day = time.toLocalTime().date();
    const QDate today = (now ? *now : Clock::now()).toLocalTime().date();
    // From 31 January to 1 February this is 1; a future day gives a negative number and so gets
    // the date form.
    const qint64 days = day.daysTo(today);
    if (days == 0) return QStringLiteral("Today");
    if (days == 1) return QStringLiteral("Yesterday");
    return QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

QString dayWords(const QDateTime& time) {
    // Read once, so the label and the year check share one moment.
    const QDateTime now = Clock::now();
    const QString label = dayLabel(time, now);
    if (label == QLatin1String("Today") || label == QLatin1String("Yesterday")) return label;
    const QDate day = time.toLocalTime().date();
    QString words = QString::number(day.day()) + u' ' + UkMaterialLocalizations::month(day.month());
    if (day.year() != now.toLocalTime().date().year()) words += u' ' + QString::number(day.year());
    return words;
}
