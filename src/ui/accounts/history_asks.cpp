/*
 * Asks the user what to do about a new sign-in and carries out the answer. HistoryAskWatch queues
 * asks from HistoryTransfer, and drain runs them one after another through ask, which shows the
 * dialog and then sends the history, refuses it, or goes on to notMe to remove the device. Each
 * co_await can outlast the shell, the session or the watch itself, so the code holds them by
 * QPointer and checks them again after a wait. Dialog answers travel as QVariants, with an invalid
 * one meaning that no choice was made.
 */
#include "ui/accounts/history_asks.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/safety/panic_key_share.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The column of a dialog: a violet icon, a title, a text and the buttons at the right.
QScrollArea* dialogCard(const QString& key, Icon icon, const QString& title, const QString& text,
                        const QList<QPushButton*>& buttons) {
    return iconDialog({key, key + QStringLiteral("-title"), icon, &AppColors::primary, title, text, buttons, 460});
}

// Pads with a zero to two places: 5 becomes "05", 12 stays "12".
QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QString devicePath(qint64 deviceId) {
    return QStringLiteral("/devices/%1").arg(deviceId);
}

// Ends quietly when the transfer is already gone. The progress callback has a guard of its own,
// because the Progress belongs to the watch and may be deleted while the answer is still under
// way.
QCoro::Task<void> answerIfAlive(QPointer<HistoryTransfer> transfer, HistoryAsk ask, bool approve,
                                QPointer<Progress> progress = {}) {
    if (!transfer) co_return;
    std::function<void(double)> show = [progress](double fraction) {
        if (progress) progress->set(fraction);
    };
    // Made outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QCoro::Task<void> answering = transfer->answer(std::move(ask), approve, std::move(show));
    co_await std::move(answering);
}

// "Not me?" then "Remove": no history, whatever the server says of that, and the device is signed out.
QCoro::Task<void> removeDevice(QPointer<HistoryTransfer> transfer, QPointer<Session> session, HistoryAsk ask) {
    // The refusal goes first and its failure is swallowed, so that a failed refusal can't keep the
    // device signed in.
    try {
        co_await answerIfAlive(transfer, ask, false);
    } catch (const std::exception&) {
    }
    if (!session) co_return;
    const QString path = devicePath(ask.deviceId);
    // This call stands outside the try: an error here means the device was not removed, and it
    // must reach the caller's busy so that no "Removed" dialog follows.
    co_await session->api().del(path);
}

}  // namespace

// Both times are turned into local time before their dates are compared, so "today" follows the
// user's midnight: at UTC+1, a sign-in at 23:30 UTC counts for the next day. The result ends in a
// blank because the caller joins the next sentence straight on.
QString historySignedInAt(const std::optional<QDateTime>& when, const QDateTime& now) {
    if (!when) return QString();
    const QDateTime local = when->toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QString day = local.date() == today
                            ? QStringLiteral("today")
                            : QStringLiteral("on ") + twoDigits(local.date().day()) + QLatin1Char('/') +
                                  twoDigits(local.date().month());
    return QStringLiteral("Signed in ") + day + QStringLiteral(" at ") + twoDigits(local.time().hour()) +
           QLatin1Char(':') + twoDigits(local.time().minute()) + QStringLiteral(". ");
}

