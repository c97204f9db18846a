// Text with the message markup (quote and bullet lines, bold, italic, struck-through and monospaced
// words, @mentions) drawn in a base font and colour: the element channel posts and the text under a
// channel poll show their text with. The markers are not shown; mentions only look different.
#pragma once

#include <QString>

#include "ui/kit/drawn_text.h"

class FormattedText : public DrawnText {
    Q_OBJECT
public:
    FormattedText(const QString& text, const QFont& font, ColorFn colour = {}, QWidget* parent = nullptr);

    // The text as written, markers included.
    const QString& source() const { return m_source; }

private:
    QString m_source;
};
