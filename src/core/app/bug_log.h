// The process-wide bug log: the last 40 short lines about things that went wrong, each prefixed with the
// local time of day. Nothing is written to disk; bug reports send the lines on request.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

class BugLog {
public:
    static constexpr int kMaxLines = 40;
    static constexpr int kMaxText = 400;

    // Appends "HH:MM:SS <text>"; a text over 400 UTF-16 units is cut to 400 and "…". Never fails.
    static void add(const QString& text);
    // A copy of the lines, oldest first.
    static QStringList recent();
    // Empties the ring; for tests, which share one process.
    static void clearForTests();

    // Awaits a task nobody waits for; a failure becomes the line "Uncaught: <error>" and is also printed,
    // since no handler takes it.
    static QCoro::Task<void> runUncaught(QCoro::Task<void> task);
};
