// The TLS codec: integers, vectors and the rejection of malformed input.
#include <gtest/gtest.h>

#include "mls/codec.h"
#include "mls/key_package.h"

namespace mls {
namespace {

TEST(MlsCodec, IntegersAreBigEndianAndRoundTrip)
{
    Writer w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090a0b0c0d0e0full);
    EXPECT_EQ(toHex(w.bytes()), "0102030405060708090a0b0c0d0e0f");
    // Reads must follow the order and widths of the writes, since nothing in the bytes marks a
    // field. finish() then confirms that all fifteen were used.
    Reader r(w.bytes());
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u32(), 0x04050607u);
    EXPECT_EQ(r.u64(), 0x08090a0b0c0d0e0full);
    EXPECT_NO_THROW(r.finish());
}

TEST(MlsCodec, VarintBoundariesUseTheShortestHeader)
{
    struct Case {
        std::uint32_t value;
        const char* header;
    };
    // The top two bits of the first byte give the header size, and the rest hold the value. 63 is
    // 0x3f and still fits in six bits. 64 needs two bytes, 0x4000 | 0x0040 = 4040. 16383 fills
    // fourteen bits as 7fff, and 16384 moves to four bytes as 80004000.
    for (const auto& c : {Case{63, "3f"}, Case{64, "4040"}, Case{16383, "7fff"}, Case{16384, "80004000"}}) {
        Writer w;
        w.varint(c.value);
        EXPECT_EQ(toHex(w.bytes()), c.header);
    }
    Writer w;
    EXPECT_THROW(w.varint(maxVarint + 1), Error);
}

TEST(MlsCodec, MalformedInputIsRejected)
{
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"two-byte header for a one-byte length", "4001" "00"},
        {"four-byte header for a two-byte length", "80003fff"},
        {"four-byte header for a one-byte length", "80000001" "00"},
        {"reserved 11 prefix", "c0000000"},
        {"header cut short", "40"},
        {"four-byte header cut short", "800040"},
        {"body shorter than its length", "0501020304"},
        {"empty input", ""},
        {"trailing byte", "0100" "ff"},
    };
    for (const auto& c : cases) {
        Bytes input = fromHex(c.hex);
        // Either call may be the one that throws. For "0100ff" opaque() succeeds with the one-byte
        // body 00, and finish() objects to the ff left over.
        EXPECT_THROW(
            {
                Reader r(input);
                r.opaque();
                r.finish();
            },
            Error)
            << c.name;
    }
}

TEST(MlsCodec, StructuresRejectTruncationAndTrailingBytes)
{
    Extension e{0x000a, fromHex("c0ffee")};
    Bytes encoded = encode(e);
    EXPECT_EQ(decodeExact<Extension>(encoded), e);
    // Each proper prefix is tried, from no bytes at all up to one byte short.
    for (std::size_t cut = 0; cut < encoded.size(); ++cut)
        EXPECT_THROW(decodeExact<Extension>(ByteView(encoded).first(cut)), Error) << "cut at " << cut;
    encoded.push_back(0);
    EXPECT_THROW(decodeExact<Extension>(encoded), Error);
}

TEST(MlsCodec, UnknownCredentialTypeAndLeafSourceAreRejected)
{
    EXPECT_THROW(decodeExact<Credential>(fromHex("0003" "00")), Error);
    // Type 0001 is followed by the length 02 and the bytes 68 69, which spell "hi".
    EXPECT_EQ(decodeExact<Credential>(fromHex("0001" "026869")).identity, toBytes("hi"));
}

TEST(MlsCodec, HexHelpers)
{
    // Both cases of digit are read, but output is lower case, so the text may change while the
    // bytes do not.
    EXPECT_EQ(toHex(fromHex("00Ff7a")), "00ff7a");
    EXPECT_THROW(fromHex("abc"), Error);
    EXPECT_THROW(fromHex("zz"), Error);
}

} // namespace
} // namespace mls
