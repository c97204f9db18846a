/*
 * Shows, replaces and closes desktop notifications over D-Bus and turns the service's signals back
 * into clicks and replies. `start` comes first: it learns the capabilities that `send` shapes its
 * message by, and connects the signals. `show` lets one `send` run per id, and `send` records the
 * answer in two maps, ours to the service's number and back with the payload. The signal slots
 * look numbers up there, and `forget` keeps the two maps in step. Every coroutine that touches
 * members after waiting for the service checks first that the object still exists.
 */
#include "platform/desktop_notifications.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>
#include <stdexcept>
#include <utility>

namespace {

const QString kDefaultAction = QStringLiteral("default");
const QString kReplyAction = QStringLiteral("inline-reply");

// An error reply may carry only a name, which then stands in for the message.
std::runtime_error failure(const QDBusMessage& reply) {
    const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return std::runtime_error(text.toStdString());
}

QDBusMessage methodCall(const char* method) {
    return QDBusMessage::createMethodCall(QLatin1String(DesktopNotifications::kService),
                                          QLatin1String(DesktopNotifications::kPath),
                                          QLatin1String(DesktopNotifications::kInterface), QLatin1String(method));
}

// The service's urgency levels: 0 low, 1 normal, 2 critical.
uchar urgencyOf(const NotificationDetails& details) {
    using Importance = NotificationDetails::Category::Importance;
    // A call is critical whatever the importance of its category.
    if (details.call || details.category.importance == Importance::Highest) return 2;
    return 1;
}

QString categoryOf(const NotificationDetails& details) {
    if (details.call) return QStringLiteral("call.incoming");
    if (details.category.id.startsWith(QLatin1String("messages"))) return QStringLiteral("im.received");
    return {};
}

}  // namespace

