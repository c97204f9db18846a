// How much room downloaded files take on this device, in all and per chat, largest first, and freeing one
// chat's files (its messages stay). Read from the local store when the page opens and after each freeing.
#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/chat/models.h"

class QListView;
class QStackedWidget;
class Session;
class FactRow;
class Spinner;
class TextLabel;

// One chat holding files, as the page lists it.
struct StorageRow {
    qint64 chatId = 0;
    qint64 bytes = 0;
    QString name;  // "Deleted chat", "Hidden chat" or the chat's name
    bool group = false;  // shown under its name and not a direct chat: its avatar is a group's
    bool operator==(const StorageRow&) const = default;
};

class StorageModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kNameRole = Qt::UserRole + 1;
    static constexpr int kSizeRole = Qt::UserRole + 2;
    static constexpr int kChatIdRole = Qt::UserRole + 3;
    static constexpr int kGroupRole = Qt::UserRole + 4;

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setRows(QList<StorageRow> rows);
    const QList<StorageRow>& rows() const { return m_rows; }

private:
    QList<StorageRow> m_rows;
};

class StorageScreen : public QWidget {
    Q_OBJECT
public:
    explicit StorageScreen(Session& session, QWidget* parent = nullptr);

    // Pushes the page over the context's page stack; returns when it has closed.
    static QCoro::Task<void> open(QWidget* context, Session& session);

    // What the panic recording reserve holds on this device, as the page says it; empty when it holds
    // nothing and no recording is kept.
    static std::pair<QString, QString> reserveText(qint64 held, qint64 recordings);

    // The name a chat's files are listed under: "Deleted chat" for a chat no longer in the list, "Hidden
    // chat" for one in the vault, else its name.
    static QString shownName(const std::optional<ChatInfo>& chat);
    // The chats holding files, largest first, each under its shown name.
    static QList<StorageRow> rowsOf(const QMap<qint64, qint64>& bytes, const QList<ChatInfo>& chats);

    bool loading() const { return m_loading; }
    // The bytes of every chat's files, chats no longer listed included.
    qint64 total() const { return m_total; }
    StorageModel* model() const { return m_model; }
    QListView* list() const { return m_list; }
    // Where a row's "Free" button lies in the list's viewport.
    QRect freeRect(int row) const;

    QCoro::Task<void> reload();
    // Asks, then deletes the row's chat's files, reads the sizes again and says so.
    QCoro::Task<void> free(int row);

signals:
    void loaded();

private:
    void rename();
    void show();

    QPointer<Session> m_session;
    QMap<qint64, qint64> m_bytes;
    qint64 m_total = 0;
    bool m_loading = true;
    int m_generation = 0;
    StorageModel* m_model;
    QStackedWidget* m_stack;
    TextLabel* m_summary;
    FactRow* m_reserve;
    QWidget* m_none;
    QListView* m_list;
};
