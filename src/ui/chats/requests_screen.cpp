/*
 * Shows the waiting requests as a scrolling list of chat tiles, or one label when there are none.
 * The body is thrown away and built again each time the session reports a change, so the rows keep
 * no state between builds. A tap carries only the chat's id to open, which closes the page and
 * then runs the function given to the constructor.
 */
#include "ui/chats/requests_screen.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/session/session.h"
#include "ui/chats/chat_rows.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

RequestsScreen::RequestsScreen(Session& session, std::function<void(qint64)> openChat, QWidget* parent)
    : QWidget(parent), m_session(&session), m_openChat(std::move(openChat)) {
    setObjectName(QStringLiteral("chats-requests"));
    m_column = barredPage(this, QStringLiteral("Message requests")).column;
    connect(&session, &Session::changed, this, &RequestsScreen::rebuild);
    rebuild();
}

void RequestsScreen::rebuild() {
    if (m_body) {
        m_column->removeWidget(m_body);
        // deleteLater leaves the old rows alive until the event loop runs again, so a row whose
        // own code is still running does not vanish under it.
        m_body->deleteLater();
        m_body = nullptr;
    }
    QList<const ChatInfo*> requests;
    // `requests` points into this list, so it must stay alive and unchanged until the tiles are
    // built.
    QList<ChatInfo> chats;
    if (m_session && !m_session->disposed()) chats = m_session->chats();
    // Hidden chats stay hidden here too, as in the count on the chat list.
    for (const ChatInfo& chat : chats)
        if (chat.isRequest() && !chat.inVault()) requests.append(&chat);

    if (requests.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("No requests"), AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("requests-none"));
        none->setAlignment(Qt::AlignCenter);
        m_body = none;
        m_column->addWidget(m_body, 1);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("requests-list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 8, 0, 24);
    rows->setSpacing(0);
    auto* intro = new TextLabel(QStringLiteral("People you haven't chatted with before. They can't see if you've "
                                               "read anything until you accept."),
                                AppFonts::small(), &AppColors::muted);
    intro->setObjectName(QStringLiteral("requests-intro"));
    intro->setWordWrap(true);
    intro->setContentsMargins(16, 4, 16, 12);
    rows->addWidget(intro);
    for (const ChatInfo* chat : requests) {
        // The tap keeps the id and not the pointer, which is valid only during this call.
        const qint64 chatId = chat->id().value_or(0);
        QPointer<RequestsScreen> self(this);
        rows->addWidget(new ChatTile(*chat, [self, chatId] {
            if (self) self->open(chatId);
        }));
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    m_body = new Narrow(scroll, Narrow::kPage);
    m_column->addWidget(m_body, 1);
}

void RequestsScreen::open(qint64 chatId) {
    // The page goes first; the chat then opens from the list as any chat does.
    auto openChat = m_openChat;
    // The function was copied to a local first, because closing the route can destroy this page
    // and m_openChat with it.
    Navigator::closeRouteOf(this);
    if (openChat) openChat(chatId);
}
