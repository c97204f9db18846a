// What the chat list shows: which chats are listed, which of them a filter and a name search keep, their
// order, the threads view that folds several direct chats with one person under a person row, and the
// sections by chat type. Everything is recomputed on each rebuild of the list from the session's chats,
// its display preferences and the pane's own state; nothing here is stored.
//
// Row entries point at chats of the list they were built from: keep that list (a QList copy of the
// session's list shares its chats, so a later reload of the session leaves them in place) while the
// entries are in use. `ChatListContents` keeps it for its own entries.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <functional>
#include <variant>

#include "core/chat/models.h"

using ChatRefs = QList<const ChatInfo*>;

// The session's display preferences that shape the list.
struct ChatListPrefs {
    bool threadsView = false;
    bool threadsPrompt = false;  // the threads prompt has been answered
    bool groupByType = false;
    QSet<QString> typeFolds;  // the section keys the user has folded
};

// The pane's state that the list reads.
struct ChatListState {
    QString filter = QStringLiteral("all");
    QString query;  // the search field's text as typed; empty while the search is closed
    bool searching = false;
    QSet<qint64> expandedPeople;
    std::optional<qint64> selectedChatId;
    // The name search, given a chat and the lower-cased query; `chatMatchesName` when not set. A list that
    // searches on every keystroke may give one that keeps the chats' folded names between keystrokes.
    std::function<bool(const ChatInfo& chat, const QString& query)> matchesName;
};

// One chat as a row.
struct ChatEntry {
    const ChatInfo* chat = nullptr;
    bool selected = false;
};
// Several direct chats with one person, newest first; unfolded when the person is in `expandedPeople`,
// and then followed by a thread entry for each of the chats.
struct PersonEntry {
    qint64 userId = 0;
    QString name;
    ChatRefs chats;
    bool expanded = false;
};
// One chat of an unfolded person.
struct ThreadEntry {
    const ChatInfo* chat = nullptr;
    bool selected = false;
};
// The head of a type section; `chats` are all of the section's chats, shown or folded.
struct SectionHeader {
    QString key;
    QString heading;
    QString icon;  // "pin", "person", "group", "people", "family", "phone" or "note"
    ChatRefs chats;
    bool open = true;
};
using ChatRowEntry = std::variant<ChatEntry, PersonEntry, ThreadEntry, SectionHeader>;

// One type section of the sectioned list, in the order of the list.
struct ChatSection {
    QString key;
    QString heading;
    QString icon;
};
const QList<ChatSection>& chatSections();

// The filters in the order of their chips: key, chip label and the text shown when nothing is left.
struct ChatFilter {
    QString key;
    QString label;
    QString emptyText;
};
const QList<ChatFilter>& chatFilters();

// The section key of a chat: the first of "pinned", "notes", "people", "calls", "communities", "family",
// "groups" whose test holds.
QString chatTypeOf(const ChatInfo& chat);

// The chats that the list may show, without vault, left-behind and request chats, in their order; the
// request count (archived requests included) and the count of archived listed chats.
struct ListedChats {
    ChatRefs chats;
    int requestCount = 0;
    int archivedCount = 0;
};
ListedChats listedChats(const QList<ChatInfo>& chats);

// Whether the filter (an unknown key acts as "all") keeps the chat.
bool filterKeeps(const QString& filter, const ChatInfo& chat);
// The chip label of a filter; the archived chip carries the count when there is one.
QString filterLabel(const ChatFilter& filter, int archivedCount);

// The flat row entries of the chats: threads folded when the view is on, newest first, pinned chats ahead.
QList<ChatRowEntry> buildRows(const ChatRefs& chats, const ChatListPrefs& prefs, const ChatListState& state);
// The sectioned row entries of the filtered chats.
QList<ChatRowEntry> groupedRows(const ChatRefs& chats, const ChatListPrefs& prefs,
                                const ChatListState& state);
// Whether sections are in force: sectioning on, filter "all" and no query at all.
bool sectionsInForce(const ChatListPrefs& prefs, const ChatListState& state);

// True when two or more direct chats share the other person's user id.
bool anyoneWithThreads(const ChatRefs& chats);
// Whether the pane offers the threads view over the chats that the name search kept.
bool offerThreads(const ChatRefs& searched, const ChatListPrefs& prefs, const ChatListState& state);

// The chat to open for a person found by username: the first direct chat, not the notes chat, whose other
// person has exactly that username; none when a new chat has to be started with them.
std::optional<qint64> directChatWith(const QList<ChatInfo>& chats, const QString& username);

// The text shown when no row is left.
QString emptyText(const ChatListState& state);

// The whole list for one rebuild.
class ChatListContents {
public:
    ChatListContents(QList<ChatInfo> chats, const ChatListPrefs& prefs, const ChatListState& state);

    const QList<ChatRowEntry>& rows() const { return rows_; }
    int requestCount() const { return requestCount_; }
    int archivedCount() const { return archivedCount_; }
    bool threadsOffered() const { return threadsOffered_; }
    QString emptyText() const { return emptyText_; }

private:
    QList<ChatInfo> chats_;  // the chats the entries point at
    QList<ChatRowEntry> rows_;
    int requestCount_ = 0;
    int archivedCount_ = 0;
    bool threadsOffered_ = false;
    QString emptyText_;
};
