/*
 * Sends permission questions through a replaceable table of functions and turns the key and state
 * pairs they answer into the next step or a one-line hint. The static operations look the table up
 * when they run, so a replacement serves the calls that start after it. `fix` reads `status` first
 * and then chooses between the ringer, the settings and `request`. The instance only holds two
 * values for screens to watch; the operations do not write them, so a caller has to pass its
 * result to the setters.
 */
#include "core/notify/app_permissions.h"

#include <QHash>
#include <QStringList>

#include "core/calls/call_ring.h"

namespace {

QCoro::Task<PermissionStatus> nothingToAsk() {
    co_return PermissionStatus{};
}

// Keeps the order of the status; "blocked" and unknown states count as missing just like "denied".
QStringList missingKeys(const PermissionStatus& status) {
    QStringList keys;
    for (const auto& [key, state] : status)
        if (state != QLatin1String("granted")) keys.append(key);
    return keys;
}

}  // namespace

AppPermissions::Platform AppPermissions::desktopPlatform() {
    Platform desktop;
    desktop.status = &nothingToAsk;
    desktop.request = &nothingToAsk;
    desktop.openSettings = [] {};
    // This desktop has no native ringer: the request is only recorded.
    desktop.askFullScreen = [] { CallRing::instance().ask(QStringLiteral("askFullScreen"), Json::object()); };
    return desktop;
}

AppPermissions::Platform& AppPermissions::platform() {
    static Platform current = desktopPlatform();
    return current;
}

void AppPermissions::setPlatform(Platform replacement) {
    // Slots left empty are filled from the desktop, because calling an empty std::function throws.
    const Platform desktop = desktopPlatform();
    if (!replacement.status) replacement.status = desktop.status;
    if (!replacement.request) replacement.request = desktop.request;
    if (!replacement.openSettings) replacement.openSettings = desktop.openSettings;
    if (!replacement.askFullScreen) replacement.askFullScreen = desktop.askFullScreen;
    platform() = std::move(replacement);
}

AppPermissions& AppPermissions::instance() {
    static AppPermissions permissions;
    return permissions;
}

void AppPermissions::setMissing(bool missing) {
    // An unchanged value emits nothing, so a listener that sets the same value again from
    // `changed` cannot loop.
    if (m_missing == missing) return;
    m_missing = missing;
    emit changed();
}

void AppPermissions::setLast(PermissionStatus status) {
    if (m_last == status) return;
    m_last = std::move(status);
    emit changed();
}

QCoro::Task<PermissionStatus> AppPermissions::status() {
    // Copied into the coroutine, so that replacing the platform during the wait does not destroy
    // the function that is running.
    auto ask = platform().status;
    co_return co_await ask();
}

QCoro::Task<PermissionStatus> AppPermissions::request() {
    auto ask = platform().request;
    const PermissionStatus answer = co_await ask();
    for (const auto& [key, state] : answer)
        if (key == QLatin1String("fullscreen") && state == QLatin1String("denied")) {
            platform().askFullScreen();
            break;
        }
    co_return answer;
}

QCoro::Task<void> AppPermissions::fix() {
    const PermissionStatus current = co_await status();
    const QStringList missing = missingKeys(current);
    // True only when full-screen calls are the sole thing missing; together with others they go
    // through the steps below.
    if (missing == QStringList{QStringLiteral("fullscreen")}) {
        platform().askFullScreen();
        co_return;
    }
    // One blocked key is enough to open the settings, even if others could still be asked for.
    for (const auto& [key, state] : current)
        if (state == QLatin1String("blocked")) {
            openSettings();
            co_return;
        }
    co_await request();
}

QString AppPermissions::barText(const PermissionStatus& status) {
    static const QHash<QString, QString> words{{"notifications", "notifications"},
                                               {"microphone", "the microphone"},
                                               {"camera", "the camera"},
                                               {"nearby", "nearby devices"},
                                               {"photos", "photos and videos"},
                                               {"fullscreen", "calls on a locked phone"}};
    const QStringList missing = missingKeys(status);
    if (missing.isEmpty()) return {};
    if (missing == QStringList{QStringLiteral("fullscreen")})
        return QStringLiteral("Calls on a locked phone is off: a call won't fill the screen until you allow it.");
    QStringList said;
    // A key without a wording is shown as it is.
    for (const QString& key : missing) said.append(words.value(key, key));
    QString joined = said.last();
    // Three missing keys read "notifications, the microphone and the camera"; a single one stands
    // alone.
    if (said.size() > 1) joined = said.mid(0, said.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + said.last();
    return QStringLiteral("Turn on ") + joined + QStringLiteral(" for calls, voice notes and new-message alerts.");
}

void AppPermissions::openSettings() {
    platform().openSettings();
}

QCoro::Task<QString> AppPermissions::askBluetooth() {
    co_return QStringLiteral("granted");
}
