/*
 * Offers an install through a card driven by the session's WebPushSync, and defines a tile that
 * hides itself on creation. The card's buttons only start a task on the sync object; neither hides
 * the card. Its visibility is decided in refresh from showInstall(), once at construction and
 * again at each changed signal.
 */
#include "ui/notify/web_push_ui.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/notify/web_push.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

// The pointer comes by value, so the coroutine owns its copy, and a click after the sync object is
// gone does nothing.
QCoro::Task<void> installApp(QPointer<WebPushSync> sync) {
    if (sync) co_await sync->install();
}

QCoro::Task<void> notNow(QPointer<WebPushSync> sync) {
    if (sync) co_await sync->dismissInstall();
}

// Hidden without taking space, also before the widget has a parent.
void keepHidden(QWidget* widget) {
    widget->setVisible(false);
    QSizePolicy policy = widget->sizePolicy();
    // With a retained size, a layout would leave a gap where the hidden widget stands.
    policy.setRetainSizeWhenHidden(false);
    widget->setSizePolicy(policy);
}

}  // namespace

WebFirstRunCard::WebFirstRunCard(Session& session, QWidget* parent) : QWidget(parent), m_sync(&webPushFor(session)) {
    setObjectName(QStringLiteral("web-first-run-card"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 8);
    auto* card = new SurfaceCard(14, this);
    outer->addWidget(card);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(12);
    auto* icon = new IconView(Icon::Download, 22, &AppColors::primary, card);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new TextLabel(QStringLiteral("Install Quilvaret as an app?"), AppFonts::font(14), &AppColors::ink, card);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    auto* later = new TextButton(QStringLiteral("Not now"), card);
    later->setObjectName(QStringLiteral("web-first-run-not-now"));
    row->addWidget(later, 0, Qt::AlignVCenter);
    auto* install = new FilledButton(QStringLiteral("Install"), false, card);
    install->setObjectName(QStringLiteral("web-first-run-install"));
    row->addWidget(install, 0, Qt::AlignVCenter);
    // The click handlers capture this copy and not the card, so a task still running does not rely
    // on the card being alive.
    QPointer<WebPushSync> sync = m_sync;
    connect(later, &QPushButton::clicked, this, [sync] { runDetached(notNow(sync), nullptr); });
    connect(install, &QPushButton::clicked, this, [sync] { runDetached(installApp(sync), nullptr); });
    connect(m_sync, &WebPushSync::changed, this, [this] { refresh(); });
    refresh();
}

void WebFirstRunCard::refresh() {
    // A sync object that no longer exists counts as no offer, so the card hides.
    if (m_sync && m_sync->showInstall())
        show();
    else
        keepHidden(this);
}

WebPushTile::WebPushTile(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("web-push-tile"));
    // Browser push does not exist here, so the tile has nothing to show.
    keepHidden(this);
}
