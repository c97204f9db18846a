// The emoji shortcodes the composer completes after ":" and two or more letters: a fixed, ordered table
// of shortcodes and the emoji each stands for (several shortcodes may share one emoji), and the lookup
// that suggests at most 8 of them for what was typed.
#pragma once

#include <QList>
#include <QString>
#include <utility>

namespace emoji_names {

struct Entry {
    QString code;
    QString emoji;
    bool operator==(const Entry&) const = default;
};

// The whole table in its order.
const QList<Entry>& table();

// Suggestions for the query (case ignored, at least 2 characters): shortcodes that start with it, then
// shortcodes that contain it, in table order, each emoji once (named by its first shortcode), at most 8.
QList<Entry> emojiFor(const QString& query);

}  // namespace emoji_names
