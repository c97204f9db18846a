// A count with its noun, singular for one: "1 part", "2 parts", "0 parts".
#pragma once

#include <QString>

inline QString countText(qint64 count, const QString& one, const QString& many) {
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}
