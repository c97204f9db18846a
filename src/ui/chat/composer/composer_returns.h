// The composer's tidying of what the user types or pastes: no line breaks at the very start (spaces
// there stay) and never more than two empty lines in a row, with the caret kept after the same
// character. Text the program puts into the composer is not tidied.
#pragma once

#include <QString>

// A text with its selection: `base` is the fixed end, `extent` the moving end (the caret); -1 when the
// selection is not valid.
struct ComposerValue {
    QString text;
    int base = -1;
    int extent = -1;
    bool operator==(const ComposerValue&) const = default;
};

class ComposerReturns {
public:
    static QString tidy(const QString& text);
    // The value the field takes after the user changed `before` into `after`.
    static ComposerValue formatEditUpdate(const ComposerValue& before, const ComposerValue& after);
};