DesktopNotifications::DesktopNotifications(QString iconPath, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_iconPath(std::move(iconPath)), m_bus(std::move(bus)) {}

// Undoes the connections of `start`; without a successful start there are none.
DesktopNotifications::~DesktopNotifications() {
    if (!m_listening) return;
    const QString service = QLatin1String(kService), path = QLatin1String(kPath), iface = QLatin1String(kInterface);
    m_bus.disconnect(service, path, iface, QStringLiteral("ActionInvoked"), this,
                     SLOT(actionInvoked(uint, QString)));
    m_bus.disconnect(service, path, iface, QStringLiteral("NotificationReplied"), this,
                     SLOT(replied(uint, QString)));
    m_bus.disconnect(service, path, iface, QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
}

QCoro::Task<void> DesktopNotifications::start() {
    if (!m_bus.isConnected()) {
        const QString reason = m_bus.lastError().message();
        throw std::runtime_error(
            (QStringLiteral("no session bus") + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + u')'))
                .toStdString());
    }
    // The object may be deleted while the reply is awaited, so members are touched only after this
    // pointer is checked.
    QPointer<DesktopNotifications> self(this);
    const QDBusPendingCall pending = m_bus.asyncCall(methodCall("GetCapabilities"));
    const QDBusMessage reply = co_await pending;
    if (!self) throw std::runtime_error("the notification service went away");
    if (reply.type() != QDBusMessage::ReplyMessage) throw failure(reply);
    const QList<QVariant> arguments = reply.arguments();
    // An answer without arguments counts as no capabilities: `send` then offers no buttons and
    // leaves the body unescaped.
    m_capabilities = arguments.isEmpty() ? QStringList() : arguments.first().toStringList();
    // A second start refreshes the capabilities but must not connect again, or each click would
    // arrive twice.
    if (!m_listening) {
        // Signals only from the service's own name: another program cannot click for the user.
        const QString service = QLatin1String(kService), path = QLatin1String(kPath),
                      iface = QLatin1String(kInterface);
        m_bus.connect(service, path, iface, QStringLiteral("ActionInvoked"), this,
                      SLOT(actionInvoked(uint, QString)));
        m_bus.connect(service, path, iface, QStringLiteral("NotificationReplied"), this,
                      SLOT(replied(uint, QString)));
        m_bus.connect(service, path, iface, QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
        m_listening = true;
    }
}

QCoro::Task<void> DesktopNotifications::show(Notification notification) {
    const qint64 id = notification.id;
    // One Notify per id at a time: the service's id of the first is needed to replace it. A notification
    // that comes meanwhile waits, and only the newest of those is shown.
    if (const auto busy = m_inFlight.find(id); busy != m_inFlight.end()) {
        *busy = std::move(notification);
        // A show after a remove wins: the pending removal is dropped, and the notification stored
        // above goes out next.
        m_removeAfter.remove(id);
        co_return;
    }
    // The entry itself marks the id as busy; its empty value means that nothing waits yet.
    m_inFlight.insert(id, std::nullopt);
    QPointer<DesktopNotifications> self(this);
    std::optional<Notification> next = std::move(notification);
    try {
        while (next) {
            // `send` takes a reference, and this local keeps the notification alive while `send`
            // is suspended.
            const Notification current = std::move(*next);
            co_await send(current);
            if (!self) co_return;
            // Takes the waiting notification and leaves the id marked busy. If B and then C arrive
            // while A is on its way, C has overwritten B, so C is sent next and replaces A.
            next = std::exchange(m_inFlight[id], std::nullopt);
        }
    } catch (const std::exception&) {
        // A failure clears the busy mark, or later shows of this id would wait forever; a waiting
        // notification is dropped with it.
        if (self) {
            m_inFlight.remove(id);
            m_removeAfter.remove(id);
        }
        throw;
    }
    // The mark goes before `remove` is called, which would otherwise find the id busy and only
    // note the removal again.
    m_inFlight.remove(id);
    if (m_removeAfter.remove(id)) co_await remove(id);
}

QCoro::Task<void> DesktopNotifications::send(const Notification& notification) {
    const bool buttons = m_capabilities.contains(QStringLiteral("actions"));
    const bool inlineReply = m_capabilities.contains(QStringLiteral("inline-reply"));
    const NotificationDetails& details = notification.details;

    QStringList actions;
    QVariantMap hints;
    std::optional<QString> replyArgument;
    if (buttons) {
        // Actions are a flat list of key and label pairs. The default one, a click on the
        // notification itself, is offered only when there is a payload to hand back.
        if (notification.payload) actions << kDefaultAction << QString();
        for (const NotificationButton& button : details.buttons) {
            if (button.argument.startsWith(QLatin1String("reply|"))) {
                // Without the capability or a placeholder text the reply button is left out, and
                // the other buttons stay.
                if (!inlineReply || !details.replyPlaceholder) continue;
                // The service reports a reply under its own key, so the button's argument is kept
                // for `replied` to pass on.
                replyArgument = button.argument;
                actions << kReplyAction << button.label;
                hints.insert(QStringLiteral("x-kde-reply-placeholder-text"), *details.replyPlaceholder);
                continue;
            }
            actions << button.argument << button.label;
        }
    }
    // The urgency hint has to travel as a D-Bus byte, hence the explicit uchar.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(urgencyOf(details)));
    if (const QString category = categoryOf(details); !category.isEmpty())
        hints.insert(QStringLiteral("category"), category);
    if (details.silent) hints.insert(QStringLiteral("suppress-sound"), true);
    if (details.soundName && !details.silent) hints.insert(QStringLiteral("sound-name"), *details.soundName);

    // Text from other people shows as typed, never as markup.
    const bool markup = m_capabilities.contains(QStringLiteral("body-markup"));
    const QString body = markup ? notification.body.toHtmlEscaped() : notification.body;
    const QString icon = !m_iconPath.isEmpty() && QFileInfo::exists(m_iconPath) ? m_iconPath : QString();
    // 0 asks for a new notification; any other value is the service's number of the one to
    // replace.
    const uint replaces = m_serverIds.value(notification.id, 0);

    QDBusMessage call = methodCall("Notify");
    // A timeout of -1 leaves the duration to the service.
    call << QStringLiteral("Quilvaret") << replaces << icon << notification.title << body << actions << hints
         << details.timeoutMs.value_or(-1);
    QPointer<DesktopNotifications> self(this);
    const QDBusPendingCall pending = m_bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (!self) co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) throw failure(reply);
    const QList<QVariant> arguments = reply.arguments();
    const uint serverId = arguments.isEmpty() ? 0 : arguments.first().toUInt();
    if (serverId == 0) throw std::runtime_error("the notification service gave no id");
    // The service may answer with a new number, say 9 where 7 was to be replaced; the entry for 7
    // would then be stale.
    if (replaces != 0 && replaces != serverId) m_shown.remove(replaces);
    m_serverIds.insert(notification.id, serverId);
    m_shown.insert(serverId, Shown{notification.id, notification.payload, replyArgument});
}

QCoro::Task<void> DesktopNotifications::remove(qint64 id) {
    // Still being shown: it goes as soon as the service has it, and nothing newer follows it.
    if (const auto busy = m_inFlight.find(id); busy != m_inFlight.end()) {
        // Drops the waiting notification, so the loop in `show` ends after the current send and
        // then acts on the noted removal.
        busy->reset();
        m_removeAfter.insert(id);
        co_return;
    }
    const auto found = m_serverIds.constFind(id);
    if (found == m_serverIds.constEnd()) co_return;
    const uint serverId = *found;
    // Forgotten before the close request goes out, so a later signal for this number finds nothing
    // and is ignored.
    forget(serverId);
    QDBusMessage call = methodCall("CloseNotification");
    call << serverId;
    const QDBusPendingCall pending = m_bus.asyncCall(call);
    co_await pending;
}

QCoro::Task<void> DesktopNotifications::removeAll() {
    // A copy of the keys, since `remove` changes the map. Ids on their way for the first time are
    // not in it yet and are added from the busy ones.
    QList<qint64> ids = m_serverIds.keys();
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it)
        if (!ids.contains(it.key())) ids << it.key();
    for (qint64 id : ids) co_await remove(id);
}

