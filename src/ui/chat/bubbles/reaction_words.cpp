/*
 * Counts a message's reactions once in countsOf and words the result twice, as a short chip text
 * and as a spoken sentence. Both take order and totals from the same list, so they agree.
 */
#include "ui/chat/bubbles/reaction_words.h"

#include <QList>
#include <QStringList>
#include <utility>

namespace {

// Each distinct emoji with its count, in the order of first occurrence; empty entries count for nothing.
QList<std::pair<QString, int>> countsOf(const OrderedMap<QString>& reactions) {
    QList<std::pair<QString, int>> counts;
    for (const auto& [reactor, emoji] : reactions) {
        if (emoji.isEmpty()) continue;
        // A linear search through the list built so far keeps first-occurrence order, which a hash
        // would lose: 👍 ❤️ 👍 gives 👍 2, then ❤️ 1.
        auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == emoji; });
        if (found == counts.end())
            counts.append({emoji, 1});
        else
            ++found->second;
    }
    return counts;
}

}  // namespace

QString reactionSummary(const OrderedMap<QString>& reactions) {
    QStringList pieces;
    for (const auto& [emoji, count] : countsOf(reactions))
        pieces << (count > 1 ? emoji + QString::number(count) : emoji);
    return pieces.join(u' ');
}

QString reactionWords(const OrderedMap<QString>& reactions, const std::optional<QString>& mine) {
    QStringList pieces;
    for (const auto& [emoji, count] : countsOf(reactions)) pieces << emoji + u' ' + QString::number(count);
    QString words = QStringLiteral("Reactions: ") + pieces.join(QStringLiteral(", "));
    // An empty emoji counts as no reaction here too, matching countsOf.
    if (mine && !mine->isEmpty()) words += QStringLiteral(". Yours: ") + *mine;
    return words;
}
