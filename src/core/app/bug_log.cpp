/*
 * Keeps recent problems in one in-memory list shared by the whole process. Code adds lines
 * directly, or wraps a task in runUncaught(), which turns its failure into a line.
 */
#include "core/app/bug_log.h"

#include <cstdio>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"

namespace {

QStringList& lines() {
    static QStringList ring;
    return ring;
}

}  // namespace

void BugLog::add(const QString& text) {
    QString cut = text;
    if (cut.size() > kMaxText) cut = cut.left(kMaxText) + QChar(0x2026);
    // Appending first and trimming from the front drops the oldest line: the 41st pushes out the
    // first.
    lines().append(Clock::now().toString(QStringLiteral("HH:mm:ss")) + u' ' + cut);
    while (lines().size() > kMaxLines) lines().removeFirst();
}

QStringList BugLog::recent() { return lines(); }

void BugLog::clearForTests() { lines().clear(); }

QCoro::Task<void> BugLog::runUncaught(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        const QString text = errorText(error);
        add(QStringLiteral("Uncaught: ") + text);
        std::fprintf(stderr, "Uncaught: %s\n", text.toLocal8Bit().constData());
    } catch (...) {
        add(QStringLiteral("Uncaught: unknown error"));
        std::fprintf(stderr, "Uncaught: unknown error\n");
    }
}
