/*
 * Turns PhoneSafety's signals into dialogs and cards. PhoneAlertWatch queues each alert, and one
 * drain() coroutine feeds them to handle(), which awaits the dialog's answer and cancels a
 * rejected sign-in under the busy dialog. PhoneSigninsList draws the pending sign-ins as cards,
 * and its buttons cancel through the same cancelIfAlive(). After a cancel neither part edits a
 * list of its own: both react to PhoneSafety::changed. Widgets and the PhoneSafety are held by
 * QPointer and tested again after an await, as they can be destroyed while a dialog is open.
 */
#include "ui/accounts/phone_alerts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/accounts/phone_sign_in.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setWordWrap(true);
    // A device name is text from elsewhere; as plain text, a name holding "<b>" is shown letter by
    // letter and not as formatting.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The column of an alert dialog: a red icon, a title, a text and the buttons at the right.
QScrollArea* alertCard(const QString& key, Icon icon, const QString& title, const QString& text,
                        const QList<QPushButton*>& buttons) {
    return iconDialog({key, QStringLiteral("dialog-title"), icon, &AppColors::danger, title, text, buttons, 440});
}

// Cancels a pending sign-in unless its session has gone meanwhile.
QCoro::Task<void> cancelIfAlive(QPointer<PhoneSafety> safety, qint64 id) {
    if (!safety) co_return;
    co_await safety->cancel(id);
}

}  // namespace

// ---- The dialogs ----

QCoro::Task<void> showNumberMoved(QWidget* context) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    auto* ok = new FilledButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("phone-moved-ok"));
    QScrollArea* card = alertCard(
        QStringLiteral("phone-moved-alert"), Icon::PhoneDisabled, QStringLiteral("Your number was removed"),
        QStringLiteral("Your phone number was added to another Quilvaret account, so it's been removed from this "
                       "one. If that wasn't you, call your mobile provider."),
        {ok});
    // Closing the route ends the wait in showForResult() below. The card is the context object, so
    // the connection goes when the card does.
    QObject::connect(ok, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, QVariant()); });
    co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("phone-moved-alert"));
}

// The answer travels as the route's result, set by whichever of the two buttons or the change
// handler closes first. The PhoneSafety is a reference and may die while the dialog is open, so
// the handler that runs later goes through a QPointer.
QCoro::Task<bool> showPendingSignin(QWidget* context, PhoneSafety& safety, PendingSignin signIn) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return false;
    auto* mine = new TextButton(QStringLiteral("It was me"));
    mine->setObjectName(QStringLiteral("phone-signin-mine"));
    auto* cancel = new FilledButton(QStringLiteral("Cancel it"), true);
    cancel->setObjectName(QStringLiteral("phone-signin-alert-cancel"));
    QScrollArea* card = alertCard(QStringLiteral("phone-signin-alert"), Icon::PhonelinkLock,
                                  QStringLiteral("Someone is signing in"),
                                  QStringLiteral("Someone is signing in to your account with your phone number, on ") +
                                      signIn.deviceName + QStringLiteral(". Not you? Cancel it."),
                                  {mine, cancel});
    // It closes once: the buttons and the list's changes race, and only the first close acts, so the page
    // under it is never closed as well.
    auto closed = std::make_shared<bool>(false);
    // The flag is shared because this lambda is copied into three connections; a bool captured by
    // value would be a separate one in each, and a second close could get through.
    const auto closeOnce = [card, closed](bool result) {
        if (*closed) return;
        *closed = true;
        Navigator::closeRouteOf(card, result);
    };
    QObject::connect(mine, &QPushButton::clicked, card, [closeOnce] { closeOnce(false); });
    QObject::connect(cancel, &QPushButton::clicked, card, [closeOnce] { closeOnce(true); });
    const qint64 id = signIn.id;
    QPointer<PhoneSafety> watched(&safety);
    QObject::connect(&safety, &PhoneSafety::changed, card, [closeOnce, watched, id] {
        // A change may concern another sign-in, so the dialog closes only when its own id is no
        // longer waiting.
        if (watched && !watched->isWaiting(id)) closeOnce(false);
    });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("phone-signin-alert"));
    // A route closed without a value gives an invalid QVariant, which counts as false: dismissing
    // the dialog does not cancel the sign-in.
    co_return answer.isValid() && answer.toBool();
}

// ---- The watcher ----

PhoneAlertWatch::PhoneAlertWatch(QWidget* shell, Session& session)
    : QObject(shell), m_shell(shell), m_safety(&phoneSafetyFor(session)) {
    connect(m_safety, &PhoneSafety::alert, this, [this](const PhoneAlert& alert) { take(alert); });
}

PhoneAlertWatch* watchPhoneAlerts(QWidget* shell, Session& session) { return new PhoneAlertWatch(shell, session); }

// drain() runs at once up to its first suspension and sets m_running on the way, so an alert that
// arrives during a dialog only joins the queue and no second drain() starts.
void PhoneAlertWatch::take(const PhoneAlert& alert) {
    m_queue.append(alert);
    if (!m_running) runDetached(drain(), "phone alerts");
}

