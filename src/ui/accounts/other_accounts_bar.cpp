/*
 * Draws one tappable tile for an account that has something waiting, leaving out the active one,
 * and switches to the account whose tile is clicked. The change signals of AppState and of
 * OtherAccounts both lead to rebuild(), which throws the old tiles away and makes new ones from
 * the current data, so a tile is not updated in place. A click goes through open() to a coroutine
 * that runs the switch under the busy dialog. The app state and the context widget are held by
 * QPointer and tested before use, since either may be gone by then.
 */
#include "ui/accounts/other_accounts_bar.h"

#include <QFontMetrics>
#include <algorithm>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

QColor tileGround(bool alert) { return alert ? AppColors::fixedRed() : AppColors::notice(); }
QColor tileInk(bool alert) { return alert ? QColor(Qt::white) : AppColors::noticeInk(); }

// One account's row: a rounded tile in amber, or red while an alert waits.
class AccountRow : public QAbstractButton {
public:
    // The alert flag is fixed for the row's life: ink, icon and ground all follow from it, so a
    // change of state needs a new row, which rebuild() supplies.
    AccountRow(const QString& title, const QString& summary, bool alert, QWidget* parent)
        : QAbstractButton(parent), m_alert(alert) {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(title + QStringLiteral(", ") + summary + QStringLiteral(", Switch"));
        const ColorFn ink = [alert] { return tileInk(alert); };
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 16, 10);
        row->setSpacing(12);
        auto* icon = new IconView(alert ? Icon::Warning : Icon::SwitchAccount, 22, ink, this);
        // With this attribute mouse events pass to the row underneath, so a press on the icon
        // counts as a press on the tile.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* heading = new ElidedLabel(title, AppFonts::font(14, QFont::Bold), ink, this);
        heading->setObjectName(QStringLiteral("other-account-title"));
        texts->addWidget(heading);
        auto* line = new ElidedLabel(summary, AppFonts::font(13), ink, this);
        line->setObjectName(QStringLiteral("other-account-summary"));
        texts->addWidget(line);
        row->addLayout(texts, 1);
        auto* action = new TextLabel(QStringLiteral("Switch"), AppFonts::font(14, QFont::Bold), ink, this);
        action->setObjectName(QStringLiteral("other-account-switch"));
        action->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(action, 0, Qt::AlignVCenter);
    }
    // Each dimension has its own floor: a layout hint of 200 by 60 gives 240 by 60. The vertical
    // policy is Fixed, so this height is the one the row gets.
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 56}); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        QColor ground = tileGround(m_alert);
        // Hover and press shift the ground in opposite directions, the red one lighter by a factor
        // of 1.12 and the other darker by 1.06.
        if (underMouse() || isDown()) ground = m_alert ? ground.lighter(112) : ground.darker(106);
        painter.fillPath(path, ground);
    }
    // Hover is not kept in a field. paintEvent() asks underMouse(), so entering and leaving need
    // only a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    bool m_alert;
};

QCoro::Task<void> openOther(QPointer<AppState> state, QString accountId, bool alert) {
    if (state) co_await state->openAccount(accountId, std::nullopt, alert);
}

QCoro::Task<void> openBehindBusy(QPointer<QWidget> context, QPointer<AppState> state, QString accountId, bool alert) {
    if (!context) co_return;
    // The action is a plain lambda that calls a coroutine. Its captures are copied into
    // openOther()'s own frame, so they stay valid there even if the lambda is destroyed while the
    // switch is suspended.
    std::function<QCoro::Task<void>()> action = [state, accountId, alert] { return openOther(state, accountId, alert); };
    co_await busy(context.data(), std::move(action));
}

}  // namespace

OtherAccountsBar::OtherAccountsBar(AppState& state, QWidget* parent)
    : QWidget(parent), m_state(&state), m_others(&otherAccountsOf(state)) {
    setObjectName(QStringLiteral("other-accounts"));
    setAccessibleName(QStringLiteral("Other accounts on this device"));
    m_rows = new QVBoxLayout(this);
    m_rows->setSpacing(6);
    connect(m_others, &OtherAccounts::changed, this, [this] { rebuild(); });
    connect(&state, &AppState::changed, this, [this] { rebuild(); });
    Theme::follow(this, [this] { update(); });
    rebuild();
}

QString OtherAccountsBar::titleOf(const Account& account) {
    const QString handle = QStringLiteral("@") + account.username();
    const QString name = account.displayName().value_or(QString());
    const QString shown = name.isEmpty() ? handle : name;
    return shown == handle ? shown : shown + QStringLiteral(" (") + handle + QLatin1Char(')');
}

int OtherAccountsBar::rowCount() const { return m_rows->count(); }

void OtherAccountsBar::rebuild() {
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // The row may still be delivering its click when a change arrives, so it is deleted later.
        // The layout item has no such tie and goes at once.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    if (m_state && m_others) {
        // Without a session the active id is empty, so no account with a real id is left out
        // below.
        const QString active =
            m_state->session() && m_state->activeAccount() ? m_state->activeAccount()->id() : QString();
        for (const QString& id : m_others->needing()) {
            const std::optional<Waiting> waiting = m_others->of(id);
            if (!waiting || id == active) continue;
            const auto found = std::find_if(m_state->accounts().begin(), m_state->accounts().end(),
                                            [&id](const Account& account) { return account.id() == id; });
            if (found == m_state->accounts().end()) continue;
            const bool alert = waiting->alert.has_value();
            auto* row = new AccountRow(titleOf(*found), waiting->summary(), alert, this);
            row->setObjectName(QStringLiteral("other-account-") + id);
            // The id and the alert flag are copied as they were when the row was built, because
            // the loop's variables are gone by the time of a click.
            connect(row, &QAbstractButton::clicked, this, [this, id, alert] { open(id, alert); });
            m_rows->addWidget(row);
        }
    }
    const bool any = m_rows->count() > 0;
    foldBar(this, m_rows, any);
}

void OtherAccountsBar::open(const QString& accountId, bool alert) {
    BugLog::runUncaught(openBehindBusy(this, m_state, accountId, alert));
}
