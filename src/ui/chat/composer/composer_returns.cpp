/*
 * Tidies by two patterns and finds the new caret by tidying the text before it on its own.
 */
#include "ui/chat/composer/composer_returns.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

const QRegularExpression& leadPattern() {
    static const QRegularExpression pattern(QStringLiteral("^\\s*"));
    return pattern;
}

const QRegularExpression& runPattern() {
    static const QRegularExpression pattern(QStringLiteral("(?:[ \\t]*\\n){4,}"));
    return pattern;
}

}  // namespace

QString ComposerReturns::tidy(const QString& text) {
    QString out = text;
    const QRegularExpressionMatch lead = leadPattern().match(out);
    if (lead.hasMatch() && lead.capturedLength() > 0) {
        QString kept = lead.captured();
        // Only the line breaks leave the leading whitespace: two breaks, a space and "hi" become a
        // space and "hi".
        kept.remove(u'\n');
        out = kept + out.mid(lead.capturedLength());
    }
    // Four or more breaks, blanks before them included, become three, which show as two empty
    // lines.
    out.replace(runPattern(), QStringLiteral("\n\n\n"));
    return out;
}

ComposerValue ComposerReturns::formatEditUpdate(const ComposerValue&, const ComposerValue& after) {
    const QString tidied = tidy(after.text);
    if (tidied == after.text) return after;
    const int length = int(after.text.size());
    const int caret =
        (after.base < 0 || after.extent < 0) ? length : std::clamp(after.extent, 0, length);
    // In "a", four breaks and "b", a caret at 5 moves to 4.
    const int moved = std::clamp(int(tidy(after.text.left(caret)).size()), 0, int(tidied.size()));
    return ComposerValue{tidied, moved, moved};
}
