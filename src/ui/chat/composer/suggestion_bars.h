// The bars above the composer that complete what is being typed: emoji after ":" and two or more
// letters, and people to mention after "@" in group chats (quick replies after a leading "/" have the
// composer's own bar, and hide these). Each is driven by a query taken from the text before the caret;
// the queries exclude one another, so at most one bar shows. Picking an item rewrites the composer's text.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class ChatScreen;
class Composer;
class QHBoxLayout;
class QScrollArea;

namespace suggestions {

// The text before the caret: up to a valid collapsed selection (held within the text), else all of it.
QString beforeCaret(const QString& text, int start, int end);
// The shortcode after a ":" that starts the text or follows white space, 2 or more characters long.
std::optional<QString> emojiQuery(const QString& before);
// The name after an "@" that starts the text or follows white space; none in direct and notes chats.
std::optional<QString> mentionQuery(const ChatInfo& chat, const QString& before);

// A rewritten composer text and where its caret goes.
struct Edit {
    QString text;
    int caret = 0;
    bool operator==(const Edit&) const = default;
};
// The colon and the typed shortcode before the caret become the emoji and a space.
std::optional<Edit> pickEmoji(const QString& text, int start, int end, const QString& query, const QString& emoji);
// The text from the last "@" before the caret becomes "@", the name and a space.
std::optional<Edit> putMention(const QString& text, int start, int end, const QString& name);

// The mention bar's offer: "@everyone" for owners and admins, and up to 8 members.
struct MentionChoice {
    QString username;
    QString name;   // the member's shown name (for the avatar)
    QString label;  // "Display @user" or "@user"
    bool operator==(const MentionChoice&) const = default;
};
struct MentionOffer {
    bool everyone = false;
    QList<MentionChoice> members;
    bool operator==(const MentionOffer&) const = default;
};
MentionOffer mentionsFor(const ChatInfo& chat, const QString& query);

}  // namespace suggestions

class SuggestionBars : public QWidget {
    Q_OBJECT
public:
    explicit SuggestionBars(ChatScreen* screen, QWidget* parent = nullptr);

    // Works the queries out again from the composer and shows the bar that has one.
    void refresh();
    // The strip on show ("emoji-suggestions", "mention-suggestions" or the quick replies' bar), or none.
    QWidget* strip() const { return m_strip; }

private:
    Composer* composer() const;
    void show(QWidget* strip);
    QWidget* emojiStrip(const QString& query);
    QWidget* mentionStrip(const ChatInfo& chat, const QString& query);
    void apply(const suggestions::Edit& edit);

    QPointer<ChatScreen> m_screen;
    QPointer<QWidget> m_strip;
    QString m_key;
};
