#include "ui/kit/picker_card.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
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
    connect(ok, &QPushButton::clicked, this, [this, read] { Navigator::closeRouteOf(this, read()); });
}

QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QString title, QTime initial, QString name) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) co_return std::nullopt;
    auto* clock = new QTimeEdit;
    clock->setObjectName(name + QStringLiteral("-clock"));
    clock->setDisplayFormat(QStringLiteral("HH:mm"));
    clock->setTime(QTime(initial.hour(), initial.minute()));
    clock->setAlignment(Qt::AlignCenter);
    clock->setMinimumWidth(200);
    Theme::follow(clock, [clock] {
        clock->setStyleSheet(fieldSheet(QStringLiteral("QTimeEdit")) + QStringLiteral("QTimeEdit { font-size: 22px; }"));
    });
    auto* card = new PickerCard(name, title, clock, [clock] { return QVariant(clock->time()); });
    QCoro::Task<QVariant> asking = root->showForResult(card, RouteKind::Dialog, QStringLiteral("pickTime"));
    const QVariant answer = co_await std::move(asking);
    if (!answer.isValid()) co_return std::nullopt;
    const QTime time = answer.toTime();
    co_return QTime(time.hour(), time.minute());
}
