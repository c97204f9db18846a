/*
 * Combines two sources for the desktop's brightness: the palette, read once at construction, and
 * the portal's answer, which arrives later over D-Bus and wins while it states a preference. The
 * first read and later change signals both pass through unwrap and fromPortal into takePortal, the
 * one place that stores the answer and emits changed.
 */
#include "ui/theme/desktop_brightness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // A value that is not a number becomes 0, which fromPortal treats as no preference.
    return value.toUInt();
}

}  // namespace

DesktopBrightness::DesktopBrightness(QObject* parent) : QObject(parent) {
    m_palette = paletteIsDark(QGuiApplication::palette());
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the portal value stays empty and the palette alone decides.
    if (!bus.isConnected()) return;
    // Subscribed before the first read is sent, so a change made in between is not missed. The
    // SLOT text is matched at run time, so it must be kept in step with the slot's declaration.
    bus.connect(kService, kPath, kSettings, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kSettings, QStringLiteral("Read"));
    read << kGroup << kKey;
    // Waits at most 2000 ms for the answer without blocking. The watcher is a child of this
    // object, so destroying the object early also drops the pending callback.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        if (reply.isError()) return;  // no portal: the palette decides
        takePortal(fromPortal(unwrap(reply.value())));
    });
}

std::optional<bool> DesktopBrightness::fromPortal(uint value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

bool DesktopBrightness::paletteIsDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void DesktopBrightness::portalSettingChanged(const QString& group, const QString& key,
                                             const QDBusVariant& value) {
    // The portal sends this signal for all its settings, so the others are filtered out here.
    if (group != kGroup || key != kKey) return;
    takePortal(fromPortal(unwrap(value.variant())));
}

void DesktopBrightness::takePortal(std::optional<bool> portal) {
    // Compares the combined result, not the raw answer: with a dark palette, a first answer of 1
    // changes nothing and emits nothing. The old result must be taken before m_portal is
    // overwritten.
    const bool before = dark();
    m_portal = portal;
    if (dark() != before) emit changed(dark());
}
