#include "core/base/encoding.h"

#include "core/base/base64_quoted.h"

#include <QStringDecoder>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace encoding {

namespace {

// 0 to 63 for the characters of the standard alphabet, 0xFF for every other byte.
constexpr std::array<unsigned char, 256> kDecodeTable = [] {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = 0xFF;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}();

bool inAlphabet(unsigned char c) { return kDecodeTable[c] < 64; }

#if defined(__x86_64__)
// Decodes whole blocks of 32 characters into 24 bytes each, with AVX2: each character's high and low
// nibbles pick two bit sets whose overlap marks a byte outside the alphabet, and the high nibble (with
// '/' told apart) picks the offset that turns the character into its six bits. Every store writes 32
// bytes, so it stops where fewer than 32 bytes of `room` are left, and before the first block holding a
// byte outside the alphabet. Returns how many characters it decoded.
__attribute__((target("avx2"))) qsizetype decodeBlocksAvx2(const unsigned char* in, qsizetype length,
                                                          unsigned char* out, qsizetype room) {
    const __m256i lowNibbleSets = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highNibbleSets = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    // Four six-bit values to three bytes: pairs into 12 bits, then pairs of those into 24.
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i bytesOfLanes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                  2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);

    qsizetype done = 0;
    while (length - done >= 32 && done / 4 * 3 + 32 <= room) {
        const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        // pshufb reads only the low four bits of an index (and bit 7, which the mask clears).
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), slash);
        const __m256i low = _mm256_and_si256(chars, slash);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowNibbleSets, low), _mm256_shuffle_epi8(highNibbleSets, high)))
            break;
        const __m256i isSlash = _mm256_cmpeq_epi8(chars, slash);
        const __m256i values =
            _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(isSlash, high)));
        const __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i joined =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, bytesOfLanes), joinLanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), joined);
        done += 32;
    }
    return done;
}

// The same 64 characters into 48 bytes at a time, with AVX-512 VBMI: one two-table byte permute gives each
// character's six bits, or a set high bit outside the alphabet (bytes past ASCII have theirs already).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) qsizetype decodeBlocksVbmi(const unsigned char* in,
                                                                                  qsizetype length,
                                                                                  unsigned char* out,
                                                                                  qsizetype room) {
    static constexpr std::array<unsigned char, 128> kValues = [] {
        std::array<unsigned char, 128> values{};
        for (size_t c = 0; c < values.size(); ++c) values[c] = kDecodeTable[c] < 64 ? kDecodeTable[c] : 0x80;
        return values;
    }();
    // The three bytes of each 32-bit lane, highest first, into 48 bytes in a row.
    static constexpr std::array<unsigned char, 64> kOrder = [] {
        std::array<unsigned char, 64> order{};
        for (size_t i = 0; i < 48; ++i) order[i] = static_cast<unsigned char>(i / 3 * 4 + 2 - i % 3);
        return order;
    }();
    const __m512i lowHalf = _mm512_loadu_si512(kValues.data());
    const __m512i highHalf = _mm512_loadu_si512(kValues.data() + 64);
    const __m512i order = _mm512_loadu_si512(kOrder.data());
    const __m512i highBit = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i pairs = _mm512_set1_epi32(0x01400140);
    const __m512i quads = _mm512_set1_epi32(0x00011000);

    qsizetype done = 0;
    while (length - done >= 64 && done / 4 * 3 + 64 <= room) {
        const __m512i chars = _mm512_loadu_si512(in + done);
        const __m512i values = _mm512_permutex2var_epi8(lowHalf, chars, highHalf);
        if (_mm512_test_epi8_mask(_mm512_or_si512(chars, values), highBit) != 0) break;
        const __m512i packed = _mm512_madd_epi16(_mm512_maddubs_epi16(values, pairs), quads);
        _mm512_storeu_si512(out + done / 4 * 3, _mm512_maskz_permutexvar_epi8(~__mmask64(0), order, packed));
        done += 64;
    }
    return done;
}

