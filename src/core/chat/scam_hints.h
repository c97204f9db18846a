// Whether a message from someone unknown reads like the start of a scam: a link, or talk of money, codes
// or passwords.
#pragma once

#include <QString>

namespace scam_hints {

// False for the empty text; true when the text holds a web address or a money, code or password word.
// Letter case is ignored, and a word edge is one between an ASCII letter, digit or underscore and any
// other character.
bool looksRisky(const QString& text);

}  // namespace scam_hints
