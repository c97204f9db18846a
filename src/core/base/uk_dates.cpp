/*
 * Builds and reads UK date and time texts from fixed English name tables, so no locale setting
 * affects them. The builders join table names with plain or zero-padded numbers; parseCompactDate
 * goes the other way and checks each part before it makes a QDate.
 */
#include "core/base/uk_dates.h"

#include <QStringList>

namespace {

const QStringList kShortWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const QStringList kWeekdays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const QStringList kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const QStringList kMonths = {"January", "February", "March",     "April",   "May",      "June",
                             "July",    "August",   "September", "October", "November", "December"};

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A whole number of ASCII digits only (no sign, no spaces).
std::optional<int> wholeNumber(const QString& text) {
    // Nine digits at most keep the value within int: 999999999 fits, while ten digits could
    // overflow.
    if (text.isEmpty() || text.size() > 9) return std::nullopt;
    for (QChar c : text)
        if (c < u'0' || c > u'9') return std::nullopt;
    return text.toInt();
}

}  // namespace

// Weekdays and months count from 1 and the lists from 0, hence the minus one. value() gives an
// empty string for an index out of range, so weekday 0, which an invalid QDate reports, yields no
// text.
QString UkMaterialLocalizations::shortWeekday(int weekday) { return kShortWeekdays.value(weekday - 1); }
QString UkMaterialLocalizations::weekday(int weekday) { return kWeekdays.value(weekday - 1); }
QString UkMaterialLocalizations::shortMonth(int month) { return kShortMonths.value(month - 1); }
QString UkMaterialLocalizations::month(int month) { return kMonths.value(month - 1); }

QString UkMaterialLocalizations::timeOfDay(QTime time) {
    return twoDigits(time.hour()) + u':' + twoDigits(time.minute());
}

QString UkMaterialLocalizations::mediumDate(QDate date) {
    return shortWeekday(date.dayOfWeek()) + u' ' + QString::number(date.day()) + u' ' + shortMonth(date.month());
}

QString UkMaterialLocalizations::fullDate(QDate date) {
    return weekday(date.dayOfWeek()) + u' ' + QString::number(date.day()) + u' ' + month(date.month()) + u' ' +
           QString::number(date.year());
}

QString UkMaterialLocalizations::compactDate(QDate date) {
    return twoDigits(date.day()) + u'/' + twoDigits(date.month()) + u'/' +
           QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
}

std::optional<QDate> UkMaterialLocalizations::parseCompactDate(const QString& text) {
    // split keeps empty parts, so "1//2026" passes the count of three and is refused by
    // wholeNumber for its empty middle.
    const QStringList parts = text.split(u'/');
    if (parts.size() != 3) return std::nullopt;
    const auto day = wholeNumber(parts[0]);
    const auto month = wholeNumber(parts[1]);
    const auto year = wholeNumber(parts[2]);
    if (!day || !month || !year) return std::nullopt;
    // These checks come before the month's length is asked for, since that needs a valid year and
    // month. A short year is taken literally: "26" is the year 26, not 2026.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    // A day past the month's end would roll into the next month: refused.
    if (*day > QDate(*year, *month, 1).daysInMonth()) return std::nullopt;
    // 29/2/2024 gets here because that February has 29 days; 29/2/2023 was refused against 28.
    return QDate(*year, *month, *day);
}
