/*
 * Asks whether a linked device should really be signed out, after finding out what would be lost
 * with it. confirmDeviceSignOut() fetches the holdings and picks the question: a plain
 * confirmation when there are none, or showDeviceHolds() with a list. Both give back only a bool;
 * the signing out itself is left to the caller. An exception from the fetch passes through to the
 * caller before any dialog opens.
 */
#include "ui/accounts/device_holds_dialog.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The most lines the warning lists before it sums up the rest as a number, which keeps a long list
// from filling the dialog.
constexpr int kShownLines = 8;

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    // Device names and held items come from data, so they are shown literally and never read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString nameOf(const Json& device) {
    const Json* name = json::find(device, "name");
    return name ? json::text(*name) : QString();
}

}  // namespace

QCoro::Task<bool> showDeviceHolds(QWidget* context, QString deviceName, DeviceHolds holds) {
    Navigator* root = Navigator::root(context);
    // Without a root navigator there is nowhere to ask, and that counts as a no. The check comes
    // before any widget is made, so nothing is left without an owner.
    if (!root) co_return false;
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(10);
    auto* heading = wrapped(QStringLiteral("Sign out ") + deviceName + QStringLiteral("?"),
                            AppFonts::font(19, QFont::DemiBold), &AppColors::ink, card);
    heading->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(heading);
    // The colour is passed as a function that looks up the theme when called: a pale red on dark,
    // a deep red on light.
    auto* headline = wrapped(holds.headline().value_or(QString()), AppFonts::font(15, QFont::Bold),
                             [] { return QColor::fromRgba(AppColors::dark() ? 0xfff2b8b5 : 0xffb3261e); }, card);
    headline->setObjectName(QStringLiteral("device-holds"));
    column->addWidget(headline);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    // With 11 lines, 8 are listed and the label below says "… and 3 more"; with exactly 8, all are
    // listed and that label is left out.
    for (int i = 0; i < std::min<int>(kShownLines, holds.lines.size()); ++i) {
        auto* line = wrapped(QStringLiteral("• ") + holds.lines[i], AppFonts::body(), &AppColors::ink, card);
        line->setObjectName(QStringLiteral("device-holds-line"));
        lines->addWidget(line);
    }
    if (holds.lines.size() > kShownLines) {
        auto* more = wrapped(QStringLiteral("… and ") + QString::number(holds.lines.size() - kShownLines) +
                                 QStringLiteral(" more"),
                             AppFonts::body(), &AppColors::muted, card);
        more->setObjectName(QStringLiteral("device-holds-more"));
        lines->addWidget(more);
    }
    column->addLayout(lines);
    column->addWidget(wrapped(QStringLiteral("Those go with it: no other device or our server has a whole copy. It is "
                                             "signed out at once and its local chats are erased next time it connects."),
                              AppFonts::body(), &AppColors::muted, card));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* keep = new TextButton(QStringLiteral("Keep it"));
    keep->setObjectName(QStringLiteral("device-keep"));
    auto* anyway = new FilledButton(QStringLiteral("Sign out anyway"), true);
    anyway->setObjectName(QStringLiteral("device-signout-anyway"));
    buttons->addWidget(keep);
    buttons->addWidget(anyway);
    column->addSpacing(4);
    column->addLayout(buttons);

    QScrollArea* scroll = scrollingDialog(card, QStringLiteral("device-holds-dialog"), 460);
    // Each button closes the route with its own answer. The scroll area is the connection's
    // context, so the handlers end with the dialog.
    QObject::connect(keep, &QPushButton::clicked, scroll, [scroll] { Navigator::closeRouteOf(scroll, false); });
    QObject::connect(anyway, &QPushButton::clicked, scroll, [scroll] { Navigator::closeRouteOf(scroll, true); });
    const QVariant answer = co_await root->showForResult(scroll, RouteKind::Dialog, QStringLiteral("device-holds"));
    // An answer that is not valid counts as false, so only an explicit true signs the device out.
    co_return answer.isValid() && answer.toBool();
}

QCoro::Task<bool> confirmDeviceSignOut(QWidget* context, Session& session, Json device) {
    // The fetch suspends, and the screen may be closed meanwhile; the guarded pointer is what
    // makes that visible afterwards.
    QPointer<QWidget> screen(context);
    const Json* id = json::find(device, "id");
    // A missing or null id becomes an empty string, and the fetch is still made with it.
    const QString deviceId = id && !id->is_null() ? json::text(*id) : QString();
    const std::optional<DeviceHolds> holds = co_await DeviceHolds::fetch(session, deviceId);
    if (!screen) co_return false;
    const QString title = QStringLiteral("Sign out ") + nameOf(device) + QStringLiteral("?");
    // No value means there is nothing to warn about, so the shorter question is enough.
    if (!holds) {
        ConfirmOptions options;
        options.yes = QStringLiteral("Sign out");
        options.danger = true;
        co_return co_await confirm(screen.data(),
                                   title,
                                   QStringLiteral("It is signed out at once and its local chats are erased next time it "
                                                  "connects."),
                                   options);
    }
    co_return co_await showDeviceHolds(screen.data(), nameOf(device), *holds);
}
