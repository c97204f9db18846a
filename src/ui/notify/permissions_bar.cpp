/*
 * Shows a clickable row whose text and visibility both come from AppPermissions. A click starts
 * AppPermissions::fix() and changes nothing here by itself; the row follows when the changed
 * signal calls refresh. The constructor also calls refresh once, since the signal tells only of
 * later changes.
 */
#include "ui/notify/permissions_bar.h"

#include <QHBoxLayout>

#include "core/base/console.h"
#include "core/notify/app_permissions.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

PermissionsBar::PermissionsBar(QWidget* parent) : HoverRow(parent) {
    setObjectName(QStringLiteral("permissions-bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* icon = new IconView(Icon::NotificationsOff, 22, &AppColors::primary, this);
    // The icon and both labels let the mouse through, so a click on them lands on the row, which
    // is the button.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    m_text = new TextLabel(QString(), AppFonts::font(13), &AppColors::ink, this);
    m_text->setObjectName(QStringLiteral("permissions-bar-text"));
    m_text->setWordWrap(true);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_text, 1);
    auto* turnOn = new TextLabel(QStringLiteral("Turn on"), AppFonts::font(13, QFont::Bold), &AppColors::primary, this);
    turnOn->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(turnOn, 0, Qt::AlignVCenter);
    connect(this, &QAbstractButton::clicked, this, [] { runDetached(AppPermissions::fix(), "permissions"); });
    connect(&AppPermissions::instance(), &AppPermissions::changed, this, [this] { refresh(); });
    refresh();
}

QString PermissionsBar::text() const {
    return m_text->text();
}

void PermissionsBar::refresh() {
    const AppPermissions& permissions = AppPermissions::instance();
    // An empty text means there is nothing to ask for and hides the row below.
    const QString text = permissions.missing() ? AppPermissions::barText(permissions.last()) : QString();
    m_text->setText(text);
    setAccessibleName(text);
    if (text.isEmpty()) {
        hide();
    } else if (parentWidget()) {
        show();
    } else {
        // Not placed yet: shown with the parent it gets (a parentless widget would become a window).
        setAttribute(Qt::WA_WState_ExplicitShowHide, false);
    }
    updateGeometry();
}

// The text wraps, so the height depends on the width: the hint takes a width of 360 and asks the
// layout for the height that goes with it, margins included.
QSize PermissionsBar::sizeHint() const {
    return {360, heightForWidth(360)};
}

int PermissionsBar::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}
