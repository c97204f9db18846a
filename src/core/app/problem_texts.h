// Texts that describe a problem stay on screen until the user closes them: the texts made from failures,
// and every text that says something went wrong.
#pragma once

#include <QString>
#include <exception>

namespace problems {

constexpr int kRemembered = 20;

// What the user sees of a failure: the server's user-facing text for an API failure, else the failure's
// own text. The text is marked important.
QString errorText(const std::exception& failure);
// Remembers the text as a problem (the newest of at most 20) and returns it.
QString markImportant(const QString& text);
// Whether the text was marked, or contains one of the problem words.
bool isImportant(const QString& text);

void forgetForTests();

}  // namespace problems
