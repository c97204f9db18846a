// Searching the open chat's loaded messages for a piece of text: the hit list (newest first), the count
// the bar shows, and the search bar that takes the place of the chat's name and actions in the top bar
// (the field, the count, "Older match", "Newer match" and "Close search").
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"

class GlyphButton;
class TextField;
class TextLabel;

namespace chat_search {

// The ids of the messages whose text holds the query (trimmed, any letter case), newest first; none for
// an empty query. Deleted messages never match; only the message text is searched.
QStringList hits(const QList<Msg>& messages, const std::optional<QString>& search);
// The current index: `hit` held between 0 and count - 1 (0 without hits).
int clamp(int hit, qsizetype count);
// The count's text: "No matches", or the current index + 1, " of " and the number of hits.
QString countText(int hit, qsizetype count);

}  // namespace chat_search

// What the search bar shows, worked out by the screen at each rebuild.
struct SearchBarContent {
    QString count;  // empty: no count
    bool older = false;
    bool newer = false;
};

class SearchBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchBar(QWidget* parent = nullptr);

    void setContent(const SearchBarContent& content);
    // Empties the field without telling anyone (each opening starts empty).
    void clear();
    TextField* field() const { return m_field; }
    TextLabel* count() const { return m_count; }
    GlyphButton* olderButton() const { return m_older; }
    GlyphButton* newerButton() const { return m_newer; }
    GlyphButton* closeButton() const { return m_close; }

signals:
    void edited(const QString& text);
    void submitted();
    // +1 for the next older hit, -1 for the next newer one.
    void step(int step);
    void closed();

private:
    TextField* m_field;
    TextLabel* m_count;
    GlyphButton* m_older;
    GlyphButton* m_newer;
    GlyphButton* m_close;
    bool m_quiet = false;
};