// Narrows UTF-16 to bytes 32 units at a time while every unit is ASCII; returns how many it narrowed.
__attribute__((target("avx2"))) qsizetype narrowAsciiAvx2(const char16_t* in, qsizetype length, char* out) {
    const __m256i nonAscii = _mm256_set1_epi16(static_cast<short>(0xFF80));
    qsizetype done = 0;
    for (; length - done >= 32; done += 32) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 16));
        if (!_mm256_testz_si256(_mm256_or_si256(first, second), nonAscii)) break;
        // packus works within 128-bit lanes; the permute puts the four quarters back in order.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), bytes);
    }
    return done;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

bool haveVbmi() {
    static const bool have = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    return have;
}

// The 64-character blocks first where the processor has them, then blocks of 32.
qsizetype decodeBlocks(const unsigned char* in, qsizetype length, unsigned char* out, qsizetype room) {
    const qsizetype done = haveVbmi() ? decodeBlocksVbmi(in, length, out, room) : 0;
    if (!haveAvx2()) return done;
    return done + decodeBlocksAvx2(in + done, length - done, out + done / 4 * 3, room - done / 4 * 3);
}

qsizetype narrowAscii(const char16_t* in, qsizetype length, char* out) {
    return haveAvx2() ? narrowAsciiAvx2(in, length, out) : 0;
}
#else
qsizetype decodeBlocks(const unsigned char*, qsizetype, unsigned char*, qsizetype) { return 0; }
qsizetype narrowAscii(const char16_t*, qsizetype, char*) { return 0; }
#endif

}  // namespace

void appendBase64(QByteArray& text, QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    const qsizetype start = text.size();
    text.resize(start + (bytes.size() + 2) / 3 * 4);
    // EVP_EncodeBlock takes an int length and writes a terminating NUL, which QByteArray keeps room for.
    qsizetype done = 0;
    constexpr qsizetype kStep = qsizetype(INT_MAX / 4 * 3) / 3 * 3;
    while (done < bytes.size()) {
        const qsizetype take = std::min(kStep, bytes.size() - done);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + start + done / 3 * 4,
                        reinterpret_cast<const unsigned char*>(bytes.data()) + done, static_cast<int>(take));
        done += take;
    }
}

QByteArray base64Bytes(QByteArrayView bytes) {
    QByteArray text;
    appendBase64(text, bytes);
    return text;
}

namespace {

// Finishes decoding base64 text p[0, n) into out, whose first `done` characters (whole groups, all in the
// alphabet) the vector decoder has already read. Unpadded text is taken as fromBase64Unpadded says.
// Returns how many bytes the text holds, or -1 when it is not base64.
qsizetype decodeRest(const unsigned char* p, qsizetype n, unsigned char* out, qsizetype done) {
    qsizetype padding = 0;
    if (n > 0 && n % 4 == 0 && p[n - 1] == '=') padding = p[n - 2] == '=' ? 2 : 1;
    const qsizetype body = n - padding;
    const qsizetype whole = body / 4 * 4;
    const qsizetype rest = body - whole;
    // The vector decoder stops before any byte outside the alphabet, so `done` is within `whole`.
    // EVP_DecodeBlock refuses every byte outside the alphabet inside a group, except '=' (read as zero
    // bits) and spaces or line breaks at either end (trimmed): those three are ruled out here.
    if (body > done && std::memchr(p + done, '=', static_cast<size_t>(body - done)) != nullptr) return -1;
    for (qsizetype i = whole; i < body; ++i)
        if (!inAlphabet(p[i])) return -1;
    // The rest of the whole groups through OpenSSL, its int length taken in steps.
    constexpr qsizetype kStep = qsizetype(INT_MAX / 4) * 4;
    while (done < whole) {
        const qsizetype take = std::min(kStep, whole - done);
        if (!inAlphabet(p[done]) || !inAlphabet(p[done + take - 1]) ||
            EVP_DecodeBlock(out + done / 4 * 3, p + done, static_cast<int>(take)) != take / 4 * 3)
            return -1;
        done += take;
    }
    // A last group of two or three characters holds one or two bytes; their spare low bits are ignored.
    if (rest > 1) {
        const unsigned char* tail = p + whole;
        unsigned bits = 0;
        for (qsizetype i = 0; i < rest; ++i) bits = (bits << 6) | kDecodeTable[tail[i]];
        unsigned char* end = out + whole / 4 * 3;
        if (rest == 2) {
            end[0] = static_cast<unsigned char>(bits >> 4);
        } else {
            end[0] = static_cast<unsigned char>(bits >> 10);
            end[1] = static_cast<unsigned char>(bits >> 2);
        }
    }
    return whole / 4 * 3 + (rest > 1 ? rest - 1 : 0);
}

}  // namespace