void DesktopNotifications::forget(uint serverId) {
    const auto found = m_shown.constFind(serverId);
    if (found == m_shown.constEnd()) return;
    // Our id may already point to a newer number; then only the old entry goes and the newer
    // mapping stays.
    if (m_serverIds.value(found->id) == serverId) m_serverIds.remove(found->id);
    m_shown.erase(found);
}

void DesktopNotifications::actionInvoked(uint serverId, const QString& key) {
    const auto found = m_shown.constFind(serverId);
    if (found == m_shown.constEnd() || !m_onClick) return;
    // Copied, because the handler may remove the notification and with it the entry.
    const Shown shown = *found;
    if (key == kDefaultAction) {
        if (shown.payload) m_onClick(*shown.payload, std::nullopt);
        return;
    }
    // Only the arguments of the buttons this notification offered.
    if (key == kReplyAction) return;
    // A button's key must end in this notification's payload: with payload "7", "read|7" passes
    // and "read|17" does not.
    if (!shown.payload || !key.endsWith(u'|' + *shown.payload)) return;
    m_onClick(key, std::nullopt);
}

// Taken only when a reply box was offered, which the stored argument shows.
void DesktopNotifications::replied(uint serverId, const QString& text) {
    const auto found = m_shown.constFind(serverId);
    if (found == m_shown.constEnd() || !found->replyArgument || !m_onClick) return;
    m_onClick(*found->replyArgument, text);
}

// Whatever the reason, the number is dropped, so the next show under the same id starts a new
// notification.
void DesktopNotifications::closed(uint serverId, uint) {
    forget(serverId);
}
