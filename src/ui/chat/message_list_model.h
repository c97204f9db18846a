// The rows of a chat's message list, oldest first: a day chip before the first message of each day, the
// unread line above the first unread message, and one row per message. The model also keeps the state
// of each message that its row is drawn with (selected, highlighted, can be replied to or selected), so
// that whoever paints a row reads everything from here, and a change repaints only the rows it touches.
#pragma once

#include <QAbstractListModel>
#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

#include "core/chat/models.h"

// What a message row is drawn from.
struct MessageRowState {
    const Msg* msg = nullptr;
    const ChatInfo* chat = nullptr;  // none when the session does not know the chat
    bool selecting = false;          // some message is selected
    bool selected = false;
    bool highlighted = false;  // just jumped to, or the current search hit
    bool canReply = false;
    bool canSelect = false;
    std::optional<qreal> paneWidth;
    // The messages above and below in the list, for runs of one sender's messages.
    const Msg* previous = nullptr;
    const Msg* next = nullptr;
};

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class RowKind { Day, Unread, Message };
    enum Role { KindRole = Qt::UserRole + 1, IdRole };

    struct Row {
        RowKind kind;
        qsizetype message = -1;  // index into messages() for a message row
        QDate day;               // for a day chip
    };

    explicit MessageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The chat's messages, oldest first. Rows whose message is unchanged keep their row and are not
    // repainted; messages added after the newest are inserted; anything else lays the rows out again.
    void setMessages(QList<Msg> messages);
    void setChat(std::optional<ChatInfo> chat);
    // The unread line above the message with this id, showing the count; none removes it.
    void setUnreadLine(std::optional<QString> firstUnread, qint64 count);
    void setSelected(QSet<QString> selected);
    // Messages drawn highlighted: the one just jumped to and the current search hit.
    void setHighlighted(std::optional<QString> flash, std::optional<QString> hit);
    void setPaneWidth(std::optional<qreal> paneWidth) { m_paneWidth = paneWidth; }
    // The message's row is measured and drawn again (something it shows came or changed).
    void touch(const QString& messageId) { changedIds({messageId}); }

    const QList<Msg>& messages() const { return m_messages; }
    const std::vector<Row>& rows() const { return m_rows; }
    const Row& row(int index) const { return m_rows[size_t(index)]; }
    // The row of the message, or -1.
    int rowOf(const QString& messageId) const { return m_rowOfId.value(messageId, -1); }
    // The key that names a row across changes of the list: "day:" + date, "unread", or "msg:" + id.
    QString keyOf(int index) const;
    MessageRowState stateOf(int index) const;
    qint64 unreadCount() const { return m_unreadCount; }
    const std::optional<QString>& firstUnread() const { return m_firstUnread; }

    // The unread line's text: the count and " unread message", with "s" unless the count is 1.
    static QString unreadText(qint64 count);
    static bool canReply(const Msg& msg, const std::optional<ChatInfo>& chat);
    static bool canSelect(const Msg& msg);

private:
    std::vector<Row> buildRows() const;
    void applyRows(std::vector<Row> rows, const QList<Msg>& before);
    void changedIds(const QSet<QString>& ids);

    QList<Msg> m_messages;
    std::vector<Row> m_rows;
    QHash<QString, int> m_rowOfId;
    std::optional<ChatInfo> m_chat;
    std::optional<QString> m_firstUnread;
    qint64 m_unreadCount = 0;
    QSet<QString> m_selected;
    std::optional<QString> m_flash;
    std::optional<QString> m_hit;
    std::optional<qreal> m_paneWidth;
};
