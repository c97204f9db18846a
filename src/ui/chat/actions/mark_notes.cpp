/*
 * Builds the short texts shown after pinning or starring; a count of one or less gives the bare
 * word, without a number.
 */
#include "ui/chat/actions/mark_notes.h"

QString pinNote(bool pinned, int count, std::optional<std::chrono::seconds> duration) {
    QString text = count <= 1 ? (pinned ? QStringLiteral("Pinned") : QStringLiteral("Unpinned"))
                              : QString::number(count) + QStringLiteral(" messages ") +
                                    (pinned ? QStringLiteral("pinned") : QStringLiteral("unpinned"));
    if (pinned && duration) {
        // Whole hours, rounded down: 604,800 s is 168 hours and gives " for 7 days", 90,000 s
        // gives " for 25 hours". Exactly 86,400 s stays " for 24 hours", since days need more than
        // 24.
        const qint64 hours = duration->count() / 3600;
        if (hours > 24 && hours % 24 == 0)
            text += QStringLiteral(" for ") + QString::number(hours / 24) + QStringLiteral(" days");
        else
            text += QStringLiteral(" for ") + QString::number(hours) + QStringLiteral(" hour") +
                    (hours == 1 ? QString() : QStringLiteral("s"));
    }
    return text;
}

QString starNote(bool starred, int count) {
    if (count <= 1) return starred ? QStringLiteral("Starred") : QStringLiteral("Unstarred");
    return QString::number(count) + QStringLiteral(" messages ") +
           (starred ? QStringLiteral("starred") : QStringLiteral("unstarred"));
}
