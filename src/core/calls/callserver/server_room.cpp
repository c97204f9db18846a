#include <stdexcept>

#include "core/calls/callserver/call_room.h"

namespace callserver {

std::unique_ptr<CallRoom> makeServerRoom(const RoomSettings& settings) {
    (void)settings;
    throw std::logic_error("Our call server isn't available.");
}

}  // namespace callserver
