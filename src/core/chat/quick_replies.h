// Quick replies: messages the user sends often, each saved under a short word. The list belongs to the
// account and lives whole in meta "quick_replies" of its store as [{"s": shortcut, "t": text}, ...];
// nothing of it goes to the server. Typing "/" and the start of a word in a chat offers the matches.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "core/base/json.h"

class LocalStore;

struct QuickReply {
    QString shortcut;  // not empty
    QString text;      // not empty

    // An entry from a stored element: only an object whose "s" and "t" are both non-empty texts.
    static std::optional<QuickReply> fromMap(const Json& element);
    Json toMap() const;
    bool operator==(const QuickReply&) const = default;
};

class QuickReplies {
public:
    static constexpr const char* kMetaKey = "quick_replies";
    static constexpr int kMaxEntries = 50;
    static constexpr int kMaxShortcut = 24;
    static constexpr int kMaxText = 1000;
    static constexpr int kMaxMatches = 5;

    QuickReplies() = delete;

    // The stored list; elements that are not entries are skipped, anything but a list gives none.
    static QCoro::Task<QList<QuickReply>> load(LocalStore& store);
    // Writes the list whole (an empty list deletes the key).
    static QCoro::Task<void> save(LocalStore& store, QList<QuickReply> replies);
    // The whole text matches ^[A-Za-z0-9_-]{1,24}$.
    static bool validShortcut(const QString& text);
    // The word after a leading "/" when the whole text is "/" and up to 24 shortcut characters, else none.
    static std::optional<QString> query(const QString& textBeforeCaret);
    // Entries whose shortcut begins with the word, then (for a word) those whose text contains it; case is
    // ignored, list order kept, at most 5.
    static QList<QuickReply> matching(const QList<QuickReply>& replies, const QString& word);
};
