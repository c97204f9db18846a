// Names of days for headers and lists: "Today", "Yesterday", or the date.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// "Today", "Yesterday" (the calendar day before now's), or "d/m/yyyy" without leading zeros. Calendar days
// are compared, so a daylight-saving change between the two does not shift the answer.
QString dayLabel(const QDateTime& time, std::optional<QDateTime> now = std::nullopt);
// dayLabel against the clock's now; a date reads "5 January", with " 2025" when not of the current year.
QString dayWords(const QDateTime& time);
