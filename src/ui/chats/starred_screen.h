// The starred messages of every chat, newest first, read from the local store when the page opens and
// again after each unstarring. Tapping a message leaves the page and opens its chat.
#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/chat/models.h"

class QListView;
class QStackedWidget;
class Session;
class Spinner;
class TextLabel;

// The starred rows and the names of the chats they belong to.
class StarredModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kTextRole = Qt::UserRole + 1;      // the body or the kind's label
    static constexpr int kSubtitleRole = Qt::UserRole + 2;  // "[You in ]chat · time"
    static constexpr int kChatIdRole = Qt::UserRole + 3;

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setRows(std::vector<Json> rows, QHash<qint64, QString> names);
    void setNames(QHash<qint64, QString> names);
    Msg message(int row) const { return Msg(m_rows.at(size_t(row))); }

private:
    std::vector<Json> m_rows;
    QHash<qint64, QString> m_names;
};

class StarredScreen : public QWidget {
    Q_OBJECT
public:
    StarredScreen(Session& session, std::function<void(qint64 chatId)> openChat, QWidget* parent = nullptr);

    // Pushes the page over the context's page stack; returns when it has closed.
    static QCoro::Task<void> open(QWidget* context, Session& session, std::function<void(qint64 chatId)> openChat);

    // The word shown for a message without a body: "Photo" for "image" and so on; other kinds as they are.
    static QString kindLabel(const QString& kind);
    // The body, or the kind's label when the body is empty.
    static QString textOf(const Msg& message);
    // The chat's name ("Chat" when unknown), after "You in " for one's own messages, then " · " and the time.
    static QString subtitleOf(const Msg& message, const QHash<qint64, QString>& names);

    bool loading() const { return m_loading; }
    StarredModel* model() const { return m_model; }
    QListView* list() const { return m_list; }
    // Where a row's "Unstar" button lies in the list's viewport.
    QRect unstarRect(int row) const;

    QCoro::Task<void> reload();
    // Removes the star of the row's message, then reads the list again.
    QCoro::Task<void> unstar(int row);
    // Leaves the page, then opens the row's chat.
    void activate(int row);

signals:
    void loaded();

private:
    QHash<qint64, QString> chatNames() const;
    void show();

    QPointer<Session> m_session;
    std::function<void(qint64)> m_openChat;
    bool m_loading = true;
    bool m_leaving = false;
    int m_generation = 0;
    StarredModel* m_model;
    QStackedWidget* m_stack;
    Spinner* m_spinner;
    TextLabel* m_empty;
    QListView* m_list;
};
