#include "ui/chat/message_list_model.h"

#include "core/base/clock.h"
#include "core/base/day_labels.h"
#include "core/base/json.h"
#include "core/chat/labels.h"

namespace {

// The local calendar day of a message: of its row's "at", else today.
QDate dayOf(const Msg& msg) {
    const std::optional<QString> at = json::optString(msg.row(), "at");
    if (at) {
        if (const std::optional<QDateTime> time = parseIsoTime(*at)) return time->toLocalTime().date();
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

bool MessageListModel::canReply(const Msg& msg, const std::optional<ChatInfo>& chat) {
    if (chat && json::flag(chat->row(), "request")) return false;
    if (json::flag(msg.row(), "pending")) return false;
    const QString kind = msg.kind();
    return kind != u"deleted" && kind != u"system" && kind != u"callog";
}

bool MessageListModel::canSelect(const Msg& msg) {
    if (json::flag(msg.row(), "pending")) return false;
    const QString kind = msg.kind();
    return kind != u"system" && kind != u"callog";
}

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
    return state;
}

std::vector<MessageListModel::Row> MessageListModel::buildRows() const {
    std::vector<Row> rows;
    rows.reserve(size_t(m_messages.size()) + 64);
    std::optional<QDate> previous;
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        const Msg& msg = m_messages[i];
        const QDate day = dayOf(msg);
        if (!previous || *previous != day) rows.push_back(Row{RowKind::Day, -1, day});
        previous = day;
        if (m_firstUnread && idOf(msg) == *m_firstUnread) rows.push_back(Row{RowKind::Unread, -1, {}});
        rows.push_back(Row{RowKind::Message, i, {}});
    }
    return rows;
}

void MessageListModel::setMessages(QList<Msg> messages) {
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
    applyRows(buildRows(), m_messages);
}

void MessageListModel::setSelected(QSet<QString> selected) {
    if (selected == m_selected) return;
    // Entering or leaving selection mode changes every row; otherwise only the rows toggled.
    const bool modeChanged = selected.isEmpty() != m_selected.isEmpty();
    QSet<QString> touched = selected;
    touched.unite(m_selected);
    for (const QString& id : selected)
        if (m_selected.contains(id)) touched.remove(id);
    m_selected = std::move(selected);
    if (modeChanged && !m_rows.empty()) {
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
    } else {
        changedIds(touched);
    }
}

void MessageListModel::setHighlighted(std::optional<QString> flash, std::optional<QString> hit) {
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
        const int row = rowOf(id);
        if (row >= 0) emit dataChanged(index(row), index(row));
    }
}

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
        return QStringLiteral("msg:") + idOf(m_messages[row.message]);
    };
    while (same < oldCount && same < newCount && oldKey(same) == newKey(same)) ++same;

    // Kept message rows whose stored row changed are repainted; the others are left alone.
    QList<int> changed;
    for (int i = 0; i < same; ++i) {
        const Row& row = rows[size_t(i)];
        if (row.kind != RowKind::Message) continue;
        const Msg& now = m_messages[row.message];
        const Msg& was = before[m_rows[size_t(i)].message];
        if (&now.row() != &was.row() && now.row() != was.row()) changed.append(i);
    }

    auto reindex = [this] {
        m_rowOfId.clear();
        m_rowOfId.reserve(m_messages.size());
        for (int i = 0; i < int(m_rows.size()); ++i)
            if (m_rows[size_t(i)].kind == RowKind::Message) m_rowOfId.insert(idOf(m_messages[m_rows[size_t(i)].message]), i);
    };

    if (same == oldCount && same == newCount) {
        m_rows = std::move(rows);
        reindex();
    } else if (same == oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        m_rows = std::move(rows);
        reindex();
        endInsertRows();
    } else {
        beginResetModel();
        m_rows = std::move(rows);
        reindex();
        endResetModel();
        return;
    }
    for (int i : changed) emit dataChanged(index(i), index(i));
}
