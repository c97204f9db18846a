/*
 * Folds blank lines and shortens long texts: tidy comes first, cutAt then finds a position in its
 * result, and shortForm cuts there.
 */
#include "core/text/long_message.h"

#include <QRegularExpression>

namespace long_message {

QString tidy(const QString& text) {
    static const QRegularExpression breaks(QStringLiteral("(\\r?\\n[ \\t]*){3,}"));
    QString tidied = text;
    tidied.replace(breaks, QStringLiteral("\n\n"));
    return tidied;
}

std::optional<qsizetype> cutAt(const QString& text, int maxLines, int maxChars) {
    int feeds = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // With maxLines 2, "a\nb\nc" is cut at 3, the second line feed, so two lines show.
        if (text[i] == u'\n' && ++feeds == maxLines) return i;
        if (i == maxChars) return i;
    }
    return std::nullopt;
}

QString shortForm(const QString& text, qsizetype cut) {
    QString start = text.left(cut);
    while (!start.isEmpty() && start.back().isSpace()) start.chop(1);
    return start + QStringLiteral("…");
}

}  // namespace long_message
