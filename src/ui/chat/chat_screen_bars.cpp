// The chat screen's bottom bars (a message request's and an announcement chat's), its chat menu, and
// reporting from it.
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/chat/bars/request_bar.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chat/report_messages.h"
#include "ui/kit/navigator.h"

// Adds two hidden bars to the bottom layout, then showBars leaves at most one of request bar,
// composer and announcement bar visible. buildBars needs m_bottom and its layout, and must run
// before showBars, which uses both bars unchecked.
void ChatScreen::buildBars() {
    m_chatMenu = new ChatMenu(this);
    QPointer<ChatMenu> menu(m_chatMenu);
    m_chatMenu->openLocations = [this](const ChatInfo&) { openLocations(); };
    // Holds the menu weakly, so a call after the menu is deleted does nothing.
    onMenu = [menu](const QString& key, const ChatInfo& chat) {
        if (menu) runDetached(menu->menu(key, chat), "chat menu");
    };
    m_requestBar = new RequestBar(m_bottom);
    m_requestBar->hide();
    m_requestBar->closeScreen = [this] { closePage(); };
    m_bottomLayout->addWidget(m_requestBar);
    m_announceBar = new AnnounceBar(m_bottom);
    m_announceBar->hide();
    m_announceBar->onCommunity = [this] {
        if (auto known = chat(); known && onOpenCommunity) onOpenCommunity(*known);
    };
    m_bottomLayout->addWidget(m_announceBar);
}

void ChatScreen::showBars(const ChatInfo& chat) {
    const bool request = chat.isRequest();
    // A request outranks posting rights: with isRequest and canPost both true, the composer stays
    // hidden and the request bar shows.
    const bool composing = !request && chat.canPost();
    if (request) m_requestBar->show(m_session, chat, RequestBar::risky(m_messages));
    m_requestBar->setVisible(request);
    if (m_composer) m_composer->setVisible(composing);
    m_announceBar->setVisible(!request && !composing);
}

void ChatScreen::reportMessages(const ChatInfo& chat, const QStringList& ids) {
    runDetached(::reportMessages(QPointer<ChatScreen>(this), chat, ids), "report");
}

void ChatScreen::closePage() {
    // An embedded screen never falls through to escapePage; without an m_onClose callback the call
    // does nothing.
    if (m_embedded) {
        if (m_onClose) m_onClose();
        return;
    }
    escapePage();
}
