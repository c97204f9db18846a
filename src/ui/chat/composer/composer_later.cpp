// The composer's ways of not sending now: scheduling the text for later, and quick replies offered after
// a leading "/".
#include <QPlainTextEdit>
#include <QTextCursor>

#include "core/chat/labels.h"
#include "core/chat/scheduled_sends.h"
#include "core/session/session.h"
#include "ui/chat/composer/composer.h"
#include "ui/chats/quick_replies_ui.h"
#include "ui/chats/send_later.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"

// Schedules the composer's text through a dialog. The chat id is copied before the first wait, so
// the entry goes to the chat the dialog was opened for. What is stored is the text the dialog
// returns, while the field is cleared by comparing with the text it was opened with.
QCoro::Task<void> Composer::sendLater() {
    QPointer<Composer> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    const qint64 chatId = m_chatId;
    if (const std::optional<ChatInfo> chat = session->chatById(chatId); chat && chat->inVault()) {
        toast(this, QStringLiteral("Send later isn't available in hidden chats."));
        co_return;
    }
    const QString taken = text().trimmed();
    const std::optional<std::pair<QString, QDateTime>> answer = co_await send_later::pickSendLater(this, taken);
    // The composer or the session may have gone while the dialog was open, so both are checked
    // before use.
    if (!answer || !self || !session) co_return;
    co_await session->scheduledSends().add(chatId, answer->first, answer->second);
    if (!self) co_return;
    // Text typed while the dialog was open stays.
    if (!taken.isEmpty() && text().trimmed() == taken) setText(QString());
    toast(this, QStringLiteral("Scheduled for ") + whenLabel(answer->second));
}

// Without a selection only the text up to the caret counts: with the caret after "/he" in
// "/hello", "/he" is examined. With a selection the whole text is.
std::optional<QString> Composer::quickQuery() const {
    if (m_editing) return std::nullopt;
    const QString all = text();
    const QTextCursor cursor = m_field->textCursor();
    QString before = all;
    if (!cursor.hasSelection()) before = all.left(qBound(0, cursor.position(), int(all.size())));
    return QuickReplies::query(before);
}

void Composer::updateQuickBar() {
    const std::optional<QString> query = m_notice ? std::nullopt : quickQuery();
    if (!query) {
        m_quickBar->hide();
        return;
    }
    // The query goes in first, because the visibility asked for next depends on it.
    m_quickBar->setQuery(*query);
    m_quickBar->setVisible(m_quickBar->showsSomething());
}

void Composer::pickQuick(const QuickReply& reply) {
    // The whole text goes, also what stood after the caret.
    m_field->setProgramText(reply.text);
    // setProgramText does not emit userEdited, so the composer is brought up to date here.
    rebuild();
    m_field->setFocus();
}

QCoro::Task<void> Composer::loadQuick() {
    QPointer<Composer> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    QList<QuickReply> replies = co_await QuickReplies::load(session->store());
    if (!self) co_return;
    m_quick = std::move(replies);
    m_quickBar->setReplies(m_quick);
    // The user may have typed a query before the replies arrived.
    updateQuickBar();
}

QCoro::Task<void> Composer::manageQuick() {
    QPointer<Composer> self(this);
    Navigator* root = Navigator::root(this);
    if (!root || !m_session) co_return;
    auto* page = new QuickRepliesScreen(m_session->store());
    co_await root->pushForResult(page, QStringLiteral("quickReplies"));
    if (!self) co_return;
    // The replies may have been changed on that page, so they are read again.
    co_await loadQuick();
}
