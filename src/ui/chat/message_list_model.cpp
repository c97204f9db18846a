/*
 * Turns a chat's messages into rows and tells the views as little as possible about each change.
 * setMessages and setUnreadLine build the whole row list anew with buildRows and pass it to
 * applyRows, which compares it with the old one and repaints, appends or resets. Rows point to
 * messages by index, so m_messages, m_rows and m_rowOfId must be kept in step. Selection,
 * highlight and chat changes leave the rows in place and only send dataChanged, after which a
 * row's painter reads the new state through stateOf.
 */
#include "ui/chat/message_list_model.h"

#include "core/base/clock.h"
#include "core/base/day_labels.h"
#include "core/base/json.h"
#include "core/chat/labels.h"

namespace {

// The offset of local time from UTC at a moment; remembered per hour, since it only changes at the
// zone's transitions (an hour whose start and end differ is worked out to the second).
int localOffset(qint64 secs) {
    // One map serves every model and has no lock, so calls must come from one thread at a time.
    static QHash<qint64, std::pair<int, int>> hours;
    // Rounds down for times before 1970 too: -1 gives -3600 / 3600 = -1, where plain division
    // would give hour 0.
    const qint64 hour = secs >= 0 ? secs / 3600 : (secs - 3599) / 3600;
    auto found = hours.constFind(hour);
    if (found == hours.cend()) {
        // Keeps the map from growing without end. It is emptied before the insert, which then sets
        // `found` afresh.
        if (hours.size() > 200'000) hours.clear();
        const int start = QDateTime::fromSecsSinceEpoch(hour * 3600).offsetFromUtc();
        const int end = QDateTime::fromSecsSinceEpoch(hour * 3600 + 3599).offsetFromUtc();
        found = hours.insert(hour, {start, end});
    }
    if (found->first == found->second) return found->first;
    return QDateTime::fromSecsSinceEpoch(secs).offsetFromUtc();
}

// The local day of a time written "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+HH:MM" /
// "-HH:MM": the form the server and this program write, read without the general parser.
std::optional<QDate> quickLocalDay(const std::string& text) {
    // Reads `count` digits from `at`; -1 stands for a non-digit or the end of the text, so callers
    // test for a negative value.
    auto digits = [&](size_t at, size_t count) -> int {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // 20 is the shortest form, 19 characters and a "Z"; the length test comes first so that the
    // fixed positions after it exist.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return std::nullopt;
    // Refuses days the calendar lacks, such as 30 February.
    const QDate date(year, month, day);
    if (!date.isValid()) return std::nullopt;
    size_t at = 19;
    // The fraction cannot change the day, so it is skipped, but a dot with no digit after it is
    // refused.
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    int zone = 0;
    // The zone must end the text; anything after it is refused.
    if (at + 1 == text.size() && text[at] == 'Z') {
        zone = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const int hours = digits(at + 1, 2), minutes = digits(at + 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
        // "+02:00" gives 7200 and "-05:30" gives -19800; subtracting this below leads to UTC.
        zone = (hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // 2440588 is the Julian day of 1 January 1970, so this gives seconds since then.
    // "1970-01-02T01:00:00+02:00" gives 86400 + 3600 - 7200 = 82800, which is 23:00 UTC on 1
    // January.
    const qint64 secs = (date.toJulianDay() - 2440588) * 86400 + hour * 3600 + minute * 60 + second - zone;
    const qint64 local = secs + localOffset(secs);
    // Rounds down as localOffset does, so a local time of -1 falls on 31 December 1969.
    const qint64 days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    return QDate::fromJulianDay(days + 2440588);
}

// The local calendar day of a message: of its row's "at", else today.
QDate dayOf(const Msg& msg) {
    // A text the quick reader refuses goes to the general parser. A missing or unreadable time
    // counts as today, so such a message can change its day when rows are rebuilt after midnight.
    const Json* at = json::find(msg.row(), "at");
    if (at && at->is_string()) {
        if (const std::optional<QDate> day = quickLocalDay(at->get_ref<const std::string&>())) return *day;
        if (const std::optional<QDateTime> time = parseIsoTime(QString::fromStdString(at->get<std::string>())))
            return time->toLocalTime().date();
    }
    return Clock::now().date();
}

QString idOf(const Msg& msg) {
    return json::string(msg.row(), "id");
}

}  // namespace

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    // An index past the last row gives an empty value.
    if (!index.isValid() || index.row() >= int(m_rows.size())) return {};
    const Row& row = m_rows[size_t(index.row())];
    switch (role) {
    case KindRole:
        return int(row.kind);
    case IdRole:
        return row.kind == RowKind::Message ? idOf(m_messages[row.message]) : QVariant();
    case Qt::DisplayRole:
        switch (row.kind) {
        case RowKind::Day:
            return dayLabel(row.day.startOfDay());
        case RowKind::Unread:
            return unreadText(m_unreadCount);
        case RowKind::Message:
            return m_messages[row.message].body();
        }
        break;
    // A day chip is read out with dayWords in place of its label; other rows are read as
    // displayed.
    case Qt::AccessibleTextRole:
        if (row.kind == RowKind::Day) return dayWords(row.day.startOfDay());
        return data(index, Qt::DisplayRole);
    default:
        break;
    }
    return {};
}

QString MessageListModel::unreadText(qint64 count) {
    return QString::number(count) + QStringLiteral(" unread message") + (count == 1 ? QString() : QStringLiteral("s"));
}

// An unknown chat does not rule out a reply; a chat that is still a request does.
bool MessageListModel::canReply(const Msg& msg, const std::optional<ChatInfo>& chat) {
    if (chat && json::flag(chat->row(), "request")) return false;
    if (json::flag(msg.row(), "pending")) return false;
    const QString kind = msg.kind();
    return kind != u"deleted" && kind != u"system" && kind != u"callog";
}

// Unlike canReply, this allows deleted messages and takes no account of the chat.
bool MessageListModel::canSelect(const Msg& msg) {
    if (json::flag(msg.row(), "pending")) return false;
    const QString kind = msg.kind();
    return kind != u"system" && kind != u"callog";
}

// applyRows spells the same keys in oldKey and newKey, so a change of format has to be made in all
// three. The index must be a valid row.
QString MessageListModel::keyOf(int index) const {
    const Row& row = m_rows[size_t(index)];
    switch (row.kind) {
    case RowKind::Day:
        return QStringLiteral("day:") + row.day.toString(Qt::ISODate);
    case RowKind::Unread:
        return QStringLiteral("unread");
    case RowKind::Message:
        break;
    }
    return QStringLiteral("msg:") + idOf(m_messages[row.message]);
}

// The pointers lead into m_messages and m_chat, so use the state at once and do not keep it past
// the next setMessages or setChat. A row that is not a message gives the default state, with a
// null msg.
MessageRowState MessageListModel::stateOf(int index) const {
    MessageRowState state;
    const Row& row = m_rows[size_t(index)];
    if (row.kind != RowKind::Message) return state;
    const Msg& msg = m_messages[row.message];
    const QString id = idOf(msg);
    state.msg = &msg;
    state.chat = m_chat ? &*m_chat : nullptr;
    state.selecting = !m_selected.isEmpty();
    state.selected = m_selected.contains(id);
    state.highlighted = (m_flash && *m_flash == id) || (m_hit && *m_hit == id);
    state.canReply = canReply(msg, m_chat);
    state.canSelect = canSelect(msg);
    state.paneWidth = m_paneWidth;
    // Neighbours come from the message list, not the rows, so a chip or the unread line in between
    // does not hide them.
    if (row.message > 0) state.previous = &m_messages[row.message - 1];
    if (row.message + 1 < m_messages.size()) state.next = &m_messages[row.message + 1];
    return state;
}

// Two messages on one day and an unread one on the next give chip, message, message, chip, unread
// line, message. A day is compared only with the message before it, so the list must be in time
// order for each day to get one chip.
std::vector<MessageListModel::Row> MessageListModel::buildRows() const {
    std::vector<Row> rows;
    rows.reserve(size_t(m_messages.size()) + 64);
    std::optional<QDate> previous;
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        const Msg& msg = m_messages[i];
        const QDate day = dayOf(msg);
        if (!previous || *previous != day) rows.push_back(Row{RowKind::Day, -1, day});
        previous = day;
        // If no message has this id, there is no unread line.
        if (m_firstUnread && idOf(msg) == *m_firstUnread) rows.push_back(Row{RowKind::Unread, -1, {}});
        rows.push_back(Row{RowKind::Message, i, {}});
    }
    return rows;
}

void MessageListModel::setMessages(QList<Msg> messages) {
    // The old list is kept for the comparison, since m_rows still holds indexes into it.
    const QList<Msg> before = std::exchange(m_messages, std::move(messages));
    applyRows(buildRows(), before);
}

void MessageListModel::setChat(std::optional<ChatInfo> chat) {
    const bool requestBefore = m_chat && json::flag(m_chat->row(), "request");
    m_chat = std::move(chat);
    const bool requestNow = m_chat && json::flag(m_chat->row(), "request");
    // Only whether the chat is a request changes how its rows are drawn here.
    if (requestBefore != requestNow && !m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}

void MessageListModel::setUnreadLine(std::optional<QString> firstUnread, qint64 count) {
    if (m_firstUnread == firstUnread && m_unreadCount == count) return;
    m_firstUnread = std::move(firstUnread);
    m_unreadCount = count;
    // The messages are the same on both sides, so none counts as changed; only the rows' layout
    // can differ.
    applyRows(buildRows(), m_messages);
}

void MessageListModel::setSelected(QSet<QString> selected) {
    if (selected == m_selected) return;
    // Entering or leaving selection mode changes every row; otherwise only the rows toggled.
    const bool modeChanged = selected.isEmpty() != m_selected.isEmpty();
    // Leaves the ids that are in just one of the two sets: going from {A, B} to {B, C} touches A
    // and C.
    QSet<QString> touched = selected;
    touched.unite(m_selected);
    for (const QString& id : selected)
        if (m_selected.contains(id)) touched.remove(id);
    // Stored before the signals, because views answer them by reading the new state.
    m_selected = std::move(selected);
    if (modeChanged && !m_rows.empty()) {
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
    } else {
        changedIds(touched);
    }
}

void MessageListModel::setHighlighted(std::optional<QString> flash, std::optional<QString> hit) {
    // Old and new ids are gathered before the moves below: the old ones lose the highlight and the
    // new ones gain it.
    QSet<QString> touched;
    for (const auto* id : {&m_flash, &m_hit, &flash, &hit})
        if (*id) touched.insert(**id);
    if (flash == m_flash && hit == m_hit) return;
    m_flash = std::move(flash);
    m_hit = std::move(hit);
    changedIds(touched);
}

void MessageListModel::changedIds(const QSet<QString>& ids) {
    for (const QString& id : ids) {
        // An id without a row in the list is passed over.
        const int row = rowOf(id);
        if (row >= 0) emit dataChanged(index(row), index(row));
    }
}

// Expects m_messages to be new already and m_rows still old, with `before` the list those old rows
// point into. If every old row is kept, the rows are updated in place or appended to; any other
// difference resets the model.
void MessageListModel::applyRows(std::vector<Row> rows, const QList<Msg>& before) {
    const int oldCount = int(m_rows.size());
    const int newCount = int(rows.size());
    // The rows kept are those whose keys are unchanged from the top (the oldest) down.
    int same = 0;
    auto oldKey = [&](int i) {
        const Row& row = m_rows[size_t(i)];
        if (row.kind == RowKind::Day) return QStringLiteral("day:") + row.day.toString(Qt::ISODate);
        if (row.kind == RowKind::Unread) return QStringLiteral("unread");
        return QStringLiteral("msg:") + idOf(before[row.message]);
    };
    auto newKey = [&](int i) {
        const Row& row = rows[size_t(i)];
        if (row.kind == RowKind::Day) return QStringLiteral("day:") + row.day.toString(Qt::ISODate);
        if (row.kind == RowKind::Unread) return QStringLiteral("unread");
        return QStringLiteral("msg:") + idOf(std::as_const(m_messages)[row.message]);
    };
    while (same < oldCount && same < newCount && oldKey(same) == newKey(same)) ++same;

    // Kept message rows whose stored row changed are repainted; the others are left alone.
    QList<int> changed;
    // Equal keys mean equal kinds, so the old row at i is a message row too and its index is valid
    // in `before`.
    for (int i = 0; i < same; ++i) {
        const Row& row = rows[size_t(i)];
        if (row.kind != RowKind::Message) continue;
        const Msg& now = std::as_const(m_messages)[row.message];
        const Msg& was = before[m_rows[size_t(i)].message];
        // Comparing addresses first avoids a full comparison when both messages share one stored
        // row.
        if (&now.row() != &was.row() && now.row() != was.row()) changed.append(i);
    }
    // A row is drawn with its neighbours (runs of one sender's messages): the rows next to a changed one
    // are drawn again, and so is the newest kept one when messages are added after it.
    auto withNeighbours = [&](const QList<int>& from) {
        QList<int> out;
        auto add = [&](int i) {
            if (i >= 0 && i < same && rows[size_t(i)].kind == RowKind::Message && !out.contains(i)) out.append(i);
        };
        // Steps over chips and the unread line to the nearest kept message row, or gives -1. With
        // message, chip, message at rows 1 to 3, going up from 3 finds 1.
        auto messageNear = [&](int i, int step) {
            for (i += step; i >= 0 && i < same; i += step)
                if (rows[size_t(i)].kind == RowKind::Message) return i;
            return -1;
        };
        for (int i : from) {
            add(i);
            add(messageNear(i, -1));
            add(messageNear(i, +1));
        }
        if (same == oldCount && newCount > oldCount) add(messageNear(same, -1));
        return out;
    };
    changed = withNeighbours(changed);

    // Reads m_rows, so it must run after the new rows are in place, and before the end calls so
    // that listeners can already use rowOf. If an id occurs twice, the later row wins.
    auto reindex = [this] {
        m_rowOfId.clear();
        m_rowOfId.reserve(m_messages.size());
        for (int i = 0; i < int(m_rows.size()); ++i)
            if (m_rows[size_t(i)].kind == RowKind::Message) m_rowOfId.insert(idOf(std::as_const(m_messages)[m_rows[size_t(i)].message]), i);
    };

    if (same == oldCount && same == newCount) {
        m_rows = std::move(rows);
        reindex();
    } else if (same == oldCount) {
        // The last row is inclusive: going from 5 rows to 8 inserts rows 5 to 7.
        beginInsertRows({}, oldCount, newCount - 1);
        m_rows = std::move(rows);
        reindex();
        endInsertRows();
    } else {
        beginResetModel();
        m_rows = std::move(rows);
        reindex();
        endResetModel();
        // Older messages put ahead: the message that was the oldest has a neighbour above it now, which
        // can change how it is drawn.
        if (!before.isEmpty()) {
            // The former oldest message may be gone from the new list; then rowOf gives -1 and
            // nothing is sent.
            const int row = rowOf(idOf(before.front()));
            if (row >= 0) emit dataChanged(index(row), index(row));
        }
        return;
    }
    // Sent after any insert has ended, so the row numbers fit the new list and stateOf sees the
    // new neighbours.
    for (int i : changed) emit dataChanged(index(i), index(i));
}