// Shows the dialog and turns the route's result back into a choice. Three buttons and the
// transfer's changed signal can each end it, and the last of these gives no choice.
QCoro::Task<std::optional<HistoryChoice>> showHistoryAsk(QWidget* context, HistoryTransfer& transfer, HistoryAsk ask) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* notMe = new TextButton(QStringLiteral("Not me?"));
    notMe->setDanger(true);
    notMe->setObjectName(QStringLiteral("history-ask-not-me"));
    auto* no = new TextButton(QStringLiteral("No"));
    no->setObjectName(QStringLiteral("history-ask-no"));
    auto* yes = new FilledButton(QStringLiteral("Yes, send"));
    yes->setObjectName(QStringLiteral("history-ask-yes"));
    QScrollArea* card = dialogCard(
        QStringLiteral("history-ask"), Icon::Devices, QStringLiteral("New sign-in on ") + ask.label(),
        historySignedInAt(ask.signedInAt, Clock::now()) +
            QStringLiteral("Send your chat history to it? Messages that disappear are never sent. If this wasn't "
                           "you, click Not me? to remove it at once."),
        {notMe, no, yes});
    // It closes once: the buttons and an answer from elsewhere race, and only the first close acts.
    auto closed = std::make_shared<bool>(false);
    // The connections each hold their own copy of this lambda, so the flag has to be shared; a
    // plain captured bool would let each copy close the route once.
    const auto closeOnce = [card, closed](QVariant result) {
        if (*closed) return;
        *closed = true;
        Navigator::closeRouteOf(card, result);
    };
    QObject::connect(notMe, &QPushButton::clicked, card, [closeOnce] { closeOnce(int(HistoryChoice::notMe)); });
    QObject::connect(no, &QPushButton::clicked, card, [closeOnce] { closeOnce(int(HistoryChoice::no)); });
    QObject::connect(yes, &QPushButton::clicked, card, [closeOnce] { closeOnce(int(HistoryChoice::yes)); });
    QPointer<HistoryTransfer> watched(&transfer);
    const qint64 deviceId = ask.deviceId;
    // The changed signal may concern something else, so the dialog closes only when the ask for
    // this very device is no longer open. Using the card as context ends the connection with the
    // dialog.
    QObject::connect(&transfer, &HistoryTransfer::changed, card, [closeOnce, watched, deviceId] {
        if (watched && !watched->isOpen(deviceId)) closeOnce(QVariant());
    });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("history-ask"));
    // This test must come before toInt. An invalid QVariant converts to 0, which is the value of
    // HistoryChoice::yes, so without it a dismissed dialog would count as consent to send the
    // history.
    if (!answer.isValid() || !answer.canConvert<int>()) co_return std::nullopt;
    co_return std::optional<HistoryChoice>(HistoryChoice(answer.toInt()));
}

// ---- The chain of asks ----

HistoryAskWatch::HistoryAskWatch(QWidget* shell, Session& session)
    : QObject(shell), m_shell(shell), m_session(&session), m_transfer(&session.historyTransfer()) {
    // Connected before the open asks are read, so an ask arriving from now on reaches the queue by
    // the signal.
    connect(m_transfer, &HistoryTransfer::asks, this, [this](const HistoryAsk& ask) { take(ask); });
    // Asks opened before the shell showed wait their turn too.
    for (const HistoryAsk& open : m_transfer->openAsks()) take(open);
}

HistoryAskWatch* watchHistoryAsks(QWidget* shell, Session& session) {
    return new HistoryAskWatch(shell, session);
}

// A running drain finds the new ask when its loop comes round; otherwise one is started. QCoro
// tasks run at once up to their first wait, so m_running is already set when a second ask calls
// in, and two drains can't overlap.
void HistoryAskWatch::take(const HistoryAsk& ask) {
    m_queue.append(ask);
    if (!m_running) runDetached(drain(), "history asks");
}

bool HistoryAskWatch::shellShown() const {
    return m_shell && m_shell->isVisible();
}

// Takes asks from the front of the queue, oldest first. An error from one flow is written to the
// console and the loop goes on, so a failed ask doesn't hold up those behind it.
QCoro::Task<void> HistoryAskWatch::drain() {
    QPointer<HistoryAskWatch> self(this);
    m_running = true;
    // self is tested before the queue because the watch may have been deleted during the last
    // wait, and its members with it.
    while (self && !m_queue.isEmpty()) {
        const HistoryAsk next = m_queue.takeFirst();
        // Each ask waits until the flow before it has ended, well or not.
        try {
            co_await ask(next);
        } catch (const std::exception& error) {
            consoleLine("history asks", QString::fromUtf8(error.what()));
        }
    }
    if (self) m_running = false;
}

