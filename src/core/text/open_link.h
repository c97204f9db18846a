// Links in message text, found on the reader's side from the text alone: the link pattern, the trimming of
// trailing punctuation, the address a link opens, and the runs of a text with its markup and its links.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "core/text/formatted_text.h"

namespace open_link {

// "http://", "https://", "www." or "mailto:" (any case) up to the first white space, "<", ">" or '"'.
const QRegularExpression& linkPattern();

// The shortest link, after trimming.
inline constexpr int kShortestLink = 9;

// The text without the trailing characters that never end a link: ) . , ; : ! ? ' " ] }
QString trimLink(QString text);

// Every match of the link pattern, trimmed, of at least kShortestLink characters, in order (duplicates kept).
QStringList linksIn(const QString& text);

// The address a link opens: "www." gets "https://" in front; a mail link needs "@" in its path, a web link
// a host; other schemes and text that does not parse give nothing.
std::optional<QUrl> linkUri(const QString& text);

// The address handed to the mail program: the recipients, subject and body are kept, every other field
// of the query (attachments above all) is dropped.
QUrl mailtoForLaunch(const QUrl& address);

// The runs of a message text: its markup (formatted_text::formattedSpans) first, then, inside each run, its
// links as runs of their own in the primary colour, underlined, carrying the link; punctuation trimmed off a
// link stays plain text.
QList<TextRun> linkedSpans(const QString& text, const TextStyle& base = {});

// The runs of one piece of text in one style with its links split out (the second step above).
QList<TextRun> withLinks(const QString& text, const TextStyle& style);

}  // namespace open_link
