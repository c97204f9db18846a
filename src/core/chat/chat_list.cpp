/*
 * Turns the chats and the view settings into one flat list of rows. ChatListContents drives it:
 * listedChats drops and counts chats, the filter and the name search narrow them, and either
 * groupedRows or buildRows lays them out, the former calling the latter for each open section.
 * Chats are passed along as pointers into the list that ChatListContents owns, so the rows hold
 * only as long as that list stays alive and unchanged.
 */
#include "core/chat/chat_list.h"

#include <QHash>
#include <algorithm>

#include "core/base/json.h"
#include "core/chat/name_search.h"

namespace {

const QString kAll = QStringLiteral("all");
const QString kArchived = QStringLiteral("archived");

// The time a chat sorts by: its last activity, or 1 January 2000 at midnight when it has none.
QDateTime sortTime(const ChatInfo& chat) {
    // An invalid time counts as none too, so such chats sink below those with later activity
    // instead of comparing unpredictably.
    static const QDateTime floor(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
    const std::optional<QDateTime> at = chat.lastAt();
    return at && at->isValid() ? *at : floor;
}

// The other person's user id of a direct chat that the threads view may fold, or none.
std::optional<qint64> threadPerson(const ChatInfo& chat) {
    if (!chat.isDirect()) return std::nullopt;
    const std::optional<Json> other = chat.other();
    if (!other) return std::nullopt;
    return json::optInt(*other, "user_id");
}

bool selected(const ChatInfo& chat, const ChatListState& state) {
    return state.selectedChatId && chat.id() == state.selectedChatId;
}

// A row entry with the time it sorts by.
struct Timed {
    // For a person this is the time of their newest chat.
    QDateTime at;
    ChatRowEntry entry;
    QList<ChatRowEntry> threads;  // the thread entries that follow an unfolded person
};

}  // namespace

// The order here is the order on screen. The keys must cover what chatTypeOf returns: groupedRows
// walks this list, so a chat with another key would appear in no row.
const QList<ChatSection>& chatSections() {
    static const QList<ChatSection> sections = {
        {QStringLiteral("pinned"), QStringLiteral("Pinned"), QStringLiteral("pin")},
        {QStringLiteral("people"), QStringLiteral("People"), QStringLiteral("person")},
        {QStringLiteral("groups"), QStringLiteral("Groups"), QStringLiteral("group")},
        {QStringLiteral("communities"), QStringLiteral("Communities and announcements"),
         QStringLiteral("people")},
        {QStringLiteral("family"), QStringLiteral("Family"), QStringLiteral("family")},
        {QStringLiteral("calls"), QStringLiteral("Call links"), QStringLiteral("phone")},
        {QStringLiteral("notes"), QStringLiteral("Notes to self"), QStringLiteral("note")},
    };
    return sections;
}

// The keys are the ones filterKeeps tests. The first entry also supplies the empty text for an
// unknown filter.
const QList<ChatFilter>& chatFilters() {
    static const QList<ChatFilter> filters = {
        {kAll, QStringLiteral("All"),
         QStringLiteral("No chats yet. Click the pencil to start one, or pick \"Just me\" there for notes to "
                        "yourself.")},
        {QStringLiteral("unread"), QStringLiteral("Unread"), QStringLiteral("No unread chats.")},
        {QStringLiteral("favs"), QStringLiteral("Favourites"),
         QStringLiteral("No favourites yet. Right-click a chat to add it.")},
        {QStringLiteral("groups"), QStringLiteral("Groups"),
         QStringLiteral("No groups yet. Click the pencil to start one.")},
        {QStringLiteral("direct"), QStringLiteral("Direct"),
         QStringLiteral("No one-to-one chats yet. Click the pencil to start one.")},
        {QStringLiteral("notes"), QStringLiteral("Notes"),
         QStringLiteral("No notes yet. Click the pencil and pick \"Just me\" to write to yourself.")},
        {QStringLiteral("pinned"), QStringLiteral("Pinned"),
         QStringLiteral("No pinned chats. Right-click a chat to pin it.")},
        {kArchived, QStringLiteral("Archived"), QStringLiteral("No archived chats.")},
    };
    return filters;
}

// The first match wins, so each chat lands in exactly one section: a pinned group goes under
// "pinned", and a family chat that belongs to a community goes under "communities".
QString chatTypeOf(const ChatInfo& chat) {
    if (chat.pinned()) return QStringLiteral("pinned");
    if (chat.solo()) return QStringLiteral("notes");
    if (chat.isDirect()) return QStringLiteral("people");
    if (chat.callLink()) return QStringLiteral("calls");
    if (chat.announce() || chat.communityId()) return QStringLiteral("communities");
    if (chat.family()) return QStringLiteral("family");
    return QStringLiteral("groups");
}

// The result points into chats, so the caller must keep that list alive and unchanged.
ListedChats listedChats(const QList<ChatInfo>& chats) {
    ListedChats listed;
    listed.chats.reserve(chats.size());
    for (const ChatInfo& chat : chats) {
        // These are neither listed nor counted. Requests are counted but not listed, and archived
        // chats are both, since the filter decides later whether they show.
        if (chat.inVault() || chat.leftBehind()) continue;
        if (chat.isRequest()) {
            ++listed.requestCount;
            continue;
        }
        listed.chats.append(&chat);
        if (chat.archived()) ++listed.archivedCount;
    }
    return listed;
}

bool filterKeeps(const QString& filter, const ChatInfo& chat) {
    if (filter == kArchived) return chat.archived();
    // From here on archived chats are out, so an unread archived chat shows under Archived but not
    // under Unread.
    if (chat.archived()) return false;
    if (filter == u"unread") return chat.unread() >= 1 || chat.markedUnread();
    if (filter == u"favs") return chat.favourite();
    if (filter == u"groups") return !chat.isDirect();
    if (filter == u"direct") return chat.isDirect() && !chat.solo();
    if (filter == u"notes") return chat.solo();
    if (filter == u"pinned") return chat.pinned();
    // Covers "all" and any key not tested above.
    return true;
}

QString filterLabel(const ChatFilter& filter, int archivedCount) {
    // Three archived chats give "Archived (3)"; with none the plain label stays.
    if (filter.key == kArchived && archivedCount >= 1)
        return filter.label + QStringLiteral(" (") + QString::number(archivedCount) + u')';
    return filter.label;
}

QList<ChatRowEntry> buildRows(const ChatRefs& chats, const ChatListPrefs& prefs, const ChatListState& state) {
    QList<Timed> entries;
    entries.reserve(chats.size());
    // The people whose chats fold, in the order their first chat was met, each with its chats and times.
    struct Group {
        qint64 userId;
        QList<std::pair<QDateTime, const ChatInfo*>> chats;
    };
    QList<Group> groups;
    // Maps a person to an index in groups, not to a pointer, because groups may move its elements
    // as it grows.
    QHash<qint64, qsizetype> groupOf;
    for (const ChatInfo* chat : chats) {
        const std::optional<qint64> person = prefs.threadsView ? threadPerson(*chat) : std::nullopt;
        if (!person) {
            entries.append({sortTime(*chat), ChatEntry{chat, selected(*chat, state)}, {}});
            continue;
        }
        auto found = groupOf.constFind(*person);
        if (found == groupOf.constEnd()) {
            found = groupOf.insert(*person, groups.size());
            groups.append(Group{*person, {}});
        }
        groups[*found].chats.append({sortTime(*chat), chat});
    }
    for (Group& group : groups) {
        // Newest first; chats with equal times keep the order they came in.
        std::stable_sort(group.chats.begin(), group.chats.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        const QDateTime newest = group.chats.first().first;
        // A single chat doesn't fold. It becomes a plain row, so the pinned rule below applies to
        // it as well.
        if (group.chats.size() == 1) {
            const ChatInfo* chat = group.chats.first().second;
            entries.append({newest, ChatEntry{chat, selected(*chat, state)}, {}});
            continue;
        }
        PersonEntry person;
        person.userId = group.userId;
        // The name comes from the newest chat, which the sort has put first.
        person.name = group.chats.first().second->personName();
        person.expanded = state.expandedPeople.contains(group.userId);
        QList<ChatRowEntry> threads;
        for (const auto& [at, chat] : group.chats) {
            person.chats.append(chat);
            if (person.expanded) threads.append(ThreadEntry{chat, selected(*chat, state)});
        }
        // The threads travel with their person, so the sort below moves them as one block.
        entries.append({newest, std::move(person), std::move(threads)});
    }
    // A person with chats at 9:00 and 12:00 sorts at 12:00, ahead of a plain chat at 11:00.
    // Unfolded, the rows are the person, the 12:00 thread, the 9:00 thread and then the 11:00
    // chat.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Timed& a, const Timed& b) { return a.at > b.at; });
    // Pinned plain chats go ahead of everything else; both parts keep their order.
    std::stable_partition(entries.begin(), entries.end(), [](const Timed& timed) {
        // Null for a folded person, who therefore isn't moved ahead even when one of their chats
        // is pinned.
        const ChatEntry* entry = std::get_if<ChatEntry>(&timed.entry);
        return entry && entry->chat->pinned();
    });
    QList<ChatRowEntry> rows;
    rows.reserve(entries.size());
    for (Timed& timed : entries) {
        rows.append(std::move(timed.entry));
        // Adds nothing unless the entry is an unfolded person.
        rows.append(std::move(timed.threads));
    }
    return rows;
}

QList<ChatRowEntry> groupedRows(const ChatRefs& chats, const ChatListPrefs& prefs,
                                const ChatListState& state) {
    QHash<QString, ChatRefs> bySection;
    // Folding by person happens later and within one section: a pinned direct chat stays under
    // "pinned" and isn't folded with the same person's chats under "people".
    for (const ChatInfo* chat : chats) bySection[chatTypeOf(*chat)].append(chat);
    QList<ChatRowEntry> rows;
    for (const ChatSection& section : chatSections()) {
        const auto found = bySection.constFind(section.key);
        if (found == bySection.constEnd() || found->isEmpty()) continue;
        // typeFolds holds the closed sections, so a section it doesn't name starts open.
        const bool open = !prefs.typeFolds.contains(section.key);
        // The header gets its chats even when closed, although no rows follow it then.
        rows.append(SectionHeader{section.key, section.heading, section.icon, *found, open});
        if (open) rows.append(buildRows(*found, prefs, state));
    }
    return rows;
}

bool sectionsInForce(const ChatListPrefs& prefs, const ChatListState& state) {
    return prefs.groupByType && state.filter == kAll && state.query.isEmpty();
}

bool anyoneWithThreads(const ChatRefs& chats) {
    QSet<qint64> seen;
    for (const ChatInfo* chat : chats) {
        const std::optional<qint64> person = threadPerson(*chat);
        if (!person) continue;
        // The second chat with the same person settles it, so the rest aren't looked at.
        if (seen.contains(*person)) return true;
        seen.insert(*person);
    }
    return false;
}

bool offerThreads(const ChatRefs& searched, const ChatListPrefs& prefs, const ChatListState& state) {
    return !prefs.threadsView && !prefs.threadsPrompt && state.filter == kAll && state.query.isEmpty() &&
           anyoneWithThreads(searched);
}

std::optional<qint64> directChatWith(const QList<ChatInfo>& chats, const QString& username) {
    for (const ChatInfo& chat : chats) {
        if (!chat.isDirect() || chat.solo()) continue;
        const Json* other = json::find(chat.row(), "other");
        const Json* name = other ? json::find(*other, "username") : nullptr;
        // Compared exactly, upper and lower case included; the first match in list order is
        // answered.
        if (name && name->is_string() && json::text(*name) == username) return chat.id();
    }
    return std::nullopt;
}

QString emptyText(const ChatListState& state) {
    if (state.searching && !state.query.trimmed().isEmpty())
        return QStringLiteral("No chats with that name.");
    for (const ChatFilter& filter : chatFilters())
        if (filter.key == state.filter) return filter.emptyText;
    // Reached when no filter has the state's key.
    return chatFilters().first().emptyText;
}

ChatListContents::ChatListContents(QList<ChatInfo> chats, const ChatListPrefs& prefs,
                                   const ChatListState& state)
    : chats_(std::move(chats)) {
    // Read from chats_ and not from the moved-from parameter, since rows_ keeps pointers to these
    // elements. as_const avoids a detach, which could move them.
    const ListedChats listed = listedChats(std::as_const(chats_));
    requestCount_ = listed.requestCount;
    // Counted before the filter and the search apply, so the number on the Archived label doesn't
    // change with them.
    archivedCount_ = listed.archivedCount;
    ChatRefs kept;
    kept.reserve(listed.chats.size());
    const bool byName = !state.query.isEmpty();
    // Lower-cased once here; the matcher gets the query in this form.
    const QString query = state.query.toLower();
    for (const ChatInfo* chat : listed.chats)
        if (filterKeeps(state.filter, *chat) &&
            (!byName || (state.matchesName ? state.matchesName(*chat, query) : chatMatchesName(*chat, query))))
            kept.append(chat);
    rows_ = sectionsInForce(prefs, state) ? groupedRows(kept, prefs, state) : buildRows(kept, prefs, state);
    threadsOffered_ = offerThreads(kept, prefs, state);
    emptyText_ = ::emptyText(state);
}
