// The payload map: the one JSON object that carries a message, control or signal inside a chat, and the
// message rows that sending writes for it. Pure functions, no I/O.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/base/json.h"
#include "core/chat/models.h"

namespace payload {

// Quoted bodies are cut to this many characters.
constexpr qsizetype kQuoteLength = 120;

// The kind of a payload: "t", or "text" when it is missing.
QString kindOf(const Json& payload);
// A time as the payload's "ts" form: ISO-8601 in UTC with milliseconds and a trailing "Z".
QString isoUtc(const QDateTime& time);

// {"t": "text", "b": text}.
Json text(const QString& body);
// The reply map of a message being replied to: {"id", "b" (cut to 120 characters), "from" (may be null)}.
Json replyTo(const Msg& message);
Json poll(const QString& question, const QStringList& options, bool anonymous, bool multi);
// An event with the fixed options; `callKind` is "voice" or "video" for an event that is a call.
Json event(const QString& title, const QDateTime& start, const std::optional<QString>& callKind,
           const std::optional<QString>& place);
Json contact(const QString& username, const QString& displayName);
Json sticker(const QString& name);
// A system line; `ping` adds "ping": true, `places` (when given) goes under "fp".
Json system(const QString& line, bool ping, const std::optional<Json>& places);
// A live location; "moved" is left out when there is no time of the last move.
Json location(double latitude, double longitude, const std::optional<QDateTime>& moved, const QString& p,
              double accuracy);

// The row shown while the message is on its way: status 0, "pending" and the whole payload.
Json pendingRow(const QString& id, qint64 chatId, const Json& payload);
// What the stored row takes from the payload (kind, body, media, reply, poll, ...) and its "at".
Json rowContent(const Json& payload);

// "pending-" + microseconds since the epoch + "-" + a process-wide sequence number + 4 lowercase hex
// digits of two random bytes. The sequence number grows by one with each id.
QString newTempId();

}  // namespace payload
