/*
 * Turns a tap on a call's sound button into a change of sound output. tapSound waits for the
 * Bluetooth permission state and hands it, with the device's routes, to tapSoundWith, which either
 * flips the loudspeaker at once or shows a sheet and acts on the row picked. The small functions
 * before them give a route its text and icon and decide which route counts as current. The outcome
 * goes back through the caller's callbacks, and the page is held in a QPointer because it can
 * close during a wait.
 */
#include "ui/calls/sound_button.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVariant>

#include "core/notify/app_permissions.h"
#include "ui/kit/common.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace sound_button {

namespace {
// The sheet closes with a plain integer: a route's own value, or this one for the permission row.
// It must differ from every SoundRoute value, or picking that route would ask for the permission
// instead.
constexpr int kAllowRow = 100;
}

// Phone falls into the default branch, so earpiece and loudspeaker both read "Speaker" here,
// unlike in routeName.
QString soundLabel(SoundRoute route) {
    switch (route) {
    case SoundRoute::bluetooth: return QStringLiteral("Bluetooth");
    case SoundRoute::headphones: return QStringLiteral("Headphones");
    default: return QStringLiteral("Speaker");
    }
}

// A route reported by CallAudio outranks the engine's flag. With current() at phone and speakerOn
// true the result is still phone; with current() empty and speakerOn true it is speaker.
SoundRoute shownSound(bool speakerOn) {
    const std::optional<SoundRoute> current = CallAudio::current();
    if (current && *current != SoundRoute::phone) return *current;
    if (!current && speakerOn) return SoundRoute::speaker;
    return SoundRoute::phone;
}

Icon iconOf(SoundRoute route) {
    switch (route) {
    case SoundRoute::phone: return Icon::Hearing;
    case SoundRoute::speaker: return Icon::VolumeUp;
    case SoundRoute::bluetooth: return Icon::BluetoothAudio;
    case SoundRoute::headphones: return Icon::Headphones;
    }
    return Icon::VolumeUp;
}

QString routeName(SoundRoute route) {
    switch (route) {
    case SoundRoute::phone: return QStringLiteral("Phone");
    case SoundRoute::speaker: return QStringLiteral("Speaker");
    case SoundRoute::bluetooth: return QStringLiteral("Bluetooth");
    case SoundRoute::headphones: return QStringLiteral("Headphones");
    }
    return {};
}

QCoro::Task<void> tapSound(QWidget* context, bool speakerOn, std::function<void()> toggleSpeaker,
                           std::function<void(SoundRoute)> useSound) {
    QPointer<QWidget> page(context);
    QCoro::Task<QString> asking = CallAudio::bluetooth();
    const QString bluetooth = co_await asking;
    // The page may have gone during the wait; then neither callback runs.
    if (!page) co_return;
    QCoro::Task<void> tapping = tapSoundWith(page, speakerOn, std::move(toggleSpeaker), std::move(useSound),
                                             CallAudio::routes(), bluetooth);
    co_await tapping;
}

QCoro::Task<void> tapSoundWith(QWidget* context, bool speakerOn, std::function<void()> toggleSpeaker,
                               std::function<void(SoundRoute)> useSound, QList<SoundRoute> routes,
                               QString bluetooth) {
    QPointer<QWidget> page(context);
    const bool headset = routes.contains(SoundRoute::bluetooth) || routes.contains(SoundRoute::headphones);
    const bool mustAllow = bluetooth != u"granted";
    // The quick path needs both conditions: an empty route list with "granted" toggles straight
    // away, while the same list with "blocked" goes on to the sheet.
    if (!headset && !mustAllow) {
        const std::optional<SoundRoute> current = CallAudio::current();
        // An empty current matches neither headset route. A stale headset route is moved to the
        // phone before the toggle, so the loudspeaker is switched from there.
        if (current == SoundRoute::bluetooth || current == SoundRoute::headphones) CallAudio::use(SoundRoute::phone);
        if (toggleSpeaker) toggleSpeaker();
        co_return;
    }
    if (!page) co_return;
    const QList<SoundRoute> offered =
        routes.isEmpty() ? QList<SoundRoute>{SoundRoute::phone, SoundRoute::speaker} : routes;
    const SoundRoute shown = shownSound(speakerOn);
    // The builder may capture by reference because these locals stay in the coroutine frame while
    // the sheet is awaited.
    QCoro::Task<QVariant> showing = showRowSheet(page, [&](std::function<void(QVariant)> close) {
        QList<QWidget*> rows;
        auto* title = new TextLabel(QStringLiteral("Play the call through"), AppFonts::mediumTitle(), &AppColors::ink);
        title->setContentsMargins(16, 8, 16, 8);
        title->setObjectName(QStringLiteral("sound-sheet-title"));
        rows << title;
        for (SoundRoute route : offered) {
            auto* tile = new Tile(iconOf(route), routeName(route), {});
            tile->setObjectName(QStringLiteral("sound-route-") + routeName(route).toLower());
            QObject::connect(tile, &QAbstractButton::clicked, tile, [close, route] { close(int(route)); });
            if (route == shown) {
                // The route in use carries a check mark at the row's end.
                auto* row = new QWidget;
                auto* line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 16, 0);
                line->addWidget(tile, 1);
                auto* check = new IconView(Icon::Check, 22, &AppColors::primary);
                check->setObjectName(QStringLiteral("sound-route-check"));
                line->addWidget(check);
                rows << row;
            } else {
                rows << tile;
            }
        }
        if (mustAllow) {
            auto* allow = new Tile(Icon::Bluetooth, QStringLiteral("Use a Bluetooth headset"),
                                   QStringLiteral("Let Quilvaret find it (\"Nearby devices\")"));
            allow->setObjectName(QStringLiteral("sound-route-allow"));
            QObject::connect(allow, &QAbstractButton::clicked, allow, [close] { close(kAllowRow); });
            rows << allow;
        }
        return rows;
    });
    const QVariant picked = co_await showing;
    // Every row closes with an integer, so an invalid value means that no row was picked.
    if (!picked.isValid()) co_return;
    if (picked.toInt() != kAllowRow) {
        if (useSound) useSound(static_cast<SoundRoute>(picked.toInt()));
        co_return;
    }
    // A blocked permission leads to the settings; any other state that isn't "granted" is asked
    // for directly below.
    if (bluetooth == u"blocked") {
        AppPermissions::openSettings();
        co_return;
    }
    QCoro::Task<QString> asking = AppPermissions::askBluetooth();
    const QString answer = co_await asking;
    if (answer == u"granted" && page)
        toast(page, QStringLiteral("Allowed. Close and open Quilvaret again, then Bluetooth headsets show in calls."));
}

}  // namespace sound_button
