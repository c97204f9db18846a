// The safety code that two people compare to check each other's device keys.
#pragma once

#include <QMap>
#include <QString>

// 60 decimal digits in 12 groups of five separated by blanks (71 characters), computed from the devices
// in ascending id order, so both sides get the same text from the same set of devices and keys.
QString safetyCode(const QMap<qint64, QString>& identityKeys);
