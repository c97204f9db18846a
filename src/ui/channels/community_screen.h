// Communities: groups gathered under one announcement chat that only the community's admins post in.
// The community's page lists its announcements and groups, lets its members join the groups they are
// not in and its admins add and take out groups; the new-community page makes one from the groups the
// user runs. A community is known by the id of its announcement chat.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <optional>

#include "core/base/json.h"
#include "ui/kit/page_elements.h"

class AppState;
class QScrollArea;
class QVBoxLayout;
class Session;
class TextField;

class CommunityScreen : public GroundPage {
    Q_OBJECT
public:
    CommunityScreen(AppState& state, qint64 communityId, QWidget* parent = nullptr);

    qint64 communityId() const { return m_id; }
    const std::optional<Json>& community() const { return m_community; }
    const std::optional<QString>& error() const { return m_error; }
    // The user is the community's owner or one of its admins.
    bool admin() const;

    QCoro::Task<void> load();
    // Opens the chat as a page and loads the community again once it has closed.
    QCoro::Task<void> openChat(qint64 chatId);
    QCoro::Task<void> join(qint64 chatId);
    QCoro::Task<void> takeOut(qint64 chatId, QString title);
    QCoro::Task<void> addGroup();

signals:
    // A load has ended, well or not.
    void loaded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    QWidget* groupRow(const Json& group);
    QCoro::Task<void> changeWith(std::function<QCoro::Task<Json>()> action, QString done);

    QPointer<AppState> m_state;
    QPointer<Session> m_session;
    qint64 m_id;
    std::optional<Json> m_community;
    std::optional<QString> m_error;
    bool m_loading = false;
    class TopBar* m_bar;
    QVBoxLayout* m_body;
    QScrollArea* m_scroll = nullptr;
};

class NewCommunityScreen : public GroundPage {
    Q_OBJECT
public:
    explicit NewCommunityScreen(Session& session, QWidget* parent = nullptr);

    // The ticked groups, in the order they were ticked.
    const QList<qint64>& chosen() const { return m_chosen; }
    // Makes the community; the page closes with its id.
    QCoro::Task<void> create();

    // Pushes the page; the new community's id, or none.
    static QCoro::Task<std::optional<qint64>> open(QWidget* context, Session& session);

private:
    QPointer<Session> m_session;
    TextField* m_name;
    TextField* m_description;
    QList<qint64> m_chosen;
};
