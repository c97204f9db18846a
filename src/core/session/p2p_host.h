// The session's side of the direct-transfer manager: seeds on the server and the records in the local
// store.
#pragma once

#include <memory>

class P2PHost;
class Session;

std::unique_ptr<P2PHost> makeSessionP2PHost(Session& session);
