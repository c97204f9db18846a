// Helpers shared by the call engines and direct transfer: the ICE server list from a server answer.
#pragma once

#include <QStringList>

#include "core/base/json.h"

namespace calls {

// One ICE server entry's urls: a list (each item as text), a single value (one item) or none.
QStringList urlsOf(const Json& entry);

// The "ice_servers" of a server answer as ICE server entries with "urls" and, when present, "username"
// and "credential" as text; entries that are not maps or have no urls are left out.
Json iceServersFrom(const Json& answer);

}  // namespace calls
