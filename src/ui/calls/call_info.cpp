/*
 * Puts a call's route into plain sentences and shows them in a dialog. The sentences are built
 * apart from the dialog, which turns each into a wrapped label and waits until it is closed. The
 * button only draws its mark and runs the action it was given; it does not open the dialog itself.
 */
#include "ui/calls/call_info.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace call_info {

QStringList lines(bool relayOnly, const std::optional<QString>& routeLabel, bool callServer) {
    QStringList all{QStringLiteral("🔒 End-to-End Encrypted")};
    // Without a route label there is no route line. "Direct" is tested first, so it outranks
    // callServer; another label is put in front of its explanation, as in "Relay: through our
    // relay ..." when callServer is false.
    if (routeLabel) {
        if (*routeLabel == u"Direct")
            all << QStringLiteral("Direct: straight between your devices");
        else if (callServer)
            all << *routeLabel + QStringLiteral(": through our call server, still encrypted");
        else
            all << *routeLabel + QStringLiteral(": through our relay (no direct link was possible), still encrypted");
    }
    if (relayOnly) all << QStringLiteral("Protected: your address is hidden");
    return all;
}

QCoro::Task<void> showCallInfo(QWidget* context, bool relayOnly, std::optional<QString> routeLabel, bool callServer) {
    auto* middle = new QWidget;
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    int index = 0;
    for (const QString& line : lines(relayOnly, routeLabel, callServer)) {
        auto* label = new TextLabel(line, AppFonts::withEmoji(AppFonts::body()), &AppColors::ink);
        label->setWordWrap(true);
        label->setObjectName(QStringLiteral("call-info-line-%1").arg(index++));
        column->addWidget(label);
    }
    co_await inform(context, QStringLiteral("Call info"), middle, QStringLiteral("call-info"), QStringLiteral("OK"));
}

}  // namespace call_info

CallInfoButton::CallInfoButton(std::function<void()> action, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("call-info-button"));
    setAccessibleName(QStringLiteral("Call info"));
    setToolTip(QStringLiteral("Call info"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // With an empty action a click does nothing; calling an empty std::function would throw.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void CallInfoButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(AppIcons::font(16));
    // White under the pointer, otherwise white at about 70% opacity (0xB3 is 179 of 255).
    painter.setPen(QColor::fromRgba(underMouse() ? 0xFFFFFFFF : 0xB3FFFFFF));
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::InfoOutline));
}
