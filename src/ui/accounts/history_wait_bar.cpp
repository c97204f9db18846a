/*
 * Shows one of two notices, or neither, according to the state of the session's HistoryTransfer.
 * Both boxes are built once in the constructor; after that, redraw only switches their visibility
 * and folds the bar, on each changed signal. Both buttons call skip on the transfer, and the bar
 * follows when the transfer reports its new state.
 */
#include "ui/accounts/history_wait_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/session/history_transfer.h"
#include "core/session/session.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/buttons.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// One box: what leads (an icon or the ring), the text and the button.
QWidget* noticeBox(QWidget* parent, const QString& key, QWidget* lead, const QString& text, const QString& button,
                   const QString& buttonKey, const std::function<void()>& onClick) {
    auto* box = new NoticeCard(parent);
    box->setObjectName(key);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 8, 8, 8);
    row->setSpacing(10);
    // The ring and the icon are created without a parent; from here the box owns them and deletes
    // them.
    lead->setParent(box);
    row->addWidget(lead, 0, Qt::AlignVCenter);
    auto* label = new TextLabel(text, AppFonts::notice(), &AppColors::noticeInk, box);
    label->setObjectName(key + QStringLiteral("-text"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label, 1);
    auto* action = new TextButton(button, box);
    action->setObjectName(buttonKey);
    // With the box as context, the callback can't run after the box has gone.
    QObject::connect(action, &QPushButton::clicked, box, onClick);
    row->addWidget(action, 0, Qt::AlignVCenter);
    return box;
}

}  // namespace

HistoryWaitBar::HistoryWaitBar(Session& session, QWidget* parent)
    : QWidget(parent), m_transfer(&session.historyTransfer()) {
    setObjectName(QStringLiteral("history-wait-bar"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 4);
    outer->setSpacing(0);
    // Changes nothing in the bar itself. If the transfer has already been deleted, the click does
    // nothing.
    const auto skip = [this] {
        if (m_transfer) m_transfer->skip();
    };
    auto* ring = new Spinner(18, 2.5, [] { return AppColors::noticeInk(); });
    m_waiting = noticeBox(this, QStringLiteral("history-waiting"), ring, QString::fromUtf8(kWaitingText),
                          QStringLiteral("Skip"), QStringLiteral("history-skip"), skip);
    m_denied = noticeBox(this, QStringLiteral("history-denied"),
                         new IconView(Icon::HistoryToggleOff, 20, &AppColors::noticeInk),
                         QString::fromUtf8(kDeniedText), QStringLiteral("OK"), QStringLiteral("history-denied-ok"), skip);
    outer->addWidget(m_waiting);
    outer->addWidget(m_denied);
    connect(m_transfer, &HistoryTransfer::changed, this, [this] { redraw(); });
    // Needed once by hand: until the first changed signal, nothing else would hide the boxes that
    // don't fit the current state.
    redraw();
}

void HistoryWaitBar::redraw() {
    // A deleted transfer counts as unknown, which hides both notices.
    const HistoryWait state = m_transfer ? m_transfer->state() : HistoryWait::unknown;
    const bool waiting = state == HistoryWait::waiting;
    const bool denied = state == HistoryWait::denied;
    m_waiting->setVisible(waiting);
    m_denied->setVisible(denied);
    // Folding goes by the same two flags as the boxes, so the bar is open exactly when one of them
    // is visible. A new state with a notice of its own has to be added to this condition too.
    foldBar(this, layout(), waiting || denied);
}
