// The sheet that asks how long to pin a message.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <utility>

class QWidget;

// The pin lengths in the order offered: 24 hours, 7 days, 30 days.
const QList<std::pair<QString, std::chrono::seconds>>& pinLengths();

// "Pin for…" with one row per length (keyed "pin-for-" and the hours); the chosen length, or none when
// the sheet was dismissed.
QCoro::Task<std::optional<std::chrono::seconds>> pinFor(QWidget* context);
