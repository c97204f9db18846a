#include "core/base/encoding.h"

#include <QStringDecoder>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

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

}  // namespace

QByteArray base64Bytes(QByteArrayView bytes) {
    if (bytes.isEmpty()) return QByteArray();
    QByteArray text((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
    // EVP_EncodeBlock takes an int length and writes a terminating NUL, which QByteArray keeps room for.
    qsizetype done = 0;
    constexpr qsizetype kStep = qsizetype(INT_MAX / 4 * 3) / 3 * 3;
    while (done < bytes.size()) {
        const qsizetype take = std::min(kStep, bytes.size() - done);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + done / 3 * 4,
                        reinterpret_cast<const unsigned char*>(bytes.data()) + done, static_cast<int>(take));
        done += take;
    }
    return text;
}

std::optional<QByteArray> fromBase64Unpadded(QByteArrayView text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype n = text.size();
    qsizetype padding = 0;
    if (n > 0 && n % 4 == 0 && p[n - 1] == '=') padding = p[n - 2] == '=' ? 2 : 1;
    const qsizetype body = n - padding;
    const qsizetype whole = body / 4 * 4;
    const qsizetype rest = body - whole;
    // EVP_DecodeBlock refuses every byte outside the alphabet inside a group, except '=' (read as zero
    // bits) and spaces or line breaks at either end (trimmed): those three are ruled out here.
    if (body > 0 && std::memchr(p, '=', static_cast<size_t>(body)) != nullptr) return std::nullopt;
    if (whole > 0 && (!inAlphabet(p[0]) || !inAlphabet(p[whole - 1]))) return std::nullopt;
    for (qsizetype i = whole; i < body; ++i)
        if (!inAlphabet(p[i])) return std::nullopt;
    QByteArray bytes(whole / 4 * 3 + (rest > 1 ? rest - 1 : 0), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    // Whole groups through OpenSSL, its int length taken in steps.
    constexpr qsizetype kStep = qsizetype(INT_MAX / 4) * 4;
    for (qsizetype done = 0; done < whole;) {
        const qsizetype take = std::min(kStep, whole - done);
        if (!inAlphabet(p[done]) || !inAlphabet(p[done + take - 1]) ||
            EVP_DecodeBlock(out + done / 4 * 3, p + done, static_cast<int>(take)) != take / 4 * 3)
            return std::nullopt;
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

}  // namespace encoding
