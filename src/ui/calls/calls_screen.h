// The Calls tab of the home shell: the entry that makes a call link, and the account's call history with
// calling back, deleting one record and clearing them all.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"
#include "ui/kit/controls.h"

class AppState;
class QVBoxLayout;
class Session;
class TopBar;

// One call-history row: the avatar, the name over the direction and the record's line, and the call-back
// button of a direct chat. A long press (or the secondary button) offers to delete it.
class CallLogRow : public HoverRow {
    Q_OBJECT
public:
    CallLogRow(Session& session, const Json& record, QWidget* parent = nullptr);

    QString name() const { return m_name; }
    bool missed() const { return m_missed; }
    bool known() const { return m_known; }
    bool canCallBack() const { return m_callBack != nullptr; }
    QString recordId() const { return m_id; }

    // Whether the record counts as missed: not outgoing, and missed or silenced.
    static bool missedRecord(const Json& record);

signals:
    void callBack(qint64 chatId, bool video, QString name);
    void open(qint64 chatId);
    void askDelete(QString id, QString name);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QString m_id;
    QString m_name;
    bool m_missed = false;
    bool m_known = false;
    QWidget* m_callBack = nullptr;
};

class CallsScreen : public QWidget {
    Q_OBJECT
public:
    using OpenChat = std::function<void(qint64 chatId)>;

    CallsScreen(AppState& state, OpenChat openChat, QWidget* parent = nullptr);

    void setOpenChat(OpenChat openChat) { m_openChat = std::move(openChat); }
    // The rows on show.
    QList<CallLogRow*> rows() const;

    QCoro::Task<void> clearHistory();
    QCoro::Task<void> deleteRecord(QString id, QString name);
    // Calls back in the chat when the one-to-one engine is free, and shows the call.
    void callBack(qint64 chatId, bool video, const QString& name);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    void rebuild();
    Session* session() const;

    AppState& m_state;
    OpenChat m_openChat;
    QPointer<Session> m_session;
    QMetaObject::Connection m_watch;
    QString m_key;
    QVBoxLayout* m_column;
    TopBar* m_bar = nullptr;
    QWidget* m_more = nullptr;
    QWidget* m_body = nullptr;
};
