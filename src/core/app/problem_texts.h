// Texts that describe a problem stay on screen until the user closes them: the texts made from failures,
// and every text that says something went wrong.
#pragma once

#include <QString>
#include <exception>

class ApiException;

namespace problems {

constexpr int kRemembered = 20;

// What the user sees of a failure: the server's user-facing text for an API failure, else the failure's
// own text. The text is marked important.
QString errorText(const std::exception& failure);
// The user's words for an API failure: the server's reason when it gave one, else what the status means
// and what to do; never a bare status code.
QString apiText(const ApiException& failure);
// The text without an exception's class name or a bare status code ("(503)", "HTTP 404").
QString withoutCodes(const QString& text);
// Remembers the text as a problem (the newest of at most 20) and returns it.
QString markImportant(const QString& text);
// Whether the text was marked, or contains one of the problem words.
bool isImportant(const QString& text);

void forgetForTests();

}  // namespace problems