// Runs one ask to its end. The loop is there for "Not me?" followed by Cancel, which brings the
// first dialog back; the other ways through return.
QCoro::Task<void> HistoryAskWatch::ask(HistoryAsk ask) {
    QPointer<HistoryAskWatch> self(this);
    while (true) {
        // Checked when the ask's turn comes, not when it was queued: it may have been answered
        // elsewhere while it waited, or the shell may be hidden. An ask dropped here is not put
        // back in the queue.
        if (!m_transfer || !m_transfer->isOpen(ask.deviceId) || !shellShown()) co_return;
        const std::optional<HistoryChoice> choice = co_await showHistoryAsk(m_shell, *m_transfer, ask);
        // self comes first, since the members tested after it can't be read once the watch is
        // gone.
        if (!self || !choice || !shellShown() || !m_transfer || !m_session) co_return;
        if (*choice == HistoryChoice::notMe) {
            const bool again = co_await notMe(ask);
            if (!self || !again) co_return;
            // Going round again repeats the isOpen test, so an ask settled while the confirmation
            // was up isn't shown a second time.
            continue;
        }
        QPointer<HistoryTransfer> transfer = m_transfer;
        const bool approve = *choice == HistoryChoice::yes;
        if (approve)
            PanicKeyShare::soon(*m_session, QStringLiteral("device"));
        // A yes shows how far the history has gone: building, sealing and sending it take a while.
        QPointer<Progress> progress = approve ? new Progress(this) : nullptr;
        // Captures copies and no this, so the action can outlive the watch.
        std::function<QCoro::Task<void>()> action = [transfer, ask, approve, progress] {
            return answerIfAlive(transfer, ask, approve, progress);
        };
        BusyOptions options;
        options.done = approve ? QStringLiteral("Sending your history to ") + ask.name + QLatin1Char('.')
                               : QStringLiteral("Not sent.");
        if (approve) options.label = QStringLiteral("Sending your history");
        options.progress = progress;
        co_await busy(m_shell, std::move(action), std::move(options));
        // Touches just the local QPointer and no member, which is why self needs no check after
        // this wait.
        if (progress) progress->deleteLater();
        co_return;
    }
}

// True sends ask back to the first dialog, and that happens when the user backs out of the
// confirmation. Removal, a failed removal and a vanished shell or watch all give false, which ends
// the flow.
QCoro::Task<bool> HistoryAskWatch::notMe(HistoryAsk ask) {
    QPointer<HistoryAskWatch> self(this);
    Navigator* root = Navigator::root(m_shell);
    if (!root) co_return false;
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("not-me-cancel"));
    auto* remove = new FilledButton(QStringLiteral("Remove"));
    remove->setObjectName(QStringLiteral("not-me-remove"));
    QScrollArea* confirm = dialogCard(QStringLiteral("not-me-confirm"), Icon::Devices,
                                      QStringLiteral("Remove ") + ask.label() + QLatin1Char('?'),
                                      QStringLiteral("It will be signed out at once and gets nothing more from your "
                                                     "account."),
                                      {cancel, remove});
    QObject::connect(cancel, &QPushButton::clicked, confirm, [confirm] { Navigator::closeRouteOf(confirm, false); });
    QObject::connect(remove, &QPushButton::clicked, confirm, [confirm] { Navigator::closeRouteOf(confirm, true); });
    const QVariant answer = co_await root->showForResult(confirm, RouteKind::Dialog, QStringLiteral("not-me-confirm"));
    if (!self || !shellShown()) co_return false;
    // Cancel gives false and a dismissal gives an invalid result; both mean the user has not
    // decided, so the ask comes back.
    if (!answer.isValid() || !answer.toBool()) co_return true;

    QPointer<HistoryTransfer> transfer = m_transfer;
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<void>()> action = [transfer, session, ask] { return removeDevice(transfer, session, ask); };
    const bool removed = co_await busy(m_shell, std::move(action));
    // busy tells whether the action went through. Without that, the dialog saying the device was
    // removed must not appear.
    if (!self || !removed || !shellShown()) co_return false;

    // The navigator is looked up again, since the pointer from before the waits may no longer be
    // good.
    Navigator* again = Navigator::root(m_shell);
    if (!again) co_return false;
    auto* ok = new FilledButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("not-me-ok"));
    QScrollArea* done = dialogCard(QStringLiteral("not-me-done"), Icon::CheckCircle, QStringLiteral("Removed ") + ask.name,
                                   QStringLiteral("It's signed out and can't get anything new. If someone may know "
                                                  "your 12 recovery words, make new ones in Profile > New recovery "
                                                  "phrase."),
                                   {ok});
    QObject::connect(ok, &QPushButton::clicked, done, [done] { Navigator::closeRouteOf(done, QVariant()); });
    co_await again->showForResult(done, RouteKind::Dialog, QStringLiteral("not-me-done"));
    co_return false;
}