QCoro::Task<void> PhoneAlertWatch::drain() {
    QPointer<PhoneAlertWatch> self(this);
    m_running = true;
    // The watcher can be deleted during handle(), taking m_queue with it, so self must be tested
    // first.
    while (self && !m_queue.isEmpty()) {
        const PhoneAlert next = m_queue.takeFirst();
        // Each alert is handled only after the one before it has ended, well or not.
        try {
            co_await handle(next);
        } catch (const std::exception& error) {
            consoleLine("phone alerts", QString::fromUtf8(error.what()));
        }
    }
    // Nothing suspends between finding the queue empty and this line, so no alert can join the
    // queue while m_running is still true and be left there.
    if (self) m_running = false;
}

QCoro::Task<void> PhoneAlertWatch::handle(PhoneAlert alert) {
    QPointer<PhoneAlertWatch> self(this);
    // An alert whose turn comes while the shell is hidden is dropped, not put back in the queue.
    if (!m_shell || !m_shell->isVisible() || !m_safety) co_return;
    if (!alert.signIn) {
        co_await showNumberMoved(m_shell);
        co_return;
    }
    const PendingSignin signIn = *alert.signIn;
    if (!m_safety->isWaiting(signIn.id)) co_return;  // cancelled before its turn
    QApplication::beep();  // the system's alert sound; desktops have no haptics
    const bool cancel = co_await showPendingSignin(m_shell, *m_safety, signIn);
    // The dialog may have been open for long, so everything tested before it is tested again
    // before the cancel is sent.
    if (!self || !cancel || !m_shell || !m_shell->isVisible() || !m_safety) co_return;
    QPointer<PhoneSafety> safety = m_safety;
    const qint64 id = signIn.id;
    // The action holds its own QPointer and id in place of the watcher, so it still works if the
    // watcher goes meanwhile.
    std::function<QCoro::Task<void>()> action = [safety, id] { return cancelIfAlive(safety, id); };
    BusyOptions options;
    options.done = QString::fromUtf8(kCancelledText);
    co_await busy(m_shell, action, options);
}

// ---- The list ----

PhoneSigninsList::PhoneSigninsList(Session& session, QWidget* parent)
    : QWidget(parent), m_safety(&phoneSafetyFor(session)) {
    setObjectName(QStringLiteral("phone-signins"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(12);
    connect(m_safety, &PhoneSafety::changed, this, [this] { rebuild(); });
    // The cards are first drawn from what PhoneSafety already holds. The load that follows hands
    // nothing back here; a later redraw comes through changed().
    rebuild();
    loadQuietly();
}

// Without readyAt the middle sentence drops out: a device named "Tablet" gives "Someone is signing
// in with your number, on Tablet. Not you? Cancel it."
QString PhoneSigninsList::cardText(const PendingSignin& signIn) {
    QString text = QStringLiteral("Someone is signing in with your number, on ") + signIn.deviceName +
                   QStringLiteral(". ");
    if (signIn.readyAt)
        text += QStringLiteral("It goes through on ") + phoneWaitDate(*signIn.readyAt) +
                QStringLiteral(" unless it's cancelled. ");
    return text + QStringLiteral("Not you? Cancel it.");
}

QCoro::Task<void> PhoneSigninsList::loadQuietly() {
    if (!m_safety) co_return;
    try {
        co_await m_safety->load();
    } catch (const std::exception&) {
        // The list stays as it was.
    }
}

void PhoneSigninsList::rebuild() {
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so the old card is hidden now; otherwise it could
            // stay visible among the new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QList<PendingSignin> waiting = m_safety ? m_safety->waiting() : QList<PendingSignin>();
    setVisible(!waiting.isEmpty());
    for (const PendingSignin& signIn : waiting) {
        auto* card = new NoticeCard(this);
        card->setObjectName(QStringLiteral("phone-signin-") + QString::number(signIn.id));
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(16, 14, 16, 12);
        column->setSpacing(10);
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(new IconView(Icon::PhonelinkLock, 24, &AppColors::noticeInk), 0, Qt::AlignTop);
        auto* text = wrapped(cardText(signIn), AppFonts::notice(), &AppColors::noticeInk);
        text->setObjectName(QStringLiteral("phone-signin-text-") + QString::number(signIn.id));
        row->addWidget(text, 1);
        column->addLayout(row);
        auto* button = new FilledButton(QStringLiteral("Cancel it"), true);
        button->setObjectName(QStringLiteral("phone-signin-cancel-") + QString::number(signIn.id));
        // The loop variable refers into a list that ends with this method, so the click handler
        // keeps a copy of the id.
        const qint64 id = signIn.id;
        connect(button, &QPushButton::clicked, this, [this, id] { cancel(id); });
        column->addWidget(button, 0, Qt::AlignRight);
        m_layout->addWidget(card);
    }
}

// The card stays until PhoneSafety::changed rebuilds the list, so a cancel that fails leaves it
// there for another try.
QCoro::Task<void> PhoneSigninsList::cancel(qint64 id) {
    QPointer<PhoneSafety> safety = m_safety;
    std::function<QCoro::Task<void>()> action = [safety, id] { return cancelIfAlive(safety, id); };
    BusyOptions options;
    options.done = QString::fromUtf8(PhoneAlertWatch::kCancelledText);
    co_await busy(this, action, options);
}
