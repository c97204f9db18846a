/*
 * Broadcasts the count for the program's launcher icon on the session bus; no answer is awaited,
 * so true does not mean that a launcher showed it.
 */
#include "platform/launcher_count.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace launcher_count {

bool show(int count) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/quilvaret/launcher"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    // A count below 1 is sent as 0 and hidden, so 0 clears the badge.
    const QVariantMap properties{{QStringLiteral("count"), qint64(count < 1 ? 0 : count)},
                                 {QStringLiteral("count-visible"), count >= 1}};
    signal << QString::fromLatin1(kAppUri) << properties;
    return bus.send(signal);
}

}  // namespace launcher_count
