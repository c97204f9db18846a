// TLS presentation-language codec with MLS variable-length vector headers.
//
// A vector is prefixed by its length in bytes as a 1, 2 or 4 byte varint whose two top bits give the
// size (00, 01, 10; 11 is invalid). Decoding insists on the shortest header, on every byte being present
// and, through Reader::finish, on no bytes being left over.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mls/export.h"

namespace mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Every failure of the library: malformed input, failed verification, a missing key. The text never
// carries key material or plaintext.
class MLS_API Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest length a varint header can carry.
inline constexpr std::uint32_t maxVarint = (1u << 30) - 1;

MLS_API Bytes toBytes(std::string_view text);
MLS_API std::string toHex(ByteView bytes);
// Throws Error on odd length or a non-hex character.
MLS_API Bytes fromHex(std::string_view hex);

class MLS_API Writer {
public:
    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void varint(std::uint32_t value);
    void raw(ByteView bytes);
    // opaque data<V>
    void opaque(ByteView bytes);
    // A vector whose elements the callback writes: the length header is added around them.
    template <class Fn>
    void vector(Fn&& writeElements)
    {
        Writer inner;
        writeElements(inner);
        opaque(inner.bytes());
    }

    const Bytes& bytes() const { return out; }
    Bytes take() { return std::move(out); }

private:
    Bytes out;
};

class MLS_API Reader {
public:
    explicit Reader(ByteView input) : data(input) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::uint32_t varint();
    Bytes raw(std::size_t length);
    // opaque data<V>
    Bytes opaque();
    // The body of a vector<V>, to be read element by element until empty().
    Reader vector();

    bool empty() const { return pos == data.size(); }
    std::size_t remaining() const { return data.size() - pos; }
    // Throws unless every byte has been read.
    void finish() const;

private:
    ByteView take(std::size_t length);

    ByteView data;
    std::size_t pos = 0;
};

// Decodes a whole buffer as one T (T::decode(Reader&)), rejecting trailing bytes.
template <class T>
T decodeExact(ByteView bytes)
{
    Reader reader(bytes);
    T value = T::decode(reader);
    reader.finish();
    return value;
}

template <class T>
Bytes encode(const T& value)
{
    Writer writer;
    value.encode(writer);
    return writer.take();
}

// Vectors of plain integers, as used by capability lists.
MLS_API void writeU16List(Writer& writer, const std::vector<std::uint16_t>& values);
MLS_API std::vector<std::uint16_t> readU16List(Reader& reader);

} // namespace mls
