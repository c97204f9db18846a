// The bars that take the composer's place at the bottom of a chat: the request bar of a message request
// (who wants to chat, what is known about them, a scam warning, accept, decline and block) and the
// announcement bar of a chat one may not post in.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/chat/models.h"

class FilledButton;
class QPushButton;
class QVBoxLayout;
class Session;
class TextLabel;

// The bar of a message request. It keeps nothing of its own: `show` builds it from the chat each time.
class RequestBar : public QWidget {
    Q_OBJECT
public:
    explicit RequestBar(QWidget* parent = nullptr);

    // Shows the request of the chat; `risky` adds the scam warning.
    void show(Session* session, const ChatInfo& chat, bool risky);
    // Closes the chat's screen after a decline or a block.
    std::function<void()> closeScreen;

    // The sender's shown name: the display name, else "@" and the username, else "Someone".
    static QString shownName(const ChatInfo& chat);
    static QString heading(const ChatInfo& chat);
    // The line of a group request about its size; empty in a direct chat.
    static QString groupNote(const ChatInfo& chat);
    // The facts about a first contact with the note about read marks; empty without facts.
    static QString factsLine(const ChatInfo& chat);
    // Whether someone else's message among them looks like the start of a scam.
    static bool risky(const QList<Msg>& messages);

    static QString warningText();

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void accept();
    void decline();
    void block();
    static QCoro::Task<void> acceptFlow(QPointer<RequestBar> self, QPointer<Session> session, ChatInfo chat);
    static QCoro::Task<void> declineFlow(QPointer<RequestBar> self, QPointer<Session> session, qint64 chatId);
    static QCoro::Task<void> blockFlow(QPointer<RequestBar> self, QPointer<Session> session, ChatInfo chat);
    int placeButtons(int width, bool place);

    QPointer<Session> m_session;
    std::optional<ChatInfo> m_chat;
    QString m_key;
    TextLabel* m_heading;
    TextLabel* m_note;
    TextLabel* m_facts;
    QWidget* m_warning;
    QWidget* m_buttons;
    FilledButton* m_accept;
    QPushButton* m_decline;
    QPushButton* m_block;
};

// The bar of a chat in which only the community's admins post.
class AnnounceBar : public QWidget {
    Q_OBJECT
public:
    explicit AnnounceBar(QWidget* parent = nullptr);
    std::function<void()> onCommunity;

protected:
    void paintEvent(QPaintEvent* event) override;
};
