/*
 * Converts between values and the MLS wire format: big-endian integers, and vectors prefixed with
 * their length in bytes. Writer appends to a growing buffer; Reader moves a position through bytes
 * it does not own, and its reads all pass the bounds check in take. Malformed input throws Error.
 * Nested vectors are read through a sub-reader that ends where the vector ends. Hex conversion for
 * text stands beside this.
 */
#include "mls/codec.h"

namespace mls {

Bytes toBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::string toHex(ByteView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0f]);
    }
    return hex;
}

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

Bytes fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        throw Error("hex string of odd length");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw Error("invalid hex digit");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

void Writer::u8(std::uint8_t value)
{
    out.push_back(value);
}

void Writer::u16(std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Writer::u32(std::uint32_t value)
{
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
}

void Writer::u64(std::uint64_t value)
{
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value));
}

// The top two bits of the first byte give the size: 0 for one byte, 1 for two, 2 for four. The
// shortest form is always chosen, since the reader refuses others. 37 becomes 25 in hex, and 100
// becomes 40 64.
void Writer::varint(std::uint32_t value)
{
    if (value < (1u << 6))
        u8(static_cast<std::uint8_t>(value));
    else if (value < (1u << 14))
        u16(static_cast<std::uint16_t>(0x4000 | value));
    else if (value <= maxVarint)
        u32(0x80000000u | value);
    else
        throw Error("vector too long to encode");
}

void Writer::raw(ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void Writer::opaque(ByteView bytes)
{
    // Checked before the cast, which would otherwise turn a size of 2^32 + 5 into 5 and write a
    // wrong header.
    if (bytes.size() > maxVarint)
        throw Error("vector too long to encode");
    varint(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
}

ByteView Reader::take(std::size_t length)
{
    if (length > remaining())
        throw Error("truncated input");
    auto part = data.subspan(pos, length);
    pos += length;
    return part;
}

std::uint8_t Reader::u8()
{
    return take(1)[0];
}

std::uint16_t Reader::u16()
{
    auto b = take(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Reader::u32()
{
    // The high half is read in its own statement because the operands of | may be evaluated in
    // either order, which could swap the halves.
    std::uint32_t hi = u16();
    return hi << 16 | u16();
}

std::uint64_t Reader::u64()
{
    std::uint64_t hi = u32();
    return hi << 32 | u32();
}

std::uint32_t Reader::varint()
{
    std::uint8_t first = u8();
    std::uint32_t value = first & 0x3f;
    switch (first >> 6) {
    case 0:
        return value;
    case 1:
        value = value << 8 | u8();
        // Only the shortest form is accepted, so each length has one encoding. The bytes 40 64
        // give 100, but 40 05 is refused because 5 fits in one byte.
        if (value < (1u << 6))
            throw Error("non-minimal length header");
        return value;
    case 2:
        for (int i = 0; i < 3; ++i)
            value = value << 8 | u8();
        if (value < (1u << 14))
            throw Error("non-minimal length header");
        return value;
    default:
        throw Error("invalid length header");
    }
}

Bytes Reader::raw(std::size_t length)
{
    auto part = take(length);
    return Bytes(part.begin(), part.end());
}

Bytes Reader::opaque()
{
    return raw(varint());
}

// The result looks at the same bytes without copying, so the input must outlive it. This reader
// moves past the whole vector at once, however much of it is then read.
Reader Reader::vector()
{
    return Reader(take(varint()));
}

void Reader::finish() const
{
    if (!empty())
        throw Error("trailing bytes after structure");
}

void writeU16List(Writer& writer, const std::vector<std::uint16_t>& values)
{
    writer.vector([&](Writer& w) {
        for (auto v : values)
            w.u16(v);
    });
}

std::vector<std::uint16_t> readU16List(Reader& reader)
{
    Reader body = reader.vector();
    std::vector<std::uint16_t> values;
    // The prefix counts bytes, not elements, so three values carry a length of 6. An odd length
    // fails in u16 on the last lone byte.
    while (!body.empty())
        values.push_back(body.u16());
    return values;
}

} // namespace mls
