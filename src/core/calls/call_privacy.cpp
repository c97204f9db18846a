/*
 * Decides whether a call is limited to the relay, counting an unknown chat as one that needs it,
 * and looks for a relay in an ICE server list.
 */
#include "core/calls/call_privacy.h"

#include "core/calls/calls.h"
#include "core/chat/models.h"
#include "core/session/session.h"

namespace call_privacy {

bool relayOnlyFor(const Session& session, std::optional<qint64> chatId) {
    if (session.relayCalls()) return true;
    if (!chatId) return true;
    const std::optional<ChatInfo> chat = session.chatById(*chatId);
    if (!chat) return true;
    if (chat->isRequest() || chat->callLink()) return true;
    const std::optional<Json> policy = chat->policy();
    return policy && json::flag(*policy, "anonymous_names");
}

bool hasRelay(const Json& iceServers) {
    if (!iceServers.is_array()) return false;
    // The prefix matches both "turn:" and "turns:" urls, while "stun:" urls do not count.
    for (const Json& entry : iceServers)
        for (const QString& url : calls::urlsOf(entry))
            if (url.startsWith(QLatin1String("turn"))) return true;
    return false;
}

}  // namespace call_privacy
