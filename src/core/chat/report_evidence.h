// The evidence a report carries: the reported message with the messages just before it, each as one line
// in report words.
#pragma once

#include <vector>

#include "core/base/json.h"
#include "core/chat/models.h"

// The reported message and at most `before` messages ahead of it, in order, from the chat's rows (oldest
// first); system lines and call-log rows never count. Empty when the message is not among the rows.
std::vector<Json> reportWindow(const std::vector<Json>& rows, const QString& reportedId, qsizetype before);

// One evidence entry {"message_id", "text", "sent_at", "mine": true | "member_id", "reported": true}: the
// text is "(deleted)", "(couldn't be opened)", or the trimmed body after the kind in parentheses for kinds
// other than text, cut to 4,000 characters.
Json evidenceLine(const Msg& message, bool reported);
