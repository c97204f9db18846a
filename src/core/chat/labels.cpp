/*
 * Turns times, byte counts and names into short texts and colours, and reads ISO-8601 times.
 * Server values enter through serverTime, which settles the zone before parsing. timeLabel picks
 * between clock, day and date, clockLabel gives the clock alone, and whenLabel joins the two.
 * Sizes are rounded in whole numbers, without floating point.
 */
#include "core/chat/labels.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>

#include "core/base/clock.h"

namespace {

// Indexed by QDate::dayOfWeek() - 1, and Qt counts Monday as 1, so Monday must stay first.
const std::array<const char*, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Both the order and the number of entries decide which colour a name gets, so changing either one
// recolours existing names.
const std::array<quint32, 8> kPalette = {0xFF8A4B2A, 0xFF2D5B8A, 0xFF3B3486, 0xFF1F7A6B,
                                         0xFF7A2D5B, 0xFF5B6B1F, 0xFF8A2D2D, 0xFF2D6B8A};

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString dateLabel(const QDate& date) {
    return twoDigits(date.day()) + u'/' + twoDigits(date.month()) + u'/' + QString::number(date.year() % 100);
}

// n / unit rounded to the nearest, halves up; n is not negative.
qint64 roundedQuotient(qint64 n, qint64 unit) {
    // With unit 1000, 1499 gives 1 + 0 because 998 is below 1000, and 1500 gives 1 + 1.
    return n / unit + (n % unit * 2 >= unit ? 1 : 0);
}

QString tenthsText(qint64 tenths) {
    return QString::number(tenths / 10) + u'.' + QString::number(tenths % 10);
}

// Whether a server time names its zone: "Z" or a numeric offset such as "+02:00" or "-0530".
bool hasZone(const QString& text) {
    static const QRegularExpression offset(QStringLiteral(R"([+-]\d\d:?\d\d$)"));
    return text.endsWith(u'Z') || offset.match(text).hasMatch();
}

}  // namespace

std::optional<QDateTime> parseIsoTime(const QString& text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return time;
}

std::optional<QDateTime> parseUtcTime(const QString& text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // This relabels the same clock reading as UTC and does not convert it: a bare 09:00 was parsed
    // as local time and becomes 09:00 UTC.
    if (!hasZone(text)) time.setTimeSpec(Qt::UTC);
    return time;
}

QString timeLabel(const std::optional<QDateTime>& time) {
    if (!time || !time->isValid()) return {};
    const QDate date = time->toLocalTime().date();
    const QDate today = Clock::now().date();
    if (date == today) return clockLabel(*time);
    // Calendar days, so a daylight-saving change in between does not shift the label.
    const qint64 days = date.daysTo(today);
    if (days == 1) return QStringLiteral("Yesterday");
    // At seven days the weekday would be the same as today's, so from there on the date is shown.
    if (days < 7) return QString::fromLatin1(kWeekdays[date.dayOfWeek() - 1]);
    return dateLabel(date);
}

QString clockLabel(const QDateTime& time) {
    if (!time.isValid()) return {};
    const QTime clock = time.toLocalTime().time();
    return twoDigits(clock.hour()) + u':' + twoDigits(clock.minute());
}

QString whenLabel(const QDateTime& time) {
    const QString day = timeLabel(time);
    const QString clock = clockLabel(time);
    // The two texts are equal when timeLabel itself fell back to the clock, or when the time is
    // invalid and both are empty.
    return day == clock ? clock : day + u' ' + clock;
}

std::optional<QDateTime> serverTime(const Json& value) {
    if (value.is_null()) return std::nullopt;
    QString text = json::text(value).trimmed();
    const qsizetype blank = text.indexOf(u' ');
    // The blank between date and time becomes the ISO separator; only the first one is replaced.
    if (blank >= 0) text[blank] = u'T';
    if (text.isEmpty()) return std::nullopt;
    // The zone must be added before parsing, since parseIsoTime takes a bare time as local.
    if (!hasZone(text)) text += u'Z';
    auto time = parseIsoTime(text);
    if (!time) return std::nullopt;
    return time->toLocalTime();
}

QString sizeLabel(qint64 bytes) {
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1000000) return QString::number(roundedQuotient(bytes, 1000)) + QStringLiteral(" KB");
    // Counted in tenths of a megabyte: 1,550,000 bytes give 15 with a remainder of 50,000, which
    // rounds up to 16 and reads "1.6 MB".
    if (bytes < 1000000000) return tenthsText(roundedQuotient(bytes, 100000)) + QStringLiteral(" MB");
    // Only an exact multiple loses its decimal: 2,000,000,000 gives "2 GB", but 2,000,000,001
    // gives "2.0 GB".
    if (bytes % 1000000000 == 0) return QString::number(bytes / 1000000000) + QStringLiteral(" GB");
    return tenthsText(roundedQuotient(bytes, 100000000)) + QStringLiteral(" GB");
}

quint32 colourFor(const QString& text) {
    quint32 hash = 0;
    // Wrapping in 32 bits keeps the low 31 bits the same as exact arithmetic would.
    for (QChar unit : text) hash = (hash * 31 + unit.unicode()) & 0x7FFFFFFF;
    // For "AB" the hash is 65 * 31 + 66 = 2081, and 2081 % 8 = 1 picks the second colour.
    return kPalette[hash % kPalette.size()];
}

QString initialsOf(const QString& name) {
    const QString trimmed = QString(name).remove(u'@').trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("?");
    static const QRegularExpression separators(QStringLiteral(R"([\s._]+)"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    const QStringList parts = trimmed.split(separators, Qt::SkipEmptyParts);
    // A single word gives its first two characters, so "anna" becomes "AN", while "anna.lee"
    // becomes "AL".
    if (parts.size() < 2) return trimmed.left(2).toUpper();
    return (parts[0].left(1) + parts[1].left(1)).toUpper();
}
