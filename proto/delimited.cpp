/*
 * Packs protobuf messages into one frame and splits such a frame again. Writing puts a varint
 * length before the serialized bytes; reading alternates between a length and a slice of that size
 * until the frame is used up.
 */
#include "delimited.h"

#include <cstdint>

namespace centrifuge {

namespace {

constexpr int kMaxVarintBytes = 10;

void appendVarint(std::string& out, std::uint64_t value) {
    // Seven bits go out at a time, lowest first, with the high bit marking that more follow. 300
    // becomes 0xAC 0x02, and 0 is the single byte 0x00.
    while (value >= 0x80) {
        out.push_back(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Reads a varint at `pos` and moves `pos` past it; nothing when truncated or too long.
std::optional<std::uint64_t> readVarint(std::string_view in, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        if (pos >= in.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(in[pos++]);
        // The tenth byte may only carry the 64th bit.
        if (i == kMaxVarintBytes - 1 && byte > 1) return std::nullopt;
        value |= std::uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
}

}  // namespace

void appendDelimited(std::string& frame, const google::protobuf::MessageLite& message) {
    const std::string body = message.SerializeAsString();
    appendVarint(frame, body.size());
    frame += body;
}

std::string delimitedFrame(const google::protobuf::MessageLite& message) {
    std::string frame;
    appendDelimited(frame, message);
    return frame;
}

// The views point into the caller's buffer, so it must outlive them. A zero length yields an empty
// view, and one bad length discards the whole result.
std::optional<std::vector<std::string_view>> splitFrame(std::string_view frame) {
    if (frame.empty()) return std::nullopt;
    std::vector<std::string_view> messages;
    std::size_t pos = 0;
    while (pos < frame.size()) {
        const std::optional<std::uint64_t> length = readVarint(frame, pos);
        // pos never exceeds the frame size, so the subtraction can't wrap, whereas adding a huge
        // length to pos could.
        if (!length || *length > frame.size() - pos) return std::nullopt;
        messages.push_back(frame.substr(pos, std::size_t(*length)));
        pos += std::size_t(*length);
    }
    return messages;
}

}  // namespace centrifuge
