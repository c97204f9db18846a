/*
 * Warns of the day the account will be deleted and offers a button that calls this off. The state
 * lives in the session's AccountDeletion: the first time the bar is shown it starts a load there,
 * and each changed signal makes redraw() read the date again and show or fold the bar. A click
 * runs keep() on that same object behind a busy display and alters nothing in the bar directly.
 */
#include "ui/accounts/account_deleting_bar.h"

#include <QHBoxLayout>
#include <QPainter>

#include "core/accounts/account_deletion.h"
#include "core/app/bug_log.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The rounded amber box the bar's content sits in.
class WarningBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::warningBox());
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

}  // namespace

AccountDeletingBar::AccountDeletingBar(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 4);
    m_box = new WarningBox(this);
    m_box->setObjectName(QStringLiteral("account-deleting"));
    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(new IconView(Icon::WarningAmber, 18, &AppColors::warningBoxInk, m_box), 0, Qt::AlignVCenter);
    m_text = new TextLabel(QString(), AppFonts::notice(), &AppColors::warningBoxInk, m_box);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    row->addWidget(m_text, 1);
    m_keep = new TextButton(QStringLiteral("Keep my account"), m_box);
    m_keep->setObjectName(QStringLiteral("account-keep"));
    connect(m_keep, &QPushButton::clicked, this, [this] { keep(); });
    row->addWidget(m_keep, 0, Qt::AlignVCenter);
    outer->addWidget(m_box);
    connect(&accountDeletionFor(session), &AccountDeletion::changed, this, [this] { redraw(); });
    redraw();
}

// m_loaded is set before the load begins, so a bar that is hidden and shown again while the load
// runs does not start a second one.
void AccountDeletingBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_loaded || !m_session) return;
    m_loaded = true;
    BugLog::runUncaught(accountDeletionFor(*m_session).load());
}

// A session that is gone counts as no date. The box and the fold follow the same has_value(), and
// the label may hold on to its old text because the box is hidden then.
void AccountDeletingBar::redraw() {
    const std::optional<QDateTime> on = m_session ? accountDeletionFor(*m_session).deleteOn() : std::nullopt;
    if (on)
        m_text->setText(QStringLiteral("Your account will be deleted on ") + deletionDay(*on) +
                        QStringLiteral(". Wasn't you, or changed your mind?"));
    m_box->setVisible(on.has_value());
    foldBar(this, layout(), on.has_value());
}

namespace {

QCoro::Task<void> keepAccount(QPointer<Session> session) {
    if (session) co_await accountDeletionFor(*session).keep();
}

// Both pointers are copies held by the coroutine, since the bar or the session can go away while
// it runs. The lambda hands its copy on to keepAccount, which then does not depend on the lambda.
QCoro::Task<void> keepBehindBusy(QPointer<QWidget> context, QPointer<Session> session) {
    if (!context) co_return;
    BusyOptions options;
    options.done = QStringLiteral("Your account is kept.");
    // Named first: a temporary in a co_await expression is not safe with every compiler.
    std::function<QCoro::Task<void>()> action = [session] { return keepAccount(session); };
    co_await busy(context.data(), std::move(action), std::move(options));
}

}  // namespace

void AccountDeletingBar::keep() {
    if (m_session) BugLog::runUncaught(keepBehindBusy(this, m_session));
}
