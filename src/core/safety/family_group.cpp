/*
 * Changes a chat's family flag step by step: the server, the local map, the chat list and, if
 * wanted, a line in the chat. The session may be destroyed while a step is awaited, so a QPointer
 * is tested before the next one touches it.
 */
#include "core/safety/family_group.h"

#include <QPointer>

#include "core/base/json.h"
#include "core/net/api.h"
#include "core/session/session.h"

namespace FamilyGroup {

QString line(bool family) {
    return family ? QStringLiteral("made this a family group")
                  : QStringLiteral("made this an ordinary group (not family)");
}

QCoro::Task<void> setFamily(Session& session, qint64 chatId, bool family, bool say) {
    QPointer<Session> self(&session);
    // One object serves as both the request body and the local change, so the server and the local
    // map use the same key.
    Json body = Json::object();
    body["family"] = family;
    QCoro::Task<Json> patching = session.api().patch(QStringLiteral("/chats/%1/family").arg(chatId), body);
    co_await std::move(patching);
    if (!self) co_return;
    QCoro::Task<void> storing = self->setChatLocal(chatId, body);
    co_await std::move(storing);
    if (!self) co_return;
    QCoro::Task<void> refreshing = self->refreshChats();
    co_await std::move(refreshing);
    if (!self || !say) co_return;
    try {
        QCoro::Task<void> saying = self->sayInChat(chatId, line(family));
        co_await std::move(saying);
    } catch (const std::exception&) {
        // the group changed all the same
    }
}

}  // namespace FamilyGroup
