/*
 * Parses marked-up text into runs for one wrapping paragraph; without a colour, the base class's
 * ink stays.
 */
#include "ui/kit/formatted_text.h"

#include "core/text/formatted_text.h"

FormattedText::FormattedText(const QString& text, const QFont& font, ColorFn colour, QWidget* parent)
    : DrawnText({DrawnParagraph{.runs = formatted_text::formattedSpans(text), .font = font}}, true, parent),
      m_source(text) {
    if (colour) setInk(std::move(colour));
}
