/*
 * Asks for a time in a dialog and gives the answer back to a coroutine. pickTime puts a TimeField
 * in a PickerCard, shows it through the Navigator and waits for the route's result. The card knows
 * nothing about times: it closes its route with whatever its read function returns, or with an
 * invalid QVariant on Cancel, and pickTime turns that into a time or nullopt.
 */
#include "ui/kit/picker_card.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kCardPadding = 24;

}  // namespace

PickerCard::PickerCard(const QString& name, const QString& title, QWidget* picker, std::function<QVariant()> read,
                       QWidget* parent)
    : QWidget(parent) {
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, 18);
    column->setSpacing(14);
    auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
    heading->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(heading);
    // The layout makes the card the picker's parent, so the picker lives as long as the card.
    column->addWidget(picker);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(name + QStringLiteral("-cancel"));
    auto* ok = new FilledButton(QStringLiteral("OK"), false, this);
    ok->setObjectName(name + QStringLiteral("-ok"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
    // read() runs as the argument, before the route is closed, so the picker is still there to be
    // read.
    connect(ok, &QPushButton::clicked, this, [this, read] { Navigator::closeRouteOf(this, read()); });
}

TimeField::TimeField(QTime initial, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_edit = new QTimeEdit(this);
    m_edit->setDisplayFormat(QStringLiteral("HH:mm"));
    // Seconds are dropped, as the field does not show them: 14:37:52 becomes 14:37:00.
    m_edit->setTime(QTime(initial.hour(), initial.minute()));
    m_edit->setAlignment(Qt::AlignCenter);
    m_edit->setMinimumWidth(160);
    m_edit->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Stepping past the end goes round, from 23 to 00, instead of stopping.
    m_edit->setWrapping(true);
    Theme::follow(m_edit, [edit = m_edit] {
        edit->setStyleSheet(fieldSheet(QStringLiteral("QTimeEdit")) + QStringLiteral("QTimeEdit { font-size: 22px; }"));
    });
    row->addWidget(m_edit, 1);
    auto* steps = new QVBoxLayout;
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);
    auto* up = new GlyphButton(Icon::ExpandLess, QStringLiteral("Later"), 32, this);
    up->setObjectName(QStringLiteral("time-field-up"));
    auto* down = new GlyphButton(Icon::ExpandMore, QStringLiteral("Earlier"), 32, this);
    down->setObjectName(QStringLiteral("time-field-down"));
    for (GlyphButton* button : {up, down}) {
        button->setToolTip(button->accessibleName());
        // A click must leave the focus in the edit, where the cursor decides whether hours or
        // minutes are stepped.
        button->setFocusPolicy(Qt::NoFocus);
        steps->addWidget(button);
    }
    row->addLayout(steps);
    connect(up, &QAbstractButton::clicked, m_edit, [edit = m_edit] { edit->stepUp(); });
    connect(down, &QAbstractButton::clicked, m_edit, [edit = m_edit] { edit->stepDown(); });
}

QTime TimeField::time() const { return m_edit->time(); }

// The strings are taken by value because a coroutine outlives the call that started it. The
// context is used only before the wait, so it may go away while the dialog is open.
QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QString title, QTime initial, QString name) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) co_return std::nullopt;
    auto* clock = new TimeField(initial);
    clock->edit()->setObjectName(name + QStringLiteral("-clock"));
    // The raw pointer is good for as long as it is needed: the clock belongs to the card, and read
    // is called only from the card's own OK button.
    auto* card = new PickerCard(name, title, clock, [clock] { return QVariant(clock->time()); });
    QCoro::Task<QVariant> asking = root->showForResult(card, RouteKind::Dialog, QStringLiteral("pickTime"));
    const QVariant answer = co_await std::move(asking);
    // Cancel arrives as an invalid QVariant. After the wait only the answer is used, not the card
    // or the clock, which may already be gone.
    if (!answer.isValid()) co_return std::nullopt;
    const QTime time = answer.toTime();
    co_return QTime(time.hour(), time.minute());
}
