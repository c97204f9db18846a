/*
 * Shows the running version as a settings tile and decides what a click on it does. The subtitle
 * is rebuilt on each change signal from Updates, so it follows the release held in the app state.
 * A click opens the update steps at once when a release is known; otherwise it checks first, then
 * either opens those steps or says that the version is the newest.
 */
#include "ui/shell/version_tile.h"

#include <QPointer>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/updater.h"
#include "ui/kit/common.h"
#include "ui/kit/toast.h"
#include "ui/shell/update_banner.h"

namespace {

QCoro::Task<void> checkThenOffer(QPointer<VersionTile> tile, AppState& state) {
    std::function<QCoro::Task<void>()> check = [&state]() -> QCoro::Task<void> {
        co_await state.checkForUpdate(true);
    };
    const bool ok = co_await busy(tile, check);
    // The check is awaited, so the tile may be deleted or hidden by now; then neither the toast
    // nor the dialog appears.
    if (!ok || !tile || !tile->isVisible()) co_return;
    if (!state.updates().release()) {
        toast(tile, QStringLiteral("You have the newest version."));
        co_return;
    }
    co_await update_banner::showUpdateSteps(tile, state);
}

}  // namespace

VersionTile::VersionTile(AppState& state, QWidget* parent)
    : Tile(Icon::Info, titleText(), {}, parent), m_state(state) {
    setObjectName(QStringLiteral("version-tile"));
    connect(&state.updates(), &Updates::changed, this, &VersionTile::rebuild);
    connect(this, &QAbstractButton::clicked, this, &VersionTile::tapped);
    rebuild();
}

QString VersionTile::titleText() {
    return QStringLiteral("Version ") + QLatin1String(Updates::kVersionName) + QStringLiteral(" (build ") +
           QString::number(Updates::kBuild) + u')';
}

void VersionTile::rebuild() {
    const std::optional<AppRelease>& release = m_state.updates().release();
    if (release)
        set(Icon::SystemUpdate, titleText(), release->version + QStringLiteral(" is ready: click to update"));
    else
        set(Icon::Info, titleText(), QStringLiteral("Click to check for updates"));
}

void VersionTile::tapped() {
    if (m_state.updates().release()) {
        BugLog::runUncaught(update_banner::showUpdateSteps(this, m_state));
        return;
    }
    BugLog::runUncaught(checkThenOffer(QPointer<VersionTile>(this), m_state));
}
