/*
 * Plays the desktop's notification service for a program under test. Calls from the bus arrive in
 * the exported slots, which append to notified and closed, while invoke, reply and close send
 * signals back the other way. Both directions use m_bus, the connection that also holds the
 * service name.
 */
#include "support/notification_server.h"

#include <QDBusMessage>

namespace test {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

// The variable is tested first, so without it the session bus isn't even opened.
bool NotificationServer::privateBus() {
    return qEnvironmentVariable("QUILVARET_PRIVATE_BUS") == QLatin1String("1") &&
           QDBusConnection::sessionBus().isConnected();
}

// The connection has a fixed name, and connectToBus hands back an existing connection of that
// name, so two servers alive at once in a process would share one.
NotificationServer::NotificationServer(QStringList capabilities)
    : m_capabilities(std::move(capabilities)),
      m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test-notification-server"))) {
    // The object is exported before the name is claimed, so a client that sees the name appear can
    // call it at once. The first step that fails leaves m_registered false.
    m_registered = m_bus.isConnected() &&
                   m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                   m_bus.registerService(kInterface);
}

NotificationServer::~NotificationServer() {
    m_bus.unregisterService(kInterface);
    m_bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("test-notification-server"));
}

// The word struct is needed because the slot Notify hides the type of the same name.
QStringList NotificationServer::keysOf(const struct Notify& notify) {
    QStringList keys;
    // Steps over key and label pairs; a last key without a label is left out.
    for (qsizetype i = 0; i + 1 < notify.actions.size(); i += 2) keys << notify.actions[i];
    return keys;
}

QStringList NotificationServer::GetCapabilities() {
    return m_capabilities;
}

uint NotificationServer::Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                                const QString& body, const QStringList& actions, const QVariantMap& hints,
                                int timeout) {
    // A replacement keeps its id and uses up no new one: calls with replacesId 0, 1, 0 give 1, 1,
    // 2.
    const uint id = replacesId != 0 ? replacesId : m_next++;
    notified.append({appName, replacesId, icon, summary, body, actions, hints, timeout, id});
    return id;
}

void NotificationServer::CloseNotification(uint id) {
    closed.append(id);
    // The signal's arguments are unsigned on the bus, hence 3u; a plain 3 would be sent as a
    // signed integer.
    emitSignal("NotificationClosed", {QVariant::fromValue(id), QVariant::fromValue(3u)});
}

void NotificationServer::invoke(uint id, const QString& key) {
    emitSignal("ActionInvoked", {QVariant::fromValue(id), key});
}

void NotificationServer::reply(uint id, const QString& text) {
    emitSignal("NotificationReplied", {QVariant::fromValue(id), text});
}

void NotificationServer::close(uint id, uint reason) {
    emitSignal("NotificationClosed", {QVariant::fromValue(id), QVariant::fromValue(reason)});
}

void NotificationServer::emitSignal(const char* name, const QList<QVariant>& arguments) {
    QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, QLatin1String(name));
    message.setArguments(arguments);
    m_bus.send(message);
}

}  // namespace test
