// Which calls must go through the server's relay so that the other side never learns this device's
// network address.
#pragma once

#include <QtGlobal>
#include <optional>

#include "core/base/json.h"

class Session;

namespace call_privacy {

// True when the user asked to relay every call, when the session does not know the chat, and for message
// requests, call-link chats and chats whose members stay anonymous.
bool relayOnlyFor(const Session& session, std::optional<qint64> chatId);

// Whether any url of the ICE server list is a TURN (relay) url.
bool hasRelay(const Json& iceServers);

}  // namespace call_privacy
