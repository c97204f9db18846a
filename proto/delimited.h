// Varint-delimited framing of the real-time protocol: one WebSocket message holds one or more protobuf
// messages, each preceded by its length as an unsigned varint.
#pragma once

#include <google/protobuf/message_lite.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace centrifuge {

// Appends the message's length as a varint and then the message itself.
void appendDelimited(std::string& frame, const google::protobuf::MessageLite& message);

// A frame holding just this one message.
std::string delimitedFrame(const google::protobuf::MessageLite& message);

// The messages of one frame, in order, as raw bytes. Nothing when the frame is malformed: a length
// varint that is truncated or longer than 10 bytes or 64 bits, or a length running past the frame's
// end. An empty frame holds no messages and is malformed too.
std::optional<std::vector<std::string_view>> splitFrame(std::string_view frame);

}  // namespace centrifuge
