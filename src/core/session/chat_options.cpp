#include "core/session/chat_options.h"

#include <stdexcept>

#include "core/mls/mls.h"
#include "core/net/api.h"
#include "core/session/session.h"

namespace chat_options {

QCoro::Task<QMap<qint64, QString>> safetyKeys(QPointer<Session> session, qint64 chatId) {
    if (!session) throw std::runtime_error("The session has ended.");
    QMap<qint64, QString> keys = co_await session->recipients(chatId);
    if (!session) throw std::runtime_error("The session has ended.");
    // This device, under the identity and key the others encrypt to.
    const qint64 me = session->myIdIn(chatId);
    if (me == session->account().deviceId()) {
        if (session->keys()) keys.insert(me, session->keys()->publicB64());
    } else {
        keys.insert(me, session->chatKeys(chatId).publicB64());
    }
    // An MLS chat's messages reach the group's members: one that the recipients lack still counts, so the
    // code changes when the group holds a device nobody was shown.
    MlsEngine& engine = session->mls();
    if (engine.epochOf(chatId) && engine.client()) {
        const QString prefix = QStringLiteral("device:");
        for (const QByteArray& identity : engine.client()->members(MlsEngine::groupId(chatId))) {
            const QString text = QString::fromUtf8(identity);
            bool ok = false;
            const qint64 device = text.startsWith(prefix) ? text.mid(prefix.size()).toLongLong(&ok) : 0;
            if (ok && keys.contains(device)) continue;
            keys.insert(ok ? device : -(keys.size() + 1), QStringLiteral("mls:") + text);
        }
    }
    co_return keys;
}

QCoro::Task<QHash<qint64, qint64>> deviceOwners(QPointer<Session> session, qint64 chatId) {
    QHash<qint64, qint64> owners;
    if (!session) co_return owners;
    try {
        const Json answer = co_await session->api().get(QStringLiteral("/chats/%1/keys").arg(chatId));
        const Json* devices = json::find(answer, "devices");
        if (devices && devices->is_array())
            for (const Json& device : *devices) {
                if (!device.is_object()) continue;
                const std::optional<qint64> id = json::optInt(device, "device_id");
                const std::optional<qint64> member = json::optInt(device, "member_id");
                if (id && member) owners.insert(*id, *member);
            }
    } catch (...) {
        // Devices are then named "Member".
    }
    co_return owners;
}

}  // namespace chat_options
