// The one-line texts the chat list and notifications show for a message row.
#pragma once

#include <QString>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

namespace lines {

// The preview of a row by its kind ("🔒 Encrypted message" for a row that did not open).
QString previewOf(const QString& kind, const Json& row);
// The chat-list line: the preview, "You: " + preview, or the sender's name + ": " + preview.
QString listLine(const std::optional<ChatInfo>& chat, const QString& kind, const Json& row);
// The line of a system ping: the sender's name, a space and the line; or the line alone.
QString pingLine(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                 const QString& line);
// True when the text mentions `username` ("@name", any letter case, standing as a word).
bool mentions(const QString& text, const QString& username);
// Whether a row concerns me: a mention of me (or of everyone, when that counts) in a text, or a reply to
// one of my messages.
bool highlight(const QString& kind, const Json& row, bool everyoneCounts, const QString& myUsername,
               std::optional<qint64> myMemberId);

}  // namespace lines
