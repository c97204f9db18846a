// The page where a person puts questions to an AI model through the server. A burn chat lives only while
// the page is open; a kept chat is saved on this device after every answer (and still saved when its
// answer arrives after the page closed). The first question of an account waits for the consent dialog.
// One question is out at a time; answers show whole, drawn from their markdown.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "ui/kit/page_elements.h"

class ComposerField;
class DropDown;
class QScrollArea;
class QVBoxLayout;
class RoundIconButton;
class Session;
class TopBar;

// The share of today's free messages used: a thin rounded bar, amber until the limit, then red.
class AllowanceBar : public QWidget {
    Q_OBJECT
public:
    AllowanceBar(qint64 used, qint64 limit, QWidget* parent = nullptr);
    static int percent(qint64 used, qint64 limit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_fraction;
    bool m_full;
};

class AiChatScreen : public GroundPage {
    Q_OBJECT
public:
    // `record` is the stored kept chat to reopen, none for a new chat.
    AiChatScreen(Session& session, std::optional<Json> record, bool burn, QWidget* parent = nullptr);

    // Whether the user may ask: the account's consent, asked once over the context.
    static QCoro::Task<bool> aiConsent(QPointer<QWidget> context, QPointer<Session> session);

    // For tests and the screen's own parts.
    const QList<Json>& rows() const;
    std::optional<QString> model() const;
    bool busy() const;
    QString chatId() const;
    ComposerField* field() const { return m_field; }
    QCoro::Task<void> send();

signals:
    // The model list arrived (or failed) and the page shows it.
    void modelsLoaded();
    // A question was handled: answered, failed or refused.
    void questionDone();

private:
    struct State;
    QCoro::Task<void> loadModels();
    void rebuild();
    void rebuildConversation();
    QWidget* bubble(const Json& row, int index, bool last);

    std::shared_ptr<State> m_state;
    QPointer<Session> m_session;
    TopBar* m_bar;
    DropDown* m_picker = nullptr;
    QVBoxLayout* m_head;      // the notice or the loading bar
    QScrollArea* m_scroll;
    QVBoxLayout* m_rows;
    QVBoxLayout* m_foot;      // the allowance bar
    ComposerField* m_field;
    RoundIconButton* m_send;
};
