// Time texts of shared locations.
#pragma once

#include <QDateTime>
#include <QString>

// How long ago a location was seen: "just now", "N min ago" (in fives from half an hour), "N h ago",
// "yesterday" or the day and month.
QString agoLabel(const QDateTime& time);
// The day of the month and the three-letter English month ("19 Mar").
QString dayMonthText(const QDateTime& time);
