// What a screen shows of a failure: what failed, in the screen's words, then why and what to do.
#pragma once

#include <QString>
#include <exception>

// "<what failed> <why, and what to do>", e.g. "Couldn't load the channel. The server isn't available right
// now. Try again in a moment." Never an exception's class name or a bare status code. The text is marked
// as a problem, so a toast of it stays until closed.
QString failureText(const QString& whatFailed, const std::exception& failure);
