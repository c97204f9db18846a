/*
 * Carries a report from the picked message ids to the session. reportMessages matches the ids with
 * the screen's messages, asks for a reason, uses reportOffers to decide which extra ticks the
 * confirmation shows, and then runs send behind the busy dialog. Each dialog is a wait during
 * which the screen may vanish, so the weak pointer is tested after it.
 */
#include "ui/chat/report_messages.h"

#include <stdexcept>

#include "core/session/session.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/common.h"
#include "ui/shell/home_actions.h"

namespace {

constexpr int kBefore = 4;

QCoro::Task<void> send(QPointer<Session> session, qint64 chatId, QString reason, QStringList ids, ReportChoice ticks,
                       std::optional<qint64> memberId, int before) {
    // The session is held weakly and may have ended while the dialogs were open; the report then
    // fails with an exception.
    if (!session) throw std::runtime_error("The session has ended.");
    co_await session->report(chatId, reason, ids, ticks.block, ticks.leave, memberId, before);
}

}  // namespace

ReportOffers reportOffers(const ChatInfo& chat, const QList<Msg>& messages) {
    ReportOffers offers;
    std::optional<qint64> sender;
    bool oneSender = !messages.isEmpty();
    for (const Msg& message : messages) {
        const std::optional<qint64> from = message.fromMember();
        // One message of mine, one without a sender or a second sender is enough to withdraw the
        // block offer. Senders 7 and 7 give memberId 7; senders 7 and 9 give none.
        if (message.mine() || !from || (sender && *sender != *from)) {
            oneSender = false;
            break;
        }
        sender = from;
    }
    offers.block = oneSender && sender.has_value();
    if (offers.block) offers.memberId = sender;
    offers.leave = chat.type() != u"direct" && !chat.solo() && chat.myRole() != u"owner";
    return offers;
}

QCoro::Task<void> reportMessages(QPointer<ChatScreen> screen, ChatInfo chat, QStringList ids) {
    if (!screen) co_return;
    QList<Msg> picked;
    QStringList kept;
    // The outer loop follows ids, so picked and kept have the same order and length.
    for (const QString& id : ids)
        for (const Msg& message : screen->messages())
            if (json::string(message.row(), "id") == id) {
                picked.append(message);
                kept.append(id);
                break;
            }
    if (picked.isEmpty()) co_return;
    const std::optional<QString> reason = co_await pickReportReason(screen);
    if (!reason || !screen) co_return;
    const ReportOffers offers = reportOffers(chat, picked);
    ReportOptions options;
    if (picked.size() > 1) {
        options.title = QStringLiteral("Report these messages?");
        options.evidence = QStringLiteral("The messages you picked are sent to the moderators, with who sent them. "
                                          "Nothing else from this chat is shared.");
    }
    const std::optional<ReportChoice> choice = co_await confirmReport(screen, offers.block, offers.leave, options);
    if (!choice || !screen) co_return;
    QPointer<Session> session = screen->session();
    const qint64 chatId = json::optInt(chat.row(), "id").value_or(0);
    const QString why = *reason;
    const ReportChoice ticks = *choice;
    const std::optional<qint64> memberId = offers.memberId;
    // The count is taken after unloaded ids were dropped: two ids of which one is loaded still
    // count as a single message and send 4 before it.
    const int before = kept.size() == 1 ? kBefore : 0;
    // This lambda is not a coroutine; it copies its captures into send's parameters, which live in
    // that coroutine's own frame.
    std::function<QCoro::Task<void>()> action = [session, chatId, why, kept, ticks, memberId, before] {
        return send(session, chatId, why, kept, ticks, memberId, before);
    };
    BusyOptions busyOptions;
    busyOptions.done = HomeActions::reportDoneText(why);
    co_await busy(screen, std::move(action), busyOptions);
    if (ticks.leave && screen) screen->closePage();
}
