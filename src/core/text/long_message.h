// Keeping very long message texts short: runs of blank lines fold into one, and past 20 lines or 1,500
// characters only the beginning shows until the reader asks for the rest.
#pragma once

#include <QString>
#include <optional>

namespace long_message {

inline constexpr int kMaxLines = 20;
inline constexpr int kMaxChars = 1500;

// Every run of three or more line breaks (each an optional "\r", a "\n" and the spaces or tabs after it)
// becomes exactly one blank line.
QString tidy(const QString& text);

// Where a tidied text is cut: at its maxLines-th line feed when that lies at maxChars or before, else at
// maxChars when the text is longer; nothing when the whole text shows.
std::optional<qsizetype> cutAt(const QString& text, int maxLines = kMaxLines, int maxChars = kMaxChars);

// The short form of a tidied text cut at a position: the beginning, trailing white space removed, and "…".
QString shortForm(const QString& text, qsizetype cut);

}  // namespace long_message
