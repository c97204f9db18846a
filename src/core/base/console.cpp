/*
 * Writes background messages to stderr and turns exceptions into text; runDetached uses both so
 * that a std::exception ends there instead of leaving a task nobody awaits.
 */
#include "core/base/console.h"

#include <cstdio>

#include "core/net/api.h"

void consoleLine(const char* area, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", area, text.toLocal8Bit().constData());
}

QString errorText(const std::exception& error) {
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) return api->toString();
    return QString::fromUtf8(error.what());
}

QCoro::Task<void> runDetached(QCoro::Task<void> task, const char* area) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        if (area) consoleLine(area, errorText(error));
    }
}
