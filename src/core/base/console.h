// Console lines of background jobs ("<area>: <text>") and tasks started without waiting.
// Texts printed here are error descriptions and counts, never secrets.
#pragma once

#include <QString>
#include <QCoro/QCoroTask>
#include <exception>

// Prints "<area>: <text>" on stderr.
void consoleLine(const char* area, const QString& text);
// The text of a failure for a console line: ApiException's text form, else what().
QString errorText(const std::exception& error);
// Awaits a task started without waiting and prints its failure under the area; a null area drops it.
QCoro::Task<void> runDetached(QCoro::Task<void> task, const char* area);
