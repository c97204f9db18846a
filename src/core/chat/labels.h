// Short texts that screens show for times, sizes and names.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "core/base/json.h"

// A time in the chat list or under a message: "HH:mm" today, "Yesterday", a short weekday within the last
// week, else "dd/MM/" and the year modulo 100. Nothing (or an invalid time) gives the empty text.
QString timeLabel(const std::optional<QDateTime>& time);
// "HH:mm" in local time.
QString clockLabel(const QDateTime& time);
// The clock alone today; else the day label and the clock ("Yesterday 09:05").
QString whenLabel(const QDateTime& time);
// A time the server wrote, in local time. Times without a zone are UTC; a null value, an empty text or an
// unparsable one gives nothing.
std::optional<QDateTime> serverTime(const Json& value);
// A byte count in decimal units: "999 B", "1 KB", "1.5 MB", "2 GB", "2.5 GB".
QString sizeLabel(qint64 bytes);
// The ARGB colour of a name; the same name gets the same colour on every device.
quint32 colourFor(const QString& text);
// One or two upper-case letters for an avatar; "?" when the name has none.
QString initialsOf(const QString& name);

// ISO-8601 text as written (a time without a zone is local time); nothing when it does not parse.
std::optional<QDateTime> parseIsoTime(const QString& text);
// ISO-8601 text from the server or a peer: a time without a zone is UTC; nothing when it does not parse.
std::optional<QDateTime> parseUtcTime(const QString& text);