std::optional<QByteArray> fromBase64Unpadded(QByteArrayView text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype n = text.size();
    const qsizetype body = n % 4 == 0 && n > 0 && p[n - 1] == '=' ? n - (p[n - 2] == '=' ? 2 : 1) : n;
    QByteArray bytes(body / 4 * 3 + (body % 4 > 1 ? body % 4 - 1 : 0), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (decodeRest(p, n, out, decodeBlocks(p, n, out, bytes.size())) < 0) return std::nullopt;
    return bytes;
}

std::optional<QByteArray> fromBase64Quoted(QByteArrayView text, qsizetype& length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Room for the most the text could hold; the vector decoder stops at the quote's block at the latest.
    QByteArray bytes(text.size() / 4 * 3, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const qsizetype done = decodeBlocks(p, text.size(), out, bytes.size());
    const void* quote = std::memchr(p + done, '"', static_cast<size_t>(text.size() - done));
    if (!quote) return std::nullopt;
    length = static_cast<const unsigned char*>(quote) - p;
    if (length % 4 != 0) return std::nullopt;
    const qsizetype size = decodeRest(p, length, out, done);
    if (size < 0) return std::nullopt;
    bytes.truncate(size);
    return bytes;
}

QString base64(QByteArrayView bytes) { return QString::fromLatin1(base64Bytes(bytes)); }

QString base64Url(QByteArrayView bytes, bool padded) {
    QByteArray::Base64Options options = QByteArray::Base64UrlEncoding;
    if (!padded) options |= QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(bytes.toByteArray().toBase64(options));
}

std::optional<QByteArray> fromBase64(QByteArrayView text) {
    // Padded text comes in whole groups of four; Qt would quietly drop a dangling character.
    if (text.size() % 4 != 0) return std::nullopt;
    return fromBase64Unpadded(text);
}

std::optional<QByteArray> fromBase64(const QString& text) {
    // Base64 is ASCII; anything outside Latin-1 would be mangled by the conversion, so refuse it first.
    if (text.size() % 4 != 0) return std::nullopt;
    QByteArray latin(text.size(), Qt::Uninitialized);
    const auto* units = text.utf16();
    char* out = latin.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (units[i] > 0x7f) return std::nullopt;
        out[i] = static_cast<char>(units[i]);
    }
    return fromBase64Unpadded(latin);
}

bool isUtf8(QByteArrayView bytes) {
    return bytes.isEmpty() || simdjson::validate_utf8(bytes.data(), static_cast<size_t>(bytes.size()));
}

std::optional<QString> fromUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QByteArray utf8(QStringView text) {
    QByteArray bytes(text.size(), Qt::Uninitialized);
    const char16_t* units = text.utf16();
    qsizetype done = narrowAscii(units, text.size(), bytes.data());
    for (; done < text.size() && units[done] < 0x80; ++done) bytes[done] = static_cast<char>(units[done]);
    return done == text.size() ? bytes : text.toUtf8();
}

}  // namespace encoding
