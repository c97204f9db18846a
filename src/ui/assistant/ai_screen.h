// The assistant tab of the home shell: how questions to an AI are handled, the way into a burn chat or
// a kept chat, and the kept chats of the signed-in account, newest first, to reopen or delete.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/base/json.h"
#include "ui/kit/page_elements.h"

class AppState;
class QVBoxLayout;
class Session;

class AiScreen : public GroundPage {
    Q_OBJECT
public:
    explicit AiScreen(AppState& state, QWidget* parent = nullptr);

    // The kept chats as read last, oldest save first.
    const QList<Json>& chats() const { return m_chats; }
    // Opens a chat page: a burn chat, a new kept chat, or the kept chat of the record.
    QCoro::Task<void> open(bool burn, std::optional<Json> existing = std::nullopt);
    QCoro::Task<void> load();

signals:
    void loaded();

private:
    Session* session() const;
    void follow();
    void rebuild();
    QCoro::Task<void> remove(QString id);

    AppState& m_state;
    QPointer<Session> m_session;
    QList<Json> m_chats;
    QVBoxLayout* m_list;
};
