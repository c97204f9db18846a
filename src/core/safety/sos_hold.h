// How long the hold-to-panic button must be held, process-wide.
#pragma once

#include <QString>
#include <chrono>

class SosHold {
public:
    static constexpr int kDefault = 3;

    // A whole number of seconds from 1 to 5, otherwise 3.
    static int fromText(const QString& text) {
        bool ok = false;
        const int value = text.trimmed() == text ? text.toInt(&ok) : 0;
        return ok && value >= 1 && value <= 5 ? value : kDefault;
    }

    static int seconds() { return seconds_; }
    static std::chrono::seconds duration() { return std::chrono::seconds(seconds_); }
    // "1 second", "3 seconds".
    static QString words(qint64 seconds) {
        return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
    }
    static QString words() { return words(seconds_); }
    static void setSeconds(int seconds) { seconds_ = seconds; }

private:
    static inline int seconds_ = kDefault;
};
