// Accent- and case-insensitive matching of a search text against all the names of a chat.
#pragma once

#include <QString>
#include <functional>

class ChatInfo;

// Lower-cases the text, replaces accented Latin letters by their plain forms ("ß" by "ss", "æ" by "ae",
// "œ" by "oe") and trims it.
QString foldName(const QString& text);

// Hands the chat's names to visit one at a time, in a fixed order, until visit returns true; true when it
// did. The order: the chat's name, the person's name, the row's "title", the display name and username of
// "other" and then "from", then each member's display name, username and nickname (absent ones as "").
bool chatNames(const ChatInfo& chat, const std::function<bool(const QString& name)>& visit);

// True when the search text (without "@", folded) is empty or found in one of the chat's names (likewise
// without "@" and folded).
bool chatMatchesName(const ChatInfo& chat, const QString& search);
